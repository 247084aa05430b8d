/*
 * Tests three reducers that fold pushed tiles into the result tile given to their constructor,
 * using a supplied member or free function as the binary operation. The simple reducer folds each
 * tile in as it arrives. The leveled one combines tiles in a tree that grows like a binary
 * counter, and flush finishes any partial levels. The chain-index-based one combines tiles that
 * share a chain index at once. A non-associative subtraction exposes each combination order, and
 * the tests also cover chain-index depth and flushing with nothing pushed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "FuncEvalTestUtils.h"
#include "math/CIBasedReducer.h"
#include "math/LeveledCTileReducer.h"
#include "math/SimpleCTileReducer.h"

using namespace tilecrypt;
using namespace tilecrypt::funceval_test;

namespace {

class ReducerTest : public ::testing::Test
{
protected:
  // Four slots and a top chain index of 10; the multiplication tests count down from there.
  std::shared_ptr<MockupContext> he = makeMockup(4, 10);

  /// Tiles holding 1, 2, 4, 8, ... (one value per tile, in every slot).
  std::vector<CTile> powersOfTwo(int n)
  {
    std::vector<CTile> v;
    for (int i = 0; i < n; ++i)
      v.push_back(encrypt(*he, std::vector<double>(4, 1 << i)));
    return v;
  }
};

} // namespace

TEST_F(ReducerTest, OnePushAndFlushGivesThePushedTile)
{
  CTile t = encrypt(*he, {3, -1, 2, 5});
  CTile r1(*he), r2(*he), r3(*he);
  SimpleCTileReducer simple(r1, &CTile::multiply);
  LeveledCTileReducer leveled(r2, &CTile::multiply);
  CIBasedReducer ciBased(r3, &CTile::multiply);
  for (CTileReducer* r : std::vector<CTileReducer*>{&simple, &leveled, &ciBased}) {
    // With a single tile the operation is never applied, so the result equals the tile, chain
    // index included.
    r->push(t);
    r->flush();
    EXPECT_EQ(r->getCount(), 1);
  }
  for (const CTile* r : {&r1, &r2, &r3}) {
    EXPECT_EQ(decrypt(*r), decrypt(t));
    EXPECT_EQ(r->getChainIndex(), t.getChainIndex());
  }
}

// With the non-associative subtraction the value tells the combination tree.
TEST_F(ReducerTest, CombinationOrder)
{
  std::vector<CTile> t = powersOfTwo(5); // 1, 2, 4, 8, 16

  CTile simple(*he);
  SimpleCTileReducer s(simple, &CTile::sub);
  for (const auto& x : t)
    s.push(x);
  // A left fold: ((((1 - 2) - 4) - 8) - 16) = -29.
  EXPECT_EQ(decrypt(simple)[0], 1 - 2 - 4 - 8 - 16);

  CTile leveled(*he);
  LeveledCTileReducer l(leveled, &CTile::sub);
  for (const auto& x : t)
    l.push(x);
  l.flush();
  // Pairs are combined as they complete, (1 - 2) and (4 - 8), then those two give 3, and flush
  // subtracts the leftover 16: -13.
  EXPECT_EQ(decrypt(leveled)[0], ((1 - 2) - (4 - 8)) - 16);

  // A free function instead of a member.
  CTile viaFunc(*he);
  // acc becomes 10 * acc + op: 1, then 12, then 124.
  SimpleCTileReducer f(viaFunc, [](CTile& acc, const CTile& op) {
    acc.multiplyScalar(10);
    acc.add(op);
  });
  for (int i = 0; i < 3; ++i)
    f.push(t[i]);
  EXPECT_EQ(decrypt(viaFunc)[0], 124);
}

TEST_F(ReducerTest, LeveledLevelsFollowABinaryCounter)
{
  std::vector<CTile> t = powersOfTwo(8);
  CTile r8(*he);
  LeveledCTileReducer l8(r8, &CTile::add);
  for (const auto& x : t)
    l8.push(x);
  // Eight pushes, like binary 1000, leave one tile at level 3 and none pending; the sum 1 + ... +
  // 128 is 255.
  EXPECT_EQ(l8.getLevels(), std::vector<int>({3}));
  EXPECT_TRUE(l8.getTiles().empty());
  EXPECT_EQ(decrypt(r8)[0], 255);

  CTile r7(*he);
  LeveledCTileReducer l7(r7, &CTile::add);
  for (int i = 0; i < 7; ++i)
    l7.push(t[i]);
  // Seven pushes, like binary 111, leave levels 2, 1 and 0, and flush folds them into 127.
  EXPECT_EQ(l7.getLevels(), std::vector<int>({2, 1, 0}));
  EXPECT_EQ(l7.getTiles().size(), 2u);
  EXPECT_THROW(l7.getCTileAt(3), std::out_of_range);
  l7.flush();
  EXPECT_EQ(decrypt(r7)[0], 127);

  // Multiplying eight tiles takes a tree of depth 3.
  CTile prod(*he);
  LeveledCTileReducer lm(prod, &CTile::multiply);
  for (const auto& x : t)
    lm.push(x);
  lm.flush();
  // A balanced tree over eight tiles costs three multiplication levels: 10 to 7.
  EXPECT_EQ(prod.getChainIndex(), 7);
}

TEST_F(ReducerTest, CIBasedCombinesEqualChainIndexesAtOnce)
{
  CTile r(*he);
  CIBasedReducer red(r, &CTile::multiply);
  red.push(encrypt(*he, std::vector<double>(4, 2), 5));
  red.push(encrypt(*he, std::vector<double>(4, 3), 5));
  EXPECT_EQ(red.getNumHeld(), 1); // 2 * 3 at chain index 4
  red.push(encrypt(*he, std::vector<double>(4, 5), 4));
  // The 2 * 3 product drops to chain index 4 and so matches the next tile, which combines into 30
  // at chain index 3.
  EXPECT_EQ(red.getNumHeld(), 1); // 30 at chain index 3
  red.push(encrypt(*he, std::vector<double>(4, 7), 9));
  EXPECT_EQ(red.getNumHeld(), 2);
  red.flush();
  // The tile at chain index 9 is held apart until flush, and 30 * 7 = 210 ends at chain index 2.
  EXPECT_EQ(r.getChainIndex(), 2);
  EXPECT_EQ(decrypt(r)[0], 210);
}

TEST_F(ReducerTest, EmptyFlush)
{
  CTile r = encrypt(*he, {1, 2, 3, 4});
  CIBasedReducer ciBased(r, &CTile::multiply);
  // Flushing the chain-index-based reducer with nothing pushed is an error.
  EXPECT_EQ(errorOf([&] { ciBased.flush(); }),
            "CIBasedReducer::flush() failed: no tile was pushed.");
  LeveledCTileReducer leveled(r, &CTile::multiply);
  leveled.flush();
  SimpleCTileReducer simple(r, &CTile::multiply);
  simple.flush();
  // The other two reducers flush with nothing pushed without touching the result tile.
  EXPECT_EQ(decrypt(r), std::vector<double>({1, 2, 3, 4}));
}
