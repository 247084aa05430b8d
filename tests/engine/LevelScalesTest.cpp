/*
 * Tests a table of per-level CKKS scales built for a chain of primes near 2^40, plus the helpers
 * that move ciphertexts and plaintexts between levels and scales. The suite builds one context,
 * relinearization keys and a Galois key set once, and each test reads them through static
 * pointers. Fresh ciphertexts are encoded through LevelScales, so a ciphertext at level l starts
 * at scales.scale(l) and products can be compared with exact equality. The tests check the table's
 * recurrence against the primes, rescaling, adjust and the two align helpers, a plaintext level
 * raise, multiplying by i, and dropping the imaginary part. A last test checks the modulus-size
 * limits behind each security level.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "engine/CkksEncoder.h"
#include "engine/Decryptor.h"
#include "engine/Encryptor.h"
#include "engine/Evaluator.h"
#include "engine/KeyGenerator.h"
#include "EngineTestUtils.h"
#include "engine/LevelScales.h"
#include "engine/MessageOps.h"
#include "engine/Security.h"

using namespace tilecrypt::engine;
using tilecrypt::engine::testing::cvec;
using tilecrypt::engine::testing::maxError;
using tilecrypt::engine::testing::randomVector;

namespace {

// A chain of five 40-bit scaled primes over a 60-bit first prime.
class LevelScalesTest : public ::testing::Test {
 protected:
  // Built once and shared by every test; TearDownTestSuite deletes in reverse order of creation
  // and resets the context last, since the generator and keys were made from it.
  static void SetUpTestSuite() {
    // The first test relies on this giving six data moduli, with index 0 the 60-bit prime.
    ctx = CkksContext::create(createScaledChainParams(2048, 60, 40, 5, {60}, 0, 0));
    keygen = new KeyGenerator(ctx);
    rk = new RelinKeys(keygen->createRelinKeys());
    // removeImaginaryPart in the last fixture test needs these keys; with an empty set it throws.
    gk = new GaloisKeys(keygen->createGaloisKeysForSteps({1}, true));
  }
  static void TearDownTestSuite() {
    delete gk;
    delete rk;
    delete keygen;
    ctx.reset();
  }

  // Encodes at the table's scale for the level rather than at a fixed 2^40, so exact scale checks
  // after rescaling can hold.
  Ciphertext encrypt(const cvec& v, size_t level) const {
    Plaintext pt;
    scales.encode(encoder, v, level, pt);
    Ciphertext ct;
    Encryptor(ctx, keygen->secretKey()).encryptSymmetric(pt, ct);
    return ct;
  }
  cvec decrypt(const Ciphertext& ct) const {
    Plaintext pt;
    Decryptor(ctx, keygen->secretKey()).decrypt(ct, pt);
    cvec out;
    encoder.decode(pt, out);
    return out;
  }

  static inline ContextPtr ctx;
  static inline KeyGenerator* keygen = nullptr;
  static inline RelinKeys* rk = nullptr;
  static inline GaloisKeys* gk = nullptr;
  // Per-test members are initialised after SetUpTestSuite has run, so they can read ctx here.
  CkksEncoder encoder{ctx};
  Evaluator eval{ctx};
  LevelScales scales{ctx, std::ldexp(1.0, 40)};
};

}  // namespace

TEST_F(LevelScalesTest, PrimesAlternateAroundTheScaleAndScalesStayNearIt) {
  const auto& q = ctx->params().dataModuli;
  ASSERT_EQ(q.size(), 6u);
  const double target = std::ldexp(1.0, 40);
  for (size_t l = 1; l < q.size(); ++l) {
    // Top prime above its scale, the next below, and so on.
    EXPECT_EQ(static_cast<double>(q[l]) > scales.scale(l), (q.size() - 1 - l) % 2 == 0) << l;
    // scale(l-1) must equal scale(l)^2 / q[l], the scale left after squaring at level l and
    // rescaling by q[l]; the check uses ==, so the table has to match this double expression bit
    // for bit.
    EXPECT_EQ(scales.scale(l - 1), scales.scale(l) * scales.scale(l) / static_cast<double>(q[l]));
  }
  // Covers all six entries, scale(0) included: each stays within a factor 2^(1e-6) of 2^40.
  for (double s : scales.scales()) EXPECT_LT(std::fabs(std::log2(s / target)), 1e-6);
  // A zero top scale is rejected outright.
  EXPECT_THROW(LevelScales(ctx, 0.0), std::invalid_argument);
  // A top scale far below the primes makes the lower scales collapse.
  EXPECT_THROW(LevelScales(ctx, std::ldexp(1.0, 20)), std::invalid_argument);
}

TEST_F(LevelScalesTest, MultiplyAndRescaleLandExactlyOnTheNextScale) {
  const cvec a = randomVector(ctx->slotCount(), 1), b = randomVector(ctx->slotCount(), 2);
  Ciphertext x = encrypt(a, 5), y = encrypt(b, 5);
  cvec expected = a;
  // Three rounds take x from level 5 down to 2; y is encrypted again at x's new level each round
  // so both operands share level and scale.
  for (size_t level = 5; level > 2; --level) {
    eval.multiplyRelinRescale(x, y, *rk);
    ASSERT_EQ(x.level(), level - 1);
    // Exact equality: rescaling by q[level] must land on the table entry, not just near it.
    EXPECT_EQ(x.scale(), scales.scale(level - 1));
    for (size_t i = 0; i < a.size(); ++i) expected[i] *= b[i];
    y = encrypt(b, level - 1);
  }
  // After three rounds the expected value is a·b^3.
  EXPECT_LT(maxError(decrypt(x), expected), 1e-6);
}

TEST_F(LevelScalesTest, AdjustReachesLowerLevelsAtTheirScales) {
  const cvec a = randomVector(ctx->slotCount(), 3), b = randomVector(ctx->slotCount(), 4);
  cvec ab(a.size());
  for (size_t i = 0; i < a.size(); ++i) ab[i] = a[i] * b[i];
  struct Case {
    // Starting here adds a relinearized product whose scale is D_5^2.
    bool product;  // start from an unrescaled product at level 5 (scale D_5^2)
    size_t level;
    bool squaredTarget;  // target D_level^2 instead of D_level
  } cases[] = {{false, 4, false}, {false, 1, false}, {false, 0, false}, {false, 5, true},
               {true, 4, false},  {true, 2, false},  {true, 5, true},   {true, 3, true}};
  // The case {true, 5, true} starts already at level 5 and scale D_5^2, so it checks that an input
  // matching its target passes through.
  for (const Case& c : cases) {
    Ciphertext x = encrypt(a, 5);
    if (c.product) {
      eval.multiply(x, encrypt(b, 5));
      eval.relinearize(x, *rk);
      EXPECT_EQ(x.scale(), scales.scale(5) * scales.scale(5));
    }
    const double target = c.squaredTarget ? scales.scale(c.level) * scales.scale(c.level) : scales.scale(c.level);
    // adjust both drops levels and changes scale; a fresh input can reach level 0, and a product
    // can reach D_l^2 at a lower level.
    scales.adjust(eval, x, c.level, target);
    EXPECT_EQ(x.level(), c.level);
    EXPECT_EQ(x.scale(), target);
    EXPECT_LT(maxError(decrypt(x), c.product ? ab : a), 1e-6) << c.product << " " << c.level;
  }
  // A product cannot return to its own level's scale, nor a ciphertext rise.
  Ciphertext x = encrypt(a, 3);
  // No relinearization here: x is a product at level 3 with scale D_3^2.
  eval.multiply(x, encrypt(b, 3));
  const Ciphertext before = x;
  // Getting from D_3^2 back to D_3 needs a rescale, which drops a level, so reaching D_3 at level
  // 3 is refused; asking for level 4 is a rise and is refused too.
  EXPECT_THROW(scales.adjust(eval, x, 3, scales.scale(3)), std::invalid_argument);
  EXPECT_THROW(scales.adjust(eval, x, 4, scales.scale(4)), std::invalid_argument);
  // Both rejected calls must leave x untouched.
  EXPECT_TRUE(x.poly(0) == before.poly(0) && x.level() == 3 && x.scale() == before.scale());
}

TEST_F(LevelScalesTest, AlignedOperandsOfDifferentLevelsAddAndMultiplyAsInTheClear) {
  const cvec a = randomVector(ctx->slotCount(), 5), b = randomVector(ctx->slotCount(), 6);
  cvec sum(a.size()), prod(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    sum[i] = a[i] * b[i] + b[i];
    prod[i] = a[i] * b[i] * b[i];
  }
  // x = a*b left unrescaled at level 5; y = b fresh at level 2.
  Ciphertext x = encrypt(a, 5), y = encrypt(b, 2);
  // x now holds a·b at level 5 with scale D_5^2; y holds b at level 2 with scale D_2.
  eval.multiply(x, encrypt(b, 5));
  eval.relinearize(x, *rk);
  Ciphertext s = x, t = y;
  // The higher operand is brought down to y's level 2 and a matching scale before adding.
  scales.alignForAdd(eval, s, t);
  EXPECT_EQ(s.level(), 2u);
  eval.add(s, t);
  EXPECT_LT(maxError(decrypt(s), sum), 1e-6);
  // Same level, different scales: the smaller is raised.
  Ciphertext u = encrypt(b, 5), v = x;
  // u has scale D_5 and v has D_5^2 at the same level.
  scales.alignForAdd(eval, u, v);
  EXPECT_EQ(u.scale(), v.scale());
  eval.add(u, v);
  EXPECT_LT(maxError(decrypt(u), sum), 1e-6);

  Ciphertext m = x, w = y;
  // Both operands end at level 2 with scale D_2, so the rescale after multiplying lands on D_1.
  scales.alignForMultiply(eval, m, w);
  EXPECT_EQ(m.level(), 2u);
  EXPECT_EQ(m.scale(), scales.scale(2));
  EXPECT_EQ(w.scale(), scales.scale(2));
  eval.multiplyRelinRescale(m, w, *rk);
  EXPECT_EQ(m.scale(), scales.scale(1));
  // prod is a·b·b: the unrescaled product times the level-2 b.
  EXPECT_LT(maxError(decrypt(m), prod), 1e-6);
}

TEST_F(LevelScalesTest, PlaintextLevelRaiseIsExact) {
  const cvec a = randomVector(ctx->slotCount(), 7);
  Plaintext low, high, raised;
  encoder.encode(a, std::ldexp(1.0, 40), 1, low);
  encoder.encode(a, std::ldexp(1.0, 40), 5, high);
  raised = low;
  // Equality with a direct encode at level 5 means the added residues come from the same integer
  // coefficients the encoder used.
  raisePlaintextLevel(*ctx, raised, 5);
  EXPECT_EQ(raised.level(), 5u);
  EXPECT_TRUE(raised.poly() == high.poly());
  // Negative coefficients and a level-0 source lift as well.
  encoder.encode(a, std::ldexp(1.0, 40), 0, low);
  raisePlaintextLevel(*ctx, low, 3);
  encoder.encode(a, std::ldexp(1.0, 40), 3, high);
  EXPECT_TRUE(low.poly() == high.poly());
  // Raising to a lower level (2 from 3) and past the top level (6, with levels 0 to 5) both throw.
  EXPECT_THROW(raisePlaintextLevel(*ctx, low, 2), std::invalid_argument);
  EXPECT_THROW(raisePlaintextLevel(*ctx, low, 6), std::invalid_argument);
  // The failed calls leave the plaintext at level 3.
  EXPECT_EQ(low.level(), 3u);
}

TEST_F(LevelScalesTest, ImaginaryUnitAndRealPart) {
  const cvec a = randomVector(ctx->slotCount(), 8);
  cvec ia(a.size()), re(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ia[i] = a[i] * std::complex<double>(0, 1);
    re[i] = a[i].real();
  }
  Ciphertext x = encrypt(a, 3);
  // Works from the context alone, with no keys, and keeps the level.
  multiplyByImaginaryUnit(*ctx, x);
  EXPECT_EQ(x.level(), 3u);
  EXPECT_LT(maxError(decrypt(x), ia), 1e-6);
  Ciphertext y = encrypt(a, 3);
  removeImaginaryPart(eval, y, *gk);
  EXPECT_LT(maxError(decrypt(y), re), 1e-6);
  // The result decodes to Re(a) while carrying scale 2·D_3, so the halving is done through the
  // recorded scale rather than on the data.
  EXPECT_EQ(y.scale(), 2 * scales.scale(3));
  GaloisKeys none;
  // Without the rotation keys the call throws.
  EXPECT_THROW(removeImaginaryPart(eval, y, none), std::invalid_argument);
}

TEST(Security, LargestRingRowAndLargestLevelMet) {
  EXPECT_EQ(maxModulusBits(131072, 128), 3522);
  EXPECT_EQ(maxModulusBits(131072, 192), 2410);
  EXPECT_EQ(maxModulusBits(131072, 256), 1866);
  EXPECT_NO_THROW(checkSecurity(131072, 3522.0, 128));
  // The bound is inclusive: 3522 bits passes at 128, half a bit more fails.
  EXPECT_THROW(checkSecurity(131072, 3522.5, 128), std::invalid_argument);
  struct Case {
    size_t n;
    double bits;
    int level;
  } cases[] = {{131072, 1866, 256}, {131072, 1900, 192}, {131072, 3000, 128}, {131072, 3600, 0},
               {8192, 100, 256},    {8192, 218, 128},    {8192, 219, 0},      {3000, 10, 0}};
  // Returns the highest level whose bit limit the modulus fits, else 0: 3600 bits exceeds even the
  // 128-bit limit of 3522, and 3000 is not a listed degree.
  for (const Case& c : cases) EXPECT_EQ(largestSecurityLevel(c.n, c.bits), c.level) << c.n << " " << c.bits;

  // Total modulus 40 + 30 + 38 = 108 bits.
  CkksParams p = CkksParams::create(4096, {40, 30}, {38}, 0, 128);
  EXPECT_EQ(p.largestSecurityLevel(), 128);  // 108 bits: within 109 but above 75
  p = CkksParams::create(4096, {30, 20}, {20}, 0, 128);
  // 30 + 20 + 20 = 70 bits fits the 75-bit limit, so 192 is reached.
  EXPECT_EQ(p.largestSecurityLevel(), 192);
  p = CkksParams::create(4096, {20, 20}, {17}, 0, 0);
  // 20 + 20 + 17 = 57 bits, low enough for 256.
  EXPECT_EQ(p.largestSecurityLevel(), 256);
  p = CkksParams::create(4096, {60, 60}, {60}, 0, 0);
  // 180 bits exceeds the 109-bit limit for 128, leaving no level.
  EXPECT_EQ(p.largestSecurityLevel(), 0);
}
