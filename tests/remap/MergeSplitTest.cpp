/*
 * Checks the remapping operations that move elements between two dimensions: merging a source
 * dimension into a destination, spreading the excess tiles of a dimension into another of size 1,
 * and splitting one dimension's tile into several dimensions. Each test compares decrypted values
 * with an expectation built element by element, together with the rotation count since
 * startCounting and the shapes and chain index after the call. Refused calls are checked to leave
 * the shape untouched.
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

class MergeSplitTest : public RemapFixture
{};

TEST_F(MergeSplitTest, SpecialMergeDimensions)
{
  // dst of 8 elements over two tiles of 4, src of 3 elements in one tile.
  const TTShape shape = shapeOf({TTDim(8, 4), TTDim(3, 4), TTDim(2, 2)});
  CTileTensor ctt = encryptCounting(shape);
  const DoubleTensor vals = counting({8, 3, 2});
  const int chainIndex = ctt.getChainIndex();
  startCounting();
  // Merging source dimension 1 (3 elements) into destination dimension 0 (8 elements, 2 full
  // tiles) gives 24 elements in 6 tiles; the source index becomes the slower part, so element (d,
  // s) goes to s * 8 + d, for example (5, 2) to 21.
  TTRemapOps::specialMergeDimensions(ctt, 1, 0);
  EXPECT_EQ(rotations(), 4); // result tiles 2 to 5 along dimension 0
  EXPECT_EQ(ctt.getChainIndex(), chainIndex);
  EXPECT_EQ(ctt.getShape().getDim(0), TTDim(24, 4));
  // With the unknown flag set on the emptied dimension, expectValues skips its check that unused
  // slots hold 0.
  EXPECT_EQ(ctt.getShape().getDim(1), TTDim(1, 4, 1, true));
  DoubleTensor expected({24, 1, 2});
  for (int s = 0; s < 3; ++s)
    for (int d = 0; d < 8; ++d)
      for (int k = 0; k < 2; ++k)
        expected.at(s * 8 + d, 0, k) = vals.at(d, s, k);
  expectValues(ctt, expected);

  // A source of size 1 changes nothing.
  CTileTensor single = encryptCounting(shapeOf({TTDim(8, 4), TTDim(1, 4), TTDim(2, 2)}));
  const TTShape before = single.getShape();
  TTRemapOps::specialMergeDimensions(single, 1, 0);
  EXPECT_EQ(single.getShape(), before);
  expectValues(single, counting({8, 1, 2}));
}

TEST_F(MergeSplitTest, SpecialMergeRefusals)
{
  CTileTensor ctt = encryptCounting(shapeOf({TTDim(6, 4), TTDim(3, 4), TTDim(2, 2)}));
  const TTShape before = ctt.getShape();
  // The destination index must be below the source index; equal indices are refused as well.
  EXPECT_EQ(errorOf([&] { TTRemapOps::specialMergeDimensions(ctt, 0, 1); }),
            "Currently only dstDimInd<srcDimInd allowed");
  EXPECT_EQ(errorOf([&] { TTRemapOps::specialMergeDimensions(ctt, 1, 1); }),
            "Currently only dstDimInd<srcDimInd allowed");
  // A destination of 6 elements in tiles of 4 leaves 2 unused slots and fails an assertion; the
  // test looks for the message inside the text instead of matching it whole.
  const std::string unused =
    errorOf([&] { TTRemapOps::specialMergeDimensions(ctt, 1, 0); });
  EXPECT_NE(unused.find("Assertion failed: dstDim.getOriginalSize() % "
                        "dstDim.getTileSize() == 0 dst dim must not have "
                        "unused slots"),
            std::string::npos)
    << unused;
  CTileTensor inter = encryptCounting(shapeOf({interleaved(8, 4), TTDim(3, 4), TTDim(2, 2)}));
  EXPECT_EQ(errorOf([&] { TTRemapOps::specialMergeDimensions(inter, 1, 0); }),
            "Operation specialMergeDimensions is not applicable to interleaved "
            "tiling");
  // None of the refused calls changed the shape.
  EXPECT_EQ(ctt.getShape(), before);
}

TEST_F(MergeSplitTest, SplitExcessAndMergeBack)
{
  const TTShape shape = shapeOf({TTDim(2, 2), TTDim(12, 4), TTDim(1, 4)});
  const DoubleTensor vals = counting({2, 12, 1});
  CTileTensor ctt = encryptCounting(shape);
  const int chainIndex = ctt.getChainIndex();
  startCounting();
  // Dimension 1's 12 elements form 3 tiles of 4, and each tile becomes one position along
  // dimension 2, so dimension 1 keeps 4 elements, dimension 2 grows to 3, and element x goes to (x
  // mod 4, x / 4), for example 9 to (1, 2).
  TTRemapOps::splitDimensionExcessLogical(ctt, 1, 2);
  EXPECT_EQ(rotations(), 2); // source tiles 1 and 2 shifted along dimension 2
  EXPECT_EQ(ctt.getShape().getDim(1), TTDim(4, 4));
  EXPECT_EQ(ctt.getShape().getDim(2), TTDim(3, 4));
  DoubleTensor expected({2, 4, 3});
  for (int a = 0; a < 2; ++a)
    for (int x = 0; x < 12; ++x)
      expected.at(a, x % 4, x / 4) = vals.at(a, x, 0);
  expectValues(ctt, expected);

  // Merging dimension 2 back into dimension 1 undoes the split: dimension 1 now has 4 elements in
  // one full tile, as the merge requires, and the original values return at the same chain index.
  TTRemapOps::specialMergeDimensions(ctt, 2, 1);
  EXPECT_EQ(ctt.getShape().getDim(1), TTDim(12, 4));
  EXPECT_EQ(ctt.getShape().getDim(2), TTDim(1, 4, 1, true));
  EXPECT_EQ(ctt.getChainIndex(), chainIndex);
  expectValues(ctt, vals);
}

TEST_F(MergeSplitTest, SplitExcessOverSeveralDestinationTiles)
{
  // Three source tiles into a destination of tile size 2: the first two
  // share destination tile 0, the third lands in destination tile 1.
  const TTShape shape = shapeOf({TTDim(1, 2), TTDim(12, 4), TTDim(4, 4)});
  const DoubleTensor vals = counting({1, 12, 4});
  CTileTensor ctt = encryptCounting(shape);
  startCounting();
  // Source tile 0 goes to position 0 of destination tile 0, source tile 1 to position 1 of it, and
  // source tile 2 to position 0 of destination tile 1, so only source tile 1 changes slot
  // position, matching the single rotation.
  TTRemapOps::splitDimensionExcessLogical(ctt, 1, 0);
  EXPECT_EQ(rotations(), 1);
  EXPECT_EQ(ctt.getShape().getDim(0), TTDim(3, 2));
  EXPECT_EQ(ctt.getShape().getNumUsedTiles(), 2);
  DoubleTensor expected({3, 4, 4});
  for (int x = 0; x < 12; ++x)
    for (int k = 0; k < 4; ++k)
      expected.at(x / 4, x % 4, k) = vals.at(0, x, k);
  expectValues(ctt, expected);

  // 4 elements already fit one tile, so there is no excess and the shape stays as it was.
  CTileTensor fits = encryptCounting(shapeOf({TTDim(1, 2), TTDim(4, 4), TTDim(4, 4)}));
  const TTShape before = fits.getShape();
  TTRemapOps::splitDimensionExcessLogical(fits, 1, 0);
  EXPECT_EQ(fits.getShape(), before);

  // The destination must have original size 1; here it has 2.
  CTileTensor bad = encryptCounting(shapeOf({TTDim(2, 2), TTDim(12, 4), TTDim(4, 4)}));
  const std::string msg =
    errorOf([&] { TTRemapOps::splitDimensionExcessLogical(bad, 1, 0); });
  EXPECT_NE(msg.find("Assertion failed: dstDim.getOriginalSize() == 1 Dst dim "
                     "must have original size 1"),
            std::string::npos)
    << msg;
  // 10 elements in tiles of 4 leave the last tile partly used, which fails an assertion.
  CTileTensor partial = encryptCounting(shapeOf({TTDim(1, 2), TTDim(10, 4), TTDim(4, 4)}));
  EXPECT_THROW(TTRemapOps::splitDimensionExcessLogical(partial, 1, 0),
               assert_error);
}

TEST_F(MergeSplitTest, SplitDimensionTile)
{
  CTileTensor ctt = encryptCounting(shapeOf({TTDim(12, 8), TTDim(4, 4)}));
  const DoubleTensor vals = counting({12, 4});
  startCounting();
  // Dimension 0 (12 elements, tile 8) becomes logical sizes 3 and 4 with tile sizes 2 and 4, still
  // 2*4 = 8 slots per tile, so no rotation is needed; element x goes to (x / 4, x mod 4), for
  // example 9 to (2, 1).
  TTRemapOps::splitDimensionTile(ctt, 0, {3, 4}, {2, 4});
  EXPECT_EQ(rotations(), 0);
  EXPECT_EQ(ctt.getShape(), shapeOf({TTDim(3, 2), TTDim(4, 4), TTDim(4, 4)}));
  DoubleTensor expected({3, 4, 4});
  for (int x = 0; x < 12; ++x)
    for (int j = 0; j < 4; ++j)
      expected.at(x / 4, x % 4, j) = vals.at(x, j);
  expectValues(ctt, expected);

  CTileTensor other = encryptCounting(shapeOf({TTDim(12, 8), TTDim(4, 4)}));
  // Refusals: tile size 2 differs from logical size 4 in the second new dimension; logical sizes
  // 3*3 = 9 do not make 12; tile sizes 4*4 = 16 do not make the old tile of 8; a single new size
  // fails an assertion.
  EXPECT_EQ(errorOf([&] { TTRemapOps::splitDimensionTile(other, 0, {3, 4}, {4, 2}); }),
            "New tile shape must equal new logical shape for all but first "
            "dimension");
  EXPECT_EQ(errorOf([&] { TTRemapOps::splitDimensionTile(other, 0, {3, 3}, {2, 4}); }),
            "Cannot split this dimension to logical sizes [3,3]");
  EXPECT_EQ(errorOf([&] { TTRemapOps::splitDimensionTile(other, 0, {3, 4}, {4, 4}); }),
            "Cannot split this dimension to tile sizes [4,4]");
  EXPECT_THROW(TTRemapOps::splitDimensionTile(other, 0, {12}, {8}), assert_error);
  // The refused calls left the shape unchanged.
  EXPECT_EQ(other.getShape(), shapeOf({TTDim(12, 8), TTDim(4, 4)}));
}

} // namespace
} // namespace remaptest
} // namespace tilecrypt
