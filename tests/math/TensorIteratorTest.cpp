/*
 * Drives the multi-index iterator and its target adapters with Google Test cases. The walk helper
 * records each (indices, flat position) pair from the current state until next() returns false, so
 * a whole scan can be compared as one list. A target attached with setTarget is updated when the
 * source iterator moves and updates a destination iterator, so the tests read the mapped position
 * from the destination. Cases cover scan order and positioning, partial advances, clamping, the
 * permissive iterator's invalid state, reordering, offsetting, projection, fan-out, general
 * remapping, and the standalone projector.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "math/GeneralRemapIteratorTarget.h"
#include "math/MultiDimOffsettingTensorIteratorTarget.h"
#include "math/MultipleTensorIteratorTarget.h"
#include "math/OffsettingTensorIteratorTarget.h"
#include "math/PermissiveTensorIterator.h"
#include "math/ProjectingTensorIteratorTarget.h"
#include "math/ReorderingTensorIteratorTarget.h"
#include "math/TensorIterator.h"
#include "math/TensorProjector.h"
#include "TensorTestUtils.h"

namespace tilecrypt {
namespace {

/// The visited (indices, pos) pairs of a full walk.
std::vector<std::pair<std::vector<int>, int>> walk(TensorIterator& it)
{
  // The do-while records the starting state before the first advance, so a one-element shape still
  // yields one visit.
  std::vector<std::pair<std::vector<int>, int>> res;
  do {
    res.emplace_back(it.getIndices(), it.getPos());
  } while (it.next());
  return res;
}

using Visits = std::vector<std::pair<std::vector<int>, int>>;

TEST(TensorIteratorTest, ScanOrders)
{
  // With true, dimension 0 varies fastest and pos counts 0 to 5 in that order; with false, the
  // last dimension varies fastest.
  TensorIterator s({2, 3}, true);
  EXPECT_EQ(walk(s), (Visits{{{0, 0}, 0}, {{1, 0}, 1}, {{0, 1}, 2},
                             {{1, 1}, 3}, {{0, 2}, 4}, {{1, 2}, 5}}));
  // When next() returns false the iterator has wrapped back to all zeros, ready for another scan.
  EXPECT_EQ(s.getIndices(), (std::vector<int>{0, 0}));
  TensorIterator r({2, 3}, false);
  EXPECT_EQ(walk(r), (Visits{{{0, 0}, 0}, {{0, 1}, 1}, {{0, 2}, 2},
                             {{1, 0}, 3}, {{1, 1}, 4}, {{1, 2}, 5}}));

  TensorIterator ones({1, 1}, true);
  EXPECT_FALSE(ones.next());
  // A zero-size dimension gives a total of 0 while the position still reads 0.
  TensorIterator empty({2, 0}, true);
  EXPECT_EQ(empty.getTotalSize(), 0);
  EXPECT_EQ(empty.getPos(), 0);

  TensorIterator p({2, 3}, true);
  // Dimension-0-fastest: 4 = 0 + 2*2 gives (0,2); in the last-fastest case below, 4 = 1*3 + 1
  // gives (1,1). Positions outside [0, totalSize) fail an internal check.
  p.setPos(4);
  EXPECT_EQ(p.getIndices(), (std::vector<int>{0, 2}));
  TensorIterator q({2, 3}, false);
  q.setPos(4);
  EXPECT_EQ(q.getIndices(), (std::vector<int>{1, 1}));
  expectAssert([&] { q.setPos(6); }, "p >= 0 && p < totalSize");
}

TEST(TensorIteratorTest, NextFromDimCarriesIntoLaterDims)
{
  TensorIterator it({2, 3}, true);
  // Advancing from dimension 1 leaves dimension 0 as it is, so (0,0) becomes (0,1).
  EXPECT_TRUE(it.nextFromDim(1));
  EXPECT_EQ(it.getIndices(), (std::vector<int>{0, 1}));
  it.set(0, 1);
  // From (1,1), dimension 1 moves to 2 while dimension 0 stays at 1.
  EXPECT_TRUE(it.nextFromDim(1));
  EXPECT_EQ(it.getIndices(), (std::vector<int>{1, 2}));
  // From (1,2), dimension 1 wraps to 0, nothing later can carry, and false is returned with
  // dimension 0 unchanged.
  EXPECT_FALSE(it.nextFromDim(1));
  EXPECT_EQ(it.getIndices(), (std::vector<int>{1, 0}));
  EXPECT_FALSE(it.nextDim(0) && it.getIndices()[0] != 0);
}

TEST(TensorIteratorTest, Clamping)
{
  TensorIterator it({2, 3}, true);
  // Fixing dimension 1 at 2 limits the walk to dimension 0: (0,2) at pos 4 and (1,2) at pos 5.
  it.clamp(1, 2);
  EXPECT_EQ(walk(it), (Visits{{{0, 2}, 4}, {{1, 2}, 5}}));
  // Clamping again to the same value is accepted; a different value throws invalid_argument.
  EXPECT_NO_THROW(it.clamp(1, 2));
  expectThrowWith<std::invalid_argument>(
      [&] { it.clamp(1, 1); },
      "Can't clamp dim 1 to 1, it is already clamped to a different value 2");
  expectThrowWith<std::runtime_error>([&] { it.set(1, 0); },
                                      "Cannot set value to clamped dim 1");
  expectThrowWith<std::runtime_error>(
      [&] { it.setPos(0); }, "Setting flat index to a clamped iterator not supported");
  // A clamped dimension cannot advance on its own, so nextDim reports false.
  EXPECT_FALSE(it.nextDim(1));
  std::ostringstream out;
  it.debugPrint(out);
  EXPECT_EQ(out.str(),
            "TensorIterator for [2, 3]\n\tCurrent indices: [0, 2]\n\tPos: "
            "4\n\tClamped: false true");
  // After reset the walk covers all six positions again, so the clamp no longer limits it.
  it.reset();
  EXPECT_EQ(walk(it).size(), 6u);
}

TEST(TensorIteratorTest, PermissiveIteratorRecordsOutOfRange)
{
  TensorIterator dst({2, 3}, true);
  PermissiveTensorIterator it({2, 3}, true);
  ProjectingTensorIteratorTarget follow(dst);
  it.setTarget(follow);
  // Index 5 is out of range for size 2. The permissive iterator marks itself invalid and keeps its
  // stored indices and its target at (0,0) instead of throwing.
  it.set(0, 5);
  EXPECT_FALSE(it.isValid());
  EXPECT_EQ(it.getIndices(), (std::vector<int>{0, 0}));
  EXPECT_EQ(dst.getIndices(), (std::vector<int>{0, 0}));
  // Advancing from an invalid state fails an internal check; an in-range set below makes it valid
  // again and updates the target.
  expectAssert([&] { it.next(); }, "isValid()");
  std::ostringstream out;
  it.debugPrint(out);
  EXPECT_EQ(out.str().substr(0, 12), "[Permissive]");
  EXPECT_NE(out.str().find("\tINVALID\n"), std::string::npos);
  it.set(0, 1);
  EXPECT_TRUE(it.isValid());
  EXPECT_EQ(it.getPos(), 1);
  EXPECT_EQ(dst.getPos(), 1);
  // Once a dimension is clamped, setting it to another value throws, but setting the clamped value
  // itself is accepted.
  it.clamp(1, 1);
  expectThrowWith<std::runtime_error>([&] { it.set(1, 2); },
                                      "Trying to change clamped dim 1");
  EXPECT_NO_THROW(it.set(1, 1));
}

TEST(TensorIteratorTest, TargetsMapPositions)
{
  // Reordering: source (i, j) on [2,3] lands at destination (j, i) on [3,2].
  {
    TensorIterator src({2, 3}, true);
    TensorIterator dst({3, 2}, true);
    ReorderingTensorIteratorTarget t(dst);
    // Map {1,0} sends source dimension i to destination dimension map[i]. Destination [3,2] has
    // dimension 0 fastest, so its position is j + 3*i.
    t.setDimMap({1, 0});
    src.setTarget(t);
    do {
      const auto& ix = src.getIndices();
      EXPECT_EQ(dst.getPos(), ix[1] + 3 * ix[0]);
    } while (src.next());
    ReorderingTensorIteratorTarget o(dst);
    o.setDimOrder({1, 0});
    // A repeated dimension in the order is refused by an internal check.
    expectAssert([&] { o.setDimOrder({0, 0}); }, "dimMap[i] >= 0");
  }
  // Offsetting with wrap.
  {
    TensorIterator src({2, 3}, true);
    TensorIterator dst({2, 3}, true);
    // Offsets dimension 1 by 2 with wrapping. Source (0,2) gives 2 + 2 = 4, which wraps modulo 3
    // to 1, landing at (0,1).
    OffsettingTensorIteratorTarget t(dst, 1, 2, true);
    src.setTarget(t);
    src.set(1, 2);
    EXPECT_EQ(dst.getIndices(), (std::vector<int>{0, 1}));
  }
  // Multi-dimensional offsets without wrap.
  {
    TensorIterator src({1, 2}, true);
    TensorIterator dst({2, 3}, true);
    // Offsets both dimensions by 1 without wrapping. After next() the source is at (0,1), which
    // lands at (1,2).
    MultiDimOffsettingTensorIteratorTarget t(dst, {0, 1}, {1, 1}, false);
    src.setTarget(t);
    src.next();
    EXPECT_EQ(dst.getIndices(), (std::vector<int>{1, 2}));
    // The constructor checks that each offset is below the destination extent and that at least
    // one dimension is offset.
    expectAssert([&] { MultiDimOffsettingTensorIteratorTarget(dst, {1}, {3}, false); },
                 "offset < extents.at(dim)");
    expectAssert([&] { MultiDimOffsettingTensorIteratorTarget(dst, {}, {}, false); },
                 "!offsettedDims.empty()");
  }
  // Projection keeps broadcast dimensions at 0; fan-out reaches every target.
  {
    TensorIterator src({2, 3}, true);
    TensorIterator a({2, 1}, true);
    TensorIterator b({1, 3}, true);
    ProjectingTensorIteratorTarget pa(a);
    ProjectingTensorIteratorTarget pb(b);
    MultipleTensorIteratorTarget both;
    both.addTarget(pa);
    both.addTarget(pb);
    src.setTarget(both);
    // Source pos 5 is (1,2). [2,1] keeps i = 1 and drops j to 0, giving pos 1; [1,3] keeps j = 2,
    // giving pos 2. Both targets are updated by the one move.
    src.setPos(5);
    EXPECT_EQ(a.getPos(), 1);
    EXPECT_EQ(b.getPos(), 2);
  }
}

TEST(TensorIteratorTest, GeneralRemap)
{
  TensorIterator dst({2, 3}, true);
  // Source dimension 0 (size 6) is split over destination dimensions 0 and 1, with the last listed
  // dimension fastest: 5 = 1*3 + 2 gives (1,2), and 4 = 1*3 + 1 gives (1,1).
  GeneralRemapIteratorTarget t(dst, {{0, 1}});
  TensorIterator src({6}, true);
  src.setTarget(t);
  src.set(0, 5);
  EXPECT_EQ(dst.getIndices(), (std::vector<int>{1, 2}));
  src.set(0, 4);
  EXPECT_EQ(dst.getIndices(), (std::vector<int>{1, 1}));
  // validate checks three things in turn: total element count, rank of the mapping against the
  // source shape, and each source dimension's size against the product of its target dimensions.
  EXPECT_NO_THROW(t.validate({6}));
  expectThrowWith<std::runtime_error>(
      [&] { t.validate({5}); },
      "Trying to map a tensor with 5 elements to a tensor with 6 elements");
  expectThrowWith<std::runtime_error>(
      [&] { t.validate({2, 3}); },
      "Mapping dim has 1 dimensions, source shape has 2 dimensions");
  // The empty group lets the size-1 source dimension map to nothing; dimension 0 (size 2) mapped
  // to target dimension 1 (size 3) is a size mismatch.
  GeneralRemapIteratorTarget swapped(dst, {{1}, {0}, {}});
  expectThrowWith<std::runtime_error>(
      [&] { swapped.validate({2, 3, 1}); },
      "Input dim 0 has size 2, and is mapped to dimensions [1] having a total size of 3");
  // The constructor refuses duplicate target dimensions and dimensions outside the target's rank.
  expectThrowWith<std::invalid_argument>(
      [&] { GeneralRemapIteratorTarget(dst, {{0}, {0}}); },
      "Map  contains a duplicate target dimension 0");
  expectThrowWith<std::invalid_argument>(
      [&] { GeneralRemapIteratorTarget(dst, {{2}}); },
      "dimMap contains invalid dim 2 for target size 2");
}

TEST(TensorIteratorTest, Projector)
{
  TensorProjector p({2, 3}, {2, 1}, {1, 3});
  int i1 = -1;
  int i2 = -1;
  // Flat 5 on [2,3] is (1,2), which maps to flat 1 in the [2,1] tensor and flat 2 in the [1,3]
  // tensor.
  p.project(5, i1, i2);
  EXPECT_EQ(i1, 1);
  EXPECT_EQ(i2, 2);
  p.project(0, i1, i2);
  EXPECT_EQ(i1, 0);
  EXPECT_EQ(i2, 0);
  // Orders that differ throw, and so do projected shapes that neither match nor are 1 in each
  // dimension of the source.
  expectThrowWith<std::invalid_argument>(
      [] { TensorProjector({2}, {2, 1}, {2}); }, "Internal error: mismatching sizes");
  expectThrowWith<std::invalid_argument>(
      [] { TensorProjector({2, 3}, {2, 2}, {1, 3}); },
      "Internal error: projected tensors are incompatible with src tensor");
}

} // namespace
} // namespace tilecrypt
