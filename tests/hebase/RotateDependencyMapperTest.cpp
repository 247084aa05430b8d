/*
 * Tests the rotation helpers. HeUtils supplies lists of power-of-two offsets.
 * RotateDependencyMapper, once init gives it a slot count and supported offsets, composes any
 * rotation as a shortest list of those offsets, reports rotations it cannot reach, and throws
 * before init. Tile::mod keeps the dividend's sign. getShared caches mappers by slot count and
 * offset list.
 */
#include <gtest/gtest.h>

#include "hebase/HeUtils.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/Tile.h"

using namespace tilecrypt;

TEST(HeUtils, PowerOf2Rotations)
{
  // For 8 slots, 4 and -4 are the same residue, so only 4 appears. For 6 slots they are residues 4
  // and 2, so both are kept.
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(8),
            (std::vector<int>{1, -1, 2, -2, 4}));
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(6),
            (std::vector<int>{1, -1, 2, -2, 4, -4}));
  // A single slot or a negative count gives no offsets at all.
  EXPECT_TRUE(HeUtils::getPowerOf2Rotations(1).empty());
  EXPECT_TRUE(HeUtils::getPowerOf2Rotations(-1).empty());
  // Traced: 3 * 40 + 2 * 50 = 220 for the arguments 3, 10 and 40.
  EXPECT_EQ(HeUtils::getCkksPolyModulusLength(3, 10, 40), 3 * 40 + 2 * 50);
}

TEST(RotateDependencyMapper, ComposesShortestPaths)
{
  RotateDependencyMapper rdm;
  // The leading 99 stays in the list to show that composeRotate appends to it rather than
  // replacing it.
  std::vector<int> steps{99};
  // Before init, both composing and querying throw runtime_error whatever list is passed.
  EXPECT_THROW(rdm.composeRotate(1, steps), std::runtime_error);
  EXPECT_THROW(rdm.canComposeRotate(1), std::runtime_error);

  rdm.init(8, HeUtils::getPowerOf2Rotations(8));
  // Appends to what the list holds, last step first.
  EXPECT_TRUE(rdm.composeRotate(3, steps));
  // Residue 3 needs two offsets, 2 and 1, and getNumComposedRotations returns that path length.
  EXPECT_EQ(steps, (std::vector<int>{99, 2, 1}));
  EXPECT_EQ(rdm.getNumComposedRotations(3), 2);

  // Zero and whole multiples of the slot count need no step and still succeed.
  for (int rot : {0, 8, -8}) {
    std::vector<int> none;
    EXPECT_TRUE(rdm.composeRotate(rot, none));
    EXPECT_TRUE(none.empty());
  }
  // -1 is the residue 7, reached by the offset -1 itself.
  std::vector<int> minusOne;
  EXPECT_TRUE(rdm.composeRotate(-1, minusOne));
  EXPECT_EQ(minusOne, (std::vector<int>{-1}));
  // The count is queried by the residue 7, and it matches the single offset used for -1.
  EXPECT_EQ(rdm.getNumComposedRotations(7), 1);
}

TEST(RotateDependencyMapper, UnreachableRotations)
{
  RotateDependencyMapper rdm;
  // With only offset 2 on 8 slots, only even residues can be reached, so 1 cannot be composed.
  rdm.init(8, {2});
  std::vector<int> steps{5};
  EXPECT_FALSE(rdm.composeRotate(1, steps));
  // On failure the caller's list is left exactly as it was passed.
  EXPECT_EQ(steps, (std::vector<int>{5}));
  EXPECT_FALSE(rdm.canComposeRotate(1));
  // Where canComposeRotate returns false, getNumComposedRotations throws, and its message names
  // both the rotation and the supported offsets.
  try {
    rdm.getNumComposedRotations(1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Insufficient rotation keys: cannot compose a rotation of 1 "
                 "out of the supported rotations: [2]");
  }
}

TEST(RotateDependencyMapper, InvalidSlotCount)
{
  RotateDependencyMapper rdm;
  try {
    rdm.init(0, {1});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Slot count must be positive. Recieved: 0");
  }
  // The rejected init leaves the mapper uninitialised.
  EXPECT_FALSE(rdm.isInitialized());
}

TEST(RotateDependencyMapper, UsedPowersOfTwo)
{
  // The offsets 3 = 1 + 2 and 5 = 1 + 4 on 16 slots give the powers 1, 2 and 4, each once and in
  // ascending order.
  EXPECT_EQ(RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {3, 5}),
            (std::vector<int>{1, 2, 4}));
  EXPECT_TRUE(
    RotateDependencyMapper::getUsedPowersOfTwoRotations(16, {}).empty());
}

TEST(Tile, ModKeepsTheSign)
{
  struct Case
  {
    int a, n, expected;
  } cases[] = {{7, 5, 2}, {-7, 5, -2}, {-3, 5, -3}, {10, 5, 0}, {-10, 5, 0},
               {0, 8, 0}, {9, 8, 1},   {-1, 8, -1}, {-8, 8, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(Tile::mod(c.a, c.n), c.expected) << c.a << " mod " << c.n;
}

TEST(RotateDependencyMapper, SharedMappersAreBuiltOnce)
{
  const std::vector<int> offsets = HeUtils::getPowerOf2Rotations(64);
  auto a = RotateDependencyMapper::getShared(64, offsets);
  auto b = RotateDependencyMapper::getShared(64, offsets);
  // The same slot count and offsets return the same instance. A different count or offset list
  // returns a distinct mapper.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(RotateDependencyMapper::getShared(32, offsets).get(), a.get());
  EXPECT_NE(RotateDependencyMapper::getShared(64, {1}).get(), a.get());
  RotateDependencyMapper fresh;
  fresh.init(64, offsets);
  // The range -70..70 crosses ±64, so wrapped rotations are checked too, and the cached mapper
  // must give the same step lists as a freshly built one.
  for (int rot = -70; rot <= 70; ++rot) {
    std::vector<int> got, expected;
    ASSERT_TRUE(a->composeRotate(rot, got));
    ASSERT_TRUE(fresh.composeRotate(rot, expected));
    EXPECT_EQ(got, expected) << rot;
  }
  // getShared rejects a zero slot count, just as init does.
  EXPECT_THROW(RotateDependencyMapper::getShared(0, {1}), std::invalid_argument);
}
