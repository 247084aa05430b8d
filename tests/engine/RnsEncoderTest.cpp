/*
 * Checks the RNS and CKKS encoding layer. Random residues are composed by CRT into one big integer
 * below the base product and split back into the same residues. Fast base conversion is checked
 * for each coefficient against the exact composed value plus at most two multiples of the source
 * product. The CKKS encoder is checked for round-trip precision at two levels and for slot order,
 * which it derives from the decoded coefficients. Further checks cover zero padding of short
 * inputs, constants broadcast to every slot, scaled coefficients wider than one 64-bit word,
 * rejected arguments, and messages far larger than 2^127.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "engine/BaseConverter.h"
#include "engine/CkksContext.h"
#include "engine/CkksEncoder.h"
#include "engine/Primes.h"
#include "engine/RnsBase.h"

using namespace tilecrypt::engine;

TEST(EngineRns, CrtRoundTripAndCentring) {
  // Four NTT-friendly primes of about 50 bits for degree 1024; the fixed RNG seed makes every
  // residue reproducible.
  RnsBase base(generateNttPrimes(1024, 50, 4));
  std::mt19937_64 rng(3);
  for (int t = 0; t < 50; ++t) {
    uint64_t res[4], back[4];
    // Each residue is drawn below its own prime, so it is a valid CRT digit.
    for (size_t i = 0; i < 4; ++i) res[i] = rng() % base[i].value();
    bigint::Words v = base.compose(res);
    // compose must return the unique representative in [0, Q), never a larger equivalent.
    EXPECT_LT(bigint::compare(v, base.product()), 0);
    base.decompose(v, back);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(back[i], res[i]);
  }
  // -5 composes to Q - 5 and centres to (5, negative).
  uint64_t minus5[4];
  // Residues of -5 in every prime.
  for (size_t i = 0; i < 4; ++i) minus5[i] = base[i].value() - 5;
  bool negative = false;
  EXPECT_EQ(base.composeCentered(minus5, negative), bigint::Words{5});
  EXPECT_TRUE(negative);
  // 10^19 times 100 is 10^21, above 2^64 (about 1.8e19), so mulWord must carry into a second word
  // and toDecimal must print across both words.
  EXPECT_EQ(bigint::toDecimal(bigint::mulWord({10000000000000000000ull}, 100)), "1000000000000000000000");
  // 6 and 9 are not coprime (gcd 3), and neither is prime; the constructor is expected to refuse
  // such a base.
  EXPECT_THROW(RnsBase({6, 9}), std::invalid_argument);
}

TEST(EngineRns, FastBaseConversionIsExactUpToMultiplesOfTheSourceProduct) {
  // Six 45-bit primes, split into a source base of three and a target list of three.
  auto primes = generateNttPrimes(1024, 45, 6);
  RnsBase from({primes[0], primes[1], primes[2]});
  std::vector<Modulus> to = {Modulus(primes[3]), Modulus(primes[4]), Modulus(primes[5])};
  BaseConverter conv(from, to);
  const size_t n = 600;
  std::mt19937_64 rng(9);
  std::vector<std::vector<uint64_t>> in(3, std::vector<uint64_t>(n)), out(3, std::vector<uint64_t>(n));
  std::vector<bigint::Words> values(n);
  for (size_t c = 0; c < n; ++c) {
    uint64_t r[3];
    for (size_t i = 0; i < 3; ++i) r[i] = in[i][c] = rng() % from[i].value();
    // The exact composed values are kept to judge the converter's output afterwards.
    values[c] = from.compose(r);
  }
  const uint64_t* ip[3] = {in[0].data(), in[1].data(), in[2].data()};
  uint64_t* op[3] = {out[0].data(), out[1].data(), out[2].data()};
  // convert takes one array per residue channel, each holding n coefficients.
  conv.convert(ip, op, n);
  for (size_t c = 0; c < n; ++c) {
    for (size_t j = 0; j < 3; ++j) {
      // out = x + u * B for some u in [0, 3).
      bool found = false;
      bigint::Words x = values[c];
      // Tries x, x + B and x + 2B in turn, reducing each modulo the target prime, and stops at the
      // first match.
      for (int u = 0; u < 3 && !found; ++u) {
        found = bigint::modWord(x, to[j]) == out[j][c];
        // Adding the source product moves x to the next candidate for the following trial.
        bigint::addInPlace(x, from.product());
      }
      EXPECT_TRUE(found);
    }
  }
}

namespace {

// Real and imaginary parts are uniform in [-1, 1), deterministic per seed.
std::vector<std::complex<double>> randomComplex(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<std::complex<double>> v(n);
  for (auto& x : v) x = {d(rng), d(rng)};
  return v;
}

// Largest magnitude of an element-wise difference; b must be at least as long as a.
double maxError(const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& b) {
  double e = 0;
  for (size_t i = 0; i < a.size(); ++i) e = std::max(e, std::abs(a[i] - b[i]));
  return e;
}

}  // namespace

TEST(EngineEncoder, RoundTripPrecisionAndSlotOrder) {
  // Degree 8192 gives 4096 slots; the 60, 40, 40 chain plus one 60-bit special prime.
  auto ctx = CkksContext::create(CkksParams::create(8192, {60, 40, 40}, {60}));
  CkksEncoder enc(ctx);
  ASSERT_EQ(enc.slotCount(), 4096u);
  // A scale of 2^40 matches the 40-bit primes of the chain.
  const double scale = std::ldexp(1.0, 40);
  auto values = randomComplex(4096, 1);
  Plaintext pt;
  for (size_t level : {size_t{0}, size_t{2}}) {
    enc.encode(values, scale, level, pt);
    EXPECT_EQ(pt.level(), level);
    std::vector<std::complex<double>> back;
    enc.decode(pt, back);
    // With a scale of 2^40, the rounding error stays below 1e-7 at both levels.
    EXPECT_LT(maxError(back, values), 1e-7);
  }
  // Slot k is the value of the message polynomial at zeta^(5^k).
  std::vector<double> coeffs = enc.coefficients(pt);
  const double pi = std::acos(-1.0);
  uint64_t power = 1;
  for (size_t k = 0; k < 8; ++k) {
    std::complex<double> sum = 0;
    for (size_t j = 0; j < 8192; ++j) {
      // zeta is exp(i·pi/8192), a 16384th root of unity, so the exponent j·5^k can be reduced mod
      // 16384; for k = 1 and j = 3 the exponent is 15.
      sum += coeffs[j] * std::polar(1.0, pi * static_cast<double>((j * power) % 16384) / 8192.0);
    }
    EXPECT_LT(std::abs(sum - values[k]), 1e-7) << k;
    // Steps through 5^k mod 16384: 1, 5, 25, 125, and so on.
    power = power * 5 % 16384;
  }
  // Real vectors, padding, constants.
  std::vector<double> reals = {0.5, -0.25, 1.0};
  // Only three values are given; slots 3 to 4095 are filled with zeros.
  enc.encode(reals, scale, 1, pt);
  std::vector<double> backReal;
  enc.decode(pt, backReal);
  ASSERT_EQ(backReal.size(), 4096u);
  EXPECT_NEAR(backReal[1], -0.25, 1e-9);
  EXPECT_NEAR(backReal[3], 0.0, 1e-9);
  // A single complex constant is placed in every slot, so any slot (here 100) must hold it.
  enc.encode(std::complex<double>(0.75, -0.5), scale, 1, pt);
  std::vector<std::complex<double>> backC;
  enc.decode(pt, backC);
  EXPECT_LT(std::abs(backC[100] - std::complex<double>(0.75, -0.5)), 1e-9);
  // A real constant at the smaller scale 2^30 and level 2 must reach the last slot too.
  enc.encode(-3.5, std::ldexp(1.0, 30), 2, pt);
  enc.decode(pt, backReal);
  EXPECT_NEAR(backReal[4095], -3.5, 1e-8);
}

TEST(EngineEncoder, WideScalesAndOverflow) {
  // Two 60-bit primes: level 0 holds one of them (about 60 bits) and level 1 both (about 120
  // bits).
  auto ctx = CkksContext::create(CkksParams::create(4096, {60, 60}, {60}, 0, 0));
  CkksEncoder enc(ctx);
  auto values = randomComplex(2048, 2);
  Plaintext pt;
  // Scaled coefficients around 2^85: beyond one word.
  const double scale = std::ldexp(1.0, 85);
  // Each scaled coefficient is near 2^85, so encoding must carry it in more than one 64-bit word
  // before reducing it.
  enc.encode(values, scale, 1, pt);
  std::vector<std::complex<double>> back;
  enc.decode(pt, back);
  EXPECT_LT(maxError(back, values), 1e-9);
  // 1e6 times 2^85 is about 2^105, still below the roughly 2^120 modulus at level 1.
  enc.encode(1e6, scale, 1, pt);
  std::vector<double> backReal;
  enc.decode(pt, backReal);
  EXPECT_NEAR(backReal[7], 1e6, 1e-3);

  // At level 0 the modulus is a single 60-bit prime, which a scale of 2^70 exceeds.
  EXPECT_THROW(enc.encode(values, std::ldexp(1.0, 70), 0, pt), std::invalid_argument);
  // 1.0 times 2^119 leaves no headroom below the roughly 2^120 modulus of level 1.
  EXPECT_THROW(enc.encode(1.0, std::ldexp(1.0, 119), 1, pt), std::invalid_argument);
  EXPECT_THROW(enc.encode(values, -1.0, 1, pt), std::invalid_argument);
  // 2049 values are one more than the 2048 slots of degree 4096.
  EXPECT_THROW(enc.encode(std::vector<double>(2049, 0.0), 1.0, 1, pt), std::invalid_argument);
  EXPECT_THROW(enc.encode(std::vector<double>{NAN}, 1.0, 1, pt), std::invalid_argument);
}

TEST(EngineEncoder, LargeMessagesDecodeUpToAQuarterOfTheModulus) {
  // Q is about 2^340: messages far beyond 2^127 / scale still decode.
  auto ctx = CkksContext::create(CkksParams::create(1024, {60, 40, 40, 40, 40, 40, 40, 40}, {60}, 0, 0));
  CkksEncoder enc(ctx);
  const size_t level = 7;
  const double scale = std::ldexp(1.0, 40);
  double log2Q = 0;
  // Level L uses moduli 0 to L, so level 7 sums the bit sizes of all eight primes.
  for (size_t i = 0; i <= level; ++i) log2Q += std::log2(static_cast<double>(ctx->modulus(i).value()));
  // 86 and 87 straddle 2^127 once scaled: 0.75 · 2^87 · 2^40 · 1.5 is about 1.1 · 2^127. The last
  // size is truncated down, so scaled values stay near 0.14 · Q, below a quarter of Q.
  for (double log2Value : {10.0, 86.0, 87.0, 120.0, 200.0, log2Q - 40 - 3}) {
    const double v = std::ldexp(1.0, static_cast<int>(log2Value)) * 0.75;
    std::vector<double> values(512);
    // Every third value is negated and magnitudes rise by up to 51.1%, so the slots differ from
    // one another.
    for (size_t j = 0; j < values.size(); ++j) values[j] = (j % 3 == 0 ? -v : v) * (1.0 + j * 1e-3);
    Plaintext pt;
    enc.encode(values, scale, level, pt);
    std::vector<double> back;
    enc.decode(pt, back);
    double worst = 0;
    // Relative error is used because the absolute error grows with the size of the message.
    for (size_t j = 0; j < values.size(); ++j) worst = std::max(worst, std::fabs(back[j] / values[j] - 1));
    EXPECT_LT(worst, 1e-9) << "values near 2^" << log2Value;
  }
}
