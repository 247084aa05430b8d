/*
 * Checks the seeded byte generator through its observable stream. Seeds {5} and {5, 0, ..., 0}
 * must give the same bytes and {6} different ones. The stream must not depend on how requests are
 * split. A word must equal the next eight stream bytes read little-endian. A copy must continue
 * the same stream rather than restart it. A nine-word seed must be refused, and two unseeded
 * generators must differ.
 */
#include <gtest/gtest.h>

#include <vector>

#include "hebase/utils/PseudoRandomGenerator.h"

namespace tilecrypt {
namespace {

std::vector<uint8_t> draw(PseudoRandomGenerator& g, size_t n)
{
  std::vector<uint8_t> v(n);
  g.generate(v.data(), n);
  return v;
}

TEST(PseudoRandomGeneratorTest, seedsAndStreams)
{
  // The test expects a short seed to act like the same seed padded with zero words up to eight.
  PseudoRandomGenerator a({5}), b({5, 0, 0, 0, 0, 0, 0, 0}), c({6});
  std::vector<uint8_t> ten = draw(a, 10);
  EXPECT_EQ(ten, draw(b, 10));
  EXPECT_NE(draw(c, 10), std::vector<uint8_t>(ten));

  // Requests split differently give the same stream.
  PseudoRandomGenerator d({5});
  // Drawing 4 then 6 bytes must give the same 10 bytes that one request for 10 gave from a
  // generator with the same seed.
  std::vector<uint8_t> split = draw(d, 4);
  std::vector<uint8_t> rest = draw(d, 6);
  split.insert(split.end(), rest.begin(), rest.end());
  EXPECT_EQ(split, ten);

  // A word is the next 8 bytes, little-endian.
  PseudoRandomGenerator e(std::vector<uint64_t>{}), f({0});
  std::vector<uint8_t> bytes = draw(f, 8);
  uint64_t expected = 0;
  // Folds from bytes[7] down to bytes[0], so bytes[0] ends in the lowest 8 bits of the word.
  for (int i = 7; i >= 0; --i)
    expected = (expected << 8) | bytes[i];
  EXPECT_EQ(e.generate(), expected);

  // Copies share one stream.
  PseudoRandomGenerator g({9}), ref({9});
  PseudoRandomGenerator copy = g;
  // g's three bytes followed by the copy's three must equal ref's first six, so the copy picks up
  // where g stopped.
  std::vector<uint8_t> first = draw(g, 3), second = draw(copy, 3);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, draw(ref, 6));

  try {
    PseudoRandomGenerator bad(std::vector<uint64_t>(9, 1));
    FAIL();
  } catch (const std::invalid_argument& ex) {
    EXPECT_STREQ(ex.what(), "seed must be at most 8 elements long");
  }
  PseudoRandomGenerator r1, r2;
  EXPECT_NE(draw(r1, 16), draw(r2, 16));
}

} // namespace
} // namespace tilecrypt
