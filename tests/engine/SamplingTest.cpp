/*
 * Checks the samplers that draw from a Prng built from a fixed Seed: uniform residues modulo q,
 * dense ternary values, sparse ternary values with an exact number of nonzero entries, and a
 * discrete Gaussian with sigma 3.2. Each test rebuilds a Prng from the same seed to show that the
 * output depends only on the seed, and that the 8-bit and 64-bit output forms receive identical
 * values. The statistical checks use wide tolerances over tens of thousands of draws; invalid
 * arguments must throw std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "engine/Random.h"
#include "engine/Sampling.h"

using namespace tilecrypt::engine;

namespace {

Seed testSeed(uint8_t base) {
  Seed s;
  // Bytes differ per base and per index; base 1 gives 31, 32, 33, and so on, wrapping modulo 256.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(base * 31 + i);
  return s;
}

}  // namespace

TEST(Sampling, UniformModStaysBelowModulusWithUniformMean) {
  const size_t n = 20000;
  std::vector<uint64_t> v(n);
  // Moduli from 3 up to a value just below 2^64, including both 2^32 and 2^32 - 5.
  for (uint64_t q : {uint64_t(3), uint64_t(65537), (uint64_t(1) << 32) - 5, uint64_t(1) << 32,
                     (uint64_t(1) << 61) - 1, uint64_t(0xFFFFFFFFFFFFFFC5ULL)}) {
    Prng p(testSeed(1));
    sampleUniformMod(p, q, v.data(), n);
    long double sum = 0;
    for (uint64_t x : v) {
      ASSERT_LT(x, q);
      // Summing 20000 values near 2^64 would overflow 64-bit integers, so the sum is kept in long
      // double.
      sum += (long double)x;
    }
    // The mean of a uniform value on [0, q-1] is (q-1)/2, so the ratio is 0.5; for q = 3 the mean
    // is 1.
    double meanRatio = (double)(sum / n / (long double)(q - 1));
    EXPECT_NEAR(meanRatio, 0.5, 0.02) << q;
    Prng again(testSeed(1));
    std::vector<uint64_t> w(n);
    sampleUniformMod(again, q, w.data(), n);
    EXPECT_EQ(v, w);
  }
  Prng p(testSeed(2));
  // Modulus 0 leaves no valid output.
  EXPECT_THROW(sampleUniformMod(p, 0, v.data(), n), std::invalid_argument);
  // Modulus 1 admits only the value 0.
  sampleUniformMod(p, 1, v.data(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i], 0u);
}

TEST(Sampling, TernaryIsUniformAndReproducibleFromSeed) {
  const size_t n = 30000;
  std::vector<int8_t> s(n);
  Prng p(testSeed(3));
  sampleTernary(p, s.data(), n);
  int counts[3] = {0, 0, 0};
  for (int8_t x : s) {
    ASSERT_GE(x, -1);
    ASSERT_LE(x, 1);
    // x + 1 maps -1, 0 and 1 to counts[0], counts[1] and counts[2].
    ++counts[x + 1];
  }
  for (int c : counts) EXPECT_NEAR(c / double(n), 1.0 / 3, 0.02);

  // Same seed, same secret; the wide form holds the same values.
  Prng again(testSeed(3));
  std::vector<int64_t> wide(n);
  sampleTernary(again, wide.data(), n);
  // The int64_t overload must draw from the Prng exactly as the int8_t overload does.
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(wide[i], s[i]);
  Prng other(testSeed(4));
  std::vector<int8_t> t(n);
  sampleTernary(other, t.data(), n);
  EXPECT_NE(s, t);
}

TEST(Sampling, SparseTernaryHasExactWeight) {
  const size_t n = 4096;
  std::vector<int8_t> s(n);
  long total = 0, firstHalf = 0, positive = 0;
  // Weights 0, 1, 64 and 192, and full weight n.
  for (size_t h : {size_t(0), size_t(1), size_t(64), size_t(192), n}) {
    Prng p(testSeed(5));
    sampleSparseTernary(p, h, s.data(), n);
    size_t weight = 0;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_GE(s[i], -1);
      ASSERT_LE(s[i], 1);
      if (s[i] != 0) {
        ++weight;
        // h = n is left out of the statistics: every position is then nonzero, so its balance says
        // nothing.
        if (h != n) {
          ++total;
          if (i < n / 2) ++firstHalf;
          if (s[i] > 0) ++positive;
        }
      }
    }
    EXPECT_EQ(weight, h);
  }
  // Over the 257 nonzero entries from weights 1, 64 and 192, positions must split evenly between
  // the halves, and signs must split evenly too.
  EXPECT_NEAR(firstHalf / double(total), 0.5, 0.1);
  EXPECT_NEAR(positive / double(total), 0.5, 0.1);

  Prng a(testSeed(6)), b(testSeed(6));
  std::vector<int64_t> wide(n);
  sampleSparseTernary(a, 64, s.data(), n);
  sampleSparseTernary(b, 64, wide.data(), n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(wide[i], s[i]);

  // A weight above n cannot be placed.
  EXPECT_THROW(sampleSparseTernary(a, n + 1, s.data(), n), std::invalid_argument);
}

TEST(Sampling, GaussianHasSigmaAndRespectsTailBound) {
  const size_t n = 100000;
  std::vector<int64_t> e(n);
  Prng p(testSeed(7));
  sampleGaussian(p, e.data(), n);
  double sum = 0, sq = 0;
  int64_t maxAbs = 0;
  for (int64_t x : e) {
    sum += x;
    sq += double(x) * x;
    maxAbs = std::max<int64_t>(maxAbs, std::llabs(x));
  }
  // The variance is computed as E[x^2] minus the square of the mean.
  double mean = sum / n, var = sq / n - mean * mean;
  EXPECT_NEAR(mean, 0.0, 0.05);
  EXPECT_NEAR(var, 3.2 * 3.2, 0.3);
  // 19 is the default bound checked below; across 100000 draws at least one value should reach 10,
  // about 3.1 sigma.
  EXPECT_LE(maxAbs, 19);
  EXPECT_GE(maxAbs, 10);

  DiscreteGaussian g;
  EXPECT_EQ(g.bound(), 19);
  // P(0) for sigma 3.2 is about 1/(sqrt(2 pi) * 3.2) = 0.1247.
  DiscreteGaussian narrow(3.2, 1.0);
  EXPECT_EQ(narrow.bound(), 3);
  Prng q(testSeed(8));
  // The zero rate is measured with sampleGaussian, which uses sigma 3.2, not with the narrow
  // sampler.
  sampleGaussian(q, e.data(), n);
  long zeros = 0;
  for (int64_t x : e) zeros += x == 0;
  EXPECT_NEAR(zeros / double(n), 0.1247, 0.01);
  // Every narrow sample stays within its bound of 3.
  for (int i = 0; i < 1000; ++i) ASSERT_LE(std::llabs(narrow.sample(q)), 3);

  Prng r1(testSeed(9)), r2(testSeed(9));
  std::vector<int64_t> a(256), b(256);
  sampleGaussian(r1, a.data(), a.size());
  // The free function and a default DiscreteGaussian's bulk sample must consume the Prng
  // identically.
  g.sample(r2, b.data(), b.size());
  EXPECT_EQ(a, b);

  EXPECT_THROW(DiscreteGaussian(0.0), std::invalid_argument);
  EXPECT_THROW(DiscreteGaussian(NAN), std::invalid_argument);
  // A second argument of 100.0 is refused.
  EXPECT_THROW(DiscreteGaussian(3.2, 100.0), std::invalid_argument);
}
