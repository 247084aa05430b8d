/*
 * Checks reshape, flatten, dimension reordering, moving a dimension and changing interleaving
 * against the same operations on plaintext DoubleTensor values. The fixture's helpers build
 * expectations from copies of counting values. Each test compares decrypted results with them,
 * together with shapes, tile sizes and chain index, and checks the exact message of every refused
 * call.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include "RemapTestUtils.h"
#include "hebase/utils/Assert.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {
namespace remaptest {
namespace {

// Fixture whose static helpers take the tensor by value and return the changed copy, so the
// caller's values stay as they were.
class ReshapeTest : public RemapFixture
{
protected:
  /// vals reshaped keeping the order in which the first (true) or the last
  /// (false) dimension runs fastest.
  static DoubleTensor reshaped(DoubleTensor vals,
                               const std::vector<int>& sizes,
                               bool firstDimFastest)
  {
    // The false second argument is passed as is; firstDimFastest picks the element order, matching
    // the flag given to getReshape.
    vals.reshape(sizes, false, firstDimFastest);
    return vals;
  }

  // Plaintext counterpart of getReorderDims: dimension i of the result is dimension order[i] of
  // vals.
  static DoubleTensor reordered(DoubleTensor vals, const std::vector<int>& order)
  {
    vals.reorderDims(order);
    return vals;
  }

  static DoubleTensor scaled(DoubleTensor vals, double f)
  {
    vals.multiplyScalar(f);
    return vals;
  }
};

TEST_F(ReshapeTest, ReshapesMatchTensorReshapes)
{
  // newOrig lists the new original sizes, srcDims the dimensions read in that order, dstDims the
  // dimensions that receive the new sizes, and factor scales every value. expectedSizes covers
  // every dimension of the result, so dimensions left out of dstDims appear with size 1.
  struct Case
  {
    std::string name;
    TTShape shape;
    std::vector<int> newOrig, srcDims, dstDims;
    bool firstDimFastest;
    double factor;
    std::vector<int> expectedSizes;
    std::function<DoubleTensor(const DoubleTensor&)> expected;
  };
  // Traces: 5*6 = 30 elements go into dimension 0 while dimensions 1 and 2 keep size 1; in the
  // swapped case sizes 4 and 6 go to dimensions 1 and 0, so the result is 6 by 4, the plaintext
  // reshaped to 4 by 6 and then transposed; with srcDims {1, 0} dimension 1 is read before
  // dimension 0 and the 30 elements go to dimension 1.
  const std::vector<Case> cases = {
    {"merge, first dimension fastest", shapeOf({TTDim(5, 4), TTDim(6, 8), TTDim(1, 1)}),
     {30}, {0, 1}, {0}, true, 1.0, {30, 1, 1},
     [](const DoubleTensor& v) { return reshaped(v, {30, 1, 1}, true); }},
    {"merge, last dimension fastest", shapeOf({TTDim(5, 4), TTDim(6, 8), TTDim(1, 1)}),
     {30}, {0, 1}, {0}, false, 0.5, {30, 1, 1},
     [](const DoubleTensor& v) {
       return scaled(reshaped(v, {30, 1, 1}, false), 0.5);
     }},
    {"two new sizes", shapeOf({TTDim(6, 4), TTDim(4, 8)}), {3, 8}, {0, 1},
     {0, 1}, true, 1.0, {3, 8},
     [](const DoubleTensor& v) { return reshaped(v, {3, 8}, true); }},
    {"sizes to swapped dimensions", shapeOf({TTDim(6, 4), TTDim(4, 8)}),
     {4, 6}, {0, 1}, {1, 0}, true, 1.0, {6, 4},
     [](const DoubleTensor& v) {
       return reordered(reshaped(v, {4, 6}, true), {1, 0});
     }},
    {"interleaved", shapeOf({interleaved(10, 4), TTDim(3, 8)}), {30, 1},
     {0, 1}, {0, 1}, false, 1.0, {30, 1},
     [](const DoubleTensor& v) { return reshaped(v, {30, 1}, false); }},
    {"source order differs from dimension order",
     shapeOf({TTDim(5, 4), TTDim(6, 8)}), {30}, {1, 0}, {1}, true, 1.0,
     {1, 30},
     [](const DoubleTensor& v) {
       return reshaped(reordered(v, {1, 0}), {1, 30}, true);
     }},
  };
  for (const Case& c : cases) {
    const CTileTensor ctt = encryptCounting(c.shape);
    const CTileTensor res = TTRemapOps::getReshape(
      ctt, c.newOrig, c.srcDims, c.dstDims, c.firstDimFastest, c.factor);
    EXPECT_EQ(res.getShape().getOriginalSizes(), c.expectedSizes) << c.name;
    EXPECT_EQ(res.getShape().getTileSizes(), c.shape.getTileSizes()) << c.name;
    // Every reshape in the table uses one level, the case with factor 0.5 included.
    EXPECT_EQ(res.getChainIndex(), ctt.getChainIndex() - 1) << c.name;
    expectValues(res, c.expected(counting(c.shape.getOriginalSizes())), c.name);
  }
}

TEST_F(ReshapeTest, UnchangedReshapeIsACopy)
{
  const TTShape shape = shapeOf({TTDim(6, 4), TTDim(4, 8)});
  const CTileTensor ctt = encryptCounting(shape);
  startCounting();
  // Same sizes and identity mappings: no rotation and no level used, yet a factor of 2 still
  // scales the values.
  const CTileTensor same =
    TTRemapOps::getReshape(ctt, {6, 4}, {0, 1}, {0, 1}, true, 1.0);
  EXPECT_EQ(rotations(), 0);
  EXPECT_EQ(same.getChainIndex(), ctt.getChainIndex());
  expectValues(same, counting({6, 4}));
  expectValues(TTRemapOps::getReshape(ctt, {6, 4}, {0, 1}, {0, 1}, true, 2.0),
               scaled(counting({6, 4}), 2));
}

TEST_F(ReshapeTest, ReshapeRefusesBadArguments)
{
  const CTileTensor ctt = encryptCounting(shapeOf({TTDim(6, 4), TTDim(4, 8)}));
  // Runs getReshape with firstDimFastest true and factor 1 and returns the message it throws.
  auto reshape = [&](std::vector<int> orig, std::vector<int> src,
                     std::vector<int> dst) {
    return errorOf([&] { TTRemapOps::getReshape(ctt, orig, src, dst, true, 1); });
  };
  EXPECT_EQ(reshape({2, 0}, {0, 1}, {0, 1}),
            "Cannot reshape into non-positive dimension size, the destination "
            "original shape provided is [2,0]");
  // Order 3 asks for three dimensions of a two-dimensional tensor.
  EXPECT_EQ(reshape({4, 2, 3}, {0, 1}, {0, 1, 1}),
            "Cannot reshape into original shape of [4,2,3], not enough "
            "dimensions in packed tile tensor");
  // 5*5 = 25 elements differ from the 6*4 = 24 of the tensor; 65536*65536 lies beyond int range
  // and must get the same refusal.
  EXPECT_EQ(reshape({5, 5}, {0, 1}, {0, 1}),
            "Reshape must keep the same number of original slots, the "
            "destination original shape provided is [5,5]");
  EXPECT_EQ(reshape({65536, 65536}, {0, 1}, {0, 1}),
            "Reshape must keep the same number of original slots, the "
            "destination original shape provided is [65536,65536]");
  // Mapping only dimension 0 leaves dimension 1, of size 4, unmapped, and only unmapped dimensions
  // of size 1 are accepted.
  EXPECT_EQ(reshape({24}, {0}, {0}),
            "Illegal reshape source dimensions mapping [0], all dimensions that "
            "are not mapped from an original dimension must have original size "
            "of 1");
  // Two destination dimensions are given for a single new size.
  EXPECT_EQ(reshape({24}, {0, 1}, {0, 1}),
            "Illegal reshape destination dimensions mapping [0,1], order does "
            "not equal the order of the destination shape [24]");
  EXPECT_EQ(reshape({4, 6}, {0, 1}, {1, 1}),
            "Illegal reshape destination dimensions mapping [1,1], a dimension "
            "is listed more than once");
  EXPECT_EQ(reshape({4, 6}, {0, 1, 0}, {0, 1}),
            "Illegal reshape source dimensions mapping [0,1,0], a dimension is "
            "listed more than once");
  // Destination dimension 2 lies outside the two dimensions of the tensor and throws out_of_range.
  EXPECT_THROW(TTRemapOps::getReshape(ctt, {24}, {0, 1}, {2}, true, 1),
               std::out_of_range);

  // Marking an otherwise valid shape as diagonalized is enough for reshape to refuse.
  TTShape diag = shapeOf({TTDim(8, 4), TTDim(8, 8)});
  diag.setDiagonalized(true);
  EXPECT_EQ(errorOf([&] {
              TTRemapOps::getReshape(encryptCounting(diag), {64}, {0, 1}, {0},
                                     true, 1);
            }),
            "Currently reshape is not supported for diagonalized shapes");
}

TEST_F(ReshapeTest, Flatten)
{
  const TTShape shape = shapeOf({TTDim(5, 2), TTDim(3, 4), TTDim(2, 4)});
  const CTileTensor ctt = encryptCounting(shape);
  const DoubleTensor vals = counting({5, 3, 2});
  // axis splits the source dimensions into the first axis of them and the rest, each group
  // becoming one size placed by dstDims, the other dimension getting size 1: axis 2 gives 5*3 = 15
  // and 2, axis 0 gives 1 and 30, and axis 3 gives 30 and 1.
  const CTileTensor mid = TTRemapOps::getFlatten(ctt, 2, {0, 1, 2}, {0, 2}, true, 1);
  EXPECT_EQ(mid.getShape().getOriginalSizes(), (std::vector<int>{15, 1, 2}));
  expectValues(mid, reshaped(vals, {15, 1, 2}, true));
  const CTileTensor none = TTRemapOps::getFlatten(ctt, 0, {0, 1, 2}, {1, 2}, true, 1);
  expectValues(none, reshaped(vals, {1, 1, 30}, true));
  const CTileTensor all = TTRemapOps::getFlatten(ctt, 3, {0, 1, 2}, {0, 1}, false, 1);
  expectValues(all, reshaped(vals, {30, 1, 1}, false));
  // axis ranges from 0 to the number of source dimensions, here 3.
  EXPECT_EQ(errorOf([&] { TTRemapOps::getFlatten(ctt, -1, {0, 1, 2}, {0, 1}, true, 1); }),
            "Illegal flatten axis -1, axis cannot be negative");
  EXPECT_EQ(errorOf([&] { TTRemapOps::getFlatten(ctt, 4, {0, 1, 2}, {0, 1}, true, 1); }),
            "Illegal flatten axis 4, axis cannot be greater than the order of "
            "the original shape, defined by the source dimensions mapping to "
            "be 3");
}

TEST_F(ReshapeTest, ReorderDims)
{
  struct Case
  {
    TTShape shape;
    std::vector<int> order;
  };
  const std::vector<Case> cases = {
    {shapeOf({TTDim(3, 4), TTDim(6, 8)}), {1, 0}},
    {shapeOf({TTDim(5, 2), TTDim(3, 4), TTDim(4, 4)}), {2, 0, 1}},
    {shapeOf({interleaved(6, 2), TTDim(3, 4), TTDim(4, 4)}), {0, 2, 1}},
  };
  for (const Case& c : cases) {
    const CTileTensor ctt = encryptCounting(c.shape);
    const CTileTensor res = TTRemapOps::getReorderDims(ctt, c.order, 3.0);
    // Tile sizes stay by position while original sizes move with the order; interleaving follows
    // its dimension to the new position.
    EXPECT_EQ(res.getShape().getTileSizes(), c.shape.getTileSizes());
    EXPECT_EQ(res.getShape().getDim(0).isInterleaved(),
              c.shape.getDim(c.order[0]).isInterleaved());
    expectValues(res,
                 scaled(reordered(counting(c.shape.getOriginalSizes()), c.order), 3));
  }
  const CTileTensor ctt = encryptCounting(cases[0].shape);
  // Repeated, negative and too short orders all get the same message.
  for (const std::vector<int>& bad :
       {std::vector<int>{0, 0}, std::vector<int>{-1, 0}, std::vector<int>{0}})
    EXPECT_EQ(errorOf([&] { TTRemapOps::getReorderDims(ctt, bad, 1); }),
              "New order of dimensions must include all the dimensions of the "
              "tile tensor");
}

TEST_F(ReshapeTest, MoveDimAgreesWithPermutator)
{
  const TTShape shape = shapeOf({TTDim(6, 8), TTDim(1, 4)});
  const CTileTensor ctt = encryptCounting(shape);
  const TTShape layout({8, 4});
  int src, dst;
  // reorderFitsMoveDim reports whether this reorder into the target layout can be done by moving
  // one dimension, and returns the move's source and destination through src and dst.
  ASSERT_TRUE(TTRemapOps::reorderFitsMoveDim(shape, {1, 0}, layout, src, dst));
  EXPECT_EQ(src, 0);
  EXPECT_EQ(dst, 1);
  const DoubleTensor expected = scaled(reordered(counting({6, 1}), {1, 0}), 2);
  // The last argument picks the move (false) or the permutator (true); both must give the
  // transposed values scaled by 2.
  const CTileTensor moved =
    TTRemapOps::getReorderDimsAndModifyTileLayout(ctt, {1, 0}, layout, 2, false);
  const CTileTensor permuted =
    TTRemapOps::getReorderDimsAndModifyTileLayout(ctt, {1, 0}, layout, 2, true);
  EXPECT_EQ(moved.getShape().getOriginalSizes(), (std::vector<int>{1, 6}));
  EXPECT_EQ(permuted.getShape().getOriginalSizes(), (std::vector<int>{1, 6}));
  expectValues(moved, expected, "move");
  expectValues(permuted, expected, "permutator");

  // Only the interleaving of dimensions of size 1 changes: nothing moves.
  TTShape interleavedLayout({4, 8});
  interleavedLayout.getDim(0).setInterleaved(true);
  const TTShape flat = shapeOf({TTDim(1, 4), TTDim(8, 8)});
  ASSERT_TRUE(TTRemapOps::reorderFitsMoveDim(flat, {0, 1}, interleavedLayout,
                                             src, dst));
  EXPECT_EQ(src, -1);
  EXPECT_EQ(dst, -1);
  const CTileTensor flagged =
    TTRemapOps::getMoveDim(encryptCounting(flat), {0, 1}, interleavedLayout, 1);
  EXPECT_TRUE(flagged.getShape().getDim(0).isInterleaved());
  expectValues(flagged, counting({1, 8}));

  // The layout with tile sizes 4 and 8 does not fit this reorder.
  EXPECT_FALSE(TTRemapOps::reorderFitsMoveDim(shape, {1, 0}, TTShape({4, 8}),
                                              src, dst));
  EXPECT_FALSE(TTRemapOps::isShapeValidForMoveDim(shape, 1, 0));
  EXPECT_TRUE(TTRemapOps::isShapeValidForMoveDim(shape, 0, 1));
}

TEST_F(ReshapeTest, ModifyInterleavedDims)
{
  const TTShape shape = shapeOf({TTDim(10, 4), TTDim(6, 8)});
  CTileTensor ctt = encryptCounting(shape);
  // Adding with false marks unused slots unknown, as the concatenation tests show, so expectValues
  // skips the zero check; expected adds 1 to match.
  ctt.addScalar(1.0, false);
  const DoubleTensor expected = [] {
    DoubleTensor v = counting({10, 6});
    v.addScalar(1.0);
    return v;
  }();

  // -1 for every dimension leaves the shape unchanged.
  const CTileTensor same = TTRemapOps::getModifyInterleavedDims(ctt, {-1, -1}, 1);
  EXPECT_EQ(same.getShape(), shape);
  expectValues(same, expected);

  // External size 4 spreads the 10 elements of dimension 0 over 4 tiles instead of 3, element i in
  // tile i mod 4 at position i / 4, for example 9 in tile 1 at position 2.
  const CTileTensor inter = TTRemapOps::getModifyInterleavedDims(ctt, {4, -1}, 1);
  EXPECT_EQ(inter.getShape(), shapeOf({interleaved(10, 4, 4), TTDim(6, 8)}));
  expectValues(inter, expected);

  // One entry per dimension is required.
  EXPECT_EQ(errorOf([&] { TTRemapOps::getModifyInterleavedDims(ctt, {-1}, 1); }),
            "Interleaved external sizes info should be of the same order as "
            "the current shape");
  // External size 2 gives 2 tiles of 4 slots, 8 places for 10 elements, and the call throws
  // invalid_argument.
  EXPECT_THROW(TTRemapOps::getModifyInterleavedDims(ctt, {2, -1}, 1),
               std::invalid_argument);
}

} // namespace
} // namespace remaptest
} // namespace tilecrypt
