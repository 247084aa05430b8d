/*
 * Checks tile-tensor concatenation, slicing and complex packing against the same operations on
 * plain DoubleTensor values. Each test encrypts counting values into a chosen layout under the
 * fixture's mockup context and runs one operation. It then compares the decrypted values and the
 * shape flags with the plaintext result. Rotations are counted only from startCounting on, so
 * encryption does not add to them. Refused calls are checked through the exception message that
 * errorOf returns.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RemapTestUtils.h"
#include "hebase/utils/Assert.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {
namespace remaptest {
namespace {

// Fixture whose static helpers build plaintext expectations; each takes its tensor by value and
// returns the changed copy, so the caller's tensor keeps its values.
class ConcatSliceTest : public RemapFixture
{
protected:
  // Builds the expectation of a concatenation: joinSlices takes a list of shared pointers, so both
  // operands are copied into them and joined along dim.
  static DoubleTensor joined(const DoubleTensor& a, const DoubleTensor& b, int dim)
  {
    return *DoubleTensor::joinSlices(
      {std::make_shared<const DoubleTensor>(a),
       std::make_shared<const DoubleTensor>(b)},
      dim);
  }

  static DoubleTensor plus(DoubleTensor v, double x)
  {
    v.addScalar(x);
    return v;
  }

  static DoubleTensor times(DoubleTensor v, double x)
  {
    v.multiplyScalar(x);
    return v;
  }
};

TEST_F(ConcatSliceTest, ConcatenationsMatchTensorJoins)
{
  struct Case
  {
    std::string name;
    TTShape shape1, shape2;
    int dim;
    int tiles;     // tiles of the result
    int rotations; // of the whole concatenation
    // How far the result's chain index lies below the first operand's: 0 in the case that needs no
    // rotation, 1 in the others.
    int chainIndexDrop;
  };
  // Traces with tile size 4: 8+5 elements give 13 in 4 tiles, and the first operand fills its 2
  // tiles exactly, so the test expects no rotation; 6+5 give 11 in 3 tiles, the second operand
  // starts at slot 2 of tile 1, and 2 rotations are expected. Along dimension 1, 3+6 give 9
  // elements of tile size 8, so 2 tiles. A rotations value of -1 leaves the count unchecked.
  const std::vector<Case> cases = {
    {"full last tile", shapeOf({TTDim(8, 4), TTDim(8, 8)}),
     shapeOf({TTDim(5, 4), TTDim(8, 8)}), 0, 4, 0, 0},
    {"partly used last tile", shapeOf({TTDim(6, 4), TTDim(8, 8)}),
     shapeOf({TTDim(5, 4), TTDim(8, 8)}), 0, 3, 2, 1},
    {"inner dimension", shapeOf({TTDim(4, 4), TTDim(3, 8)}),
     shapeOf({TTDim(4, 4), TTDim(6, 8)}), 1, 2, 2, 1},
    {"interleaved operand", shapeOf({interleaved(6, 4), TTDim(8, 8)}),
     shapeOf({TTDim(5, 4), TTDim(8, 8)}), 0, 3, -1, 1},
  };
  for (const Case& c : cases) {
    const CTileTensor a = encryptCounting(c.shape1);
    DoubleTensor bVals = counting(c.shape2.getOriginalSizes());
    // Negating the second operand keeps its values apart from the first operand's counting values,
    // which also start at 1, so an element taken from the wrong operand shows up.
    bVals.multiplyScalar(-1);
    const CTileTensor b = encrypt(c.shape2, bVals);
    // Started after both encryptions so the count holds only the concatenation's rotations.
    startCounting();
    const CTileTensor res = TTRemapOps::getConcatenate(a, b, c.dim);
    if (c.rotations >= 0) {
      EXPECT_EQ(rotations(), c.rotations) << c.name;
    }
    EXPECT_EQ(res.getShape().getNumUsedTiles(), c.tiles) << c.name;
    EXPECT_EQ(res.getChainIndex(), a.getChainIndex() - c.chainIndexDrop)
      << c.name;
    // The concatenation dimension keeps the first operand's interleaving, as the interleaved case
    // checks.
    EXPECT_EQ(res.getShape().getDim(c.dim).isInterleaved(),
              c.shape1.getDim(c.dim).isInterleaved()) << c.name;
    expectValues(res,
                 joined(counting(c.shape1.getOriginalSizes()), bVals, c.dim),
                 c.name);
  }
}

TEST_F(ConcatSliceTest, ConcatenationClearsUnknownSlotsOfTheFirstOperand)
{
  const TTShape shape = shapeOf({TTDim(6, 4), TTDim(8, 8)});
  CTileTensor a = encryptCounting(shape);
  // Adding with false leaves the 2 unused slots of the last tile (6 elements in 2 tiles of 4)
  // marked unknown, as the assertion checks.
  a.addScalar(1.0, false);
  ASSERT_TRUE(a.getShape().getDim(0).getAreUnusedSlotsUnknown());
  const CTileTensor b = encryptCounting(shape);
  // The first 2 elements of b must land in those slots, so the result has 12 elements in 3 full
  // tiles and must hold b's values there, not what the addition left.
  const CTileTensor res = TTRemapOps::getConcatenate(a, b, 0);
  EXPECT_EQ(res.getShape().getDim(0).getOriginalSize(), 12);
  expectValues(res, joined(plus(counting({6, 8}), 1.0), counting({6, 8}), 0));

  // A full last tile keeps the second operand's unknown flag.
  CTileTensor c = encryptCounting(shapeOf({TTDim(5, 4), TTDim(8, 8)}));
  c.addScalar(0.0, false);
  // The first operand fills 2 tiles exactly, so c's 5 elements follow in their own 2 tiles, giving
  // 13 elements, and the unused slots of c's last tile stay unknown.
  const CTileTensor res2 =
    TTRemapOps::getConcatenate(encryptCounting(shapeOf({TTDim(8, 4), TTDim(8, 8)})), c, 0);
  EXPECT_TRUE(res2.getShape().getDim(0).getAreUnusedSlotsUnknown());
  EXPECT_EQ(res2.getShape().getDim(0).getOriginalSize(), 13);
}

TEST_F(ConcatSliceTest, ConcatenationRefusesIncompatibleShapes)
{
  const CTileTensor a = encryptCounting(shapeOf({TTDim(6, 4), TTDim(8, 8)}));
  // Second operands for concatenation along dimension 0 with their messages: a different number of
  // dimensions, tile sizes swapped between the dimensions, and a non-concatenated dimension of 5
  // elements instead of 8.
  const std::vector<std::pair<TTShape, std::string>> cases = {
    {shapeOf({TTDim(32, 32)}),
     "Cannot concatenate, shapes have different number of dimensions"},
    {shapeOf({TTDim(6, 8), TTDim(4, 4)}),
     "Cannot concatenate, shapes do not have the same tile size"},
    {shapeOf({TTDim(6, 4), TTDim(5, 8)}),
     "Cannot concatenate, shapes are not compatible"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] {
                TTRemapOps::getConcatenate(a, encryptCounting(c.first), 0);
              }),
              c.second);
  EXPECT_EQ(errorOf([&] { TTRemapOps::getConcatenate(a, a, 2); }),
            "Cannot concatenate, dimension 2 does not exist in shape");
  // A negative dimension is refused by a different check, whose message lacks the concatenation
  // prefix.
  EXPECT_EQ(errorOf([&] { TTRemapOps::getConcatenate(a, a, -1); }),
            "Dimension -1 does not exist for this shape");
  // A duplicated dimension would broadcast over several tiles of the other
  // operand, which copying tiles cannot do.
  const CTileTensor narrow = encryptCounting(shapeOf({TTDim(4, 4), duplicated(8)}));
  const CTileTensor wide = encryptCounting(shapeOf({TTDim(4, 4), TTDim(16, 8)}));
  EXPECT_EQ(errorOf([&] { TTRemapOps::getConcatenate(narrow, wide, 0); }),
            "Cannot concatenate, shapes are not compatible");
  // Duplication along the concatenation dimension itself is refused even when both operands are
  // the same tensor.
  const CTileTensor dup = encryptCounting(shapeOf({duplicated(4), TTDim(8, 8)}));
  EXPECT_EQ(errorOf([&] { TTRemapOps::getConcatenate(dup, dup, 0); }),
            "Cannot concatenate, concatenation dimension cannot be duplicated");
}

TEST_F(ConcatSliceTest, SlicesMatchTensorSlices)
{
  const TTShape shape = shapeOf({TTDim(10, 4), TTDim(6, 8)});
  const CTileTensor ctt = encryptCounting(shape);
  const DoubleTensor vals = counting({10, 6});

  // Start 3 and end 7 along dimension 0 keep 4 elements, one full tile of 4.
  const CTileTensor one = TTRemapOps::getSlice(ctt, {3}, {7}, {0});
  EXPECT_EQ(one.getShape(), shapeOf({TTDim(4, 4), TTDim(6, 8)}));
  expectValues(one, vals.getSlice(0, 3, 4));

  const CTileTensor two = TTRemapOps::getSlice(ctt, {2, 1}, {9, 4}, {0, 1});
  expectValues(two, vals.getMultiDimSlice({2, 1}, {9, 4}, {0, 1}));

  // External size 3 spreads dimension 0 over 3 tiles, 12 places for its 10 elements; the slice of
  // elements 1 to 8 keeps that interleaving.
  CTileTensor inter = TTRemapOps::getModifyInterleavedDims(ctt, {3, -1}, 1);
  const CTileTensor interSlice = TTRemapOps::getSlice(inter, {1}, {9}, {0});
  EXPECT_TRUE(interSlice.getShape().getDim(0).isInterleaved());
  expectValues(interSlice, vals.getSlice(0, 1, 8));

  // End 11 goes past the 10 elements and fails an assertion, while a negative start and an empty
  // range (start equals end) throw invalid_argument.
  EXPECT_THROW(TTRemapOps::getSlice(ctt, {8}, {11}, {0}), assert_error);
  EXPECT_THROW(TTRemapOps::getSlice(ctt, {-1}, {2}, {1}), std::invalid_argument);
  EXPECT_THROW(TTRemapOps::getSlice(ctt, {4}, {4}, {1}), std::invalid_argument);
  // The sixth TTDim argument marks dimension 1 as complex packed, which getSlice refuses.
  const CTileTensor packed =
    encryptCounting(shapeOf({TTDim(4, 4), TTDim(16, 8, 1, false, false, true)}));
  EXPECT_EQ(errorOf([&] { TTRemapOps::getSlice(packed, {0}, {2}, {1}); }),
            "Operation getSlice is not applicable to complex packed dimension");
}

TEST_F(ConcatSliceTest, ComplexPackingOfADimension)
{
  // Three tiles along dimension 0: the last packed tile has no partner.
  const TTShape shape = shapeOf({TTDim(12, 4), TTDim(8, 8)});
  const DoubleTensor vals = counting({12, 8});
  CTileTensor ctt = encryptCounting(shape);
  startCounting();
  // Packing pairs the 3 tiles along dimension 0 into 2, the last one alone, with no rotation, and
  // the decrypted values stay those of the unpacked tensor.
  TTRemapOps::compressDimensionByComplexPacking(ctt, 0, false);
  EXPECT_EQ(rotations(), 0);
  EXPECT_TRUE(ctt.getShape().getDim(0).getIsComplexPacked());
  EXPECT_EQ(ctt.getShape().getNumUsedTiles(), 2);
  expectValues(ctt, vals);
  // Only one dimension may be complex packed: packing dimension 1 fails and names dimension 0.
  EXPECT_EQ(errorOf([&] { TTRemapOps::compressDimensionByComplexPacking(ctt, 1, false); }),
            "compressDimensionByComplexPacking() failed: The tileTensor to be "
            "compressed is already complex packed in dimension 0");

  CTileTensor doubled(ctt);
  // Unpacking with false returns twice the values, while true restores both the values and the
  // original shape.
  TTRemapOps::uncompressComplexPackedDimension(doubled, 0, false);
  DoubleTensor twice = vals;
  twice.multiplyScalar(2);
  expectValues(doubled, twice);
  TTRemapOps::uncompressComplexPackedDimension(ctt, 0, true);
  EXPECT_EQ(ctt.getShape(), shape);
  expectValues(ctt, vals);
  EXPECT_EQ(errorOf([&] { TTRemapOps::uncompressComplexPackedDimension(ctt, 0, true); }),
            "uncompressComplexPackedDimension() failed: dimension 0 is not "
            "complex packed");

  // Negated imaginary parts come back negated.
  CTileTensor neg = encryptCounting(shape);
  TTRemapOps::compressDimensionByComplexPacking(neg, 0, true);
  TTRemapOps::uncompressComplexPackedDimension(neg, 0, true);
  DoubleTensor oddNegated = vals;
  // x0 / 4 is the tile index along dimension 0, so only odd tile 1, elements 4 to 7, is negated.
  for (int x0 = 0; x0 < 12; ++x0)
    for (int x1 = 0; x1 < 8; ++x1)
      if ((x0 / 4) % 2 == 1)
        oddNegated.at(x0, x1) *= -1;
  expectValues(neg, oddNegated);
}

TEST_F(ConcatSliceTest, ConcatenationThroughComplexPacking)
{
  // Dimension 1 holds 1 element in a tile of 4, and both operands share this shape, as
  // concatenateUsingComplexPacking requires.
  const TTShape shape = shapeOf({TTDim(6, 8), TTDim(1, 4)});
  const DoubleTensor aVals = counting({6, 1});
  const DoubleTensor bVals = plus(counting({6, 1}), 100);
  CTileTensor a = encrypt(shape, aVals);
  const CTileTensor b = encrypt(shape, bVals);
  // The result stays in a: dimension 1 grows to 2 elements, is marked complex packed and still
  // fits one tile.
  TTRemapOps::concatenateUsingComplexPacking(a, b, 1);
  EXPECT_TRUE(a.getShape().getDim(1).getIsComplexPacked());
  EXPECT_EQ(a.getShape().getDim(1).getOriginalSize(), 2);
  EXPECT_EQ(a.getShape().getNumUsedTiles(), 1);

  // b2 starts as an empty tensor of the context and is filled by the call; a2 is a copy so that a
  // can be deconcatenated again below.
  CTileTensor a2(a), b2(he);
  // With false both parts come back doubled; with true they come back with their original values
  // and shape.
  TTRemapOps::deconcatenateUsingComplexPacking(a2, b2, 1, false);
  expectValues(a2, times(aVals, 2));
  expectValues(b2, times(bVals, 2));
  CTileTensor b3(he);
  TTRemapOps::deconcatenateUsingComplexPacking(a, b3, 1, true);
  EXPECT_EQ(a.getShape(), shape);
  EXPECT_EQ(b3.getShape(), shape);
  expectValues(a, aVals);
  expectValues(b3, bVals);

  // Once a is deconcatenated its dimension 1 is no longer packed, so a second call fails.
  EXPECT_EQ(errorOf([&] { TTRemapOps::deconcatenateUsingComplexPacking(a, b3, 1, true); }),
            "deconcatenateUsingComplexPacking() failed: The given dimension is "
            "not complex packed");
  EXPECT_EQ(errorOf([&] {
              TTRemapOps::concatenateUsingComplexPacking(
                a, encryptCounting(shapeOf({TTDim(6, 8), TTDim(2, 4)})), 1);
            }),
            "concatenateUsingComplexPacking() failed: shape1 and shape2 are not "
            "equal");
  const TTShape before = a.getShape();
  // The refused call leaves a's shape as it was.
  EXPECT_THROW(TTRemapOps::concatenateUsingComplexPacking(a, a, 0),
               std::invalid_argument);
  EXPECT_EQ(a.getShape(), before);
}

} // namespace
} // namespace remaptest
} // namespace tilecrypt
