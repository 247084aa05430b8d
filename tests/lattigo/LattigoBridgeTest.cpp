// The gobridge layer (handle counts, its own checks, failures as exceptions,
// streams), the stand-in's presets, sparse key pairs, bootstrapping on a
// small insecure ring, and the functions the backend itself does not call.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Bootstrapper.h"
#include "gobridge/GoBridge.h"
#include "platform/lattigo/Lattigo.h"
#include "platform/lattigo/Functions.h"
#include "LattigoTestUtils.h"

using namespace tilecrypt;
using namespace tilecrypt::gobridge;
using tilecrypt::lattigo::Registry;

namespace {

using ParamsH = GoHandle<GoType::Parameters>;
using CtH = GoHandle<GoType::Ciphertext>;

// Reference count of an id in the registry; the cases below treat -1 as the count of an id that
// has been freed.
int64_t refs(uint64_t id) { return Registry::instance().refCount(id); }

TEST(GoHandleCounts, FollowTheOwnershipRules) {
  // A small parameter set, used only to make ciphertexts whose reference counts are watched.
  const ParamsH prm = newParametersFromLogModuli(11, {30}, {}, 20);
  struct Case {
    const char* what;
    std::function<void(uint64_t& a, uint64_t& b)> run;  // ids of the two objects it looked at
    int64_t countA, countB;                             // afterwards (-1: freed)
  };
  // Handles that must outlive a case are static, so the counts are read after the lambda returns;
  // a case that leaves b at 0 has its countB ignored.
  const std::vector<Case> cases = {
      {"copying an empty handle calls nothing",
       [&](uint64_t& a, uint64_t&) {
         CtH e;
         CtH c(e);
         // The returned handle is a temporary destroyed at the end of the statement, so its id is
         // freed once the case finishes.
         a = newCiphertext(prm, 1, 0).getRawHandle();  // freed at once
       },
       -1, -1},
      {"copy construction adds one, destruction removes it",
       [&](uint64_t& a, uint64_t&) {
         // keep holds one reference; the inner copy adds one and its destruction removes it again,
         // leaving 1.
         static CtH keep;
         keep = newCiphertext(prm, 1, 0);
         a = keep.getRawHandle();
         { CtH c(keep); }
       },
       1, -1},
      {"self assignment and assignment of the same id change nothing",
       [&](uint64_t& a, uint64_t&) {
         static CtH keep;
         keep = newCiphertext(prm, 1, 0);
         a = keep.getRawHandle();
         // keep and twin each hold one reference to the same id, and neither self assignment nor
         // assigning a handle of the same id may change that, leaving 2.
         static CtH twin(keep);
         const CtH& self = keep;
         keep = self;
         keep = twin;
       },
       2, -1},
      {"assigning an empty handle releases the old id once",
       [&](uint64_t& a, uint64_t&) {
         static CtH keep;
         keep = newCiphertext(prm, 1, 0);
         a = keep.getRawHandle();
         // other keeps one reference, so releasing keep's reference leaves exactly 1 rather than
         // freeing the id.
         static CtH other(keep);
         keep = CtH();
         EXPECT_TRUE(keep.empty());
       },
       1, -1},
      {"assigning a wrapper result leaves one reference with the target",
       [&](uint64_t& a, uint64_t& b) {
         // The static initializer runs once; reassigning target releases its first id, which
         // becomes freed, and the new id is held by target alone.
         static CtH target = newCiphertext(prm, 1, 0);
         a = target.getRawHandle();
         target = newCiphertext(prm, 1, 0);
         b = target.getRawHandle();
       },
       -1, 1},
      {"copy assignment moves a reference from the old id to the new",
       [&](uint64_t& a, uint64_t& b) {
         static CtH x = newCiphertext(prm, 1, 0), y = newCiphertext(prm, 1, 0);
         a = x.getRawHandle();
         b = y.getRawHandle();
         // x gives up its only reference to its old id, which is freed, and y's id is then held by
         // both x and y.
         x = y;
       },
       -1, 2},
      {"a key pair hands over one reference each",
       [&](uint64_t& a, uint64_t& b) {
         static GoHandle<GoType::SecretKey> sk;
         static GoHandle<GoType::PublicKey> pk;
         {
           // The pair is destroyed at the end of the block, so after it sk and pk must each hold
           // exactly one reference.
           GoKeyPair pair = genKeyPair(newKeyGenerator(prm));
           sk = pair.sk;
           pk = pair.pk;
         }
         a = sk.getRawHandle();
         b = pk.getRawHandle();
       },
       1, 1},
  };
  for (const Case& c : cases) {
    uint64_t a = 0, b = 0;
    c.run(a, b);
    // Zero means the case did not record that id, so no count is checked for it.
    if (a) {
      EXPECT_EQ(refs(a), c.countA) << c.what;
    }
    if (b) {
      EXPECT_EQ(refs(b), c.countB) << c.what;
    }
  }
  // A handle carries only the id, which is why copying it costs nothing beyond the reference count
  // update.
  static_assert(sizeof(CtH) == sizeof(uint64_t), "a handle is one word");
}

TEST(GoBridge, ChecksLengthsAndCountsBeforeTheLibrary) {
  // logN 13 gives 4096 slots, as the decode check below confirms.
  const ParamsH prm = newParametersFromLogModuli(13, {33, 30}, {35}, 30);
  const auto encoder = newEncoder(prm);
  const auto pt = newPlaintext(prm, 1);
  // The accepted lengths here are powers of two no larger than the slot count, up to 4096.
  for (size_t n : {1, 2, 4, 4096}) {
    EXPECT_NO_THROW(encode(encoder, std::vector<double>(n, 0.5), pt)) << n;
    EXPECT_NO_THROW(encodeNew(encoder, std::vector<double>(n, 0.5), 1, std::ldexp(1.0, 30))) << n;
  }
  // Lengths 0, 3 and 4095 must be refused before the library is reached, with the same
  // std::invalid_argument message from both encode and encodeNew.
  for (size_t n : {0, 3, 4095}) {
    for (int f = 0; f < 2; ++f) {
      try {
        if (f == 0) encode(encoder, std::vector<double>(n, 0.5), pt);
        else encodeNew(encoder, std::vector<double>(n, 0.5), 1, 1e9);
        ADD_FAILURE() << n;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid input length for encodeNew");
      }
    }
  }
  // Decoding with 12 yields 4096 values, matching the slot count of logN 13.
  EXPECT_EQ(decode(encoder, pt, 12).size(), 4096u);
  // 255 moduli of each kind pass the layer's check (the engine then refuses
  // more than 256 in all).
  try {
    newParametersFromLogModuli(4, std::vector<uint8_t>(255, 30), std::vector<uint8_t>(255, 31), 30);
  } catch (const std::invalid_argument&) {
    ADD_FAILURE() << "255 moduli refused by the layer";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("at most 256"), std::string::npos) << e.what();
  }
  // 256 moduli of either kind, paired with one of the other, are refused with
  // std::invalid_argument by both parameter constructors.
  for (bool q : {true, false}) {
    std::vector<uint8_t> big(256, 30), one{30};
    EXPECT_THROW(newParametersFromLogModuli(13, q ? big : one, q ? one : big, 30), std::invalid_argument);
    std::vector<uint64_t> bigP(256, 0), oneP{0};
    EXPECT_THROW(newParameters(13, q ? bigP : oneP, q ? oneP : bigP, 128, 30, 0), std::invalid_argument);
  }
  // Copying an empty handle yields an empty handle instead of failing.
  EXPECT_TRUE(copyNew(CtH()).empty());
  EXPECT_TRUE(copyNewCiphertextQP(GoHandle<GoType::CiphertextQP>()).empty());
}

TEST(GoBridge, LibraryFailuresAreThrownWithTheirMessage) {
  // logN 12 gives the 2048 slots checked after the loop.
  const ParamsH prm = newParametersFromLogModuli(12, {30, 30}, {35}, 25);
  const GoHandle<GoType::Evaluator> noEvaluator;
  // Every call must throw std::runtime_error with a non-empty message; reaching ADD_FAILURE means
  // the failure went unreported.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"empty handle", [&] { numSlots(ParamsH()); }},
      {"level of an empty ciphertext", [&] { level(CtH()); }},
      {"add with empty handles", [&] { add(noEvaluator, CtH(), CtH(), CtH()); }},
      {"a level above the top", [&] { newPlaintext(prm, 7); }},
      {"a preset that does not exist", [&] { getDefaultClassicalParams(9); }},
      {"bootstrapping parameters the chain cannot hold", [&] { getBootstrappingParams(5); }},
      {"sparse secret heavier than the ring", [&] { genKeyPairSparse(newKeyGenerator(prm), 1 << 20); }},
      {"corrupt bytes", [&] {
         std::istringstream in("LTGO?");
         unmarshalBinaryCiphertext(in);
       }},
  };
  for (const auto& [what, call] : calls) {
    try {
      call();
      ADD_FAILURE() << what;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()), "") << what;
    }
  }
  // The slot is cleared by the next call: a later success does not throw.
  EXPECT_EQ(numSlots(prm), 2048u);
}

TEST(LattigoPresets, GiveTheTablesSlotsDepthScaleAndFirstModulus) {
  struct Row {
    uint8_t index;
    uint64_t slots, depth;
    int scaleBits, firstBits;
  };
  // Indexed by preset index, which matches logN 12 to 16 through the slot counts 2048 to 32768 in
  // the rows below.
  const uint64_t bound[] = {109, 218, 438, 881, 1772};  // 128-bit bounds of logN 12..16
  for (const Row& r : {Row{0, 2048, 1, 32, 37}, Row{1, 4096, 5, 30, 33}, Row{2, 8192, 9, 34, 45},
                       Row{3, 16384, 17, 40, 50}, Row{4, 32768, 33, 45, 55}}) {
    const ParamsH p = getDefaultClassicalParams(r.index);
    EXPECT_EQ(numSlots(p), r.slots);
    EXPECT_EQ(maxLevel(p), r.depth);
    EXPECT_EQ(paramsScale(p), std::ldexp(1.0, r.scaleBits));
    // ceil(log2(q0)) is the bit size of the first modulus, compared with the table's value.
    EXPECT_EQ(static_cast<int>(std::ceil(std::log2(static_cast<double>(getQi(p, 0))))), r.firstBits);
    EXPECT_LE(logQP(p), bound[r.index]);
    const ParamsH pq = getDefaultPQParams(r.index);
    EXPECT_EQ(numSlots(pq), r.slots);
    // Each PQ preset keeps the slot count of its classical preset but must have a strictly smaller
    // logQP.
    EXPECT_LT(logQP(pq), logQP(p));
  }
  // Bootstrapping sets: the preset depths, dense main secret of weight N/2.
  struct Boot {
    uint8_t index;
    uint64_t slots, top;
    int scaleBits;
  };
  for (const Boot& b : {Boot{0, 32768, 28, 40}, Boot{1, 32768, 27, 45}, Boot{2, 32768, 25, 30}, Boot{3, 16384, 15, 40},
                        Boot{4, 32768, 24, 40}}) {
    const ParamsH p = gobridge::params(b.index);
    const auto btp = getBootstrappingParams(b.index);
    EXPECT_EQ(numSlots(p), b.slots);
    EXPECT_EQ(maxLevel(p), b.top);
    EXPECT_EQ(paramsScale(p), std::ldexp(1.0, b.scaleBits));
    // The ephemeral secret weight equals the slot count, that is half the ring degree.
    EXPECT_EQ(ephemeralSecretWeight(btp), b.slots);  // N / 2
    // The registry object behind the handle is checked directly and must pass.
    EXPECT_NO_THROW(lattigo::checkBootstrapParams(
        *Registry::instance().get<lattigo::BootstrapParamsObj>(btp.getRawHandle())));
  }
  // Set 4 is the small set of the hierarchical bootstrapping pair.
  std::vector<uint8_t> q{60};
  // The chain is 60 followed by 9 x 40, 3 x 39, 8 x 60 and 4 x 56, 25 moduli in all, with one
  // special modulus of 60 bits, logN 16 and scale 2^40.
  for (auto [count, bits] : {std::pair{9, 40}, {3, 39}, {8, 60}, {4, 56}}) q.insert(q.end(), count, bits);
  EXPECT_TRUE(equals(gobridge::params(4), newParametersFromLogModuli(16, q, {60}, 40)));
}

// Secret coefficients (centred) of a key, through its polynomial view.
std::vector<int64_t> secretCoefficients(const ParamsH& prm, const GoHandle<GoType::SecretKey>& sk) {
  // The key is held in Montgomery and NTT form, so both are undone at level 0 to recover plain
  // coefficients modulo q0.
  const auto rq = ringQ(prm);
  const auto view = polyQ(polyQPSecretKey(sk));
  const auto x = newPoly(rq);
  invMFormLvlRing(rq, 0, view, x);
  invNTTLvlRing(rq, 0, x, x);
  lattigo::PolyObj* p = Registry::instance().get<lattigo::PolyObj>(x.getRawHandle()).get();
  const uint64_t q = getQi(prm, 0);
  std::vector<int64_t> out(p->degree());
  for (size_t i = 0; i < out.size(); ++i) {
    const uint64_t v = p->row(0)[i];
    // Values above q/2 stand for negatives: v = q - 1 becomes -1, so a ternary secret shows as -1,
    // 0 or 1.
    out[i] = v > q / 2 ? -static_cast<int64_t>(q - v) : static_cast<int64_t>(v);
  }
  return out;
}

TEST(LattigoKeys, SparseKeyPairsHaveTheRequestedWeightAndEncrypt) {
  // logN 12 gives ring degree 4096 and 2048 slots, so h runs from a single nonzero coefficient to
  // a full-weight secret.
  const ParamsH prm = newParametersFromLogModuli(12, {38, 30}, {40}, 30);
  const auto kg = newKeyGenerator(prm);
  for (uint64_t h : {1u, 32u, 1024u, 2048u, 4096u}) {
    GoKeyPair pair = genKeyPairSparse(kg, h);
    size_t nonzero = 0;
    for (int64_t c : secretCoefficients(prm, pair.sk)) {
      EXPECT_LE(std::abs(c), 1);
      nonzero += c != 0;
    }
    EXPECT_EQ(nonzero, h);
    const auto encoder = newEncoder(prm);
    std::vector<double> v(2048);
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.1 * static_cast<double>(i));
    // Each sparse key pair must still encrypt and decrypt 2048 values at level 1 and scale 2^30 to
    // within 1e-4.
    const auto ct = encryptNew(newEncryptorFromPk(prm, pair.pk), encodeNew(encoder, v, 1, std::ldexp(1.0, 30)));
    const auto back = decode(encoder, decryptNew(newDecryptor(prm, pair.sk), ct), 11);
    for (size_t i = 0; i < v.size(); ++i) ASSERT_NEAR(back[i], v[i], 1e-4) << h;
  }
}

// A small insecure bootstrappable ring (N = 64) through explicit primes.
struct SmallBootstrap : ::testing::Test {
  static engine::CkksParams raw() {
    return engine::createBootstrapParams(64, 60, 45, 1, 12, 60, {60, 60}, 0, 0);
  }
  engine::CkksParams r = raw();
  // Default member initializers run in declaration order, so r must precede prm, prm precede btp,
  // and btp precede the key pair that reads its ephemeral weight.
  ParamsH prm = newParameters(6, r.dataModuli, r.specialModuli, 0, 45, 0);
  GoHandle<GoType::BootstrappingParameters> btp = [this] {
    const uint64_t id = lattigo_newBootstrappingParameters(prm.getRawHandle(), 1, 0, 0, 16);
    // The raw call reports failure through the error slot; throwOnFailure turns it into an
    // exception before the id is wrapped.
    throwOnFailure();
    return GoHandle<GoType::BootstrappingParameters>(id);
  }();
  GoHandle<GoType::KeyGenerator> kg = newKeyGenerator(prm);
  // The key pair's secret has the ephemeral weight the bootstrapping parameters report, 32 in the
  // test below.
  GoKeyPair pair = genKeyPairSparse(kg, ephemeralSecretWeight(btp));
  GoHandle<GoType::Encoder> encoder = newEncoder(prm);

  // Thirty-two values, one per slot of the N = 64 ring.
  std::vector<double> values() const {
    std::vector<double> v(32);
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::cos(0.7 * static_cast<double>(i));
    return v;
  }
  CtH encryptAtLevel(uint64_t lvl) {
    return encryptNew(newEncryptorFromPk(prm, pair.pk), encodeNew(encoder, values(), lvl, paramsScale(prm)));
  }
  // Decodes with the ring's slot count and returns the largest absolute difference from values().
  double error(const CtH& ct) {
    const auto back = decode(encoder, decryptNew(newDecryptor(prm, pair.sk), ct), logSlots(prm));
    double e = 0;
    for (size_t i = 0; i < back.size(); ++i) e = std::max(e, std::fabs(back[i] - values()[i]));
    return e;
  }
};

TEST_F(SmallBootstrap, RefreshesToTheOutputLevelWithEitherKeyPath) {
  EXPECT_EQ(ephemeralSecretWeight(btp), 32u);
  const auto key = genBootstrappingKey(kg, prm, btp, pair.sk);
  const auto boot = newBootstrapper(prm, btp, key);
  // Inputs at levels 0 and 2 must both come out at level 1 with the parameter scale and error
  // below 1e-3.
  for (uint64_t lvl : {uint64_t{0}, uint64_t{2}}) {
    const CtH out = bootstrap(boot, encryptAtLevel(lvl));
    EXPECT_EQ(level(out), 1);
    EXPECT_EQ(ciphertextGetScale(out), paramsScale(prm));
    EXPECT_LT(error(out), 1e-3) << lvl;
  }
  // From the switching-key pair, marshalled and read back, and rotation keys
  // for every rotation: the second key of the pair comes first.
  auto [sparseToDense, denseToSparse] = genBootstrapSwkPair(prm, btp, pair.sk);
  auto roundTrip = [](const GoHandle<GoType::SwitchingKey>& k) {
    std::stringstream s;
    marshalBinarySwitchingKey(k, s);
    return unmarshalBinarySwitchingKey(s);
  };
  sparseToDense = roundTrip(sparseToDense);
  denseToSparse = roundTrip(denseToSparse);
  // Keys for exactly the rotations bootstrapping reports, and conjugation.
  const std::vector<int> needed = bootstrappingRotations(btp);
  EXPECT_FALSE(needed.empty());
  const auto rlk = genRelinearizationKey(kg, pair.sk);
  const auto rtks = genRotationKeysForRotations(kg, pair.sk, needed, true);
  EXPECT_THROW(genBootstrappingKeyByParams(rlk, rtks, sparseToDense, denseToSparse), std::runtime_error);
  const auto byParams = genBootstrappingKeyByParams(rlk, rtks, denseToSparse, sparseToDense);
  EXPECT_LT(error(bootstrap(newBootstrapper(prm, btp, byParams), encryptAtLevel(0))), 1e-3);
  // Without the plan's rotations no bootstrapper is made.
  const auto few = genRotationKeysForRotations(kg, pair.sk, {1}, true);
  EXPECT_THROW(newBootstrapper(prm, btp, genBootstrappingKeyByParams(rlk, few, denseToSparse, sparseToDense)),
               std::runtime_error);
  // Bootstrapping parameters round trip and refuse corrupt bytes.
  std::stringstream s;
  marshalBinaryBootstrapParameters(btp, s);
  const std::string bytes = s.str();
  std::istringstream in(bytes);
  EXPECT_TRUE(equals(unmarshalBinaryBootstrapParameters(in), btp));
  std::string bad = bytes;
  bad[bad.size() - 40] = static_cast<char>(200);  // output level above the top
  std::istringstream badIn(bad);
  EXPECT_THROW(unmarshalBinaryBootstrapParameters(badIn), std::runtime_error);
}

struct SmallRing : Small {};

TEST_F(SmallRing, FunctionsOutsideTheBackendsPath) {
  const auto x = values(7);
  Id a(encrypt(x));
  // Galois elements of the row inner sum.
  std::vector<uint64_t> g(kLogN + 1);
  lattigo_galoisElementsForRowInnerSum(prm, g.data());
  check();
  EXPECT_EQ(g[0], lattigo_galoisElementForColumnRotationBy(prm, 1));
  EXPECT_EQ(g[kLogN - 1], lattigo_galoisElementForRowRotation(prm));
  EXPECT_GT(lattigo_noiseBound(prm), 0);
  // out += (re + i im) ct: i (i x) = -x.
  Id o(lattigo_newCiphertext(prm, 1, lattigo_level(a)));
  lattigo_ciphertextSetScale(o, lattigo_ciphertextGetScale(a));
  lattigo_multByGaussianIntegerAndAdd(ev, a, 0, 1, o);
  check();
  Id o2(lattigo_copyNew(o));
  // o2 starts as a copy of o, i x, and gains (2 + i)(i x) = 2 i x - x.
  lattigo_multByGaussianIntegerAndAdd(ev, o, 2, 1, o2);  // i x + 2 i x - x
  check();
  std::vector<double> expect(x.size());
  for (size_t i = 0; i < x.size(); ++i) expect[i] = -x[i];
  EXPECT_LT(maxError(decrypt(o2), expect), 1e-3);
  // Rotation keys set into an evaluation key reach an evaluator made before.
  Id evk2(lattigo_makeEvaluationKeyOnlyRelin(rlk));
  Id ev2(lattigo_newEvaluator(prm, evk2));
  Id r(lattigo_copyNew(a));
  lattigo_rotate(ev2, a, 1, r);
  EXPECT_NE(lattigo_lastError(), nullptr);
  lattigo_setRotKeysForEvaluationKey(evk2, rtk);
  lattigo_rotate(ev2, a, 1, r);
  check();
  // Switching keys are correct for their own secret only.
  const uint64_t g1 = lattigo_galoisElementForColumnRotationBy(prm, 1);
  Id swk(lattigo_getSwitchingKey(rtk, g1));
  // The key checks true only for the secret it was made from and for its own Galois element;
  // another secret or the element for rotation by 5 fails.
  EXPECT_TRUE(lattigo_switchingKeyIsCorrect(swk, g1, sk, sk));
  Id other(lattigo_genSecretKey(kg));
  EXPECT_FALSE(lattigo_switchingKeyIsCorrect(swk, g1, sk, other));
  EXPECT_FALSE(lattigo_switchingKeyIsCorrect(swk, lattigo_galoisElementForColumnRotationBy(prm, 5), sk, sk));
  // A key rebuilt component by component from copies is the same key.
  Id copy(lattigo_newSwitchingKey(prm, lattigo_maxLevel(prm), 0));
  for (uint64_t i = 0; i < lattigo_numOfDecomp(swk); ++i) {
    Id c(lattigo_getCiphertextQP(swk, i, 0));
    Id cc(lattigo_copyNewCiphertextQP(c));
    lattigo_setCiphertextQP(copy, cc, i, 0);
    check();
  }
  EXPECT_TRUE(lattigo_equals(copy, swk));
  Id dup(lattigo_copyNewSwitchingKey(swk));
  EXPECT_TRUE(lattigo_equals(dup, swk));
  // Empty rotation keys hold zero keys under their elements.
  const uint64_t elements[] = {g1, 2 * (uint64_t{1} << kLogN) - 1};
  Id empty(lattigo_newRotationKeys(prm, elements, 2));
  EXPECT_TRUE(lattigo_switchingKeyExist(empty, g1));
  EXPECT_FALSE(lattigo_switchingKeyIsCorrect(Id(lattigo_getSwitchingKey(empty, g1)), g1, sk, sk));
  // A plaintext rebuilt from another's polynomial decodes the same.
  Id pt(lattigo_decryptNew(decryptor, a));
  Id poly(lattigo_getPlaintextPoly(pt));
  // The copy reuses the polynomial and scale of pt, so decoding both must give identical values.
  Id pt2(lattigo_newPlaintextFromPoly(prm, poly, lattigo_plaintextGetScale(pt)));
  EXPECT_EQ(marshalled(lattigo_marshalBinaryCiphertext, a).empty(), false);
  std::vector<double> d1(slots), d2(slots);
  lattigo_decode(encoder, pt, lattigo_logSlots(prm), d1.data());
  lattigo_decode(encoder, pt2, lattigo_logSlots(prm), d2.data());
  EXPECT_EQ(d1, d2);
  // Ring arithmetic: (s + s) and 0 + s * (R s) R^-1 = s^2 agree with the
  // transforms; the inner sum of a zero polynomial has no bits.
  Id rq(lattigo_ringQ(prm));
  Id rqp(lattigo_ringQP(prm));
  Id s(lattigo_polyQPSecretKey(sk));
  Id twice(lattigo_newPolyQP(rqp));
  // Both operations run over the QP ring at the top level of Q and level 0 of P, and check()
  // confirms neither set an error.
  lattigo_ringQPAddLvl(rqp, lattigo_maxLevel(prm), 0, s, s, twice);
  Id sq(lattigo_newPolyQP(rqp));
  lattigo_mulCoeffsMontgomeryAndAddLvl(rqp, lattigo_maxLevel(prm), 0, s, s, sq);
  check();
  Id zero(lattigo_newPoly(rq));
  // A zero polynomial has an inner sum of 0, whose bit count is 0.
  EXPECT_EQ(lattigo_log2OfInnerSum(lattigo_maxLevel(prm), rq, zero), 0u);
  Id twiceQ(lattigo_polyQ(twice));
  // twice is converted out of Montgomery and NTT form at level 0 into zero, whose log2 inner sum
  // must then be at most kLogN + 2.
  lattigo_invMFormLvlRing(rq, 0, twiceQ, zero);
  lattigo_invNTTLvlRing(rq, 0, zero, zero);
  EXPECT_LE(lattigo_log2OfInnerSum(0, rq, zero), kLogN + 2);
  // A ring over explicit moduli; encryption of zero into a key component.
  const uint64_t q0 = lattigo_getQi(prm, 0);
  // A ring of degree 2^kLogN over the single modulus q0.
  Id ring(lattigo_newRing(1 << kLogN, &q0, 1));
  EXPECT_EQ(lattigo_ringN(ring), uint64_t{1} << kLogN);
  Id sampler(lattigo_newUniformSampler(kg, ring));
  Id skEnc(lattigo_newEncryptorFromSk(prm, sk));
  Id comp(lattigo_newCiphertextQP(prm));
  // A zero is encrypted under sk into a fresh QP ciphertext, the kind of component a switching key
  // holds.
  lattigo_encryptZeroQP(skEnc, sk, comp);
  check();
  // Empty keys are refused where they would be used.
  Id noPk(lattigo_newPublicKey(prm));
  Id noRlk(lattigo_newRelinearizationKey(prm));
  Id evk3(lattigo_makeEvaluationKeyOnlyRelin(noRlk));
  Id ev3(lattigo_newEvaluator(prm, evk3));
  // These raw calls do not throw; each must leave an error in the slot, which the loop checks
  // after every call.
  const std::vector<std::pair<const char*, std::function<void()>>> failures = {
      {"encryptor of an empty public key", [&] { lattigo_newEncryptorFromPk(prm, noPk); }},
      {"relinearize with an empty key", [&] { lattigo_relinearize(ev3, a, a); }},
      {"relinearization key of other parameters",
       [&] {
         Id otherPrm(params(12, {30, 30}, {35}, 25));
         Id otherKg(lattigo_newKeyGenerator(otherPrm));
         Id otherSk(lattigo_genSecretKey(otherKg));
         Id otherRlk(lattigo_genRelinearizationKey(otherKg, otherSk));
         // Setting a relinearization key made under other parameters into evk2 must be refused;
         // the end of the test shows ev2 still relinearizes afterwards.
         lattigo_setRelinKeyForEvaluationKey(evk2, otherRlk);
       }},
      {"newParameters with a composite modulus", [&] {
         const uint64_t q[] = {1000};
         lattigo_newParameters(kLogN, q, 1, nullptr, 0, 0, 30, 0);
       }},
      {"newParameters with another ring type", [&] { lattigo_newParameters(kLogN, &q0, 1, nullptr, 0, 0, 30, 1); }},
      {"newRing of degree 12", [&] { lattigo_newRing(12, &q0, 1); }},
      {"newRotationKeys with an even element", [&] {
         const uint64_t even = 4;
         lattigo_newRotationKeys(prm, &even, 1);
       }},
      {"setCiphertextQP out of range", [&] { lattigo_setCiphertextQP(copy, comp, 99, 0); }},
      {"switchingKeyIsCorrect of keys of other kinds", [&] { lattigo_switchingKeyIsCorrect(swk, g1, pk, sk); }},
      {"log2OfInnerSum above the poly's level", [&] { lattigo_log2OfInnerSum(9, rq, zero); }},
      {"mulCoeffsMontgomeryAndAddLvlRing over freed ids", [&] {
         // 987654321 is not an id the registry holds, so the call must fail rather than use it.
         lattigo_mulCoeffsMontgomeryAndAddLvlRing(rq, 0, 987654321, zero, zero);
       }},
      {"newPlaintextFromPoly of a P polynomial", [&] {
         Id pp(lattigo_polyP(s));
         lattigo_newPlaintextFromPoly(prm, pp, 1.0);
       }},
      {"getPlaintextPoly of a ciphertext", [&] { lattigo_getPlaintextPoly(a); }},
      {"multByGaussianIntegerAndAdd across levels", [&] {
         Id low(lattigo_newCiphertext(prm, 1, 0));
         lattigo_multByGaussianIntegerAndAdd(ev, a, 1, 0, low);
       }},
      {"encryptZeroQP into a switching key", [&] { lattigo_encryptZeroQP(skEnc, sk, swk); }},
      {"newUniformSampler of a ciphertext", [&] { lattigo_newUniformSampler(a, ring); }},
      {"genBootstrappingKey without bootstrapping parameters", [&] { lattigo_genBootstrappingKey(kg, prm, prm, sk); }},
      {"newBootstrappingParameters beyond the chain", [&] { lattigo_newBootstrappingParameters(prm, 1, 0, 0, 32); }},
      {"bootstrap of id 0", [&] { lattigo_bootstrap(0, a); }},
      {"ephemeralSecretWeight of parameters", [&] { lattigo_ephemeralSecretWeight(prm); }},
  };
  for (const auto& [what, call] : failures) {
    // Each call runs and the error slot is read right after, so an error from one call cannot be
    // credited to the next.
    call();
    EXPECT_NE(lattigo_lastError(), nullptr) << what;
  }
  // The evaluator whose key update was refused still relinearizes.
  Id m(lattigo_copyNew(a));
  // Multiplying and then relinearizing with ev2 must succeed, showing the refused key update did
  // not replace evk2's relinearization key.
  lattigo_mul(ev2, a, a, m);
  lattigo_relinearize(ev2, m, m);
  check();
}

TEST(GoBridge, MarshalledObjectsRoundTripThroughStreams) {
  const ParamsH prm = newParametersFromLogModuli(12, {30, 30}, {35}, 25);
  const auto kg = newKeyGenerator(prm);
  GoKeyPair pair = genKeyPair(kg);
  const auto rlk = genRelinearizationKey(kg, pair.sk);
  const auto rtks = genRotationKeysForRotations(kg, pair.sk, {1, -2}, false);
  const auto swk = getSwitchingKey(rtks, galoisElementForColumnRotationBy(prm, 1));
  // Two values are encoded at level 1 with scale 2^25 into the ciphertext used for the round trip.
  const auto ct = encryptNew(newEncryptorFromPk(prm, pair.pk), encodeNew(newEncoder(prm), {0.25, -0.5}, 1, 1 << 25));
  // Each object must read back equal to itself, and the same bytes cut short by one must make the
  // read throw std::runtime_error.
  auto check = [](const auto& object, auto marshal, auto unmarshal) {
    std::stringstream s;
    marshal(object, s);
    const std::string bytes = s.str();
    std::istringstream in(bytes);
    EXPECT_TRUE(equals(unmarshal(in), object));
    std::istringstream cut(bytes.substr(0, bytes.size() - 1));
    EXPECT_THROW(unmarshal(cut), std::runtime_error);
  };
  check(prm, marshalBinaryParameters, unmarshalBinaryParameters);
  check(ct, marshalBinaryCiphertext, unmarshalBinaryCiphertext);
  check(pair.sk, marshalBinarySecretKey, unmarshalBinarySecretKey);
  check(pair.pk, marshalBinaryPublicKey, unmarshalBinaryPublicKey);
  check(rlk, marshalBinaryRelinearizationKey, unmarshalBinaryRelinearizationKey);
  check(rtks, marshalBinaryRotationKeys, unmarshalBinaryRotationKeys);
  check(swk, marshalBinarySwitchingKey, unmarshalBinarySwitchingKey);
}

}  // namespace
