/*
 * Tests the CKKS engine core: context and digit choice, encryption, evaluator arithmetic,
 * rotations, key-switching noise, modulus raising, operand checks, determinism across thread
 * counts and kernels, refused parameter sets, and measured noise variances against closed forms.
 * The EngineCkks fixture builds one context and all its keys once per suite in static members;
 * each test encodes at scale 2^40, encrypts, runs evaluator calls and decodes to compare with the
 * same operation on clear vectors. Two helpers turn the residue difference of two plaintexts back
 * into exact integer coefficients through the level's RNS base, one returning the largest bit
 * count and one the sum of squares. The noise tests compare those sums with formulas built from
 * the context's own moduli.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include "engine/CkksEncoder.h"
#include "engine/CpuFeatures.h"
#include "engine/Decryptor.h"
#include "engine/Encryptor.h"
#include "engine/Evaluator.h"
#include "engine/KeyGenerator.h"
#include "EngineTestUtils.h"

using namespace tilecrypt::engine;
using tilecrypt::engine::testing::cvec;
using tilecrypt::engine::testing::maxError;
using tilecrypt::engine::testing::randomVector;

namespace {

// Slot i of the result takes slot (i + steps) mod n; the double modulo handles negative steps, so
// for n = 4 and steps = -1, r[0] is v[3].
cvec rotated(const cvec& v, long steps) {
  const long n = static_cast<long>(v.size());
  cvec r(v.size());
  for (long i = 0; i < n; ++i) r[i] = v[static_cast<size_t>(((i + steps) % n + n) % n)];
  return r;
}

// One parameter set with two key-switching digits, keys made once.
class EngineCkks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Four data primes (60, 40, 40, 40) and two 60-bit special primes at N = 4096, so 2048 slots;
    // dnum 0 leaves the digit count to the context, which the first test pins at 2.
    ctx = CkksContext::create(CkksParams::create(4096, {60, 40, 40, 40}, {60, 60}, 0, 0));
    keygen = new KeyGenerator(ctx);
    pk = new PublicKey(keygen->createPublicKey());
    rk = new RelinKeys(keygen->createRelinKeys());
    // Powers of two up to 1024 let other steps be composed from them; 5 and -7 also get keys of
    // their own. The conjugate cases below use these keys.
    gk = new GaloisKeys(keygen->createGaloisKeysForSteps({1, -1, 2, -2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 5, -7},
                                                         true));
  }
  // Deletes in the reverse order of creation, then releases the fixture's hold on the context.
  static void TearDownTestSuite() {
    delete gk;
    delete rk;
    delete pk;
    delete keygen;
    ctx.reset();
  }

  // Symmetric encryption uses the secret key and, as a test below checks, is the only case where
  // the ciphertext carries a c1 seed.
  Ciphertext encrypt(const cvec& v, size_t level, bool symmetric = false) const {
    Plaintext pt;
    encoder.encode(v, scale, level, pt);
    Ciphertext ct;
    if (symmetric) Encryptor(ctx, keygen->secretKey()).encryptSymmetric(pt, ct);
    else Encryptor(ctx, *pk).encrypt(pt, ct);
    return ct;
  }
  cvec decrypt(const Ciphertext& ct) const {
    Plaintext pt;
    Decryptor(ctx, keygen->secretKey()).decrypt(ct, pt);
    cvec out;
    encoder.decode(pt, out);
    return out;
  }

  // Bits of the largest coefficient of a - b, computed exactly.
  static int exactDifferenceBits(const Plaintext& a, const Plaintext& b) {
    // Uses a's level for both plaintexts, so a and b must be at the same level.
    const size_t level = a.level(), n = ctx->polyDegree();
    RnsPoly d = a.poly();
    for (size_t i = 0; i <= level; ++i) {
      const uint64_t q = ctx->modulus(i).value();
      // Subtracts residue by residue modulo each prime, then the inverse NTT gives the difference
      // in coefficient form.
      for (size_t j = 0; j < n; ++j) d.row(i)[j] = subMod(d.row(i)[j], b.poly().row(i)[j], q);
      ctx->ntt(i).inverse(d.row(i));
    }
    int bits = 0;
    std::vector<uint64_t> res(level + 1);
    for (size_t j = 0; j < n; ++j) {
      for (size_t i = 0; i <= level; ++i) res[i] = d.row(i)[j];
      bool negative = false;
      // The sign from the centred composition is ignored; only the magnitude's bit count counts.
      bits = std::max(bits, bigint::bitCount(ctx->level(level).base.composeCentered(res.data(), negative)));
    }
    return bits;
  }

  // Static members are filled in SetUpTestSuite before any fixture object exists, so encoder{ctx}
  // and eval{ctx} below always see a built context.
  static inline ContextPtr ctx;
  static inline KeyGenerator* keygen = nullptr;
  static inline PublicKey* pk = nullptr;
  static inline RelinKeys* rk = nullptr;
  static inline GaloisKeys* gk = nullptr;
  const double scale = std::ldexp(1.0, 40);
  CkksEncoder encoder{ctx};
  Evaluator eval{ctx};
};

// The sum over coefficients of (a - b)^2, each difference centred modulo
// the level's modulus (and below 2^64).
double sumOfSquaredDifferences(const CkksContext& ctx, const Plaintext& a, const Plaintext& b) {
  // Same reduction to exact centred coefficients as exactDifferenceBits, but it sums squares in
  // double precision.
  const size_t level = a.level(), n = ctx.polyDegree();
  RnsPoly d = a.poly();
  for (size_t i = 0; i <= level; ++i) {
    const uint64_t q = ctx.modulus(i).value();
    for (size_t j = 0; j < n; ++j) d.row(i)[j] = subMod(d.row(i)[j], b.poly().row(i)[j], q);
    ctx.ntt(i).inverse(d.row(i));
  }
  double sumSq = 0;
  std::vector<uint64_t> res(level + 1);
  for (size_t j = 0; j < n; ++j) {
    for (size_t i = 0; i <= level; ++i) res[i] = d.row(i)[j];
    bool negative = false;
    const bigint::Words w = ctx.level(level).base.composeCentered(res.data(), negative);
    // A magnitude that needs a second 64-bit word is refused rather than truncated.
    if (w.size() > 1) throw std::runtime_error("difference above 2^64");
    // An empty word list stands for a zero coefficient.
    const double v = w.empty() ? 0.0 : static_cast<double>(w[0]);
    sumSq += v * v;
  }
  return sumSq;
}

}  // namespace

TEST_F(EngineCkks, ContextChoosesDigitsThatFitUnderTheSpecialPrimes) {
  // Two primes per digit in two digits; level 0 holds one prime, so it has one digit.
  EXPECT_EQ(ctx->alpha(), 2u);
  EXPECT_EQ(ctx->dnum(), 2u);
  EXPECT_EQ(ctx->level(0).digits, 1u);
  // Step 1 maps to Galois element 5, step -1 to the inverse of 5 modulo 2N = 8192, and conjugation
  // to 2N - 1.
  EXPECT_EQ(ctx->galoisElementForStep(1), 5u);
  EXPECT_EQ(ctx->galoisElementForStep(-1) * 5u % 8192u, 1u);
  EXPECT_EQ(ctx->conjugationElement(), 8191u);
  EXPECT_NE(ctx->parmsId(3), ctx->parmsId(2));
  EXPECT_EQ(ctx->levelOf(ctx->parmsId(2)), 2);
  // With 128 as the last argument, the same prime set is refused.
  EXPECT_THROW(CkksContext(CkksParams::create(4096, {60, 40, 40, 40}, {60, 60}, 0, 128)), std::invalid_argument);
}

TEST_F(EngineCkks, EncryptDecryptWithPublicAndSecretKey) {
  const cvec v = randomVector(2048, 1);
  for (bool symmetric : {false, true}) {
    for (size_t level : {size_t{0}, size_t{3}}) {
      Ciphertext ct = encrypt(v, level, symmetric);
      EXPECT_EQ(ct.level(), level);
      // Only symmetric ciphertexts carry a seed for c1.
      EXPECT_EQ(ct.c1Seed().has_value(), symmetric);
      EXPECT_LT(maxError(decrypt(ct), v), 1e-6);
    }
  }
  Ciphertext zero;
  // An encryption of zero at level 2 must decrypt to all zeros.
  Encryptor(ctx, *pk).encryptZero(2, scale, zero);
  EXPECT_LT(maxError(decrypt(zero), cvec(2048, 0.0)), 1e-6);
}

TEST_F(EngineCkks, OperationsMatchTheComputationInClear) {
  const cvec x = randomVector(2048, 2), y = randomVector(2048, 3);
  Plaintext py;
  encoder.encode(y, scale, 3, py);
  Plaintext pyWide;
  encoder.encode(y, std::ldexp(1.0, 40), 3, pyWide);
  struct Case {
    const char* name;
    std::function<void(Ciphertext&, const Ciphertext&)> op;
    std::function<std::complex<double>(std::complex<double>, std::complex<double>, size_t)> clear;
    size_t level;
  };
  const long slots = 2048;
  // Each case pairs an evaluator call with the same operation on clear values and the level the
  // result must have. Calls that rescale drop from 3 to 2, dropToLevel goes to 1, and the
  // unrelinearized three-polynomial product stays at 3.
  const std::vector<Case> cases = {
      {"add", [&](Ciphertext& a, const Ciphertext& b) { eval.add(a, b); },
       [](auto a, auto b, size_t) { return a + b; }, 3},
      {"sub", [&](Ciphertext& a, const Ciphertext& b) { eval.sub(a, b); },
       [](auto a, auto b, size_t) { return a - b; }, 3},
      {"negate", [&](Ciphertext& a, const Ciphertext&) { eval.negate(a); },
       [](auto a, auto, size_t) { return -a; }, 3},
      {"addPlain", [&](Ciphertext& a, const Ciphertext&) { eval.addPlain(a, py); },
       [](auto a, auto b, size_t) { return a + b; }, 3},
      {"subPlain", [&](Ciphertext& a, const Ciphertext&) { eval.subPlain(a, py); },
       [](auto a, auto b, size_t) { return a - b; }, 3},
      {"multiplyPlain+rescale",
       [&](Ciphertext& a, const Ciphertext&) {
         eval.multiplyPlain(a, pyWide);
         eval.rescale(a);
       },
       [](auto a, auto b, size_t) { return a * b; }, 2},
      {"addScalar", [&](Ciphertext& a, const Ciphertext&) { eval.addScalar(a, -0.375); },
       [](auto a, auto, size_t) { return a - 0.375; }, 3},
      {"multiplyScalar+rescale",
       [&](Ciphertext& a, const Ciphertext&) {
         eval.multiplyScalar(a, 1.75, std::ldexp(1.0, 40));
         eval.rescale(a);
       },
       [](auto a, auto, size_t) { return a * 1.75; }, 2},
      {"multiplyInteger", [&](Ciphertext& a, const Ciphertext&) { eval.multiplyInteger(a, -3); },
       [](auto a, auto, size_t) { return a * -3.0; }, 3},
      {"multiply+relinearize+rescale", [&](Ciphertext& a, const Ciphertext& b) { eval.multiplyRelinRescale(a, b, *rk); },
       [](auto a, auto b, size_t) { return a * b; }, 2},
      {"square+relinearize+rescale",
       [&](Ciphertext& a, const Ciphertext&) {
         eval.square(a);
         eval.relinearize(a, *rk);
         eval.rescale(a);
       },
       [](auto a, auto, size_t) { return a * a; }, 2},
      {"multiply (3 polys)", [&](Ciphertext& a, const Ciphertext& b) { eval.multiply(a, b); },
       [](auto a, auto b, size_t) { return a * b; }, 3},
      {"dropToLevel", [&](Ciphertext& a, const Ciphertext&) { eval.dropToLevel(a, 1); },
       [](auto a, auto, size_t) { return a; }, 1},
      {"conjugate", [&](Ciphertext& a, const Ciphertext&) { eval.conjugate(a, *gk); },
       [](auto a, auto, size_t) { return std::conj(a); }, 3},
  };
  const Ciphertext cx = encrypt(x, 3), cy = encrypt(y, 3);
  for (const auto& c : cases) {
    // Every case works on a fresh copy of cx, so the cases do not affect each other.
    Ciphertext r = cx;
    c.op(r, cy);
    EXPECT_EQ(r.level(), c.level) << c.name;
    cvec got = decrypt(r);
    cvec want(slots);
    for (long i = 0; i < slots; ++i) want[i] = c.clear(x[i], y[i], i);
    EXPECT_LT(maxError(got, want), 1e-4) << c.name;
  }
}

TEST_F(EngineCkks, RotationsDirectNegativeAndComposed) {
  const cvec x = randomVector(2048, 4);
  const Ciphertext cx = encrypt(x, 3);
  // Steps with no key of their own are composed from power-of-two keys (3 = 1 + 2, 100 = 64 + 32 +
  // 4). Steps are taken modulo 2048, so 2047 acts as -1, 4096 + 2 as 2, and -3000 as 1096.
  for (long steps : {1L, -1L, 5L, -7L, 3L, 100L, -100L, 2047L, 4096L + 2L, -3000L}) {
    Ciphertext r = cx;
    eval.rotate(r, steps, *gk);
    EXPECT_LT(maxError(decrypt(r), rotated(x, steps)), 1e-5) << steps;
  }
  // Without keys for the needed powers of two the rotation is refused and the operand kept.
  GaloisKeys few = keygen->createGaloisKeysForSteps({1});
  Ciphertext r = cx;
  // Step 6 needs the keys for 2 and 4, and few holds only step 1.
  EXPECT_THROW(eval.rotate(r, 6, few), std::invalid_argument);
  EXPECT_EQ(r.poly(0), cx.poly(0));
  EXPECT_THROW(eval.conjugate(r, few), std::invalid_argument);
}

TEST_F(EngineCkks, KeySwitchingNoiseStaysSmall) {
  // The relinearized product decrypts like the 3-polynomial one, up to key-switching noise.
  const Ciphertext cx = encrypt(randomVector(2048, 5), 3), cy = encrypt(randomVector(2048, 6), 3);
  Ciphertext three = cx;
  eval.multiply(three, cy);
  Ciphertext two = three;
  eval.relinearize(two, *rk);
  Plaintext p3, p2;
  Decryptor dec(ctx, keygen->secretKey());
  dec.decrypt(three, p3);
  dec.decrypt(two, p2);
  // Decryptions of the three-polynomial and relinearized products may differ in their integer
  // coefficients by less than 2^16.
  EXPECT_LT(exactDifferenceBits(p3, p2), 16);
  // Rotation noise likewise.
  Ciphertext rot = cx;
  eval.rotate(rot, 1, *gk);
  // Rotating by 1 and then by -1 restores the slots, so the remaining difference is key-switching
  // noise alone.
  eval.rotate(rot, -1, *gk);
  Plaintext pr, px;
  dec.decrypt(rot, pr);
  dec.decrypt(cx, px);
  EXPECT_LT(exactDifferenceBits(pr, px), 16);
}

TEST_F(EngineCkks, RaisedCiphertextDecryptsToInputPlusMultipleOfFirstPrime) {
  const Ciphertext low = encrypt(randomVector(2048, 7), 0);
  Ciphertext high = low;
  // Raises a level-0 ciphertext to level 3; decryption then gives the old message plus q_0 times a
  // small integer polynomial I.
  eval.raiseModulus(high, 3);
  EXPECT_EQ(high.level(), 3u);
  Decryptor dec(ctx, keygen->secretKey());
  Plaintext pl, ph;
  dec.decrypt(low, pl);
  dec.decrypt(high, ph);
  // Exact integer coefficients: compose both decryptions.
  RnsPoly a = pl.poly(), b = ph.poly();
  ctx->ntt(0).inverse(a.row(0));
  for (size_t i = 0; i < 4; ++i) ctx->ntt(i).inverse(b.row(i));
  const uint64_t q0 = ctx->modulus(0).value();
  const auto& base = ctx->level(3).base;
  long maxMultiple = 0;
  for (size_t j = 0; j < 4096; ++j) {
    uint64_t res[4];
    for (size_t i = 0; i < 4; ++i) res[i] = b.row(i)[j];
    bool negative = false;
    bigint::Words mag = base.composeCentered(res, negative);
    // The composed value must fit in two 64-bit words so that it can be held in an __int128.
    ASSERT_LE(mag.size(), 2u);
    __int128 value = static_cast<__int128>(mag[0]) + (mag.size() > 1 ? static_cast<__int128>(mag[1]) << 64 : 0);
    if (negative) value = -value;
    uint64_t lowRes = a.row(0)[j];
    // Centres the level-0 residue into (-q_0/2, q_0/2] before the difference is taken.
    __int128 lowValue = lowRes > q0 / 2 ? static_cast<__int128>(lowRes) - q0 : static_cast<__int128>(lowRes);
    __int128 diff = value - lowValue;
    ASSERT_EQ(diff % static_cast<__int128>(q0), 0) << j;
    maxMultiple = std::max<long>(maxMultiple, static_cast<long>(diff / q0 < 0 ? -(diff / q0) : diff / q0));
  }
  EXPECT_GT(maxMultiple, 0);
  // |I| is about sqrt(N / 18) * a few for a uniform ternary secret.
  EXPECT_LT(maxMultiple, 256);
  Ciphertext notLow = encrypt(randomVector(4, 8), 1);
  // Raising is only accepted from level 0.
  EXPECT_THROW(eval.raiseModulus(notLow, 3), std::invalid_argument);
}

TEST_F(EngineCkks, InvalidOperandsAreRejectedAndLeftUnchanged) {
  const cvec x = randomVector(2048, 9);
  Ciphertext a = encrypt(x, 3), b = encrypt(x, 2);
  const Ciphertext before = a;
  // Level mismatch, scale mismatch, a scale factor of 2^200, and rescaling at level 0 are all
  // refused.
  EXPECT_THROW(eval.add(a, b), std::invalid_argument);
  Ciphertext c = encrypt(x, 3);
  c.setScale(scale * 2);
  EXPECT_THROW(eval.add(a, c), std::invalid_argument);
  EXPECT_THROW(eval.multiplyScalar(a, 1.0, std::ldexp(1.0, 200)), std::invalid_argument);
  Ciphertext low = encrypt(x, 0);
  EXPECT_THROW(eval.rescale(low), std::invalid_argument);
  // The refused calls must leave a's first polynomial and its scale untouched.
  EXPECT_EQ(a.poly(0), before.poly(0));
  EXPECT_EQ(a.scale(), before.scale());
}

// Thread counts and kernels (portable, the processor's vector kernels, and
// AVX2 forced where AVX-512 would run) give the same words.
TEST_F(EngineCkks, ResultsAreIdenticalForEveryThreadCountAndKernel) {
  const Ciphertext cx = encrypt(randomVector(2048, 13), 3), cy = encrypt(randomVector(2048, 14), 3);
  // Saves the thread count and kernel switches, so they can be restored after the loop for the
  // tests that follow.
  const int saved = omp_get_max_threads();
  const bool savedVector = vectorKernelsEnabled(), savedForced = avx2KernelsForced();
  struct Run {
    int threads;
    bool vector, forced;
  };
  std::vector<Ciphertext> results, hoisted;
  // Thread counts of 1, 2 and 4 with vector kernels, portable kernels with 1 and 4 threads, and
  // AVX2 forced with one thread.
  for (const Run& run : {Run{1, true, false}, Run{2, true, false}, Run{4, true, false}, Run{1, false, false},
                         Run{4, false, false}, Run{1, true, true}}) {
    omp_set_num_threads(run.threads);
    setVectorKernelsEnabled(run.vector);
    setAvx2KernelsForced(run.forced);
    Ciphertext r = cx;
    eval.multiplyRelinRescale(r, cy, *rk);
    eval.rotate(r, 5, *gk);
    results.push_back(r);
    std::vector<Ciphertext> rotations;
    // Hoisted rotation for steps 1 and -7 from one operand; rotations[1] is the -7 result.
    eval.rotateHoisted(cx, {1, -7}, *gk, rotations);
    hoisted.push_back(rotations[1]);
  }
  omp_set_num_threads(saved);
  setVectorKernelsEnabled(savedVector);
  setAvx2KernelsForced(savedForced);
  // Each run is compared word for word with the first run.
  for (size_t i = 1; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].poly(0), results[0].poly(0));
    EXPECT_EQ(results[i].poly(1), results[0].poly(1));
    EXPECT_EQ(hoisted[i].poly(0), hoisted[0].poly(0));
    EXPECT_EQ(hoisted[i].poly(1), hoisted[0].poly(1));
  }
}

TEST_F(EngineCkks, TwoThreadsEncryptAndMultiplyAtOnce) {
  // Both threads share the fixture's encoder, evaluator and keys, each with its own seeds. After
  // rotation by 1, slot i must hold x[i+1] * y[i+1].
  auto work = [&](uint64_t seed, double* error) {
    const cvec x = randomVector(2048, seed), y = randomVector(2048, seed + 1);
    Ciphertext cx = encrypt(x, 3), cy = encrypt(y, 3);
    eval.multiplyRelinRescale(cx, cy, *rk);
    eval.rotate(cx, 1, *gk);
    cvec want(2048);
    for (size_t i = 0; i < 2048; ++i) want[i] = x[(i + 1) % 2048] * y[(i + 1) % 2048];
    *error = maxError(decrypt(cx), want);
  };
  // Errors start at 1, so a thread that never writes its result fails the checks.
  double e1 = 1, e2 = 1;
  std::thread t1(work, 100, &e1), t2(work, 200, &e2);
  t1.join();
  t2.join();
  EXPECT_LT(e1, 1e-4);
  EXPECT_LT(e2, 1e-4);
}

TEST(EngineCkksParameters, KeySwitchingVariantsDecryptCorrectly) {
  struct Variant {
    const char* name;
    std::vector<int> special;
    size_t dnum;
    size_t hammingWeight;
  };
  // Special primes narrower than a digit (48 + 48 bits against digits such as 60 + 40), four
  // digits of one prime each, one digit over four special primes, and a sparse secret of weight 64
  // with the digit count left to the context.
  const std::vector<Variant> variants = {
      {"digits wider than P", {48, 48}, 2, 0},
      {"one prime per digit", {60, 60}, 4, 0},
      {"single digit", {60, 60, 60, 60}, 1, 0},
      {"sparse secret", {60, 60}, 0, 64},
  };
  const cvec x = randomVector(2048, 11), y = randomVector(2048, 12);
  for (const auto& v : variants) {
    CkksParams p = CkksParams::create(4096, {60, 40, 40, 40}, v.special, v.dnum, 0);
    p.secretHammingWeight = v.hammingWeight;
    auto ctx = CkksContext::create(p);
    KeyGenerator kg(ctx);
    CkksEncoder enc(ctx);
    Evaluator ev(ctx);
    Encryptor encryptor(ctx, kg.createPublicKey());
    Decryptor dec(ctx, kg.secretKey());
    RelinKeys rk = kg.createRelinKeys();
    GaloisKeys gk = kg.createGaloisKeysForSteps({3});
    const double scale = std::ldexp(1.0, 40);
    Plaintext px, py;
    enc.encode(x, scale, 3, px);
    enc.encode(y, scale, 3, py);
    Ciphertext cx, cy;
    encryptor.encrypt(px, cx);
    encryptor.encrypt(py, cy);
    ev.multiplyRelinRescale(cx, cy, rk);
    ev.rotate(cx, 3, gk);
    Plaintext out;
    dec.decrypt(cx, out);
    cvec got;
    enc.decode(out, got);
    cvec want(2048);
    for (size_t i = 0; i < 2048; ++i) want[i] = x[(i + 3) % 2048] * y[(i + 3) % 2048];
    EXPECT_LT(maxError(got, want), 1e-4) << v.name;
  }
  // Without special primes there is no key switching.
  auto plain = CkksContext::create(CkksParams::create(4096, {60, 40}, {}, 0, 0));
  KeyGenerator kg(plain);
  EXPECT_THROW(kg.createRelinKeys(), std::invalid_argument);
}

TEST(EngineCkksParameters, RefusedParameterSets) {
  struct Refusal {
    const char* name;
    std::function<void()> make;
    const char* text;
  };
  const std::vector<Refusal> refusals = {
      {"sparse secret at 128-bit",
       [] {
         // Default security arguments at N = 8192 with a sparse secret must be refused with a
         // message containing "sparse".
         CkksParams p = CkksParams::create(8192, {40, 40}, {40});
         p.secretHammingWeight = 1;
         p.validate();
       },
       "sparse"},
      {"one digit of four 40-bit primes over a 40-bit P",
       [] { CkksParams::create(4096, {40, 40, 40, 40}, {40}, 1, 0); }, "wider than the special moduli"},
  };
  for (const auto& r : refusals) {
    try {
      r.make();
      ADD_FAILURE() << r.name;
    } catch (const std::invalid_argument& e) {
      // Matches a substring of the message, so each refusal must come from the expected check.
      EXPECT_NE(std::string(e.what()).find(r.text), std::string::npos) << r.name << ": " << e.what();
    }
  }
  // A digit a few bits wider than P stays allowed.
  EXPECT_NO_THROW(CkksParams::create(4096, {60, 40, 40, 40}, {48, 48}, 2, 0));
}

// The noise relinearization adds, against its variance for centred digits and
// a division by P that rounds:
//   N sigma^2 alpha sum_d Q_d^2 / (12 P^2) + (1 + h) / 12,
// Q_d the digits' moduli, P the product of the k special primes, h the
// secret's weight (2N/3 for a uniform ternary secret). Digits taken in
// [0, Q_d) or a division that floors give two to four times as much, and
// a division whose error grows with k (a centred fast conversion) k times
// the rounding term.
TEST(EngineKeySwitchNoise, VarianceOfCentredRoundedKeySwitching) {
  struct Case {
    std::vector<int> data, special;
  };
  const size_t n = 4096;
  // Two cases: two digits over two special primes, and a single special prime over three data
  // primes.
  for (const Case& cs : {Case{{60, 40, 40, 40}, {60, 60}}, Case{{50, 40, 40}, {50}}}) {
    SCOPED_TRACE(cs.special.size());
    const ContextPtr ctx = CkksContext::create(CkksParams::create(n, cs.data, cs.special, 0, 0));
    KeyGenerator keygen(ctx);
    const RelinKeys rk = keygen.createRelinKeys();
    const size_t level = ctx->topLevel();
    CkksEncoder encoder(ctx);
    Evaluator eval(ctx);
    Encryptor enc(ctx, keygen.secretKey());
    Decryptor dec(ctx, keygen.secretKey());

    double sumSq = 0;
    size_t samples = 0;
    // Three seeds of n coefficients each; the mean squared difference is taken over all 3n of
    // them.
    for (uint64_t seed = 0; seed < 3; ++seed) {
      Plaintext px, py;
      encoder.encode(randomVector(n / 2, 20 + seed), std::ldexp(1.0, 40), level, px);
      encoder.encode(randomVector(n / 2, 30 + seed), std::ldexp(1.0, 40), level, py);
      Ciphertext three, y;
      enc.encryptSymmetric(px, three);
      enc.encryptSymmetric(py, y);
      // The three-polynomial product is the reference; relinearizing a copy adds only
      // key-switching noise.
      eval.multiply(three, y);
      Ciphertext two = three;
      eval.relinearize(two, rk);
      Plaintext p3, p2;
      dec.decrypt(three, p3);
      dec.decrypt(two, p2);
      sumSq += sumOfSquaredDifferences(*ctx, p2, p3);
      samples += n;
    }
    const double measured = sumSq / static_cast<double>(samples);

    const size_t alpha = ctx->alpha(), k = cs.special.size();
    double log2P = 0;
    // Special primes come after the data primes, at indices levelCount() + j.
    for (size_t j = 0; j < k; ++j) log2P += std::log2(static_cast<double>(ctx->modulus(ctx->levelCount() + j).value()));
    double digitsTerm = 0;
    // Digits group alpha consecutive primes from index 0, and the last one may be shorter. In the
    // first case, with alpha 2 and level 3, the digits are {60, 40} and {40, 40}.
    for (size_t start = 0; start <= level; start += alpha) {
      double log2Q = 0;
      for (size_t i = start; i < std::min(level + 1, start + alpha); ++i)
        log2Q += std::log2(static_cast<double>(ctx->modulus(i).value()));
      // Each digit adds (Q_d / P)^2, computed in log2 from the moduli's actual values.
      digitsTerm += std::exp2(2 * (log2Q - log2P));
    }
    const double sigma = 3.2;
    // The first term is the digits' term from the formula above; the second is the rounding term
    // with h = 2n/3.
    const double theory = static_cast<double>(n) * sigma * sigma * static_cast<double>(alpha) * digitsTerm / 12 +
                          (1 + 2.0 * static_cast<double>(n) / 3) / 12;
    // The measured mean must fall within 20 percent of the formula either way.
    EXPECT_LT(measured, 1.2 * theory) << "measured " << measured << ", theory " << theory;
    EXPECT_GT(measured, 0.8 * theory) << "measured " << measured << ", theory " << theory;
  }
}

// A fresh public-key encryption is computed over the special primes too and
// divided by their product P: its noise is the rounding of that division,
// variance (1 + h) / 12 (h = 2N/3 the secret's weight, any number of special primes),
// not the key's noise e0 + u e + e1 s of variance sigma^2 (1 + 2h), which a
// key over the data primes alone still gives.
TEST(EngineEncryptionNoise, PublicKeyEncryptionDividesTheSpecialProductOut) {
  const size_t n = 4096;
  const double h = 2.0 * n / 3, sigma = 3.2;
  for (const std::vector<int>& special : {std::vector<int>{60}, std::vector<int>{50, 50}}) {
    SCOPED_TRACE(special.size());
    const ContextPtr ctx = CkksContext::create(CkksParams::create(n, {60, 40, 40}, special, 0, 0));
    KeyGenerator keygen(ctx);
    const PublicKey pk = keygen.createPublicKey();
    // The public key must span the data and special primes together for the first case to hold.
    ASSERT_TRUE(pk.overKeyBasis(*ctx));
    // The same key cut to the data primes.
    PublicKey dataOnly;
    // Copies only the data-prime rows of the same key and tags it with the top level's parms id,
    // so it encrypts over the data primes alone.
    dataOnly.mutableB() = RnsPoly(n, ctx->levelCount());
    dataOnly.mutableA() = RnsPoly(n, ctx->levelCount());
    for (size_t i = 0; i < ctx->levelCount(); ++i) {
      std::copy(pk.b().row(i), pk.b().row(i) + n, dataOnly.mutableB().row(i));
      std::copy(pk.a().row(i), pk.a().row(i) + n, dataOnly.mutableA().row(i));
    }
    dataOnly.setParmsId(ctx->parmsId(ctx->topLevel()));
    CkksEncoder encoder(ctx);
    Decryptor dec(ctx, keygen.secretKey());
    const struct {
      const PublicKey& key;
      double theory;
    } cases[] = {{pk, (1 + h) / 12}, {dataOnly, sigma * sigma * (1 + 2 * h)}};
    for (const auto& cs : cases) {
      Encryptor enc(ctx, cs.key);
      double sumSq = 0;
      for (size_t level : {size_t{2}, size_t{1}, size_t{2}}) {
        Plaintext px, back;
        encoder.encode(randomVector(n / 2, 40 + level), std::ldexp(1.0, 40), level, px);
        Ciphertext ct;
        enc.encrypt(px, ct);
        dec.decrypt(ct, back);
        sumSq += sumOfSquaredDifferences(*ctx, back, px);
      }
      // Three encryptions of n coefficients each.
      const double measured = sumSq / (3.0 * n);
      EXPECT_LT(measured, 1.2 * cs.theory) << "measured " << measured << ", theory " << cs.theory;
      EXPECT_GT(measured, 0.8 * cs.theory) << "measured " << measured << ", theory " << cs.theory;
    }
  }
}
