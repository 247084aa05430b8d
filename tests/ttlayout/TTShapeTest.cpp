/*
 * Exercises TTShape, an ordered list of TTDim whose first two dims can be diagonalized as a pair,
 * along with the TTDiagUtils slot mapping. The tests cover derived counts, adding, removing,
 * reordering and slicing dims, size and compatibility assertions, diagonalization rules and binary
 * save/load. Like the dimension tests, they compare exact exception text and check that a throwing
 * mutator or load leaves the shape equal to a snapshot.
 */
#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>

#include "math/TTShape.h"
#include "math/impl/TTDiagUtils.h"

using namespace tilecrypt;

namespace {

// Text form used by every expectation, e.g. "[5/8, 3/4]".
std::string text(const TTShape& s) { return s.toString(VERBOSITY_REGULAR); }

template <typename F>
void expectThrowMessage(F&& f, const std::string& message)
{
  try {
    f();
    FAIL() << "expected an exception with: " << message;
  } catch (const std::exception& e) {
    EXPECT_EQ(message, e.what());
  }
}

// Builds a shape from tile sizes, then sets the original sizes; without the second step each dim
// prints -1.
TTShape shape(std::initializer_list<int> tiles, std::initializer_list<int> sizes)
{
  TTShape s(tiles);
  s.setOriginalSizes(sizes);
  return s;
}

} // namespace

TEST(TTShapeTest, QueriesOfShapes)
{
  // Given only tile sizes, every dim starts incomplete.
  TTShape s({8, 4});
  EXPECT_EQ("[-1/8, -1/4]", text(s));
  EXPECT_TRUE(s.isIncomplete());
  EXPECT_TRUE(s.areAllDimsIncomplete());
  s.setOriginalSizes({5, 3});
  EXPECT_EQ("[5/8, 3/4]", text(s));
  EXPECT_EQ(1, s.getNumUsedTiles());
  // Each tile has 8 * 4 = 32 slots, the data has 5 * 3 = 15 original slots, and both sizes fit in
  // one tile.
  EXPECT_EQ(32, s.getNumSlotsInTile());
  EXPECT_EQ(15, s.getNumOriginalSlots());

  const TTShape three = shape({8, 4, 2}, {5, 3, 2});
  // Offsets are products of the later tile sizes (4 * 2 = 8, then 2, then 1), so the last
  // dimension is fastest inside a tile.
  EXPECT_EQ(8, three.getRotateOffsetOfDim(0));
  EXPECT_EQ(2, three.getRotateOffsetOfDim(1));
  EXPECT_EQ(1, three.getRotateOffsetOfDim(2));
  EXPECT_EQ("( 8 x 4 x 2 )", three.tileLayoutToString());
  EXPECT_EQ("(  )", TTShape().tileLayoutToString());

  const TTShape ext = shape({4, 4}, {10, 7});
  // ceil(10 / 4) = 3 and ceil(7 / 4) = 2 give 6 tiles.
  EXPECT_EQ((std::vector<int>{3, 2}), ext.getExternalSizes());
  EXPECT_EQ(6, ext.getNumUsedTiles());

  const TTShape batch = shape({1, 1, 256}, {1, 1, 100});
  // Dims 0 and 1 have tile size 1, so dim 2 is the first non-degenerate tile dim.
  EXPECT_TRUE(batch.isBatchPacking(-1));
  EXPECT_FALSE(batch.isBatchPacking(2));
  EXPECT_FALSE(shape({2, 256}, {2, 100}).isBatchPacking(-1));
  EXPECT_TRUE(batch.isFirstNonDegenerateTileDim(2));
  EXPECT_FALSE(batch.isFirstNonDegenerateTileDim(1));

  // Duplicating dim 0, whose size is 1, fills its 16 slots; called with true, getOriginalSizes
  // reports the 16 copies.
  TTShape dup = shape({16, 256}, {1, 100}).getWithDuplicatedDim(0);
  EXPECT_EQ("[*/16, 100/256]", text(dup));
  EXPECT_TRUE(dup.includesDuplicatedSlots());
  EXPECT_EQ((std::vector<int>{16, 100}), dup.getOriginalSizes(true));
  EXPECT_THROW(dup.getWithDuplicatedDim(5), std::out_of_range);
  // The incomplete copy resets the original sizes to -1 and drops the duplication.
  EXPECT_EQ("[-1/16, -1/256]", text(dup.getIncompleteTileSizesAndInterleaved()));
}

TEST(TTShapeTest, StructuralOperations)
{
  TTShape s = shape({8, 4}, {5, 3});
  // Removal needs at least 3 dims, and index 2 is out of range for a shape of 2 dims.
  expectThrowMessage([&] { s.removeDim(0); }, "Number of dims is less than 3");
  expectThrowMessage([&] { s.removeDim(2); }, "Given dim doesn't exists");
  // Index 7 and index -1 both append, and index 0 inserts at the front.
  s.addDim(TTDim(2, 2), 7);
  s.addDim(TTDim(6, 8), -1);
  s.addDim(TTDim(1, 1), 0);
  EXPECT_EQ("[1, 5/8, 3/4, 2/2, 6/8]", text(s));
  s.removeDim(0);
  // After the front dim is removed the list is [5/8, 3/4, 2/2, 6/8]. The order {3, 0, 2} keeps
  // only the listed dims, so 3/4 is dropped.
  s.reorderDims({3, 0, 2});
  EXPECT_EQ("[6/8, 5/8, 2/2]", text(s));
  // Index 3 no longer exists, and the shape stays as it was.
  EXPECT_THROW(s.reorderDims({0, 3}), std::invalid_argument);
  EXPECT_EQ("[6/8, 5/8, 2/2]", text(s));
  // Sub shapes take the dims in [begin, end), and an empty range throws.
  EXPECT_EQ("[5/8, 2/2]", text(s.getSubShape(1, 3)));
  expectThrowMessage([&] { s.getSubShape(2, 2); },
                     "Can't return an empty sub shape");

  // Passes although dim 0 has size 6, so a 0 entry is not compared.
  s.assertOriginalSizes({0, 5, 2});
  expectThrowMessage([&] { s.assertOriginalSizes({6, 4, 2}); },
                     "expected shape with original size of 4");
  expectThrowMessage([&] { s.assertOriginalSizes({6}); },
                     "expected shape with 1 dims");
  // Compatibility reports a differing dim count first, then the first mismatching dim.
  expectThrowMessage(
    [] { shape({8}, {5}).assertCompatible(shape({8, 4}, {5, 3}),
                                          ADDITIVE_ACTION_TYPE, ""); },
    "Mismatching order: 1 vs 2");
  expectThrowMessage(
    [] { shape({8, 4}, {5, 3}).assertCompatible(shape({8, 4}, {5, 2}),
                                                ADDITIVE_ACTION_TYPE, "t"); },
    "Dimension 1 mismatches: 3/4 vs. 2/4");
  expectThrowMessage(
    [] {
      shape({8, 4}, {5, 3})
        .allowDimPacking(0, {INTERLEAVED_TILING}, {}, "op");
    },
    "Operation op is not applicable to basic tiling");
  expectThrowMessage([] { shape({8}, {5}).validateDimExists(1); },
                     "Dimension 1 does not exist for this shape");

  // Broadcasting over a fully duplicated dimension.
  TTShape a = shape({8, 4}, {1, 3}).getWithDuplicatedDim(0);
  const TTShape b = shape({8, 4}, {5, 3});
  EXPECT_TRUE(a.isCompatible(b, ADDITIVE_ACTION_TYPE));
  a.applyCompatibilityAdjustments(b, ADDITIVE_ACTION_TYPE);
  // The duplicated value also lands in the slots the result does not use.
  EXPECT_EQ("[5?/8, 3/4]", text(a));
}

TEST(TTShapeTest, FailedMutatorsLeaveShapeUnchanged)
{
  TTShape s({8, 4});
  // A zero size fails before any dim changes, so the shape still prints -1 sizes; a wrong count
  // throws runtime_error instead.
  EXPECT_THROW(s.setOriginalSizes({5, 0}), std::invalid_argument);
  EXPECT_EQ("[-1/8, -1/4]", text(s));
  EXPECT_THROW(s.setOriginalSizes({5}), std::runtime_error);

  TTShape i({4, 4});
  // An interleaved second dim blocks diagonalization, and the snapshot and dim 0's flag show that
  // nothing was half applied.
  i.getDim(1).setInterleaved(true);
  i.setOriginalSizes({8, 8});
  const TTShape before = i;
  EXPECT_THROW(i.setDiagonalized(true), std::invalid_argument);
  EXPECT_EQ(before, i);
  EXPECT_FALSE(i.getDim(0).isDiagonalized());
}

TEST(TTShapeTest, Diagonalization)
{
  expectThrowMessage([] { shape({8}, {5}).setDiagonalized(true); },
                     "To turn on diagonlization at least two dimensions must "
                     "be present");
  // The block size is 8 * 8 = 64, 64 rows fill 8 tiles, and only dim 0 is marked (d) in the text.
  TTShape d = shape({8, 8}, {64, 64});
  d.setDiagonalized(true);
  EXPECT_EQ("[ (d)64/8, 64/8]", text(d));
  EXPECT_EQ(64, d.getDim(0).getDiagonalizedBlockSize());
  EXPECT_EQ(64, d.getDim(1).getDiagonalizedBlockSize());
  EXPECT_EQ(0, d.getDim(0).getDiagonalizedDimIndex());
  EXPECT_EQ(1, d.getDim(1).getDiagonalizedDimIndex());
  // Dimension 0 spans whole blocks of 64 rows: 8 tiles.
  EXPECT_EQ((std::vector<int>{8, 8}), d.getExternalSizes());
  // 70 rows need ceil(70 / 64) = 2 blocks of 8 tiles each, 16 in all.
  TTShape r = shape({8, 8}, {70, 64});
  r.setDiagonalized(true);
  EXPECT_EQ(16, r.getDim(0).getExternalSize());

  // Diagonalizing a 3-dim shape pairs dims 0 and 1. Any slice that splits the pair throws, and so
  // do any reorder (even the identity), an insert at index 1 and adding another diagonalized dim.
  // Dim 2 can still be sliced off or removed.
  TTShape d3 = shape({2, 4, 2}, {16, 8, 2});
  d3.setDiagonalized(true);
  EXPECT_THROW(d3.getSubShape(1, 3), std::invalid_argument);
  EXPECT_THROW(d3.getSubShape(0, 1), std::invalid_argument);
  EXPECT_TRUE(d3.getSubShape(0, 2).isDiagonalized());
  EXPECT_FALSE(d3.getSubShape(2, 3).getDim(0).isDiagonalized());
  EXPECT_THROW(d3.removeDim(1), std::invalid_argument);
  EXPECT_THROW(d3.reorderDims({0, 1, 2}), std::invalid_argument);
  EXPECT_THROW(d3.addDim(TTDim(2, 2), 1), std::invalid_argument);
  EXPECT_THROW(d3.addDim(d3.getDim(0), 3), std::invalid_argument);
  d3.removeDim(2);
  EXPECT_EQ("[ (d)16/2, 8/4]", text(d3));
  // Turning diagonalization off sets the block size back to -1.
  d3.setDiagonalized(false);
  EXPECT_EQ("[16/2, 8/4]", text(d3));
  EXPECT_EQ(-1, d3.getDim(0).getDiagonalizedBlockSize());

  // Two second diagonalized dimensions that differ only in the block size
  // compare equal.
  TTShape p = shape({2, 4}, {8, 8});
  TTShape q = shape({4, 4}, {8, 8});
  p.setDiagonalized(true);
  q.setDiagonalized(true);
  // p has block size 2 * 4 = 8 and q has 4 * 4 = 16, yet the two dims compare equal.
  EXPECT_EQ(p.getDim(1), q.getDim(1));
}

TEST(TTShapeTest, DiagUtilsSlotMapping)
{
  // Tiles [2, 4] give a block of 8 rows by 4 columns, 8 / 2 = 4 tiles per block, and ceil(sqrt(4))
  // = 2 baby steps.
  TTShape s = shape({2, 4}, {16, 8});
  s.setDiagonalized(true);
  const TTDiagUtils u(s);
  EXPECT_EQ(8, u.getBlockSize()[0]);
  EXPECT_EQ(4, u.getBlockSize()[1]);
  EXPECT_EQ(4, u.getTilesInBlock());
  EXPECT_EQ(2, u.getNumBabySteps());
  for (int c = 0; c < 2; ++c) {
    for (int d = 0; d < 4; ++d) {
      // Slot number inside a 2x4 tile, last dim fastest.
      const int slot = c * 4 + d;
      EXPECT_EQ(std::make_pair(slot % 8, slot % 4),
                u.computeLogicalInTile(0, 0, c, d));
      // External index 3 has remainder 3 in its block, so dim 0 shifts by 3 % 2 = 1 and dim 1 back
      // by (3 / 2) * 2 = 2, both wrapped.
      EXPECT_EQ(std::make_pair((slot + 1) % 8, ((slot - 2) % 4 + 4) % 4),
                u.computeLogicalInTile(3, 0, c, d));
      // Second block of rows, second block of columns.
      EXPECT_EQ(std::make_pair(8 + slot % 8, 4 + slot % 4),
                u.computeLogicalInTile(4, 1, c, d));
    }
  }
  std::ostringstream out;
  // The debug text lists the shape, tile sizes, block size and tiles per block.
  u.debugPrint("", VERBOSITY_REGULAR, out);
  EXPECT_EQ("TTDiagUtils\nDiagonalized matrix shape: [ (d)16/2, 8/4]\nOn dims "
            "0,1: tile sizes [2,4],  block size [8,4],  tiles in block: 4\n",
            out.str());

  // Validation refuses a shape that was never diagonalized.
  expectThrowMessage(
    [] { TTDiagUtils::validateShape(shape({2, 4}, {16, 8})); },
    "Internal error: TTDiagUtils::validate called on shape without diag");
}

TEST(TTShapeTest, SaveLoad)
{
  // The cases cover an empty shape, an incomplete one, a mix of interleaved, size-1 and duplicated
  // dims, a diagonalized 3-dim shape and a single dim.
  TTShape diag = shape({2, 4, 2}, {16, 8, 2});
  diag.setDiagonalized(true);
  TTShape mixed = shape({4, 1, 8}, {10, 3, 1}).getWithDuplicatedDim(2);
  mixed.getDim(0).setInterleaved(true, 4);
  const TTShape cases[] = {TTShape(), TTShape({4, 8}), mixed, diag,
                           shape({4}, {8})};
  for (const TTShape& s : cases) {
    SCOPED_TRACE(text(s));
    std::stringstream ss;
    const std::streamoff written = s.save(ss);
    // Loading into a different shape shows that every field is replaced.
    TTShape loaded = shape({2}, {1});
    EXPECT_EQ(written, loaded.load(ss));
    EXPECT_EQ(s, loaded);
  }
  std::stringstream empty;
  // An empty shape writes only the 4-byte dim count and the 1-byte diagonal flag.
  EXPECT_EQ(5, TTShape().save(empty));
}

TEST(TTShapeTest, LoadRefusesCorruptShapes)
{
  auto w32 = [](std::ostream& out, int v) {
    out.write(reinterpret_cast<const char*>(&v), 4);
  };
  // Shape record: a 4-byte dim count, a diagonal flag byte, then the dim records.
  auto withHeader = [&](int count, bool diag, const std::string& body) {
    std::stringstream ss;
    w32(ss, count);
    ss.put(diag);
    ss << body;
    return ss.str();
  };
  auto dimRecord = [](const TTDim& d) {
    std::stringstream ss;
    d.save(ss);
    return ss.str();
  };
  TTShape diag = shape({2, 4}, {16, 8});
  diag.setDiagonalized(true);
  const std::string d0 = dimRecord(diag.getDim(0));
  const std::string d1 = dimRecord(diag.getDim(1));
  const std::string plain = dimRecord(TTDim(5, 8));
  // Tile size 2^16 in both dims makes 2^32 slots per tile, and size 2^20 over tile size 1 in both
  // dims makes 2^40 tiles.
  const std::string bigTile = dimRecord(TTDim(1, 1 << 16));
  const std::string bigExt = dimRecord(TTDim(1 << 20, 1));

  // Each record breaks one rule: a negative or huge count, too few dims, diagonal fields and flag
  // out of step, swapped diagonal indexes, or overflowing slot or tile counts.
  const std::string bad[] = {
    withHeader(-1, false, ""),
    withHeader(INT_MAX, false, ""),
    withHeader(2, false, plain), // truncated
    withHeader(2, false, d0 + d1),   // diagonal fields without the flag
    withHeader(2, true, plain + plain), // flag without diagonal fields
    withHeader(2, true, d1 + d0),       // indexes swapped
    withHeader(2, false, bigTile + bigTile), // 2^32 slots per tile
    withHeader(2, false, bigExt + bigExt),   // 2^40 tiles
  };
  for (const std::string& b : bad) {
    // Every failed load must leave the earlier shape intact.
    TTShape s = shape({8, 4}, {5, 3});
    std::stringstream ss(b);
    EXPECT_ANY_THROW(s.load(ss));
    EXPECT_EQ(shape({8, 4}, {5, 3}), s);
  }
  TTShape ok;
  // The same dim records in order, with the flag set, load back to the diagonalized shape.
  std::stringstream ss(withHeader(2, true, d0 + d1));
  ok.load(ss);
  EXPECT_EQ(diag, ok);
}
