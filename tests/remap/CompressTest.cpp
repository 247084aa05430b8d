/*
 * Tests compression of tile-tensor layouts. Tiles that leave slots unused in one dimension are
 * packed into the room left in another, reducing the tile count, and uncompression restores the
 * layout. getCompressInfo yields the packed shape and a slot mapping: each entry pairs a packed
 * location with an original one. getCompress and getUncompress apply that mapping to ciphertexts,
 * each consuming one chain level. The fixture encrypts counting tensors and counts rotations.
 * Compress info is cached, keyed by shape, and the cache has a bound on its size.
 */
#include <set>
#include <utility>
#include <vector>

#include "RemapTestUtils.h"
#include "hebase/utils/Assert.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {
namespace remaptest {
namespace {

class CompressTest : public RemapFixture
{};

TEST_F(CompressTest, ChoosesDimensionsAndFactor)
{
  struct Case
  {
    TTShape shape;
    int srcDim, dstDim, factor;
  };
  // Shape (10, 2) x (3, 16) has 5 tiles along dim 0, and dim 1 leaves room for 16 / 3 = 5 copies,
  // so the factor is 5. In the last case, 20 / 4 = 5 tiles fit inside the duplicated tile of 8, so
  // the factor is again 5.
  const std::vector<Case> cases = {
    {shapeOf({TTDim(10, 2), TTDim(3, 16)}), 0, 1, 5},
    // Equal external sizes: the lower index gives; equal room: the lower
    // index receives.
    {shapeOf({TTDim(8, 4), TTDim(8, 4), TTDim(1, 2), TTDim(1, 2)}), 0, 2, 2},
    // A fully duplicated dimension offers its whole tile.
    {shapeOf({TTDim(20, 4), duplicated(8)}), 0, 1, 5},
  };
  for (const Case& c : cases) {
    int src, dst, factor = -7;
    EXPECT_TRUE(TTRemapOps::getSingleIterationCompressDims(c.shape, src, dst,
                                                           factor));
    EXPECT_EQ(src, c.srcDim);
    EXPECT_EQ(dst, c.dstDim);
    EXPECT_EQ(factor, c.factor);
    EXPECT_TRUE(TTRemapOps::requiresCompress(c.shape));
  }
  // Neither of the first two shapes has a dimension that can absorb tiles, and the empty shape has
  // nothing to move. A failed search leaves factor untouched.
  for (const TTShape& s : {shapeOf({TTDim(8, 8), TTDim(4, 4)}),
                           shapeOf({TTDim(10, 4), TTDim(8, 8)}), TTShape()}) {
    int src, dst, factor = -7;
    EXPECT_FALSE(TTRemapOps::getSingleIterationCompressDims(s, src, dst, factor));
    EXPECT_EQ(factor, -7);
    EXPECT_FALSE(TTRemapOps::requiresCompress(s));
  }
}

TEST_F(CompressTest, WorkedMapping)
{
  // 1000 / 16 rounds up to 63 tiles, and 64 / 3 = 21 copies fit in dim 1. The packed shape is
  // therefore 63 / 21 = 3 tiles (48 rows) by 21 * 3 = 63.
  const TTShape shape = shapeOf({TTDim(1000, 16), TTDim(3, 64)});
  TTShape compressed;
  TTRemapOps::SlotMapping mapping;
  ASSERT_TRUE(TTRemapOps::getMultiIterationsCompressInfo(shape, compressed,
                                                         mapping));
  EXPECT_EQ(compressed, shapeOf({TTDim(48, 16), TTDim(63, 64)}));
  ASSERT_EQ(mapping.size(), 3000u);
  std::set<std::pair<int, int>> places;
  for (int x0 = 0; x0 < 1000; ++x0)
    for (int x1 = 0; x1 < 3; ++x1) {
      // Keys run x0 + 1000 * x1. For x0 = 500 and x1 = 2: t = 31, so the packed location is tile
      // 1, slot 4 * 64 + 2 + 3 * 10 = 288, and the original is tile 31, slot 258.
      const auto& m = mapping.at(x0 + 1000 * x1);
      const int t = x0 / 16;
      EXPECT_EQ(m.first.tileIndex, t / 21);
      EXPECT_EQ(m.first.indexInTile, (x0 % 16) * 64 + x1 + 3 * (t % 21));
      EXPECT_EQ(m.second.tileIndex, t);
      EXPECT_EQ(m.second.indexInTile, (x0 % 16) * 64 + x1);
      places.insert({m.first.tileIndex, m.first.indexInTile});
    }
  // All 3000 packed locations are distinct, so no value overwrites another.
  EXPECT_EQ(places.size(), 3000u);
}

TEST_F(CompressTest, CompressAndUncompressRestoreLayouts)
{
  const std::vector<TTShape> shapes = {
    shapeOf({TTDim(10, 2), TTDim(3, 16)}),
    shapeOf({interleaved(20, 4), duplicated(8)}),
    shapeOf({TTDim(9, 2), TTDim(2, 4), TTDim(3, 4)}),
    shapeOf({TTDim(20, 4), TTDim(3, 8)}),
  };
  for (const TTShape& shape : shapes) {
    const std::string name = shape.toString(VERBOSITY_REGULAR);
    CTileTensor ctt = encryptCounting(shape);
    ctt.addScalar(0.0, false); // unknown unused slots are not restored
    TTShape compressedShape;
    TTRemapOps::SlotMapping mapping;
    ASSERT_TRUE(TTRemapOps::getCompressInfo(shape, compressedShape, mapping));
    std::set<std::pair<int, int>> groups;
    for (const auto& m : mapping) {
      // The offset is taken modulo SLOTS and kept non-negative. The test expects one rotation per
      // distinct pair of original tile and nonzero offset.
      const int rot = ((m.second.indexInTile - m.first.indexInTile) % SLOTS +
                       SLOTS) % SLOTS;
      if (rot != 0)
        groups.insert({m.second.tileIndex, rot});
    }

    startCounting();
    const CTileTensor compressed = TTRemapOps::getCompress(ctt);
    EXPECT_EQ(rotations(), static_cast<int>(groups.size())) << name;
    EXPECT_EQ(compressed.getShape(), compressedShape) << name;
    EXPECT_LT(compressed.getShape().getNumUsedTiles(), shape.getNumUsedTiles());
    // Compression costs one chain level, and the round trip costs two.
    EXPECT_EQ(compressed.getChainIndex(), ctt.getChainIndex() - 1);
    expectUnusedZero(compressed, name);

    const CTileTensor back = TTRemapOps::getUncompress(compressed, ctt.getShape());
    TTShape expectedShape(shape);
    // The restored shape drops duplications, so it is compared against the original with those
    // removed.
    expectedShape.removeDuplications();
    EXPECT_EQ(back.getShape(), expectedShape) << name;
    EXPECT_EQ(back.getChainIndex(), ctt.getChainIndex() - 2);
    expectValues(back, counting(shape.getOriginalSizes(false)), name);
  }
}

TEST_F(CompressTest, PartialLastGroupHoldsZeros)
{
  // Five tiles along dimension 0 grouped by two: the third group is alone.
  const TTShape shape = shapeOf({TTDim(20, 4), TTDim(3, 8)});
  const CTileTensor compressed =
    TTRemapOps::getCompress(encryptCounting(shape));
  // 5 tiles in groups of two give 3 groups (12 rows). Dim 1 holds 2 copies of 3 columns (6).
  ASSERT_EQ(compressed.getShape(), shapeOf({TTDim(12, 4), TTDim(6, 8)}));
  const DoubleTensor v = decrypt(compressed);
  for (int x0 = 0; x0 < 12; ++x0)
    for (int x1 = 0; x1 < 6; ++x1) {
      // For x0 = 5 and x1 = 4: tile 3, value 1 + 13 + 20 = 34. For x0 = 9 and x1 = 4, the tile
      // index is 5, which does not exist, so the slot is 0.
      const int tile = x0 / 4 * 2 + x1 / 3;
      const double expected =
        tile < 5 ? 1 + (tile * 4 + x0 % 4) + 20 * (x1 % 3) : 0.0;
      EXPECT_EQ(v.at(x0, x1), expected) << x0 << "," << x1;
    }
}

TEST_F(CompressTest, IncompressibleShapesAreCopied)
{
  const TTShape shape = shapeOf({TTDim(10, 4), TTDim(8, 8)});
  const CTileTensor ctt = encryptCounting(shape);
  startCounting();
  const CTileTensor same = TTRemapOps::getCompress(ctt);
  const CTileTensor back = TTRemapOps::getUncompress(same, shape);
  // An incompressible shape costs no rotation and no chain level, and its info call leaves an
  // empty mapping and a shape with no dims.
  EXPECT_EQ(rotations(), 0);
  EXPECT_EQ(back.getShape(), shape);
  EXPECT_EQ(back.getChainIndex(), ctt.getChainIndex());
  expectValues(back, counting({10, 8}));
  TTShape out;
  TTRemapOps::SlotMapping mapping;
  EXPECT_FALSE(TTRemapOps::getCompressInfo(shape, out, mapping));
  EXPECT_TRUE(mapping.empty());
  EXPECT_EQ(out.getNumDims(), 0);
}

TEST_F(CompressTest, UncompressRefusesOtherLayouts)
{
  const TTShape shape = shapeOf({TTDim(10, 2), TTDim(3, 16)});
  const CTileTensor notCompressed = encryptCounting(shape);
  // Uncompressing expects a packed layout. Compressing refuses an unpacked tensor.
  EXPECT_THROW(TTRemapOps::getUncompress(notCompressed, shape), assert_error);
  EXPECT_EQ(errorOf([&] { TTRemapOps::getCompress(CTileTensor(he)); }),
            "This tile tensor has not been packed");
}

TEST_F(CompressTest, CacheIsKeyedAndBounded)
{
  TTShape out;
  TTRemapOps::SlotMapping mapping;
  const TTShape shape = shapeOf({TTDim(9, 2), TTDim(1, 4), TTDim(3, 4)});
  TTRemapOps::getCompressInfo(shape, out, mapping);
  const size_t size = TTRemapOps::getCompressionCacheSize();
  // The variant differs only in its duplication and unknown-slot flags. No cache entry is added
  // and the results match.
  TTShape variant = shape;
  variant.getDim(1).setFullyDuplicated();
  variant.getDim(2).setAreUnusedSlotsUnknown(true);
  TTShape out2;
  TTRemapOps::SlotMapping mapping2;
  TTRemapOps::getCompressInfo(variant, out2, mapping2);
  EXPECT_EQ(TTRemapOps::getCompressionCacheSize(), size);
  EXPECT_EQ(out2, out);
  EXPECT_EQ(mapping2, mapping);

  // 2 * MAX_CACHE_ITEMS distinct shapes still leave the cache at its bound.
  for (int n = 5; n < 5 + 2 * static_cast<int>(TTRemapOps::MAX_CACHE_ITEMS);
       ++n) {
    TTShape o;
    TTRemapOps::SlotMapping m;
    TTRemapOps::getCompressInfo(shapeOf({TTDim(n, 4), TTDim(1, 8)}), o, m);
  }
  EXPECT_EQ(TTRemapOps::getCompressionCacheSize(), TTRemapOps::MAX_CACHE_ITEMS);
}

} // namespace
} // namespace remaptest
} // namespace tilecrypt
