/*
 * Exercises TTDim, one dimension of a tile layout, through its constructor, derived slot counts,
 * text form, validation messages, mutators, compatibility rules, packing checks and binary
 * save/load. Expected values are written as literal tables, and each row is checked inside
 * SCOPED_TRACE so a failing row names itself. Several tests compare the exact exception text, so
 * rewording a message in TTDim breaks them. Mutator and load tests also check that a throwing call
 * leaves the dimension equal to its earlier value.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <sstream>
#include <string>

#include "math/TTComplexPackUtils.h"
#include "math/TTDim.h"
#include "math/TTShape.h"

using namespace tilecrypt;

namespace {

// Regular-verbosity text is the form every expectation below compares against, e.g. "5/8" or
// "10~4/4".
std::string text(const TTDim& d) { return d.toString(VERBOSITY_REGULAR); }

// Builds an interleaved dimension, then forces its external size; ext is meant to be at least the
// minimal external size, ceil(n / t).
TTDim interleaved(int n, int t, int ext)
{
  TTDim d(n, t, 1, false, true);
  d.setInterleavedExternalSize(ext);
  return d;
}

template <typename F>
void expectThrowMessage(F&& f, const std::string& message)
{
  try {
    f();
    // Reached only when f returns normally; FAIL records a fatal failure and returns rather than
    // throwing, so the catch below does not see it.
    FAIL() << "expected an exception with: " << message;
  } catch (const std::exception& e) {
    // The whole what() text must match, not just a prefix.
    EXPECT_EQ(message, e.what());
  }
}

} // namespace

TEST(TTDimTest, DerivedQuantities)
{
  // One row per dimension: its expected text, its external size (tiles along it), the used and
  // unused slots across those tiles, and the slots of the original data.
  struct Case
  {
    TTDim dim;
    std::string text;
    int ext;
    int used;
    int unused;
    int origSlots;
  };
  // Worked rows: 5/4 spans ceil(5 / 4) = 2 tiles, so 2 * 4 = 8 slots with 5 used and 3 unused. For
  // 10~/4 the external size is the minimum ceil(10 / 4) = 3, which leaves 12 - 10 = 2 unused;
  // forcing it to 4 in 10~4/4 leaves 16 - 10 = 6. In *4/16 the four duplicated copies use 4 of 16
  // slots, yet the original data still counts as one slot. The -1 row reports -1 for every count.
  const Case cases[] = {
    {TTDim(5, 8), "5/8", 1, 5, 3, 5},
    {TTDim(5, 4), "5/4", 2, 5, 3, 5},
    {TTDim(-1, 4), "-1/4", -1, -1, -1, -1},
    {TTDim(5, 1), "5", 5, 5, 0, 5},
    {TTDim(1, 16, 16), "*/16", 1, 16, 0, 1},
    {TTDim(1, 16, 4), "*4/16", 1, 4, 12, 1},
    {TTDim(5, 8, 1, true), "5?/8", 1, 5, 3, 5},
    {interleaved(10, 4, 4), "10~4/4", 4, 10, 6, 10},
    {TTDim(10, 4, 1, false, true), "10~/4", 3, 10, 2, 10},
    // Complex packed, tile 4: a full group of 8 values takes 4 slots.
    {TTDim(6, 4, 1, false, false, true), "6(c)/4", 1, 4, 0, 4},
    {TTDim(8, 4, 1, false, false, true), "8(c)/4", 1, 4, 0, 4},
    {TTDim(10, 4, 1, false, false, true), "10(c)/4", 2, 6, 2, 6},
    {TTDim(1, 8, 16, false, false, true), "*(c)/8", 1, 8, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, text(c.dim));
    EXPECT_EQ(c.ext, c.dim.getExternalSize());
    EXPECT_EQ(c.used, c.dim.getNumUsedSlots());
    EXPECT_EQ(c.unused, c.dim.getNumUnusedSlots());
    // An incomplete dimension has no original size, so its original slot count is not queried.
    if (!c.dim.isIncomplete()) {
      EXPECT_EQ(c.origSlots, c.dim.getOriginalSizeSlots());
    }
  }
  // Duplicating up to the tile size counts as fully duplicated; 4 copies in a tile of 16 do not.
  EXPECT_TRUE(TTDim(1, 16, 16).isFullyDuplicated());
  EXPECT_FALSE(TTDim(1, 16, 4).isFullyDuplicated());
  // With external size 4, tile k of 10~4/4 holds elements k, k + 4 and k + 8, so at most 3 slots
  // are used; 5/4 fills its first tile, giving 4.
  EXPECT_EQ(3, interleaved(10, 4, 4).getMaxUsedSlotsInTile());
  EXPECT_EQ(5, TTDim(5, 8).getMaxUsedSlotsInTile());
  EXPECT_EQ(4, TTDim(5, 4).getMaxUsedSlotsInTile());
}

TEST(TTDimTest, ValidationMessages)
{
  // Each lambda builds or mutates a temporary that must throw exactly the paired message. The
  // constructor arguments, as the text forms above show, are original size, tile size, duplicated
  // count, unknown flag, interleaved flag and complex-packed flag.
  const std::pair<std::function<void()>, std::string> cases[] = {
    {[] { TTDim(5, 6); }, "Tile size must be a power of 2"},
    {[] { TTDim(5, 0); }, "Tile size must be a positive number"},
    {[] { TTDim(0, 4); },
     "Original size must be a positive number (or -1 to mark an incomplete "
     "dimension)"},
    {[] { TTDim(-1, 4, 2); },
     "Incomplete shape must not have duplicated or unknown values"},
    {[] { TTDim(1, 4, 0); },
     "Number of duplicated values must be a positive number"},
    {[] { TTDim(1, 4, 8); },
     "Number of duplicated values must not exceed the size of the tile"},
    {[] { TTDim(2, 4, 2); },
     "Cannot have duplicated values when original size is greater than 1"},
    {[] { TTDim(4, 4, 1, true); },
     "Cannot have unknown values: dimension sizes leave no unused slots"},
    {[] { TTDim(1, 8, 8, true); },
     "Cannot have unknown values: dimension duplicated values leave no "
     "unused slots "},
    {[] { TTDim(8, 4, 1, false, true, true); },
     "complex-packing currently does not support the interleaved mode"},
    {[] { TTDim(5, 4, 1, false, false, true); },
     "complex-packing currently supports only even number of values"},
    {[] { TTDim(1, 4, 3, false, false, true); },
     "complex-packing currently supports only even number of duplicated "
     "values"},
  };
  // Every row is checked, so one wrong message does not hide the rest.
  for (const auto& c : cases)
    expectThrowMessage(c.first, c.second);
  // Interleaving leaves unused tiles to be unknown.
  EXPECT_NO_THROW(TTDim(4, 4, 1, true, true));

  // Takes the dimension by value, sets diagonalization with a block size and a dim index on the
  // copy, then runs validation explicitly so that the listed errors surface.
  auto diag = [](TTDim d, int block, int index) {
    d.setDiagonalized(true, block, index);
    d.validateValues();
  };
  // Block size 6 is not a multiple of tile size 4.
  expectThrowMessage([&] { diag(TTDim(8, 4), 6, 0); },
                     "Diagonalized block size must be a multiple of the tile "
                     "size. Current block size=6, tile size=4");
  expectThrowMessage([&] { diag(TTDim(8, 4), 0, 0); },
                     "Diagonalized dim must have a positive diagonalized "
                     "block size. Current block size=0");
  expectThrowMessage([&] { diag(TTDim(8, 4, 1, false, true), 8, 1); },
                     "Diagonalized dim can't be interleaved or duplicated");
  // Only indexes 0 and 1 name the two diagonalized dimensions.
  expectThrowMessage([&] { diag(TTDim(8, 4), 8, 2); },
                     "Diagonalized-dim-index must be 0 or 1. Current "
                     "diagonalized dim index=2");
  // A complex-packed first diagonalized dimension of tile size 1 is valid.
  EXPECT_NO_THROW(diag(TTDim(16, 1, 1, false, false, true), 4, 0));
}

TEST(TTDimTest, MutatorsAndFailedMutatorsLeaveDimUnchanged)
{
  TTDim d(1, 8);
  d.duplicate();
  EXPECT_EQ(8, d.getNumDuplicated());
  EXPECT_EQ("*/8", text(d));
  expectThrowMessage([&] { d.duplicate(); }, "Dimension already duplicated");
  expectThrowMessage([&] { TTDim(3, 8).duplicate(); },
                     "Dimension has size larger than 1 and cannot be "
                     "duplicated");
  expectThrowMessage([&] { TTDim(1, 8).duplicate(0); },
                     "Illegaul value to duplicate: 0");

  // Complex packing puts two values in each slot, so duplicating an incomplete complex-packed
  // dimension of tile size 8 sets its original size to 1 and makes 16 duplicated values over 8
  // slots.
  TTDim c(-1, 8, 1, false, false, true);
  c.duplicate();
  EXPECT_EQ(1, c.getOriginalSize());
  EXPECT_EQ(16, c.getNumDuplicated());
  EXPECT_EQ(8, c.getNumDuplicatedSlots());

  TTDim i(10, 4);
  // Interleaves 10 values over tile size 4 with external size 4, one above the minimum ceil(10 /
  // 4) = 3.
  i.setInterleaved(true, 4);
  EXPECT_EQ(3, i.getMinimalExternalSize());
  EXPECT_EQ(4, i.getExternalSize());
  // After shrinking to 2 values the external size reads 2, and the new minimum is ceil(2 / 4) = 1,
  // which the message below quotes.
  i.setOriginalSize(2, true);
  EXPECT_EQ(2, i.getExternalSize());
  expectThrowMessage([&] { i.setInterleavedExternalSize(0); },
                     "Trying to set to dim [2~2/4] an external size 0 smaller "
                     "than the minimum 1");

  TTDim r(8, 8);
  // Shrinking 8/8 to 7 frees one slot, which then shows as unknown ("?").
  r.reinterpretOriginalSize(7);
  EXPECT_EQ("7?/8", text(r));
  // 9 values over tile size 8 would need 2 tiles instead of 1.
  expectThrowMessage([&] { TTDim(8, 8).reinterpretOriginalSize(9); },
                     "Cannot reinterpret a dimension into a different "
                     "external size");

  // A mutator whose result is invalid changes nothing.
  TTDim u(5, 8);
  // Snapshot that proves each failing setter below changes nothing.
  const TTDim before = u;
  // Tile size 3 is not a power of 2, two duplicated values with original size 5 are refused, size
  // 0 is not positive, and 5 values cannot be complex packed because only even counts are allowed.
  EXPECT_THROW(u.setTileSize(3), std::invalid_argument);
  EXPECT_THROW(u.setNumDuplicated(2), std::invalid_argument);
  EXPECT_THROW(u.setOriginalSize(0), std::invalid_argument);
  EXPECT_THROW(u.setIsComplexPacked(true), std::invalid_argument);
  EXPECT_EQ(before, u);
  EXPECT_EQ(5, u.getOriginalSize());
  EXPECT_EQ(8, u.getTileSize());

  TTDim unk(8, 8);
  unk.setUnusedSlotsUnknown(); // no unused slots: nothing happens
  EXPECT_FALSE(unk.getAreUnusedSlotsUnknown());
  // Reducing to a larger size is refused, and the dimension's text appears in the message.
  expectThrowMessage([] { TTDim(5, 8).reduceOriginalSize(6, -1); },
                     "reduceOriginalSize: cannot increase original size. In "
                     "dim 5/8, newOriginalSize=6");
}

TEST(TTDimTest, CompatibilityAndAdjustments)
{
  const TTDim full(1, 8, 8);
  const TTDim five(5, 8);
  const TTDim cplx(8, 8, 1, false, false, true);
  // A fully duplicated dimension is compatible with any original size on the same tile size, but
  // 5/8 is not compatible with 6/8 or with 5/4.
  EXPECT_TRUE(five.isCompatible(full, ADDITIVE_ACTION_TYPE));
  EXPECT_FALSE(five.isCompatible(TTDim(6, 8), ADDITIVE_ACTION_TYPE));
  EXPECT_FALSE(five.isCompatible(TTDim(5, 4), ADDITIVE_ACTION_TYPE));
  // Complex-packed dimensions are checked through TTComplexPackUtils. Multiplying by a fully
  // duplicated dimension works in both orders, and two complex-packed dimensions may be added but
  // not multiplied. OTHER_ACTION_TYPE is refused.
  EXPECT_TRUE(TTComplexPackUtils::isCompatible(cplx, full,
                                               MULTIPLICATIVE_ACTION_TYPE));
  EXPECT_TRUE(TTComplexPackUtils::isCompatible(full, cplx,
                                               MULTIPLICATIVE_ACTION_TYPE));
  EXPECT_FALSE(TTComplexPackUtils::isCompatible(cplx, cplx,
                                                MULTIPLICATIVE_ACTION_TYPE));
  EXPECT_TRUE(
    TTComplexPackUtils::isCompatible(cplx, cplx, ADDITIVE_ACTION_TYPE));
  EXPECT_FALSE(TTComplexPackUtils::isCompatible(cplx, full, OTHER_ACTION_TYPE));

  // A fully duplicated dimension broadcasts; unknown flags combine by the
  // action.
  TTDim a(1, 8, 8);
  a.applyCompatibilityAdjustments(TTDim(5, 8, 1, true), ADDITIVE_ACTION_TYPE);
  EXPECT_EQ("5?/8", text(a));
  TTDim m(5, 8, 1, true);
  // Multiplying by a fully known 5/8 drops the unknown flag.
  m.applyCompatibilityAdjustments(TTDim(5, 8), MULTIPLICATIVE_ACTION_TYPE);
  EXPECT_EQ("5/8", text(m));

  // 1/8 can still be duplicated to the full tile; *4/8 is already partly duplicated and cannot.
  EXPECT_TRUE(TTDim(1, 8).canBecomeFullyDuplicated(false));
  EXPECT_FALSE(TTDim(1, 8, 4).canBecomeFullyDuplicated(false));
  // The same 10 interleaved values with external sizes 4 and 3 count as equal when the flag is
  // false and as unequal when it is true.
  EXPECT_TRUE(
    interleaved(10, 4, 4).isEqualOnOriginalSlots(TTDim(10, 4, 1, false, true),
                                                 false));
  EXPECT_FALSE(
    interleaved(10, 4, 4).isEqualOnOriginalSlots(TTDim(10, 4, 1, false, true),
                                                 true));
  // Keeps the tile size, the interleaving and the forced external size 4, but sets the original
  // size to -1.
  const TTDim inc = interleaved(10, 4, 4).getAsIncompleteTileSizeAndInterleaved();
  EXPECT_EQ("-1~4/4", text(inc));
}

TEST(TTDimTest, PackingAcceptance)
{
  // allowPacking takes the accepted tilings, the accepted kinds of special dimension, and an
  // operation name that appears in the message.
  const TTDim full(1, 8, 8);
  expectThrowMessage(
    [&] {
      // A fully duplicated dimension is refused unless FULLY_DUPLICATED_DIM is listed, even when
      // UNKNOWN_VALUES_DIM is.
      full.allowPacking({BASIC_TILING}, {UNKNOWN_VALUES_DIM}, "op");
    },
    "Operation op is not applicable to fully duplicated dimension");
  // A basic-tiled dimension needs BASIC_TILING in the list.
  expectThrowMessage(
    [] { TTDim(5, 8).allowPacking({INTERLEAVED_TILING}, {}, "x"); },
    "Operation x is not applicable to basic tiling");
  expectThrowMessage(
    [] {
      // Unknown unused slots need UNKNOWN_VALUES_DIM in the list.
      TTDim(5, 8, 1, true).allowPacking({BASIC_TILING}, {}, "y");
    },
    "Operation y is not applicable to a dimension with unknown values in "
    "unused slots");
  EXPECT_NO_THROW(full.allowPacking({BASIC_TILING}, {FULLY_DUPLICATED_DIM}, ""));
}

TEST(TTDimTest, SaveLoadRoundTripAndSizes)
{
  // A diagonalized shape supplies two dims that carry a block size and an index.
  TTShape diag({2, 4});
  diag.setOriginalSizes({16, 8});
  diag.setDiagonalized(true);
  // Each row pairs a dimension with the byte count save must return: 16 for a plain record, 20
  // when interleaving adds a 4-byte external size (see the record layout in the next test), and 24
  // for diagonalized dims.
  const std::pair<TTDim, int> cases[] = {
    {TTDim(5, 8), 16},
    {TTDim(1, 8, 4, true), 16},
    {TTDim(-1, 4), 16},
    {interleaved(10, 4, 4), 20},
    {TTDim(-1, 4, 1, false, true), 20},
    {TTDim(10, 4, 1, false, false, true), 16},
    {diag.getDim(0), 24},
    {diag.getDim(1), 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.first));
    std::stringstream ss;
    EXPECT_EQ(c.second, c.first.save(ss));
    // Starts from a different dimension, so equality shows that load set every field.
    TTDim loaded(1, 1);
    EXPECT_EQ(c.second, loaded.load(ss));
    EXPECT_EQ(c.first, loaded);
    // Checked on its own because dimension equality can ignore the block size, as
    // TTShapeTest.Diagonalization shows.
    EXPECT_EQ(c.first.getDiagonalizedBlockSize(),
              loaded.getDiagonalizedBlockSize());
  }
}

TEST(TTDimTest, LoadRefusesCorruptRecords)
{
  // Writes a raw dimension record. It holds three 4-byte ints for original size, tile size and
  // duplicated count, and one byte each for the unknown and complex flags. Then comes a byte
  // flagging an external size, followed by that int when it is nonzero, and a final zero byte, 16
  // or 20 bytes in all.
  auto record = [](int n, int t, int d, bool unk, bool cplx, int ext) {
    std::stringstream ss;
    auto w32 = [&](int v) { ss.write(reinterpret_cast<const char*>(&v), 4); };
    w32(n);
    w32(t);
    w32(d);
    ss.put(unk);
    ss.put(cplx);
    ss.put(ext != 0);
    if (ext != 0)
      w32(ext);
    ss.put(0);
    return ss.str();
  };
  // Each record has the right layout but carries values the constructor would reject, sizes past
  // 2^30, or a negative external size.
  const std::string bad[] = {
    record(5, 0, 1, false, false, 0),             // tile size 0
    record(5, 3, 1, false, false, 0),             // not a power of 2
    record(INT_MIN + 5, 4, 1, false, false, 0),   // negative size
    record((1 << 30) + 1, 4, 1, false, false, 0), // beyond the bound
    record(5, 4, 1, false, false, -3),            // interleaved, external -3
    record(10, 4, 1, false, false, (1 << 30) + 1),
    record(5, 4, 1, false, true, 0),              // odd complex packed
    record(4, 4, 1, true, false, 0), // unknown without unused slots
  };
  for (const std::string& b : bad) {
    // A valid starting value that every failed load must leave intact.
    TTDim d(7, 8);
    std::stringstream ss(b);
    EXPECT_THROW(d.load(ss), std::runtime_error);
    EXPECT_EQ(TTDim(7, 8), d);
  }
  // A truncated record.
  TTDim d(7, 8);
  // 9 bytes end inside the third int.
  std::stringstream ss(record(5, 8, 1, false, false, 0).substr(0, 9));
  EXPECT_THROW(d.load(ss), std::runtime_error);
  EXPECT_EQ(TTDim(7, 8), d);
}
