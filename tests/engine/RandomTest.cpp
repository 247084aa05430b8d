/*
 * Tests the engine's random sources: secureRandomBytes and freshSeed, a seeded Prng whose byte
 * stream is keyed BLAKE2Xb over a counter, sampling below a bound, a factory that derives numbered
 * children from a master seed, and the per-thread generator behind randomU64. Helpers build a
 * deterministic seed and draw a byte count from a Prng. The stream tests pin the exact byte
 * layout, that splitting a read does not change it, and that moving a generator continues it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/Blake2.h"
#include "engine/Random.h"

using namespace tilecrypt::engine;

namespace {

Seed testSeed(uint8_t base) {
  Seed s;
  // Byte i is base + i, wrapping modulo 256.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(base + i);
  return s;
}

std::vector<uint8_t> draw(Prng& p, size_t n) {
  std::vector<uint8_t> v(n);
  p.fill(v.data(), n);
  return v;
}

}  // namespace

TEST(SecureRandom, FillsWithFreshBytes) {
  std::vector<uint8_t> a(1000), b(1000);
  secureRandomBytes(a.data(), a.size());
  secureRandomBytes(b.data(), b.size());
  EXPECT_NE(a, b);
  // About 4 zeros are expected in 1000 uniform bytes; 40 is a loose bound.
  EXPECT_LT(std::count(a.begin(), a.end(), 0), 40);
  // A zero-length request with a null buffer must be accepted.
  secureRandomBytes(nullptr, 0);
  EXPECT_NE(freshSeed(), freshSeed());
}

TEST(Prng, StreamIsKeyedBlake2xbOverACounter) {
  // The stream layout is part of what makes seeded keys reproducible.
  Seed seed = testSeed(1);
  const uint8_t personal[16] = {'t', 'i', 'l', 'e', 'c', 'r', 'y', 'p',
                                't', 'P', 'R', 'N', 'G', '-', 'v', '1'};
  std::vector<uint8_t> expected;
  // Blocks for counters 0 and 1, each of kBufferBytes, keyed with the seed and fed the counter as
  // 8 little-endian bytes.
  for (uint64_t c = 0; c < 2; ++c) {
    uint8_t counter[8] = {static_cast<uint8_t>(c), 0, 0, 0, 0, 0, 0, 0};
    Blake2xb x(Prng::kBufferBytes, seed.data(), seed.size(), nullptr, personal);
    x.update(counter, 8);
    std::vector<uint8_t> buf(Prng::kBufferBytes);
    x.squeeze(buf.data(), buf.size());
    expected.insert(expected.end(), buf.begin(), buf.end());
  }
  Prng p(seed);
  EXPECT_EQ(draw(p, expected.size()), expected);

  Prng q(seed);
  uint64_t w = 0;
  // nextU64 reads the first 8 stream bytes as a little-endian word.
  for (int i = 7; i >= 0; --i) w = (w << 8) | expected[i];
  EXPECT_EQ(q.nextU64(), w);
}

TEST(Prng, SameSeedSameStreamHoweverSplit) {
  Seed seed = testSeed(7);
  Prng whole(seed);
  std::vector<uint8_t> all = draw(whole, 9000);
  Prng parts(seed);
  std::vector<uint8_t> got;
  // Sizes sum to 9000 and cross buffer boundaries at uneven points.
  for (size_t step : {4, 6, 4085, 2, 903, 4000}) {
    std::vector<uint8_t> v = draw(parts, step);
    got.insert(got.end(), v.begin(), v.end());
  }
  EXPECT_EQ(got, all);

  Prng other(testSeed(8));
  EXPECT_NE(draw(other, 64), std::vector<uint8_t>(all.begin(), all.begin() + 64));

  // A moved generator continues the stream.
  Prng a(seed);
  draw(a, 10);
  // b continues after the 10 bytes a already gave out.
  Prng b(std::move(a));
  EXPECT_EQ(draw(b, 20), std::vector<uint8_t>(all.begin() + 10, all.begin() + 30));

  // Seeds from words are little-endian words in order.
  std::array<uint64_t, 8> words{0x0706050403020100ULL, 0, 0, 0, 0, 0, 0, 0};
  Seed fromWords = seedFromWords(words);
  EXPECT_EQ(fromWords[0], 0);
  EXPECT_EQ(fromWords[7], 7);
  EXPECT_EQ(seedToWords(fromWords), words);

  // A 32-byte key is shorter than a Seed, which holds eight 64-bit words.
  EXPECT_THROW(Prng(seed.data(), 32), std::invalid_argument);
}

TEST(Prng, UniformBelowIsInRangeAndUnbiased) {
  Prng p(testSeed(3));
  EXPECT_THROW(p.uniformBelow(0), std::invalid_argument);
  EXPECT_EQ(p.uniformBelow(1), 0u);

  // Chi-square over 6 buckets (bound not a power of two), loose limit.
  const int draws = 60000;
  std::vector<int> counts(6, 0);
  for (int i = 0; i < draws; ++i) ++counts[p.uniformBelow(6)];
  double chi2 = 0;
  for (int c : counts) chi2 += (c - draws / 6.0) * (c - draws / 6.0) / (draws / 6.0);
  EXPECT_LT(chi2, 30.0);  // 5 degrees of freedom; p < 1e-5

  // A bound just above 2^63 rejects almost half the draws but never exceeds it.
  const uint64_t big = (uint64_t(1) << 63) + 1;
  int high = 0;
  for (int i = 0; i < 2000; ++i) {
    uint64_t v = p.uniformBelow(big);
    ASSERT_LT(v, big);
    // v ≥ 2^62 covers about half of [0, 2^63 + 1), so near 1000 of 2000 draws should land there.
    high += v >> 62 ? 1 : 0;
  }
  EXPECT_GT(high, 800);
  EXPECT_LT(high, 1200);
}

TEST(Prng, FactoryChildrenAreReproducibleAndIndependent) {
  Seed master = testSeed(11);
  PrngFactory f(master), g(master);
  // child(i) depends only on the master seed and i, so two factories agree.
  Prng c0 = f.child(0), c1 = f.child(1), d0 = g.child(0);
  std::vector<uint8_t> a = draw(c0, 64), b = draw(c1, 64), c = draw(d0, 64);
  EXPECT_EQ(a, c);
  EXPECT_NE(a, b);
  Prng m(master);
  // Children differ from a generator seeded directly with the master.
  EXPECT_NE(draw(m, 64), a);

  // create() hands out children in order, so the first two equal child(0) and child(1).
  Prng n0 = g.create(), n1 = g.create();
  EXPECT_EQ(draw(n0, 64), a);
  EXPECT_EQ(draw(n1, 64), b);

  Prng parent(master);
  Prng split = parent.split();
  EXPECT_NE(draw(split, 64), draw(parent, 64));
}

TEST(Prng, ThreadGeneratorsAreSeparateAndSafe) {
  const int perThread = 20000;
  std::vector<uint64_t> v1(perThread), v2(perThread);
  auto work = [perThread](std::vector<uint64_t>* out) {
    // Each thread draws from its own generator, with no sharing between them.
    for (int i = 0; i < perThread; ++i) (*out)[i] = randomU64();
  };
  std::thread t1(work, &v1), t2(work, &v2);
  t1.join();
  t2.join();
  std::set<uint64_t> all(v1.begin(), v1.end());
  all.insert(v2.begin(), v2.end());
  // 40000 distinct values show the two threads did not produce the same stream.
  EXPECT_EQ(all.size(), size_t(2 * perThread));  // no repeated stream
  EXPECT_LT(randomBelow(10), 10u);
}
