/*
 * Tests PermutationUtils. It covers turning coordinates into flat indices in either axis order,
 * reversing and composing slot permutations held as lists of FlatIndexDetails pairs, and building
 * identity coordinate maps. It also checks how FlatIndexDetails prints and orders. fid builds a
 * FlatIndexDetails from a tile index and an index inside that tile.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "hebase/utils/Assert.h"
#include "math/PermutationUtils.h"

using namespace tilecrypt;

namespace {

using Perm = PermutationUtils::SlotPermutation;

FlatIndexDetails fid(int t, int i) { return FlatIndexDetails(t, i); }

} // namespace

TEST(PermutationUtilsTest, CordsToFlatBothOrders)
{
  struct Case
  {
    std::vector<int> sizes, cords;
    bool firstFastest;
    int expected;
  };
  // With firstFastest the first axis varies fastest, so {1,2} in {2,3} is 1 + 2*2 = 5; otherwise
  // the last axis does, giving 1*3 + 2 = 5. Coordinates beyond the sizes are ignored, so empty
  // sizes give 0.
  std::vector<Case> cases = {
      {{2, 3}, {1, 2}, true, 5},  {{2, 3}, {1, 2}, false, 5},
      {{2, 3}, {1, 0}, true, 1},  {{2, 3}, {1, 0}, false, 3},
      {{2, 3, 4}, {1, 2, 3}, true, 1 + 2 * 2 + 3 * 6},
      {{2, 3, 4}, {1, 2, 3}, false, 3 + 2 * 4 + 1 * 12},
      {{}, {7, 7}, true, 0},      {{3}, {2, 9}, true, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PermutationUtils::cordsToFlat(c.sizes, c.cords, c.firstFastest),
              c.expected);

  try {
    PermutationUtils::cordsToFlat({2, 3}, {1, 3}, true);
    FAIL() << "expected an assertion failure";
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("cords.at(dim) < dimSizes.at(dim)"),
              std::string::npos);
  }
  // Fewer coordinates than sizes throws out_of_range.
  EXPECT_THROW(PermutationUtils::cordsToFlat({2, 3}, {1}, true),
               std::out_of_range);
}

TEST(PermutationUtilsTest, ReverseAndCompose)
{
  Perm p = {{fid(0, 1), fid(2, 3)}, {fid(4, 5), fid(6, 7)}};
  // Reversal swaps source and target in each pair and keeps the order.
  Perm rev = PermutationUtils::getReversedPermutation(p);
  Perm expectedRev = {{fid(2, 3), fid(0, 1)}, {fid(6, 7), fid(4, 5)}};
  EXPECT_EQ(rev, expectedRev);

  Perm first = {{fid(0, 1), fid(0, 2)}};
  Perm second = {{fid(1, 0), fid(0, 1)}, {fid(1, 1), fid(0, 3)}};
  Perm expected = {{fid(1, 0), fid(0, 2)}};
  // second maps (1,0) to (0,1), and first maps (0,1) on to (0,2), giving (1,0) to (0,2). The pair
  // ending at (0,3) is dropped because first has no source (0,3).
  EXPECT_EQ(PermutationUtils::composePermutations(first, second), expected);

  // An empty first returns second unchanged, while an empty second gives nothing.
  EXPECT_EQ(PermutationUtils::composePermutations({}, second), second);
  EXPECT_TRUE(PermutationUtils::composePermutations(first, {}).empty());

  // Order of `second` is kept; a later pair of `first` with the same source
  // replaces the earlier one.
  Perm first2 = {{fid(0, 0), fid(9, 9)},
                 {fid(0, 1), fid(8, 8)},
                 {fid(0, 0), fid(7, 7)}};
  Perm second2 = {{fid(5, 1), fid(0, 1)}, {fid(5, 0), fid(0, 0)}};
  Perm expected2 = {{fid(5, 1), fid(8, 8)}, {fid(5, 0), fid(7, 7)}};
  EXPECT_EQ(PermutationUtils::composePermutations(first2, second2), expected2);

  Perm negative = {{fid(-1, 0), fid(0, 0)}};
  // A negative tile index in first throws out_of_range.
  EXPECT_THROW(PermutationUtils::composePermutations(negative, second),
               std::out_of_range);
}

TEST(PermutationUtilsTest, IdentityPermutation)
{
  // Each coordinate in {2,2} maps to itself. The map has one entry per element: 24 for {2,3,4},
  // and none when a size is 0.
  auto m = PermutationUtils::getIdentityPermutation({2, 2});
  ASSERT_EQ(m.size(), 4u);
  for (const auto& key : std::vector<std::vector<int>>{
           {0, 0}, {0, 1}, {1, 0}, {1, 1}})
    EXPECT_EQ(m.at(key), key);
  EXPECT_EQ(PermutationUtils::getIdentityPermutation({2, 3, 4}).size(), 24u);
  EXPECT_TRUE(PermutationUtils::getIdentityPermutation({2, 0}).empty());
}

TEST(PermutationUtilsTest, FlatIndexDetailsText)
{
  std::ostringstream out;
  out << fid(3, 17);
  EXPECT_EQ(out.str(), "Tile index: 3, index in tile: 17");
  // Ordering compares the tile index first, then the index in the tile.
  EXPECT_TRUE(fid(1, 9) < fid(2, 0));
  EXPECT_TRUE(fid(1, 1) < fid(1, 2));
  EXPECT_FALSE(fid(1, 2) < fid(1, 2));
  EXPECT_NE(fid(1, 2), fid(2, 1));
}
