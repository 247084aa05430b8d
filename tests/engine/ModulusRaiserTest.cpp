#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "engine/BigUInt.h"
#include "engine/CkksEncoder.h"
#include "engine/Decryptor.h"
#include "engine/Encryptor.h"
#include "engine/Evaluator.h"
#include "engine/KeyGenerator.h"
#include "engine/ModulusRaiser.h"
#include "EngineTestUtils.h"

using namespace tilecrypt::engine;
using tilecrypt::engine::testing::cvec;
using tilecrypt::engine::testing::maxError;
using tilecrypt::engine::testing::randomVector;

namespace {

// Three key-switching digits under two special primes; keys made once.
class EngineRaise : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Degree 4096, data primes of 60 and four times 40 bits, special primes of 50 and 50 bits.
    ctx = CkksContext::create(CkksParams::create(4096, {60, 40, 40, 40, 40}, {50, 50}, 0, 0));
    keygen = new KeyGenerator(ctx);
    gk = new GaloisKeys(keygen->createGaloisKeysForSteps({1, -1, 2, 5, 16}, true));
    raiser = new ModulusRaiser(ctx);
    // A fixed seed makes the seeded key parts the same each run.
    Seed seed{};
    seed[0] = 42;
    keys = new EncapsulationKeys(raiser->createKeys(keygen->secretKey(), seed));
  }
  static void TearDownTestSuite() {
    delete keys;
    delete raiser;
    delete gk;
    delete keygen;
    ctx.reset();
  }

  Ciphertext encrypt(const cvec& v, size_t level) const {
    Plaintext pt;
    encoder.encode(v, std::ldexp(1.0, 40), level, pt);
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
  // Largest |I| over the coefficients of dec(high) - dec(low) = q_0 * I + e,
  // checking that every e is small.
  static long overflowOf(const Ciphertext& low, const Ciphertext& high) {
    Decryptor dec(ctx, keygen->secretKey());
    Plaintext pl, ph;
    dec.decrypt(low, pl);
    dec.decrypt(high, ph);
    const size_t level = high.level(), n = ctx->polyDegree();
    RnsPoly a = pl.poly(), b = ph.poly();
    // Decrypted plaintexts are in NTT form; only row 0 of the low one is needed, but every row of
    // the high one is inverted so all its residues can be combined.
    ctx->ntt(0).inverse(a.row(0));
    for (size_t i = 0; i <= level; ++i) ctx->ntt(i).inverse(b.row(i));
    const uint64_t q0 = ctx->modulus(0).value();
    const auto& base = ctx->level(level).base;
    long maxMultiple = 0;
    std::vector<uint64_t> res(level + 1);
    for (size_t j = 0; j < n; ++j) {
      for (size_t i = 0; i <= level; ++i) res[i] = b.row(i)[j];
      bool negative = false;
      // CRT-combines the residues of one coefficient into a signed magnitude; with these moduli it
      // must fit in two 64-bit words.
      bigint::Words mag = base.composeCentered(res.data(), negative);
      EXPECT_LE(mag.size(), 2u);
      __int128 value = static_cast<__int128>(mag[0]) + (mag.size() > 1 ? static_cast<__int128>(mag[1]) << 64 : 0);
      if (negative) value = -value;
      const uint64_t lowRes = a.row(0)[j];
      // Centres the level-0 residue into (-q0/2, q0/2] so it compares with the centred high value.
      const __int128 lowValue = lowRes > q0 / 2 ? static_cast<__int128>(lowRes) - q0 : static_cast<__int128>(lowRes);
      const __int128 diff = value - lowValue;
      const double ratio = static_cast<double>(diff) / static_cast<double>(q0);
      // For example diff = 3·q0 + 5 gives a ratio just above 3 and a multiple of 3; the check
      // below requires the remainder to be tiny.
      const long multiple = std::lround(ratio);
      // The key-switching noise e is tiny next to q_0.
      EXPECT_LT(std::abs(ratio - static_cast<double>(multiple)), 1e-6) << j;
      maxMultiple = std::max(maxMultiple, std::labs(multiple));
    }
    return maxMultiple;
  }

  static inline ContextPtr ctx;
  static inline KeyGenerator* keygen = nullptr;
  static inline GaloisKeys* gk = nullptr;
  static inline ModulusRaiser* raiser = nullptr;
  static inline EncapsulationKeys* keys = nullptr;
  CkksEncoder encoder{ctx};
  Evaluator eval{ctx};
};

}  // namespace

TEST_F(EngineRaise, EncapsulatedRaiseKeepsTheOverflowSmall) {
  // The raiser works in a context with a single level and both special primes.
  EXPECT_EQ(raiser->lowContext()->levelCount(), 1u);
  EXPECT_EQ(raiser->lowContext()->specialCount(), 2u);
  for (size_t target : {size_t{1}, size_t{4}}) {
    const Ciphertext low = encrypt(randomVector(2048, 7 + target), 0);
    Ciphertext high = low;
    raiser->raise(high, target, *keys);
    EXPECT_EQ(high.level(), target);
    // Raising changes the level only; the scale is kept.
    EXPECT_EQ(high.scale(), low.scale());
    const long overflow = overflowOf(low, high);
    // A positive overflow shows the raise really adds multiples of q_0, which the bound then
    // limits.
    EXPECT_GT(overflow, 0);
    // The reduction after raising needs |2I / 72| < 1.
    EXPECT_LT(overflow, 36);
  }
  // A plain lift of the same input, under the dense secret, overflows further.
  const Ciphertext low = encrypt(randomVector(2048, 3), 0);
  Ciphertext plain = low;
  // A plain lift of the same input, compared against the lambda's encapsulated raise of it.
  eval.raiseModulus(plain, 4);
  EXPECT_GT(overflowOf(low, plain), overflowOf(low, [&] {
              Ciphertext t = low;
              raiser->raise(t, 4, *keys);
              return t;
            }()));
}

TEST_F(EngineRaise, RaiseRejectsBadInputsAndLeavesThemUnchanged) {
  Ciphertext notLow = encrypt(randomVector(8, 1), 1);
  const Ciphertext before = notLow;
  // Only level-0 inputs can be raised.
  EXPECT_THROW(raiser->raise(notLow, 4, *keys), std::invalid_argument);
  EXPECT_EQ(notLow.poly(0), before.poly(0));
  Ciphertext low = encrypt(randomVector(8, 2), 0);
  const Ciphertext lowBefore = low;
  // Level 5 is past the top level 4; empty keys are also refused.
  EXPECT_THROW(raiser->raise(low, 5, *keys), std::invalid_argument);
  EXPECT_THROW(raiser->raise(low, 2, EncapsulationKeys()), std::invalid_argument);
  EXPECT_EQ(low.poly(1), lowBefore.poly(1));
  // A context with no special primes cannot host a raiser.
  EXPECT_THROW(ModulusRaiser(CkksContext::create(CkksParams::create(64, {40, 40}, {}, 0, 0))), std::invalid_argument);
}

TEST_F(EngineRaise, EncapsulationKeysRoundTripAndRejectOtherParameters) {
  const std::vector<uint8_t> bytes = keys->toBytes(Compression::Zstd);
  const EncapsulationKeys loaded =
      EncapsulationKeys::fromBytes(*ctx, *raiser->lowContext(), bytes.data(), bytes.size());
  const Ciphertext low = encrypt(randomVector(2048, 5), 0);
  Ciphertext a = low, b = low;
  raiser->raise(a, 3, *keys);
  raiser->raise(b, 3, loaded);
  // Keys loaded from bytes must give bit-identical raises.
  EXPECT_EQ(a.poly(0), b.poly(0));
  EXPECT_EQ(a.poly(1), b.poly(1));
  // Seeded keys are stored by their seeds: small next to the expanded keys.
  EXPECT_LT(keys->toBytes().size(), 2 * 3 * 7 * 4096 * 8u);
  // Swapped instances are refused.
  EXPECT_ANY_THROW(EncapsulationKeys::fromBytes(*raiser->lowContext(), *ctx, bytes.data(), bytes.size()));
  // A stream cut to half its length must be rejected.
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + bytes.size() / 2);
  EXPECT_ANY_THROW(EncapsulationKeys::fromBytes(*ctx, *raiser->lowContext(), cut.data(), cut.size()));
}

TEST_F(EngineRaise, HoistedRotationsMatchPlainOnes) {
  const cvec x = randomVector(2048, 11);
  const Ciphertext ct = encrypt(x, 3);
  // Direct keys, a composed step, zero and a full turn.
  const std::vector<long> steps = {1, -1, 5, 16, 3, 0, 2048};
  std::vector<Ciphertext> hoisted;
  eval.rotateHoisted(ct, steps, *gk, hoisted);
  ASSERT_EQ(hoisted.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    Ciphertext plain = ct;
    eval.rotate(plain, steps[i], *gk);
    const cvec a = decrypt(hoisted[i]), b = decrypt(plain);
    EXPECT_LT(maxError(a, b), 1e-5) << "step " << steps[i];
    // Maps the step into [0, 2048): -1 gives 2047 and 2048 gives 0; after rotating by s, slot 0
    // holds x[s].
    const long s = ((steps[i] % 2048) + 2048) % 2048;
    EXPECT_LT(std::abs(a[0] - x[static_cast<size_t>(s)]), 1e-4) << "step " << steps[i];
  }
  // A step without keys fails and leaves the output alone.
  std::vector<Ciphertext> out(1);
  // Step 7·64 + 3 = 451 has no key; the call throws and out keeps its single element.
  EXPECT_THROW(eval.rotateHoisted(ct, {1, 7 * 64 + 3}, GaloisKeys(), out), std::invalid_argument);
  EXPECT_EQ(out.size(), 1u);
}
