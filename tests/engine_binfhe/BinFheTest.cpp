// Boolean-gate scheme of the engine: LWE, key switching, blind rotation (both
// methods) and gates.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/CpuFeatures.h"
#include "engine/Ntt.h"
#include "engine/NttSmall.h"
#include "engine/Primes.h"
#include "engine/Random.h"
#include "engine/Sampling.h"
#include "engine/binfhe/BinFhe.h"
#include "engine/binfhe/ErrorSampler.h"

namespace tilecrypt::engine::binfhe {
namespace {

// The toy parameter set: n = 64, N = 512, q = 512, 27-bit Q, qKS = 2^14.
BinFheParamsLiteral toyLiteral(BlindRotationMethod method) {
  BinFheParamsLiteral l;
  l.lweDimension = 64;
  l.ringDimension = 512;
  l.lweModulus = 512;
  l.ringModulusBits = 27;
  l.keySwitchModulus = 1 << 14;
  l.sigma = 3.19;
  l.keySwitchBase = 25;
  l.gadgetBase = 1 << 9;
  l.refreshBase = 23;
  l.method = method;
  return l;
}

// The 32-bit transform gives the 64-bit one's results, with and without the
// vector kernels, for every size whose stages take different kernel paths.
TEST(SmallNtt, MatchesTheWideTransform)
{
  Prng prng;
  // The global kernel setting is saved here and restored after the loop, so that the other tests
  // are not affected.
  const bool vectors = vectorKernelsEnabled();
  for (bool enable : {false, true}) {
    setVectorKernelsEnabled(enable);
    for (size_t n : {size_t{2}, size_t{8}, size_t{16}, size_t{32}, size_t{64}, size_t{512}, size_t{1024}}) {
      // The same call with 31 instead of 29 makes SmallNttTables throw at the end of this test, so
      // the prime used here is one that the 32-bit tables accept.
      Modulus q(generateNttPrimes(n, 29, 1).front());
      NttTables wide(n, q);
      SmallNttTables small(n, q);
      std::vector<uint64_t> a(n);
      sampleUniformMod(prng, q.value(), a.data(), n);
      // The narrowed copy holds the same residues as a, which the comparison of the narrowed wide
      // output at the next check relies on.
      std::vector<uint32_t> b(a.begin(), a.end());
      const std::vector<uint32_t> original = b;
      wide.forward(a.data());
      small.forward(b.data());
      EXPECT_EQ(std::vector<uint32_t>(a.begin(), a.end()), b) << "n = " << n;
      small.inverse(b.data());
      EXPECT_EQ(b, original) << "n = " << n;
      // Matching exponents for index 1 show that both tables order their outputs the same way.
      EXPECT_EQ(small.exponentOfIndex(1), wide.exponentOfIndex(1));
    }
  }
  setVectorKernelsEnabled(vectors);
  EXPECT_THROW(SmallNttTables(16, Modulus(generateNttPrimes(16, 31, 1).front())),
               std::invalid_argument);
}

// The short-draw error sampler follows the Gaussian's table, both with the
// production split and with one that makes ties (the second draw) frequent,
// with and without the vector kernels.
TEST(BinFheErrorSampler, FollowsTheGaussianTable)
{
  const DiscreteGaussian gauss(3.19);
  const std::vector<uint64_t>& cdf = gauss.cumulative();
  const int64_t bound = gauss.bound();
  const bool vectors = vectorKernelsEnabled();
  // Only positive entries turn the vector kernels on. std::abs gives the split passed to the
  // sampler, so 3 is tested both with and without the vector kernels.
  for (int highBits : {32, 3, -3}) {  // negative: portable kernels
    setVectorKernelsEnabled(highBits > 0);
    ErrorSampler sampler(gauss, std::abs(highBits));
    Prng prng;
    const size_t count = 200000;
    std::vector<int64_t> x(count);
    sampler.sample(prng, x.data(), count);
    // Bucket v + bound maps the range [-bound, bound] onto indices 0 .. 2 * bound.
    std::vector<double> seen(static_cast<size_t>(2 * bound + 1), 0.0);
    for (int64_t v : x) {
      ASSERT_LE(std::abs(v), bound);
      seen[static_cast<size_t>(v + bound)] += 1;
    }
    // Chi-square over the values expected at least 20 times, the rest pooled.
    double chi2 = 0, restSeen = 0, restExpected = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
      // The cumulative table is scaled by 2^63, so bucket i has probability (cdf[i] - cdf[i-1]) /
      // 2^63. Past the end of the table, the upper limit is the full 2^63.
      const long double hi = i < cdf.size() ? cdf[i] : 9223372036854775808.0L;
      const long double lo = i == 0 ? 0.0L : cdf[i - 1];
      const double expected = static_cast<double>((hi - lo) / 9223372036854775808.0L) * count;
      // Rare buckets are pooled into one term so that every term of the chi-square has enough
      // expected mass.
      if (expected >= 20) {
        chi2 += (seen[i] - expected) * (seen[i] - expected) / expected;
      } else {
        restSeen += seen[i];
        restExpected += expected;
      }
    }
    // The pooled term is added once, after all the buckets have been seen.
    chi2 += (restSeen - restExpected) * (restSeen - restExpected) / restExpected;
    EXPECT_LT(chi2, 70.0) << "high bits " << highBits;  // about 20 degrees of freedom
  }
  setVectorKernelsEnabled(vectors);
  // Both 0 and 33 are refused, which brackets the accepted splits of 3 and 32.
  EXPECT_THROW(ErrorSampler(gauss, 0), std::invalid_argument);
  EXPECT_THROW(ErrorSampler(gauss, 33), std::invalid_argument);
}

TEST(BinFheLwe, EncryptDecryptAndModSwitch)
{
  Prng prng;
  LweSecretKey sk = lweKeyGen(64, prng);
  for (int64_t m = 0; m < 4; ++m) {
    // Each message 0..3 must decrypt both as encrypted and after lweModSwitch to 1024.
    LweCiphertext ct = lweEncrypt(sk, m, 1 << 14, 3.19, prng);
    EXPECT_EQ(lweDecrypt(sk, ct), m);
    EXPECT_EQ(lweDecrypt(sk, lweModSwitch(ct, 1024)), m);
  }
}

TEST(BinFheParams, RefusesInvalidLiterals)
{
  // Each call copies the valid toy literal, changes one field, and expects create to throw.
  auto bad = [](auto change) {
    BinFheParamsLiteral l = toyLiteral(BlindRotationMethod::AP);
    change(l);
    return l;
  };
  EXPECT_THROW(BinFheParams::create(bad([](auto& l) { l.ringDimension = 500; })), std::invalid_argument);
  EXPECT_THROW(BinFheParams::create(bad([](auto& l) { l.lweModulus = 4096; })), std::invalid_argument);
  EXPECT_THROW(BinFheParams::create(bad([](auto& l) { l.keySwitchModulus = 1000; })), std::invalid_argument);
  EXPECT_THROW(BinFheParams::create(bad([](auto& l) { l.gadgetBase = 100; })), std::invalid_argument);
  EXPECT_THROW(BinFheParams::create(bad([](auto& l) { l.ringModulusBits = 40; })), std::invalid_argument);
  EXPECT_THROW(BinFheParams::create(bad([](auto& l) { l.method = static_cast<BlindRotationMethod>(2); })),
               std::invalid_argument);
  // The unchanged literal is accepted with the other method too, so the throws above come from the
  // single changed field.
  EXPECT_NO_THROW(BinFheParams::create(toyLiteral(BlindRotationMethod::GINX)));
}

class BinFheGates : public ::testing::TestWithParam<BlindRotationMethod>
{};

TEST_P(BinFheGates, TruthTablesNotAndRefresh)
{
  auto params = BinFheParams::create(toyLiteral(GetParam()));
  Prng prng;
  LweSecretKey sk = lweKeyGen(params->n(), prng);
  auto key = generateBootstrapKey(*params, sk);
  // Each table is indexed by 2 * x + y, which gives the inputs (0,0), (0,1), (1,0), (1,1) in that
  // order.
  struct Case { BinGate gate; int table[4]; };
  const Case cases[] = {
    {BinGate::OR, {0, 1, 1, 1}},       {BinGate::AND, {0, 0, 0, 1}},
    {BinGate::NOR, {1, 0, 0, 0}},      {BinGate::NAND, {1, 1, 1, 0}},
    {BinGate::XOR_FAST, {0, 1, 1, 0}}, {BinGate::XNOR_FAST, {1, 0, 0, 1}},
    {BinGate::XOR, {0, 1, 1, 0}},      {BinGate::XNOR, {1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    for (int x = 0; x < 2; ++x) {
      for (int y = 0; y < 2; ++y) {
        LweCiphertext a = encryptBit(*params, sk, x), b = encryptBit(*params, sk, y);
        LweCiphertext r = evalBinGate(*params, *key, c.gate, a, b);
        EXPECT_EQ(lweDecrypt(sk, r), c.table[2 * x + y])
          << "gate " << static_cast<int>(c.gate) << " on " << x << ", " << y;
      }
    }
  }
  for (int x = 0; x < 2; ++x) {
    LweCiphertext a = encryptBit(*params, sk, x);
    EXPECT_EQ(lweDecrypt(sk, evalNot(*params, a)), 1 - x);
    // bootstrap alone must keep the bit, so a refresh changes only the noise.
    EXPECT_EQ(lweDecrypt(sk, bootstrap(*params, *key, a)), x);
  }
}

TEST_P(BinFheGates, LongChainStaysDecryptable)
{
  auto params = BinFheParams::create(toyLiteral(GetParam()));
  Prng prng;
  LweSecretKey sk = lweKeyGen(params->n(), prng);
  auto key = generateBootstrapKey(*params, sk);
  int x = 1, y = 0;
  LweCiphertext a = encryptBit(*params, sk, x), b = encryptBit(*params, sk, y);
  for (int step = 0; step < 60; ++step) {
    // The switch below assumes the enumerators are in the order OR, AND, NOR, NAND, XOR_FAST,
    // XNOR_FAST, XOR, XNOR, as in the cases table of the previous test.
    int g = static_cast<int>(prng.uniformBelow(8));
    LweCiphertext r = evalBinGate(*params, *key, static_cast<BinGate>(g), a, b);
    int expect = 0;
    switch (g) {
      case 0: expect = x | y; break;
      case 1: expect = x & y; break;
      case 2: expect = !(x | y); break;
      case 3: expect = !(x & y); break;
      case 4: case 6: expect = x ^ y; break;
      default: expect = !(x ^ y); break;
    }
    // ASSERT stops the chain at the first wrong output, because every later step depends on it.
    ASSERT_EQ(lweDecrypt(sk, r), expect) << "step " << step;
    // The inputs shift: the next pair is the old b and NOT r. Each output therefore feeds later
    // gates, and y tracks the plaintext 1 - expect.
    a = b;
    x = y;
    b = evalNot(*params, r);
    y = 1 - expect;
  }
}

// The vector and portable products give the same bootstrapped ciphertexts,
// also with so many gadget rows that their sums need a full reduction.
TEST(BinFheGates, VectorAndPortableProductsAgree)
{
  BinFheParamsLiteral manyRows = toyLiteral(BlindRotationMethod::GINX);
  manyRows.ringModulusBits = 29;
  manyRows.gadgetBase = 1 << 3;  // 10 digits: 20 rows of 29-bit words
  const bool vectors = vectorKernelsEnabled();
  for (const BinFheParamsLiteral& lit :
       {toyLiteral(BlindRotationMethod::AP), toyLiteral(BlindRotationMethod::GINX), manyRows}) {
    auto params = BinFheParams::create(lit);
    Prng prng;
    LweSecretKey sk = lweKeyGen(params->n(), prng);
    auto key = generateBootstrapKey(*params, sk);
    for (int x = 0; x < 2; ++x) {
      LweCiphertext a = encryptBit(*params, sk, x), b = encryptBit(*params, sk, 1);
      // The same ciphertexts are run through both kernel paths, and the saved setting is restored
      // before the checks.
      setVectorKernelsEnabled(true);
      LweCiphertext fast = evalBinGate(*params, *key, BinGate::NAND, a, b);
      setVectorKernelsEnabled(false);
      LweCiphertext portable = evalBinGate(*params, *key, BinGate::NAND, a, b);
      setVectorKernelsEnabled(vectors);
      // The vectors are compared exactly, not only through decryption, so any difference in
      // reduction shows up.
      EXPECT_EQ(fast.a, portable.a) << "gadget base " << lit.gadgetBase;
      EXPECT_EQ(fast.b, portable.b) << "gadget base " << lit.gadgetBase;
      // NAND with a second input of 1 gives 1 - x.
      EXPECT_EQ(lweDecrypt(sk, fast), 1 - x) << "gadget base " << lit.gadgetBase;
    }
  }
}

TEST(BinFheGates, RefusesForeignCiphertexts)
{
  auto params = BinFheParams::create(toyLiteral(BlindRotationMethod::GINX));
  Prng prng;
  LweSecretKey sk = lweKeyGen(params->n(), prng);
  // A key of dimension 32 does not match the toy n of 64, so the bootstrap key generation must
  // refuse it.
  LweSecretKey other = lweKeyGen(32, prng);
  EXPECT_THROW(generateBootstrapKey(*params, other), std::invalid_argument);
  auto key = generateBootstrapKey(*params, sk);
  LweCiphertext a = encryptBit(*params, sk, 1);
  // This ciphertext uses the toy LWE modulus of 512 but has the wrong dimension, and both gate
  // calls below must reject it.
  LweCiphertext wrong = lweEncrypt(other, 1, 512, 3.19, prng);
  EXPECT_THROW(evalBinGate(*params, *key, BinGate::AND, a, wrong), std::invalid_argument);
  EXPECT_THROW(evalNot(*params, wrong), std::invalid_argument);
  // Value 9 lies beyond the eight gate values used above.
  EXPECT_THROW(evalBinGate(*params, *key, static_cast<BinGate>(9), a, a), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Methods, BinFheGates,
                         ::testing::Values(BlindRotationMethod::AP, BlindRotationMethod::GINX),
                         [](const auto& info) {
                           // The name generator gives the instantiated tests readable AP and GINX
                           // suffixes.
                           return info.param == BlindRotationMethod::AP ? std::string("AP")
                                                                        : std::string("GINX");
                         });

} // namespace
} // namespace tilecrypt::engine::binfhe
