/*
 * Checks TTIterator against an independent brute-force model of the tile layout. enumerateSlots
 * works out, for every used tile and slot, whether the slot holds data, whether it is unknown, and
 * which flat original element it holds, using only the shape's sizes. The main test walks the
 * iterator tile by tile and slot by slot and compares each position, and each nextUsedInTile jump,
 * with that table. Further tests pin hand-worked positions, bounds errors and the iterator's
 * self-check output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hebase/utils/Assert.h"
#include "math/TTIterator.h"
#include "math/TTShape.h"

using namespace tilecrypt;

namespace {

/// What a slot holds, computed directly from the layout rules.
struct Slot
{
  // False when any dimension's logical index reaches past its data.
  bool used;
  // Set when an out-of-range dimension marks its unused slots as unknown.
  bool unknown;
  int original; // flat, first dimension fastest; -1 when unused
};

/// Brute-force enumeration: slots[tile][slot].
std::vector<std::vector<Slot>> enumerateSlots(const TTShape& s)
{
  const int n = s.getNumDims();
  const std::vector<int> ext = s.getExternalSizes();
  const std::vector<int> tiles = s.getTileSizes();
  const std::vector<int> orig = s.getOriginalSizes(false);
  std::vector<std::vector<Slot>> res(s.getNumUsedTiles());
  for (int t = 0; t < s.getNumUsedTiles(); ++t) {
    std::vector<int> e(n);
    // The tile index splits into per-dimension external indexes, first dimension fastest; with
    // external sizes {3, 2}, t = 4 gives e = {1, 1}.
    for (int d = 0, r = t; d < n; ++d) { // first dimension fastest
      e[d] = r % ext[d];
      r /= ext[d];
    }
    for (int slot = 0; slot < s.getNumSlotsInTile(); ++slot) {
      std::vector<int> in(n);
      // The slot index splits into in-tile indexes, last dimension fastest; with tiles {8, 4},
      // slot 4 gives in = {1, 0}.
      for (int d = n - 1, r = slot; d >= 0; --d) { // last dimension fastest
        in[d] = r % tiles[d];
        r /= tiles[d];
      }
      std::vector<int> logical(n);
      for (int d = 0; d < n; ++d) {
        const TTDim& dim = s.getDim(d);
        // Interleaved dims step by the external size inside a tile, so tile 1 of 10~4/4 holds 1, 5
        // and 9. Plain dims put tile e at e * tile + in.
        logical[d] = dim.isInterleaved() ? e[d] + in[d] * ext[d]
                                         : e[d] * tiles[d] + in[d];
      }
      // Diagonalized shapes replace the first two logical indexes using the combined in-tile slot
      // sl. With steps = ceil(sqrt(t1)), the remainder r of e[0] within a block of t1 tiles shifts
      // dim 0 forward by r % steps and dim 1 back by (r / steps) * steps, each wrapped within its
      // block. For t1 = 4 and r = 3 the shifts are +1 and -2.
      if (s.isDiagonalized()) {
        const int t0 = tiles[0];
        const int t1 = tiles[1];
        const int big = t0 * t1;
        const int steps = static_cast<int>(std::ceil(std::sqrt(double(t1))));
        const int q = e[0] / t1;
        const int r = e[0] % t1;
        const int sl = in[0] * t1 + in[1];
        logical[0] = q * big + (sl + r % steps) % big;
        logical[1] = e[1] * t1 + (((sl - (r / steps) * steps) % t1) + t1) % t1;
      }
      Slot res1{true, false, 0};
      int stride = 1;
      for (int d = 0; d < n; ++d) {
        const TTDim& dim = s.getDim(d);
        // A complex-packed slot holds two consecutive elements, so its first element is 2 *
        // logical.
        const int l = dim.getIsComplexPacked() ? 2 * logical[d] : logical[d];
        // Duplicated dims are in range up to the copy count, and dims of original size 1 add
        // nothing to the flat index.
        const int limit = dim.getNumDuplicated() > 1 ? dim.getNumDuplicated()
                                                     : dim.getOriginalSize();
        if (l >= limit) {
          res1.used = false;
          if (dim.getAreUnusedSlotsUnknown())
            res1.unknown = true;
        } else if (dim.getOriginalSize() > 1) {
          res1.original += l * stride;
        }
        // The flat index puts the first dimension fastest: for [5/8, 3/4], element (1, 0) is 1 and
        // (0, 2) is 10.
        stride *= orig[d];
      }
      if (!res1.used)
        res1.original = -1;
      res[t].push_back(res1);
    }
  }
  return res;
}

// Appends each dimension at the end (-1), then optionally diagonalizes the shape.
TTShape make(std::initializer_list<TTDim> dims, bool diag = false)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d, -1);
  if (diag)
    s.setDiagonalized(true);
  return s;
}

TTDim interleaved(int n, int t, int ext)
{
  TTDim d(n, t, 1, false, true);
  d.setInterleavedExternalSize(ext);
  return d;
}

// Covers padding, interleaving with forced external sizes, duplication, unknown slots, tile size
// 1, complex packing, and diagonalized shapes, some with a third dimension.
std::vector<TTShape> testShapes()
{
  return {
    make({TTDim(5, 8), TTDim(3, 4)}),
    make({interleaved(10, 4, 4)}),
    make({interleaved(3, 2, 8)}),
    make({TTDim(1, 8, 8), TTDim(5, 8)}),
    make({TTDim(5, 8, 1, true), TTDim(3, 4)}),
    make({TTDim(3, 2), TTDim(5, 4, 1, true), TTDim(2, 2)}),
    make({interleaved(7, 2, 5), TTDim(5, 4)}),
    make({TTDim(1, 4, 2), TTDim(3, 2, 1, false, true)}),
    make({TTDim(5, 1), TTDim(3, 4)}),
    make({TTDim(8, 4, 1, false, false, true)}),
    make({TTDim(3, 2), TTDim(10, 4, 1, true, false, true)}),
    make({TTDim(1, 4, 8, false, false, true), TTDim(3, 2)}),
    make({TTDim(16, 2), TTDim(8, 4)}, true),
    make({TTDim(10, 2), TTDim(6, 4), TTDim(3, 2)}, true),
    make({TTDim(9, 4), TTDim(9, 4)}, true),
  };
}

} // namespace

TEST(TTIteratorTest, MatchesBruteForceEnumeration)
{
  for (const TTShape& s : testShapes()) {
    SCOPED_TRACE(s.toString(VERBOSITY_REGULAR));
    const auto expected = enumerateSlots(s);
    TTIterator it(s);
    int tile = 0;
    do {
      // Guards against the iterator producing more tiles than the model.
      ASSERT_LT(tile, static_cast<int>(expected.size()));
      int slot = 0;
      do {
        const Slot& e = expected[tile][slot];
        ASSERT_NO_THROW(
          it.assertEquals(slot, tile, e.original, e.used, e.unknown))
          << "tile " << tile << " slot " << slot;
        // From every slot, the next used slot of the tile.
        int next = slot + 1;
        while (next < s.getNumSlotsInTile() && !expected[tile][next].used)
          ++next;
        // Advancing the copy must not move the outer iteration, which the check on the internal
        // position below confirms.
        TTIterator copy(it);
        if (next < s.getNumSlotsInTile()) {
          ASSERT_TRUE(copy.nextUsedInTile()) << "tile " << tile << " slot "
                                             << slot;
          EXPECT_EQ(next, copy.getInternalPos());
          EXPECT_EQ(expected[tile][next].original, copy.getOriginalPos());
        } else {
          EXPECT_FALSE(copy.nextUsedInTile())
            << "tile " << tile << " slot " << slot;
        }
        EXPECT_EQ(slot, it.getInternalPos()); // the copy is independent
        ++slot;
      } while (it.nextInTile());
      EXPECT_EQ(s.getNumSlotsInTile(), slot);
      ++tile;
    } while (it.nextTile());
    EXPECT_EQ(s.getNumUsedTiles(), tile);
    // After the last tile, the iterator is expected to be back at external position 0.
    EXPECT_EQ(0, it.getExternalPos());

    // Random access to tiles.
    for (int t = s.getNumUsedTiles() - 1; t >= 0; --t) {
      // Tiles are visited in reverse order to check that setTile works from any position.
      it.setTile(t);
      it.assertEquals(0, t, expected[t][0].original, expected[t][0].used,
                      expected[t][0].unknown);
    }
  }
}

TEST(TTIteratorTest, WorkedExamples)
{
  // [5/8, 3/4]: slot 3 is unused, slot 4 holds (1, 0); nextUsedInTile from
  // slot 2 goes to slot 4.
  const TTShape s = make({TTDim(5, 8), TTDim(3, 4)});
  TTIterator it(s);
  // Two steps reach slot 2, in-tile (0, 2), which is element 0 + 2 * 5 = 10. Slot 3 has column
  // index 3, past size 3, so it is unused.
  it.nextInTile();
  it.nextInTile();
  EXPECT_TRUE(it.isUsed());
  EXPECT_EQ(10, it.getOriginalPos()); // element (0, 2)
  it.nextInTile();
  EXPECT_FALSE(it.isUsed());
  TTIterator from2(s);
  from2.nextInTile();
  from2.nextInTile();
  EXPECT_TRUE(from2.nextUsedInTile());
  EXPECT_EQ(4, from2.getInternalPos());
  EXPECT_EQ(1, from2.getOriginalPos());

  // 10~4/4: tile 1 holds elements 1, 5, 9; position 3 is unused.
  TTIterator il(make({interleaved(10, 4, 4)}));
  il.setTile(1);
  std::vector<int> got;
  do
    got.push_back(il.isUsed() ? il.getOriginalPos() : -1);
  while (il.nextInTile());
  EXPECT_EQ((std::vector<int>{1, 5, 9, -1}), got);

  // Complex packed 8(c)/4: slot j holds elements 2j and 2j + 1.
  const TTShape c = make({TTDim(3, 2), TTDim(8, 4, 1, false, false, true)});
  TTIterator ci(c);
  for (int j = 0; j < 4; ++j) {
    // Dim 0 has size 3, so element (0, 2j) is 2j * 3 and its imaginary partner (0, 2j + 1) is 3
    // further on.
    EXPECT_EQ(2 * j * 3, ci.getOriginalPos());
    EXPECT_EQ(2 * j * 3 + 3, ci.getOriginalComplexPackedImaginaryPos());
    ci.nextInTile();
  }

  // setExternalIndex moves along one dimension of the tile grid.
  TTIterator ext(make({TTDim(10, 4), TTDim(7, 4)}));
  // External sizes are {3, 2}. Setting dim 1 to 1 gives tile 0 + 1 * 3 = 3, whose first slot is
  // element (0, 4) = 4 * 10.
  ext.setExternalIndex(1, 1);
  EXPECT_EQ(3, ext.getExternalPos());
  EXPECT_EQ(40, ext.getOriginalPos()); // element (0, 4)
  // Index 2 is past the 2 tiles of dim 1, and tile 6 is past the 6 tiles in all.
  EXPECT_THROW(ext.setExternalIndex(1, 2), std::out_of_range);
  EXPECT_THROW(ext.setTile(6), std::out_of_range);
}

TEST(TTIteratorTest, SelfCheckAndIncompleteShape)
{
  const TTShape s = make({TTDim(5, 8), TTDim(3, 4)});
  TTIterator it(s);
  // assertEquals prints the iterator's state to stdout before it throws; the capture keeps that
  // output for the check below.
  testing::internal::CaptureStdout();
  try {
    // Expects slot 1 and unused while the iterator is at slot 0 and used, so both mismatches are
    // listed.
    it.assertEquals(1, 0, 0, false, false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string("TTIterator assertion failed: Expecting internal "
                          "pos=1\nExpecting used=0\n"),
              e.what());
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, printed.find("Tile tensor iterator: Shape=[5/8, 3/4]\n"));
  // A shape without original sizes (all -1) cannot be iterated.
  EXPECT_THROW(TTIterator(TTShape({8, 4})), assert_error);
}
