/*
 * Tests the linear transforms used by bootstrapping on mockup contexts. The slot2coef, mirror and
 * coef2slot FFT layers are built, applied to encrypted vectors, and compared with reference
 * outputs read from a data file, both before and after being joined into two or three groups.
 * Other tests check baby-step/giant-step plans, rotation dependency graphs, and the binary stream
 * formats of encoded layers. A final group checks diagonalized bootstrap matrices. records()
 * parses the data file once. mockupOf keeps one context per slot count, so every test shares them.
 * The code here encodes layers, then builds their rotation maps, then processes a ciphertext, in
 * that order.
 */
#include <gtest/gtest.h>

#include <complex>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

#include "BootstrapTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/bootstrap/seal/BootstrapMatrices.h"
#include "math/bootstrap/seal/FFTLayer.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace tilecrypt {
namespace {

using namespace boottest;
using Cplx = std::complex<double>;
using CVec = std::vector<Cplx>;

// One block of the data file: a kind ("fft" or "mat"), a slot count n, a factor f, and named
// complex vectors such as "x" or "s2c".
struct Record
{
  std::string kind;
  int n = 0;
  double f = 0;
  std::map<std::string, CVec> v;
};

const std::vector<Record>& records()
{
  // A function-local static is built once, at first use, so the file is parsed a single time for
  // all tests.
  static const std::vector<Record> res = [] {
    std::vector<Record> out;
    std::ifstream file(std::string(TILECRYPT_TESTS_SOURCE_DIR) +
                       "/data/bootstrap/transforms.txt");
    std::string line;
    while (std::getline(file, line)) {
      std::istringstream in(line);
      std::string key;
      in >> key;
      // A line starting with "fft" or "mat" opens a new record. Every other line is a name
      // followed by re/im pairs, attached to the latest record.
      if (key == "fft" || key == "mat") {
        out.emplace_back();
        out.back().kind = key;
        in >> out.back().n >> out.back().f;
        continue;
      }
      CVec v;
      double re, im;
      // Pairs are read until extraction fails, so a trailing unpaired number is dropped.
      while (in >> re >> im)
        v.emplace_back(re, im);
      // A repeated name in the same record replaces the earlier vector.
      out.back().v[key] = v;
    }
    return out;
  }();
  return res;
}

// A mockup context of n slots, deep enough for every transform.
MockupContext& mockupOf(int n)
{
  // The static map keeps every context alive for the whole run, so layers and tiles built on them
  // stay valid across tests.
  static std::map<int, std::shared_ptr<MockupContext>> all;
  auto& he = all[n];
  if (!he) {
    he = std::make_shared<MockupContext>();
    he->init(HeConfigRequirement::insecure(n, 40, 40, 10));
    // 1099511627776 equals 2^40, the same scale as the 1ULL << 40 passed to each
    // SealBootstrapUtils below.
    he->setDefaultScale(1099511627776.0);
  }
  return *he;
}

void expectNear(const CVec& got, const CVec& want, double tol, const std::string& what)
{
  // An ASSERT inside a void helper returns only from the helper, so the caller goes on after a
  // size mismatch.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_LT(std::abs(got[i] - want[i]), tol) << what << " slot " << i;
}

CVec applyLayers(const HeContext& he, const FFTUtils& fft,
                 std::vector<FFTLayer>& layers, const CVec& x)
{
  // Layers are encoded at chain index 30, the same index at which the input is encrypted below.
  fft.encodeLayers(layers, 30, false);
  fft.createRotationDependencyMaps(layers);
  Encoder enc(he);
  CTile c(he);
  enc.encodeEncrypt(c, x, 30);
  fft.processCiphertextByLayers(layers, c);
  return enc.decryptDecodeComplex(c);
}

TEST(FFTLayersTest, closedFormsBeforeAndAfterJoining)
{
  for (const Record& r : records()) {
    if (r.kind != "fft")
      continue;
    MockupContext& he = mockupOf(r.n);
    SealBootstrapUtils u(he, BootstrapConfig(), 1ULL << 40);
    FFTUtils fft(u);
    // The layers field counts layers beyond log2(n). The mirror build adds 2, so for n = 16 the
    // counts are 4, 6 and 4.
    struct Build {
      std::string name;
      std::function<void(std::vector<FFTLayer>&)> make;
      size_t layers;
    } builds[] = {
      {"s2c", [&](auto& l) { fft.calculateLayersSlot2Coef(l, r.f); }, 0},
      {"mir", [&](auto& l) { fft.calculateLayersSlot2CoefMirror(l, r.f); }, 2},
      {"c2s", [&](auto& l) { fft.calculateLayersCoef2Slot(l, r.f); }, 0},
    };
    int logn = 0;
    // logn is the smallest power with 2^logn >= n, for example 4 for n = 16.
    while ((1 << logn) < r.n)
      ++logn;
    for (const Build& b : builds) {
      std::vector<FFTLayer> layers;
      b.make(layers);
      EXPECT_EQ(layers.size(), static_cast<size_t>(logn) + b.layers) << b.name;
      expectNear(applyLayers(he, fft, layers, r.v.at("x")), r.v.at(b.name), 1e-9,
                 b.name + " n=" + std::to_string(r.n));
      // A copy is taken first because joinLayers rewrites its vector in place.
      std::vector<FFTLayer> three = layers;
      // With no group count, the layers are joined into two.
      fft.joinLayers(layers);
      ASSERT_EQ(layers.size(), 2u);
      expectNear(applyLayers(he, fft, layers, r.v.at("x")), r.v.at(b.name), 1e-9,
                 b.name + " joined n=" + std::to_string(r.n));
      // Three groups (coef2slot's form); fewer layers than groups pad with
      // the identity.
      fft.joinLayers(three, 3);
      // The three-group join must still give the same transform.
      ASSERT_EQ(three.size(), 3u);
      expectNear(applyLayers(he, fft, three, r.v.at("x")), r.v.at(b.name), 1e-9,
                 b.name + " in three n=" + std::to_string(r.n));
    }
    // slot2coef with factor 1, then coef2slot with factor 2: the identity.
    std::vector<FFTLayer> s2c, c2s;
    // Per the comment above, factors 1 then 2 make the pair an identity, so the round trip has to
    // return x.
    fft.calculateLayersSlot2Coef(s2c, 1.0);
    fft.calculateLayersCoef2Slot(c2s, 2.0);
    fft.joinLayers(s2c);
    fft.joinLayers(c2s);
    CVec y = applyLayers(he, fft, s2c, r.v.at("x"));
    expectNear(applyLayers(he, fft, c2s, y), r.v.at("x"), 1e-9, "round trip");
  }
}

TEST(FFTLayersTest, joinedRotationsForSixteenSlots)
{
  MockupContext& he = mockupOf(16);
  SealBootstrapUtils u(he, BootstrapConfig(), 1ULL << 40);
  FFTUtils fft(u);
  auto rotations = [](const FFTLayer& l) {
    std::vector<int> res;
    for (const auto& kv : l.getCoefs())
      res.push_back(kv.first);
    return res;
  };
  std::vector<FFTLayer> c2s, s2c;
  fft.calculateLayersCoef2Slot(c2s, 1.0);
  fft.calculateLayersSlot2Coef(s2c, 1.0);
  fft.joinLayers(c2s);
  fft.joinLayers(s2c);
  // For 16 slots the joined coef2slot uses multiples of 4 first, then offsets 0..3 and 13..15
  // (that is, -3..-1 modulo 16). Slot2coef uses the same two sets in the reverse order.
  EXPECT_EQ(rotations(c2s[0]), (std::vector<int>{0, 4, 8, 12}));
  EXPECT_EQ(rotations(c2s[1]), (std::vector<int>{0, 1, 2, 3, 13, 14, 15}));
  EXPECT_EQ(rotations(s2c[0]), (std::vector<int>{0, 1, 2, 3, 13, 14, 15}));
  EXPECT_EQ(rotations(s2c[1]), (std::vector<int>{0, 4, 8, 12}));
}

TEST(FFTLayersTest, babyAndGiantStepPlans)
{
  // Each case gives the rotations of a layer and the plan expected for them.
  struct Case {
    int n;
    std::vector<int> rots;
    int unit, baby, giant, offset;
  } cases[] = {
    {16, {0, 1, 2, 3, 13, 14, 15}, 1, 4, 2, -4},
    {16, {0, 4, 8, 12}, 4, 2, 3, -2},
    {8, {0}, 8, 1, 1, 0},
    {64, {0, 1, 5, 9, 62}, 1, 4, 4, -4},
  };
  for (const Case& c : cases) {
    // Each rotation r must map to a pair (j, i) with i < baby. For n = 16, unit 1, baby 4 and
    // offset -4: r = 13 takes j = 0, i = 1, since 0 + 1 - 4 = -3 ≡ 13. Likewise r = 3 takes j = 1,
    // i = 3.
    FFTLayer::StepPlan p = FFTLayer::planSteps(c.rots, c.n);
    EXPECT_EQ(p.unit, c.unit) << c.n;
    EXPECT_EQ(p.baby, c.baby) << c.n;
    EXPECT_EQ(p.giant, c.giant) << c.n;
    EXPECT_EQ(p.offset, c.offset) << c.n;
    for (int r : c.rots) {
      // r = u (j b + i + m) modulo n.
      const std::pair<int, int> ji = p.place.at(r);
      // Adding n before the second modulo makes negative remainders non-negative, since -3 % 16 is
      // -3 in C++ and becomes 13.
      EXPECT_EQ(((p.unit * (ji.first * p.baby + ji.second + p.offset)) % c.n + c.n) % c.n, r);
      EXPECT_LT(ji.second, p.baby);
    }
  }
  // Random diagonals on rotations that leave giant sums empty: the layer
  // applied by baby and giant steps is the diagonal sum.
  MockupContext& he = mockupOf(64);
  SealBootstrapUtils u(he, BootstrapConfig(), 1ULL << 40);
  FFTLayer l(u);
  const std::vector<int> rots{0, 1, 2, 3, 4, 17, 60, 63};
  std::map<int, CVec> d;
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> dist(-1, 1);
  for (int r : rots) {
    // The diagonal is filled through the returned reference, and a copy is kept in d for the
    // reference result.
    CVec& v = l.getCoefsForRot(r);
    for (Cplx& z : v)
      z = Cplx(dist(gen), dist(gen));
    d[r] = v;
  }
  // The diagonals are encoded at chain index 30 with factor 1, matching the ciphertext below.
  l.encodeLayer(30, 1.0);
  l.createRotationDependencyMap();
  CVec x(64);
  for (Cplx& z : x)
    z = Cplx(dist(gen), dist(gen));
  Encoder enc(he);
  CTile ct(he);
  enc.encodeEncrypt(ct, x, 30);
  l.processCiphertextByLayer(ct);
  CVec want(64);
  // Reference result: y[k] = sum over r of d_r[k] * x[(k + r) mod 64], meaning diagonal r
  // multiplies x rotated by r.
  for (int k = 0; k < 64; ++k)
    for (int r : rots)
      want[static_cast<size_t>(k)] += d[r][static_cast<size_t>(k)] * x[static_cast<size_t>((k + r) % 64)];
  expectNear(enc.decryptDecodeComplex(ct), want, 1e-9, "random diagonals");
}

// A layer with the given rotations, each diagonal all ones, encoded.
FFTLayer layerWith(const SealBootstrapUtils& u, const std::vector<int>& rots)
{
  FFTLayer l(u);
  for (int r : rots)
    for (Cplx& z : l.getCoefsForRot(r))
      z = 1.0;
  l.encodeLayer(30, 1.0);
  return l;
}

TEST(FFTLayersTest, rotationGraphs)
{
  SealBootstrapUtils u8(mockupOf(8), BootstrapConfig(), 1ULL << 40);
  SealBootstrapUtils u16(mockupOf(16), BootstrapConfig(), 1ULL << 40);
  // An edge records that rotation rot is reached from rotation from by a further rotation of by.
  // In 8 slots, 6 is reached from 0 by -2, since -2 ≡ 6.
  struct Edge {
    int rot, from, by;
  };
  struct Case {
    const SealBootstrapUtils* u;
    std::vector<int> rots;
    std::vector<Edge> edges;
  } cases[] = {
    {&u8, {0, 1, 3, 6}, {{0, 0, 0}, {1, 0, 1}, {3, 1, 2}, {6, 0, -2}}},
    {&u16, {0, 1, 4, 5, 6}, {{1, 0, 1}, {4, 0, 4}, {5, 4, 1}, {6, 4, 2}}},
    {&u8, {0}, {{0, 0, 0}}},
  };
  for (const Case& c : cases) {
    FFTLayer l = layerWith(*c.u, c.rots);
    l.createRotationDependencyMap();
    for (const Edge& e : c.edges) {
      EXPECT_EQ(l.getRotationFrom().at(e.rot), e.from) << e.rot;
      EXPECT_EQ(l.getRotationBy().at(e.rot), e.by) << e.rot;
    }
    // Applying it: every diagonal is 1, so y = sum of the rotations.
    Encoder enc(c.u->getHeContext());
    const int n = c.u->getNumSlots();
    CVec x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      x[static_cast<size_t>(i)] = Cplx(i, -i);
    CTile ct(c.u->getHeContext());
    enc.encodeEncrypt(ct, x, 30);
    l.processCiphertextByLayer(ct);
    CVec got = enc.decryptDecodeComplex(ct);
    for (int k = 0; k < n; ++k) {
      Cplx want = 0;
      for (int r : c.rots)
        want += x[static_cast<size_t>((k + r) % n)];
      EXPECT_LT(std::abs(got[static_cast<size_t>(k)] - want), 1e-9);
    }
  }
  // Unreachable rotations: refused, and no partial graph is left behind;
  // such a layer cannot be applied.
  FFTLayer bad = layerWith(u8, {0, 3, 5});
  EXPECT_THROW(bad.createRotationDependencyMap(), std::runtime_error);
  // The failed build leaves an empty map, and a second call fails again instead of finding partial
  // state. Processing with the layer also throws.
  EXPECT_TRUE(bad.getRotationFrom().empty());
  EXPECT_THROW(bad.createRotationDependencyMap(), std::runtime_error);
  CTile ct(mockupOf(8));
  Encoder(mockupOf(8)).encodeEncrypt(ct, CVec(8, 1.0), 30);
  EXPECT_THROW(bad.processCiphertextByLayer(ct), std::runtime_error);
}

TEST(FFTLayersTest, layerStreamsAreChecked)
{
  SealBootstrapUtils u(mockupOf(8), BootstrapConfig(), 1ULL << 40);
  FFTLayer l = layerWith(u, {0, 1, 6});
  std::stringstream s;
  // A store followed by a load through one stream must give back all three encoded diagonals.
  l.storeEncodedLayerToFile(s);
  FFTLayer back(u);
  back.loadEncodedLayerFromFile(s);
  EXPECT_EQ(back.getEncodedLayer().size(), 3u);
  // The words are written raw in native byte order as a hand-made header. After a rejected load,
  // the target layer still holds its own two diagonals.
  auto corrupt = [&](std::vector<int32_t> head) {
    std::stringstream in;
    for (int32_t v : head)
      in.write(reinterpret_cast<const char*>(&v), 4);
    FFTLayer target = layerWith(u, {0, 2});
    EXPECT_THROW(target.loadEncodedLayerFromFile(in), std::runtime_error);
    EXPECT_EQ(target.getEncodedLayer().size(), 2u);
  };
  // 9 rotations exceed the 8 slots.
  corrupt({9});         // more rotations than slots
  corrupt({-1});
  corrupt({1, 8});      // rotation past the slots
  // The count says 2, but only one rotation index follows.
  corrupt({2, 1});      // truncated
  // A stored transform: a count of 1 .. 64 layers.
  FFTUtils fft(u);
  std::vector<FFTLayer> two{l, l};
  std::stringstream file;
  fft.writeEncodedLayers(two, file);
  std::vector<FFTLayer> read;
  fft.readEncodedLayers(read, file);
  EXPECT_EQ(read.size(), 2u);
  // Counts 0, 65 and -1 fall outside 1..64. Each is refused and leaves the two layers read
  // earlier.
  for (int32_t count : {0, 65, -1}) {
    std::stringstream in;
    in.write(reinterpret_cast<const char*>(&count), 4);
    EXPECT_THROW(fft.readEncodedLayers(read, in), std::runtime_error) << count;
    EXPECT_EQ(read.size(), 2u);
  }
  std::stringstream empty;
  int32_t zero = 0;
  empty.write(reinterpret_cast<const char*>(&zero), 4);
  // Unlike the layer count of a transform, a single layer accepts zero rotations and comes back
  // empty.
  back.loadEncodedLayerFromFile(empty);
  EXPECT_TRUE(back.getEncodedLayer().empty());
}

TEST(BootstrapMatricesTest, rotationTree)
{
  SealBootstrapUtils u8(mockupOf(8), BootstrapConfig(), 1ULL << 40);
  u8.createRotationDependencyMap();
  // Level 0 holds only rotation 0. Level 1 holds rotations reached from 0 in one step. Level 2
  // holds 3 (1 + 2) and 5 (1 + 4).
  EXPECT_EQ(u8.getRotationsByLevel(),
            (std::vector<std::vector<int>>{{0}, {1, 2, 4, 6, 7}, {3, 5}}));
  EXPECT_EQ(u8.getRotationBy()[4], 4);
  EXPECT_EQ(u8.getRotationFrom()[3], 1);
  EXPECT_EQ(u8.getRotationBy()[3], 2);
  EXPECT_EQ(u8.getRotationFrom()[5], 1);
  EXPECT_EQ(u8.getRotationBy()[5], 4);
  SealBootstrapUtils u16(mockupOf(16), BootstrapConfig(), 1ULL << 40);
  u16.createRotationDependencyMap();
  EXPECT_EQ(u16.getRotationFrom()[3], 2);
  EXPECT_EQ(u16.getRotationBy()[3], 1);
  // 9 is reached from 1 by +8, then taken over by 8 with the smaller +1.
  EXPECT_EQ(u16.getRotationFrom()[9], 8);
  EXPECT_EQ(u16.getRotationBy()[9], 1);
  EXPECT_EQ(u16.getRotationsByLevel().size(), 3u);
}

TEST(BootstrapMatricesTest, productsMatchTheMatrices)
{
  for (const Record& r : records()) {
    if (r.kind != "mat")
      continue;
    const int n = r.n;
    MockupContext& he = mockupOf(n);
    SealBootstrapUtils u(he, BootstrapConfig(), 1ULL << 40);
    u.createRotationDependencyMap();
    EncodingMatrix enc(u);
    // The crops keep an n-by-n block. d1 and d2 take the blocks at column offsets 0 and n of the
    // decoding matrix.
    enc.crop(0, 0, n - 1, n - 1);
    DecodingRealsMatrix decr(u);
    DecodingMatrix d1(u), d2(u);
    d1.crop(0, 0, n - 1, n - 1);
    d2.crop(0, n, n - 1, 2 * n - 1);
    struct Case {
      FunctionalMatrix* m;
      const char* name;
    } cases[] = {{&enc, "enc"}, {&decr, "decr"}, {&d1, "dec1"}, {&d2, "dec2"}};
    Encoder e(he);
    for (const Case& c : cases) {
      // diagonalMode is set before extraction, and one encoded diagonal per slot offset is
      // expected, n in all.
      c.m->diagonalMode = true;
      auto diagonals = u.getEncodedVectorsFromFunctionalMatrix(*c.m, 20, r.f, -1);
      ASSERT_EQ(diagonals->size(), static_cast<size_t>(n));
      CTile x(he);
      e.encodeEncrypt(x, r.v.at("x"), 20);
      CTile y = u.getMulCipherWithDiagonalizedMatrix(x, *diagonals);
      expectNear(e.decryptDecodeComplex(y), r.v.at(c.name), 1e-9, c.name);
    }
    // Diagonals at another chain index than the ciphertext's.
    enc.diagonalMode = true;
    // The diagonals are encoded at 21 while the ciphertext sits at 20, and the product refuses the
    // mismatch.
    auto diagonals = u.getEncodedVectorsFromFunctionalMatrix(enc, 21, 1.0, -1);
    CTile x(he);
    e.encodeEncrypt(x, r.v.at("x"), 20);
    EXPECT_THROW(u.getMulCipherWithDiagonalizedMatrix(x, *diagonals), std::runtime_error);
  }
}

TEST(BootstrapMatricesTest, fileNames)
{
  // Factor 1 maps to 0 and factor 2 to -693, and the file name for factor 0.5 carries F693.
  EXPECT_EQ(SealBootstrapUtils::factorPart(1.0), 0);
  EXPECT_EQ(SealBootstrapUtils::factorPart(2.0), -693);
  EXPECT_EQ(SealBootstrapUtils::transformFileName("ENC_CI", 20, 0.5), "ENC_CI20_F693.bin");
}

} // namespace
} // namespace tilecrypt
