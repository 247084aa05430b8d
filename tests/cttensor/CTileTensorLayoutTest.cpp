/*
 * Tests how CTileTensor and PTileTensor change layout while keeping their values. It covers
 * slicing, combining several tensors, real and pseudo rotation, adding and removing dimensions,
 * flattening, reordering and resizing. Each check packs a counting tensor with the TtFixture
 * helpers, applies one operation, and compares the unpacked result with the same operation on the
 * cleartext DoubleTensor, or compares exact error text through errorOf. Many checks also read the
 * shape flag that marks unused slots as possibly holding leftover values.
 */
#include <gtest/gtest.h>

#include "TtFixture.h"

using namespace tilecrypt;
using namespace tilecrypt::tttest;

namespace {

class CTileTensorLayoutTest : public TtFixture
{};

// An interleaved dimension of n values in tiles of t, spread over e external tiles.
TTDim interleavedExt(int n, int t, int e)
{
  TTDim d = interleaved(n, t);
  d.setInterleavedExternalSize(e);
  return d;
}

/// The elements of v along dim 0 rotated: element (i + k) mod n moves to i.
DoubleTensor rotatedDim0(const DoubleTensor& v, int k)
{
  DoubleTensor r = v;
  const int n = v.getDimSize(0);
  // The double modulo keeps negative shifts in range; for example, n = 32, k = -1 and i = 0 read
  // element (-1 % 32 + 32) % 32 = 31.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < v.getDimSize(1); ++j)
      r.at(i, j) = v.at(((i + k) % n + n) % n, j);
  return r;
}

} // namespace

TEST_F(CTileTensorLayoutTest, Slices)
{
  struct Case
  {
    TTShape shape;
    std::vector<int> sizes;
    // dim is the dimension sliced (-1 counts from the end), unknown is the expected flag on the
    // sliced dimension, and tiles is the expected number of used tiles.
    int dim, start, depth;
    bool unknown;
    int tiles;
  };
  // Twenty values in tiles of 8 take 3 tiles. Slice 8..11 leaves elements 12 to 15 in its tile, so
  // the flag is true. Slice 16..19 reaches the end, and slice 0..7 fills exactly one tile, so both
  // keep the flag false. The interleaved cases spread 16 values over 2 external tiles.
  const Case cases[] = {
    {shapeOf({TTDim(20, 8), TTDim(4, 4)}), {20, 4}, 0, 8, 4, true, 1},
    {shapeOf({TTDim(20, 8), TTDim(4, 4)}), {20, 4}, 0, 16, 4, false, 1},
    {shapeOf({TTDim(20, 8), TTDim(4, 4)}), {20, 4}, 0, 0, 8, false, 1},
    {shapeOf({TTDim(20, 8), TTDim(4, 4)}), {20, 4}, -1, 0, 3, true, 3},
    {shapeOf({interleavedExt(16, 8, 2), TTDim(4, 4)}), {16, 4}, 0, 3, 10,
     true, 2},
    {shapeOf({interleavedExt(16, 8, 2), TTDim(4, 4)}), {16, 4}, 0, 0, 16,
     false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape.toString(VERBOSITY_REGULAR) + " from " +
                 std::to_string(c.start));
    const DoubleTensor v = counting(c.sizes);
    const CTileTensor a = packEncrypt(he, c.shape, v);
    const CTileTensor s = a.getSlice(c.dim, c.start, c.depth);
    // Maps -1 to dimension 1 for these two-dimensional shapes.
    const int d = c.dim < 0 ? c.dim + 2 : c.dim;
    EXPECT_EQ(s.getShape().getDim(d).getAreUnusedSlotsUnknown(), c.unknown);
    EXPECT_EQ(s.getShape().getNumUsedTiles(), c.tiles);
    expectNear(v.getSlice(d, c.start, c.depth), decryptUnpack(s), 1e-9);
  }
  const CTileTensor a =
    packEncrypt(he, shapeOf({TTDim(20, 8), TTDim(4, 4)}), counting({20, 4}));
  // Start 3 is not a multiple of the tile size 8, depth 0 is not positive, 16 + 5 exceeds 20, and
  // start 20 lies past the end.
  EXPECT_EQ(errorOf([&] { a.getSlice(0, 3, 2); }),
            "getSlice: for a non-interleaved dimension, startIndex 3 must be "
            "a multiple of the current dimension's tile size");
  EXPECT_EQ(errorOf([&] { a.getSlice(0, 8, 0); }),
            "Slice depth must be positive. Received: 0");
  EXPECT_EQ(errorOf([&] { a.getSlice(0, 16, 5); }),
            "getSlice: Invalid sliceDepth 5 when startIndex is 16");
  EXPECT_EQ(errorOf([&] { a.getSlice(0, 20, 1); }),
            "getSlice: Invalid startIndex 20");
}

TEST_F(CTileTensorLayoutTest, PlainSlices)
{
  const TTShape s = shapeOf({TTDim(10, 4), TTDim(8, 8)});
  const DoubleTensor v = counting({10, 8});
  const PTileTensor p = packPlain(he, s, v);
  // Elements 4 to 9 take tiles 1 and 2, and the slice reaches the end of the dimension.
  const PTileTensor sl = p.getSlice(0, 4, 6);
  EXPECT_EQ(sl.getShape().getDim(0).getOriginalSize(), 6);
  EXPECT_EQ(sl.getShape().getNumUsedTiles(), 2);
  // The slice reaches the end of the dimension: its unused slots stay known.
  EXPECT_FALSE(sl.getShape().getDim(0).getAreUnusedSlotsUnknown());
  // Slice 0..5 leaves elements 6 and 7 in the second tile, so the flag is true.
  EXPECT_TRUE(p.getSlice(0, 0, 6).getShape().getDim(0)
                .getAreUnusedSlotsUnknown());
  expectNear(v.getSlice(0, 0, 6), unpackPlain(p.getSlice(0, 0, 6)), 1e-9);
  expectNear(v.getSlice(0, 4, 6), unpackPlain(sl), 1e-9);
  expectNear(v.getSlice(1, 0, 5), unpackPlain(p.getSlice(-1, 0, 5)), 1e-9);
  // The plaintext slice reports its own shorter messages for the same kinds of error: start 2 is
  // not a multiple of 4, 8 + 3 exceeds 10, start 10 is past the end, and dimension 2 does not
  // exist.
  EXPECT_EQ(errorOf([&] { p.getSlice(0, 2, 4); }),
            "StartIndex must be a multiple of dim tile size");
  EXPECT_EQ(errorOf([&] { p.getSlice(0, 8, 3); }), "Invalid sliceDepth");
  EXPECT_EQ(errorOf([&] { p.getSlice(0, 10, 1); }), "Invalid startIndex");
  EXPECT_EQ(errorOf([&] { p.getSlice(2, 0, 1); }), "Invalid dim");

  // A slice of an interleaved dimension whose depth is a multiple of the
  // tile size still holds the following elements in its unused slots.
  const TTShape is = shapeOf({interleavedExt(16, 8, 2), TTDim(4, 4)});
  const DoubleTensor w = counting({16, 4});
  const PTileTensor ip = packPlain(he, is, w).getSlice(0, 0, 8);
  EXPECT_TRUE(ip.getShape().getDim(0).getAreUnusedSlotsUnknown());
  expectNear(w.getSlice(0, 0, 8), unpackPlain(ip), 1e-9);
}

TEST_F(CTileTensorLayoutTest, Combining)
{
  const TTShape s = shapeOf({TTDim(8, 8), TTDim(4, 4)});
  std::vector<CTileTensor> parts;
  std::vector<std::shared_ptr<const DoubleTensor>> values;
  for (int k = 0; k < 3; ++k) {
    values.push_back(std::make_shared<DoubleTensor>(
      counting({8, 4}, 0.01 * (k + 1), k)));
    parts.push_back(packEncrypt(he, s, *values.back()));
  }
  // Three 8 x 4 parts joined along dimension 0 give 24 x 4, in the same order as joinSlices.
  const CTileTensor r = CTileTensor::combineAlongDim(parts, 0);
  EXPECT_EQ(r.getShape().getOriginalSizes(), (std::vector<int>{24, 4}));
  expectNear(*DoubleTensor::joinSlices(values, 0), decryptUnpack(r), 1e-9);

  // Three values in a tile of 4 leave an unused slot on the dimension being joined, so the combine
  // is refused.
  const TTShape unused = shapeOf({TTDim(8, 8), TTDim(3, 4)});
  const std::vector<CTileTensor> withUnused(
    2, packEncrypt(he, unused, counting({8, 3})));
  EXPECT_EQ(errorOf([&] { CTileTensor::combineAlongDim(withUnused, 1); }),
            "Combining along a dimension with unused slots is not supported");
  std::vector<CTileTensor> levels = parts;
  // One part dropped a chain index, so the chain indices no longer match.
  levels[1].reduceChainIndex();
  EXPECT_EQ(errorOf([&] { CTileTensor::combineAlongDim(levels, 0); }),
            "CTileTensors with different chain indexes are given. Can not "
            "combine");
  EXPECT_EQ(errorOf([&] { CTileTensor::combineAlongDim({}, 0); }),
            "Empty vector is given. Can not combine.");

  // A 2 x 1 x 3 grid.
  std::vector<std::vector<std::vector<CTileTensor>>> grid(
    2, std::vector<std::vector<CTileTensor>>(1));
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 3; ++k)
      grid[i][0].push_back(
        packEncrypt(he, s, counting({8, 4}, 0.01, 10 * i + k)));
  const CTileTensor g = CTileTensor::combine(grid);
  EXPECT_EQ(g.getShape().getOriginalSizes(),
            (std::vector<int>{2, 1, 3, 8, 4}));
  EXPECT_EQ(g.getShape().getNumUsedTiles(), 6);
  const DoubleTensor gv = decryptUnpack(g);
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < 8; ++a)
        for (int b = 0; b < 4; ++b)
          ASSERT_DOUBLE_EQ(gv.at(i, 0, k, a, b),
                           counting({8, 4}, 0.01, 10 * i + k).at(a, b));
  // Emptying grid[1] makes the grid ragged.
  grid[1].clear();
  EXPECT_EQ(errorOf([&] { CTileTensor::combine(grid); }),
            "The given vector does not represent a 3D tensor: cts[1].size() = "
            "0, while cts[0].size() = 1");
}

TEST_F(CTileTensorLayoutTest, Rotations)
{
  const DoubleTensor v = counting({32, 1});
  CTileTensor a = packEncrypt(he, shapeOf({TTDim(32, 32), TTDim(1, 1)}), v);
  // Result element i is input element (i + 3) mod 32. The next rotation by -4 brings the net shift
  // to -1.
  a.rotateAlongDim(0, 3);
  expectNear(rotatedDim0(v, 3), decryptUnpack(a), 1e-9, "basic");
  a.rotateAlongDim(0, -4);
  expectNear(rotatedDim0(v, -1), decryptUnpack(a), 1e-9, "negative");

  const DoubleTensor w = counting({64, 1});
  // Shift 64 is a full cycle of the 64 interleaved values and must leave them in place.
  for (int k : {3, -5, 2, 64}) {
    CTileTensor b = packEncrypt(
      he, shapeOf({interleavedExt(64, 32, 2), TTDim(1, 1)}), w);
    b.rotateAlongDim(0, k);
    expectNear(rotatedDim0(w, k), decryptUnpack(b), 1e-9,
               "interleaved by " + std::to_string(k));
  }

  const DoubleTensor m = counting({4, 8});
  CTileTensor c = packEncrypt(he, shapeOf({TTDim(4, 4), TTDim(8, 8)}), m);
  // Dimension 1 is not the first non-trivial dimension here, so real rotation is refused.
  EXPECT_EQ(errorOf([&] { c.rotateAlongDim(1, 1); }),
            "Real rotation is only supported when dim is the first "
            "non-trivial dimension and it doesn't contain any unused slots.");
  c.pseudoRotateAlongDim(1, 1, false);
  const DoubleTensor cv = decryptUnpack(c);
  // Only columns 0 to 6 are checked, because the pseudo rotation does not define what reaches the
  // last column.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 7; ++j)
      EXPECT_DOUBLE_EQ(cv.at(i, j), m.at(i, j + 1));

  CTileTensor two =
    packEncrypt(he, shapeOf({TTDim(8, 4), TTDim(8, 8)}), counting({8, 8}));
  // A shift of 0 passes, but shifting dimension 0, which spans two tiles of 4, is refused.
  two.pseudoRotateAlongDim(0, 0, true);
  EXPECT_EQ(errorOf([&] { two.pseudoRotateAlongDim(0, 1, false); }),
            "pseudo-rotation failed: When the rotated dimension is not "
            "interleaved, it must have an external size of 1");
}

TEST_F(CTileTensorLayoutTest, AddAndRemoveDims)
{
  const DoubleTensor v = counting({8, 1, 4});
  CTileTensor a = packEncrypt(
    he, shapeOf({TTDim(8, 8), TTDim(1, 1), TTDim(4, 4)}), v);
  // Only a dimension of original size 1 and tile size 1 can be removed.
  a.removeDim(1);
  EXPECT_EQ(a.getShape().getOriginalSizes(), (std::vector<int>{8, 4}));
  DoubleTensor w = v;
  w.removeDim(1);
  expectNear(w, decryptUnpack(a), 1e-9);
  EXPECT_EQ(errorOf([&] { a.removeDim(0); }),
            "Cannot remove dimension: it must have original size 1 and tile "
            "size 1.");
  // addDim(-1) appends at the end. The three calls turn (8, 4) into (8, 4, 1), then (8, 4, 1, 1),
  // then (1, 8, 4, 1, 1).
  a.addDim(-1);
  a.addDim(2);
  a.addDim(0);
  EXPECT_EQ(a.getShape().getOriginalSizes(),
            (std::vector<int>{1, 8, 4, 1, 1}));
  EXPECT_EQ(a.getImplTensorStrides().size(), 5u);
  CTileTensor b = packEncrypt(he, shapeOf({TTDim(1, 1), TTDim(32, 32)}),
                              counting({1, 32}));
  // With only two dimensions, removal is refused.
  EXPECT_EQ(errorOf([&] { b.removeDim(0); }), "Number of dims is less than 3");
}

TEST_F(CTileTensorLayoutTest, Flattening)
{
  // [2/2, 1/4, */4] -> [2/2, 1/16], unknown slots.
  CTileTensor a = packEncrypt(
    he, shapeOf({TTDim(2, 2), TTDim(1, 4), duplicated(4)}), counting({2, 1, 1}));
  // Merges dimensions 1 and 2 (the end index is excluded), so the tile sizes 4 and 4 give 16.
  a.flatten(1, 3);
  EXPECT_EQ(a.getShape().getDim(1).getTileSize(), 16);
  EXPECT_TRUE(a.getShape().getDim(1).getAreUnusedSlotsUnknown());
  DoubleTensor e = counting({2, 1, 1});
  e.reshape({2, 1}, false, true);
  expectNear(e, decryptUnpack(a), 1e-9);
  CTileTensor b = packEncrypt(
    he, shapeOf({TTDim(2, 2), duplicated(4), duplicated(4)}), e);
  // Two fully duplicated dimensions merge into one fully duplicated dimension.
  b.flatten(1, 3);
  EXPECT_TRUE(b.getShape().getDim(1).isFullyDuplicated());
  EXPECT_EQ(errorOf([&] { b.flatten(1, 1); }),
            "In flatten, startDim must be < endDim");

  // [10/4, 8/8, 1/1] -> [80/32, 1/1].
  const DoubleTensor v = counting({10, 8, 1});
  CTileTensor c = packEncrypt(
    he, shapeOf({TTDim(10, 4), TTDim(8, 8), TTDim(1, 1)}), v);
  // Tile sizes 4 * 8 give tiles of 32, so the 80 values take 3 tiles.
  c.flattenFullDims(0, 2);
  EXPECT_EQ(c.getShape().getOriginalSizes(), (std::vector<int>{80, 1}));
  EXPECT_EQ(c.getShape().getNumUsedTiles(), 3);
  // Rows are flattened in row-major order: element (i, j) moves to i * 8 + j.
  DoubleTensor f({80, 1});
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 8; ++j)
      f.at(i * 8 + j, 0) = v.at(i, j, 0);
  expectNear(f, decryptUnpack(c), 1e-9);
  // Dimension 1 has 6 values in a tile of 8, so it has unused slots and cannot be flattened after
  // the first dimension.
  CTileTensor d = packEncrypt(
    he, shapeOf({TTDim(10, 4), TTDim(6, 8), TTDim(1, 1)}), counting({10, 6, 1}));
  EXPECT_EQ(errorOf([&] { d.flattenFullDims(0, 2); }),
            "All flattened dimensions after the first one must have no "
            "unused slots");
}

TEST_F(CTileTensorLayoutTest, ReorderingAndResizing)
{
  const DoubleTensor v = counting({32, 3});
  CTileTensor a = packEncrypt(he, shapeOf({TTDim(32, 32), TTDim(3, 1)}), v);
  // Dimension 1 has tile size 1, so swapping the dimensions keeps the relative order of the
  // dimensions with tile size above 1.
  a.reorderDims({1, 0});
  DoubleTensor t = v;
  t.reorderDims({1, 0});
  expectNear(t, decryptUnpack(a), 1e-9);
  CTileTensor b =
    packEncrypt(he, shapeOf({TTDim(4, 4), TTDim(8, 8)}), counting({4, 8}));
  const TTShape before = b.getShape();
  EXPECT_EQ(errorOf([&] { b.reorderDims({1, 0}); }),
            "The relative order of dimensions with tile size > 1 is not the "
            "same as in dimOrder.");
  // The failed reorders, including the duplicate index here, must leave the shape unchanged, as
  // checked below.
  EXPECT_THROW(b.reorderDims({0, 0}), std::runtime_error);
  EXPECT_EQ(errorOf([&] { b.reorderDims({0}); }),
            "dimOrder size doesn't match number of dims.");
  EXPECT_EQ(b.getShape(), before);

  const DoubleTensor w = counting({10, 8});
  const TTShape s = shapeOf({TTDim(10, 4), TTDim(8, 8)});
  struct Case
  {
    int size, tiles;
    bool unknown;
  };
  // Ten values in tiles of 4 take 3 tiles. Shrinking to 6 leaves old values 6 and 7 in tile 1, so
  // the flag is true. Sizes 8, 12 and 16 end on a tile boundary or grow into empty slots, so the
  // flag stays false.
  for (const Case& c : {Case{6, 2, true}, Case{12, 3, false},
                        Case{8, 2, false}, Case{16, 4, false}}) {
    SCOPED_TRACE(c.size);
    CTileTensor r = packEncrypt(he, s, w);
    r.resizeOriginalDim(0, c.size);
    EXPECT_EQ(r.getShape().getNumUsedTiles(), c.tiles);
    EXPECT_EQ(r.getShape().getDim(0).getAreUnusedSlotsUnknown(), c.unknown);
    DoubleTensor e = w;
    e.resizeDim(0, c.size);
    expectNear(e, decryptUnpack(r), 1e-9);
  }
  CTileTensor u = packEncrypt(he, shapeOf({TTDim(6, 4), TTDim(8, 8)}),
                              counting({6, 8}));
  // Shrinking to 5 leaves old element 5 in an unused slot. Growing to 8 is then refused, and the
  // shape stays as it was.
  u.resizeOriginalDim(0, 5);
  const TTShape beforeGrow = u.getShape();
  EXPECT_THROW(u.resizeOriginalDim(0, 8), std::invalid_argument);
  EXPECT_EQ(u.getShape(), beforeGrow);
  EXPECT_EQ(errorOf([&] { u.resizeOriginalDim(0, 0); }),
            "Size cannot be non-positive when resizing.");
}
