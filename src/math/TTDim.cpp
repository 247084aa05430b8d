/*
 * Models one dimension of a tile tensor shape. It holds the logical (original) size, the tile
 * size, any duplication of a single value, whether unused slots hold unknown values, and the
 * interleaved, complex-packed and diagonalized layouts. Values are checked in two stages:
 * validateBasicValues checks field ranges and flag combinations, and validateValues adds rules
 * that need derived slot counts. Each mutator works on a copy, runs validateValues and only then
 * assigns, so a rejected change leaves the dimension untouched. Only interleaved dimensions use
 * the stored externalSize; for others it is recomputed from the sizes. save and load write the
 * fields in a fixed order, and load validates them before replacing the dimension.
 */
#include "math/TTDim.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/MathUtils.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTShape.h"

namespace tilecrypt {

namespace {

// Rounds up for positive b. Example: ceilDiv(10, 4) = 3. Computing in 64 bits keeps a + b - 1 from
// overflowing int.
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

std::string str(int v) { return std::to_string(v); }

} // namespace

TTDim::TTDim(int originalSize,
             int tileSize,
             int numDuplicated,
             bool areUnusedSlotsUnknown,
             bool isInterleaved,
             bool isComplexPacked)
    : originalSize(originalSize),
      externalSize(-1),
      tileSize(tileSize),
      numDuplicated(numDuplicated),
      areUnusedSlotsUnknown(areUnusedSlotsUnknown),
      interleaved(isInterleaved),
      isComplexPacked(isComplexPacked)
{
  // The basic checks must pass before getMinimalExternalSize, which needs valid complex-packing
  // values. The full checks then use the computed external size.
  validateBasicValues();
  externalSize = getMinimalExternalSize();
  validateValues();
}

TTDim::~TTDim() = default;

// ---------------------------------------------------------------------------
// Derived quantities

int TTDim::getOriginalSizeSlots() const
{
  if (!isComplexPacked)
    return originalSize;
  // Complex packing puts two values in each slot. A size-1 complex dimension is valid only when
  // duplicated.
  if (originalSize == 1) {
    if (numDuplicated > 1)
      return 1;
    throw std::runtime_error("Dimension " + text() +
                             " is complex packed with original size 1 and "
                             "num duplications " +
                             str(numDuplicated));
  }
  if (originalSize == -1)
    throw std::runtime_error(
      "Can't compute original size slots for incomplete dims");
  always_assert(originalSize % 2 == 0);
  const int r = originalSize % (2 * tileSize);
  // Each full block of 2 * tileSize values fills tileSize slots, and the rest r takes min(r,
  // tileSize) slots. Example: size 10 and tile 4 give r = 2 and 4 + 2 = 6 slots.
  return (originalSize - r) / 2 + std::min(r, tileSize);
}

int TTDim::getNumDuplicatedSlots() const
{
  if (!isComplexPacked)
    return numDuplicated;
  if (numDuplicated == 1) {
    always_assert(originalSize < 0 || originalSize % 2 == 0);
    return 1;
  }
  // A complex-packed duplication covers two values per slot, so the count must be even and is
  // halved.
  always_assert(numDuplicated % 2 == 0);
  return numDuplicated / 2;
}

int TTDim::getMinimalExternalSize() const
{
  if (isIncomplete())
    return -1;
  // Example: 6 slots with tile size 4 need 2 tiles.
  return static_cast<int>(ceilDiv(getOriginalSizeSlots(), tileSize));
}

int TTDim::getExternalSize() const
{
  // For the first diagonalized dimension, the size is rounded up to whole blocks before dividing
  // into tiles. Example: size 10, block 8 and tile 4 give 16 / 4 = 4 tiles.
  if (diagonalized && diagonalizedDimIndex == 0) {
    if (isIncomplete())
      return -1;
    int64_t s = originalSize;
    if (isComplexPacked) {
      if (tileSize != 1)
        throw std::runtime_error(
          "Complex packing with diagonalized dim and tile size>1 not yet "
          "supported");
      if (originalSize % 2 != 0)
        throw std::runtime_error("Complex packing with diagonalized dim and "
                                 "odd original size  not yet supported");
      s = originalSize / 2;
    }
    const int64_t block = diagonalizedBlockSize;
    always_assert(block >= 1);
    s = ceilDiv(s, block) * block;
    always_assert(s % tileSize == 0);
    return static_cast<int>(s / tileSize);
  }
  // Interleaved dimensions may keep more tiles than the minimum, so the stored value is returned.
  if (interleaved)
    return externalSize;
  return getMinimalExternalSize();
}

int TTDim::getNumUsedSlots() const
{
  if (isIncomplete())
    return -1;
  // A duplicated size-1 dimension uses its duplicated slots, and any other dimension uses its
  // original slots.
  return std::max(getNumDuplicatedSlots(), getOriginalSizeSlots());
}

int TTDim::getNumUnusedSlots() const
{
  if (isIncomplete())
    return -1;
  // Capacity is tile size times tile count, computed in 64 bits before narrowing. Example: tile 4,
  // 2 tiles and 6 used slots leave 2 unused.
  return static_cast<int>(static_cast<int64_t>(tileSize) * getExternalSize() -
                          getNumUsedSlots());
}

int TTDim::getMaxUsedSlotsInTile() const
{
  if (tileSize == 1)
    return 1;
  if (numDuplicated > 1)
    return numDuplicated;
  const int ext = getExternalSize();
  if (ext == 1)
    return originalSize;
  // Interleaving spreads the elements round-robin over the tiles. Example: 10 elements over 4
  // tiles put at most 3 in any tile.
  if (interleaved)
    return static_cast<int>(ceilDiv(originalSize, ext));
  return tileSize;
}

bool TTDim::isFullyDuplicated() const
{
  return originalSize == 1 && getNumDuplicatedSlots() == tileSize;
}

// ---------------------------------------------------------------------------
// Validation

void TTDim::validateBasicValues() const
{
  // -1 marks an incomplete dimension whose size is not known yet. Such a dimension can carry
  // neither duplication nor unknown slots.
  if (originalSize == -1) {
    if (numDuplicated > 1 || areUnusedSlotsUnknown)
      throw std::invalid_argument(
        "Incomplete shape must not have duplicated or unknown values");
  } else if (originalSize < 1) {
    throw std::invalid_argument("Original size must be a positive number (or "
                                "-1 to mark an incomplete dimension)");
  }
  if (tileSize < 1)
    throw std::invalid_argument("Tile size must be a positive number");
  if (!MathUtils::isPowerOf2(static_cast<unsigned long>(tileSize)))
    throw std::invalid_argument("Tile size must be a power of 2");
  if (numDuplicated < 1)
    throw std::invalid_argument(
      "Number of duplicated values must be a positive number");
  // Duplication is defined only for a dimension holding a single value.
  if (originalSize > 1 && numDuplicated > 1)
    throw std::invalid_argument(
      "Cannot have duplicated values when original size is greater than 1");
  // The complex-packing and diagonal rules come before the slot counts,
  // which are only defined for dimensions that satisfy them.
  if (isComplexPacked)
    TTComplexPackUtils::validateDimValues(*this);
  // A diagonalized dimension needs a positive block size that is a multiple of the tile size, and
  // an index of 0 or 1. A non-diagonalized one must leave both fields at -1.
  if (diagonalized) {
    if (diagonalizedBlockSize < 1)
      throw std::invalid_argument("Diagonalized dim must have a positive "
                                  "diagonalized block size. Current block "
                                  "size=" +
                                  str(diagonalizedBlockSize));
    if (diagonalizedBlockSize % tileSize != 0)
      throw std::invalid_argument(
        "Diagonalized block size must be a multiple of the tile size. Current "
        "block size=" +
        str(diagonalizedBlockSize) + ", tile size=" + str(tileSize));
    if (interleaved || numDuplicated > 1)
      throw std::invalid_argument(
        "Diagonalized dim can't be interleaved or duplicated");
    if (diagonalizedDimIndex != 0 && diagonalizedDimIndex != 1)
      throw std::invalid_argument("Diagonalized-dim-index must be 0 or 1. "
                                  "Current diagonalized dim index=" +
                                  str(diagonalizedDimIndex));
  } else {
    if (diagonalizedBlockSize != -1)
      throw std::invalid_argument(
        "A non-diagonalized dim must have an unset diagonalized block size. "
        "Current block size=" +
        str(diagonalizedBlockSize));
    if (diagonalizedDimIndex != -1)
      throw std::invalid_argument(
        "A non-diagonalized dim must have an unset diagonalized dim index. "
        "Current diagonalized dim index=" +
        str(diagonalizedDimIndex));
  }
}

void TTDim::validateValues() const
{
  validateBasicValues();
  // The duplication must fit in one tile.
  if (getNumDuplicatedSlots() > tileSize)
    throw std::invalid_argument(
      "Number of duplicated values must not exceed the size of the tile");
  // A duplicated dimension must fit in one tile.
  if (getExternalSize() > 1 && numDuplicated > 1)
    throw std::invalid_argument(
      "Cannot have duplicated values when external size is greater than 1");
  // An interleaved dimension must have tiles for all its values: fewer
  // would silently drop the values past the last tile.
  if (interleaved && !diagonalized && !isIncomplete() &&
      externalSize < getMinimalExternalSize())
    throw std::invalid_argument(
      "The external size " + std::to_string(externalSize) +
      " of an interleaved dimension is below the minimal external size " +
      std::to_string(getMinimalExternalSize()));
  if (areUnusedSlotsUnknown) {
    // A non-interleaved dimension whose slots are an exact multiple of the tile size has no unused
    // slots to be unknown. Interleaved dimensions are exempt, since they may keep extra tiles.
    if (getOriginalSizeSlots() % tileSize == 0 && !interleaved)
      throw std::invalid_argument(
        "Cannot have unknown values: dimension sizes leave no unused slots");
    if (getNumDuplicatedSlots() == tileSize)
      throw std::invalid_argument("Cannot have unknown values: dimension "
                                  "duplicated values leave no unused slots ");
  }
}

// ---------------------------------------------------------------------------
// Mutators. Each works on a copy and replaces this dimension only when the
// copy is valid.

TTDim& TTDim::setOriginalSize(int size, bool keepInterleavedExternalSize)
{
  TTDim tmp(*this);
  // The external size is read before the original size changes, because the kept value comes from
  // the current layout.
  const int stored = externalSize;
  tmp.originalSize = size;
  tmp.validateBasicValues();
  // A dimension of size n never needs more than n tiles, so the kept size is capped at n. Example:
  // 8 stored tiles and new size 5 keep 5.
  if (keepInterleavedExternalSize && interleaved && stored != -1)
    tmp.externalSize = std::min(stored, size); // refused below if too few
  else
    tmp.externalSize = tmp.getMinimalExternalSize();
  tmp.validateValues();
  *this = tmp;
  return *this;
}

TTDim& TTDim::setTileSize(int t)
{
  TTDim tmp(*this);
  tmp.tileSize = t;
  tmp.validateValues();
  *this = tmp;
  return *this;
}

TTDim& TTDim::setNumDuplicated(int d)
{
  TTDim tmp(*this);
  tmp.numDuplicated = d;
  tmp.validateValues();
  *this = tmp;
  return *this;
}

TTDim& TTDim::setIsComplexPacked(bool flag)
{
  TTDim tmp(*this);
  tmp.isComplexPacked = flag;
  tmp.validateValues();
  *this = tmp;
  return *this;
}

TTDim& TTDim::setAreUnusedSlotsUnknown(bool flag)
{
  TTDim tmp(*this);
  tmp.areUnusedSlotsUnknown = flag;
  tmp.validateValues();
  *this = tmp;
  return *this;
}

// Sets the duplication to the tile size. For a complex-packed dimension that gives tileSize / 2
// slots, so it is not fully duplicated by isFullyDuplicated.
TTDim& TTDim::setFullyDuplicated() { return setNumDuplicated(tileSize); }

TTDim& TTDim::setUnusedSlotsUnknown()
{
  // Marking is skipped when no slot is unused, which validateValues would reject.
  if (getNumUnusedSlots() >= 1)
    setAreUnusedSlotsUnknown(true);
  return *this;
}

// Clearing the size also clears duplication and unknown slots, because validateBasicValues forbids
// them on an incomplete dimension.
void TTDim::setIncomplete()
{
  TTDim tmp(*this);
  tmp.originalSize = -1;
  tmp.numDuplicated = 1;
  tmp.areUnusedSlotsUnknown = false;
  tmp.validateValues();
  *this = tmp;
}

TTDim& TTDim::setInterleaved(bool flag, int externalSizeDivisor)
{
  TTDim tmp(*this);
  tmp.interleaved = flag;
  tmp.validateBasicValues();
  int ext = tmp.getMinimalExternalSize();
  // The minimal tile count is rounded up to a multiple of the divisor. Example: minimal 3 with
  // divisor 4 gives 4.
  if (flag && externalSizeDivisor > 1 && ext > 0)
    ext = static_cast<int>(ceilDiv(ext, externalSizeDivisor) *
                           externalSizeDivisor);
  tmp.externalSize = ext;
  tmp.validateValues();
  *this = tmp;
  return *this;
}

TTDim& TTDim::setInterleavedExternalSize(int newSize)
{
  always_assert(interleaved);
  const int minimal = getMinimalExternalSize();
  // Even an incomplete dimension, whose minimum is -1, must keep at least one tile.
  const int lowest = std::max(minimal, 1);
  if (newSize < lowest)
    throw std::invalid_argument("Trying to set to dim [" + text() +
                                "] an external size " + str(newSize) +
                                " smaller than the minimum " + str(lowest));
  TTDim tmp(*this);
  tmp.externalSize = newSize;
  tmp.validateValues();
  *this = tmp;
  return *this;
}

void TTDim::setDiagonalized(bool flag, int blockSize, int dimIndex)
{
  // The diagonal fields are validated together with the shape that sets
  // them (TTShape::setDiagonalized).
  diagonalized = flag;
  diagonalizedBlockSize = blockSize;
  diagonalizedDimIndex = dimIndex;
}

void TTDim::duplicate(int dup)
{
  // -1 asks for full duplication, and any other value must be positive.
  if (dup != -1 && dup < 1)
    throw std::invalid_argument("Illegaul value to duplicate: " + str(dup));
  if (numDuplicated > 1)
    throw std::invalid_argument("Dimension already duplicated");
  if (originalSize > 1)
    throw std::invalid_argument(
      "Dimension has size larger than 1 and cannot be duplicated");
  TTDim tmp(*this);
  tmp.originalSize = 1;
  // A single value fits in one tile, so an interleaved dimension drops its extra tiles.
  if (tmp.interleaved)
    tmp.externalSize = 1;
  if (dup == -1)
    dup = isComplexPacked ? 2 * tileSize : tileSize;
  tmp.numDuplicated = dup;
  tmp.validateValues();
  *this = tmp;
}

TTDim& TTDim::reduceOriginalSize(int newOriginalSize,
                                 int newInterleavedExternalSize)
{
  if (diagonalized)
    throw std::invalid_argument(
      "Can't reduce original size on a diagonalized dim");
  if (newOriginalSize > originalSize)
    throw std::runtime_error(
      "reduceOriginalSize: cannot increase original size. In dim " + text() +
      ", newOriginalSize=" + str(newOriginalSize));
  TTDim tmp(*this);
  tmp.originalSize = newOriginalSize;
  // Without a new external size, the stored one is kept. validateValues then rejects it if it is
  // below the new minimum for an interleaved dimension.
  if (newInterleavedExternalSize > 0)
    tmp.externalSize = newInterleavedExternalSize;
  tmp.validateValues();
  *this = tmp;
  return *this;
}

void TTDim::reinterpretOriginalSize(int newSize)
{
  if (isIncomplete())
    throw std::runtime_error("Cannot reinterpret an incomplete dimension");
  if (newSize < 1)
    throw std::runtime_error("New original size must be positive");
  if (diagonalized)
    throw std::runtime_error("Cannot reinterpret a diagonalized dimension");
  if (newSize == originalSize)
    return;
  // The new dimension drops duplication and complex packing but keeps the tile size and
  // interleaving. Its slots must cover the same number of tiles.
  TTDim res(newSize, tileSize, 1, false, interleaved, false);
  if (res.getExternalSize() != getExternalSize())
    throw std::runtime_error(
      "Cannot reinterpret a dimension into a different external size");
  // Old values past the new size now sit in unused slots, so those slots become unknown. Example:
  // 8 used slots reinterpreted as size 6 mark 2 slots unknown.
  if (res.getNumUnusedSlots() > 0 &&
      (areUnusedSlotsUnknown || newSize < getNumUsedSlots()))
    res.areUnusedSlotsUnknown = true;
  res.validateValues();
  *this = res;
}

void TTDim::applyCompatibilityAdjustments(const TTDim& other,
                                          ActionType action)
{
  if (diagonalized || other.diagonalized)
    throw std::runtime_error(
      "Internal: can't apply compatibility adjustments on diagonalized dims");
  const int u1 = getNumUnusedSlots();
  const int u2 = other.getNumUnusedSlots();
  TTDim tmp(*this);
  // A fully duplicated dimension fits any layout, so it takes the other dimension's tile count and
  // interleaving.
  if (isFullyDuplicated()) {
    tmp.externalSize = other.externalSize;
    tmp.interleaved = other.interleaved;
  }
  tmp.originalSize = std::max(originalSize, other.originalSize);
  tmp.numDuplicated = std::min(numDuplicated, other.numDuplicated);
  tmp.isComplexPacked = isComplexPacked || other.isComplexPacked;
  const bool mult = action == MULTIPLICATIVE_ACTION_TYPE;
  // With equal unused counts, multiplication leaves slots unknown only if both sides were unknown,
  // and addition does so if either was. With unequal counts, addition always gives unknown.
  // Multiplication takes the flag of the side with more unused slots.
  if (u1 == u2) {
    tmp.areUnusedSlotsUnknown =
      mult ? (areUnusedSlotsUnknown && other.areUnusedSlotsUnknown)
           : (areUnusedSlotsUnknown || other.areUnusedSlotsUnknown);
  } else if (!mult) {
    tmp.areUnusedSlotsUnknown = true;
  } else {
    tmp.areUnusedSlotsUnknown =
      u1 > u2 ? areUnusedSlotsUnknown : other.areUnusedSlotsUnknown;
  }
  tmp.validateValues();
  *this = tmp;
}

// ---------------------------------------------------------------------------
// Comparisons

bool TTDim::isCompatible(const TTDim& other, ActionType action) const
{
  if (tileSize != other.tileSize)
    return false;
  if (isIncomplete() || other.isIncomplete())
    return false;
  if (diagonalized || other.diagonalized)
    return false;
  // When either side is fully duplicated, its single value matches any layout, so the layout
  // checks are skipped.
  if (!isFullyDuplicated() && !other.isFullyDuplicated()) {
    if (interleaved != other.interleaved)
      return false;
    if (interleaved && externalSize != other.externalSize)
      return false;
    if (originalSize != other.originalSize)
      return false;
  }
  return TTComplexPackUtils::isCompatible(*this, other, action);
}

bool TTDim::isEqualOnOriginalSlots(const TTDim& other,
                                   bool enforceInterleavedExternalSize) const
{
  if (isIncomplete() || other.isIncomplete())
    return false;
  if (diagonalized || other.diagonalized)
    return false;
  if (originalSize != other.originalSize || tileSize != other.tileSize ||
      interleaved != other.interleaved)
    return false;
  // The external size is compared only for interleaved dimensions and only on request, since only
  // there can it differ for equal sizes.
  if (interleaved && enforceInterleavedExternalSize &&
      externalSize != other.externalSize)
    return false;
  return true;
}

bool TTDim::canBecomeFullyDuplicated(bool ignoreUnknownValues) const
{
  // Only a size-1 dimension that is not duplicated or is already fully duplicated qualifies, and
  // unknown slots block it unless ignored.
  return !isIncomplete() && originalSize == 1 &&
         (numDuplicated == 1 || numDuplicated == tileSize) &&
         (!areUnusedSlotsUnknown || ignoreUnknownValues) && !diagonalized;
}

TTDim TTDim::getAsIncompleteTileSizeAndInterleaved() const
{
  // The result is incomplete, so it keeps only the tile size and interleaving. A non-minimal
  // external size is copied because it is part of the layout.
  TTDim res(-1, tileSize, 1, false, false, false);
  if (interleaved) {
    res.interleaved = true;
    if (externalSize != getMinimalExternalSize())
      res.externalSize = externalSize;
  }
  return res;
}

bool TTDim::operator==(const TTDim& other) const
{
  return originalSize == other.originalSize && tileSize == other.tileSize &&
         numDuplicated == other.numDuplicated &&
         areUnusedSlotsUnknown == other.areUnusedSlotsUnknown &&
         interleaved == other.interleaved &&
         isComplexPacked == other.isComplexPacked &&
         getExternalSize() == other.getExternalSize() &&
         diagonalized == other.diagonalized &&
         diagonalizedDimIndex == other.diagonalizedDimIndex;
}

// ---------------------------------------------------------------------------
// Packing acceptance

void TTDim::allowPacking(const std::vector<TTDimTilingMethod>& methods,
                         const std::vector<TTDimFlag>& flags,
                         const std::string& operationName) const
{
  allowPackingImpl(methods, flags, operationName, nullptr, -1);
}

void TTDim::allowPackingImpl(const std::vector<TTDimTilingMethod>& methods,
                             const std::vector<TTDimFlag>& flags,
                             const std::string& operationName,
                             const TTShape* shape,
                             int dimIndex) const
{
  // Both lists are checked for unknown values first and then put into sets, so repeated entries
  // are harmless.
  std::set<TTDimTilingMethod> methodSet;
  for (TTDimTilingMethod m : methods) {
    if (m != BASIC_TILING && m != INTERLEAVED_TILING)
      throw std::out_of_range("Unknown tiling method " + str(m));
    methodSet.insert(m);
  }
  std::set<TTDimFlag> flagSet;
  for (TTDimFlag f : flags) {
    if (f < COMPLEX_PACKED_DIM || f > CUSTOM_DUPLICATED_DIM)
      throw std::out_of_range("Unknown dimension flag " + str(f));
    flagSet.insert(f);
  }
  if (interleaved && methodSet.count(INTERLEAVED_TILING) == 0)
    reportPackingError("interleaved tiling", operationName, shape, dimIndex);
  if (!interleaved && methodSet.count(BASIC_TILING) == 0)
    reportPackingError("basic tiling", operationName, shape, dimIndex);
  if (diagonalized && flagSet.count(DIAGONALIZED_DIM) == 0)
    reportPackingError("diagonalized dimension", operationName, shape,
                       dimIndex);
  if (numDuplicated > 1) {
    // A duplicated dimension needs the fully-duplicated or the custom-duplicated flag, depending
    // on whether it fills the whole tile.
    if (isFullyDuplicated()) {
      if (flagSet.count(FULLY_DUPLICATED_DIM) == 0)
        reportPackingError("fully duplicated dimension", operationName, shape,
                           dimIndex);
    } else if (flagSet.count(CUSTOM_DUPLICATED_DIM) == 0) {
      reportPackingError("custom duplicated dimension", operationName, shape,
                         dimIndex);
    }
  }
  if (isComplexPacked && flagSet.count(COMPLEX_PACKED_DIM) == 0)
    reportPackingError("complex packed dimension", operationName, shape,
                       dimIndex);
  if (areUnusedSlotsUnknown && flagSet.count(UNKNOWN_VALUES_DIM) == 0)
    reportPackingError("a dimension with unknown values in unused slots",
                       operationName, shape, dimIndex);
}

void TTDim::reportPackingError(const std::string& what,
                               const std::string& operationName,
                               const TTShape* shape,
                               int dimIndex) const
{
  const std::string msg =
    "Operation " + operationName + " is not applicable to " + what;
  // With a shape, the error goes through the shape's reporter for more context. The throw after it
  // covers a reporter that returns.
  if (shape != nullptr)
    shape->reportError(msg, dimIndex);
  throw std::invalid_argument(msg);
}

// ---------------------------------------------------------------------------
// Text and binary forms

std::string TTDim::text() const
{
  std::ostringstream out;
  debugPrint("", VERBOSITY_REGULAR, out);
  return out.str();
}

void TTDim::debugPrint(const std::string& title,
                       Verbosity verbosity,
                       std::ostream& out) const
{
  // Format: the size or "*" with a count that is left out when full, then "?" for unknown slots,
  // "~" with the external size when it is not minimal, "(c)" for complex, and "/tile" when the
  // tile is not 1. Example: size 5, tile 4 and 3 interleaved tiles print "5~3/4".
  if (numDuplicated <= 1) {
    out << originalSize;
  } else {
    out << "*";
    // isFullyDuplicated needs a valid complex-packing state; compare the
    // slot count only when it is defined.
    bool full = false;
    // This method also prints dimensions that fail validation, so any error from the slot-count
    // helpers is caught and treated as not full.
    try {
      full = isFullyDuplicated();
    } catch (const std::exception&) {
      full = false;
    }
    if (!full)
      out << numDuplicated;
  }
  if (areUnusedSlotsUnknown)
    out << "?";
  if (interleaved) {
    out << "~";
    int minimal = -1;
    try {
      // Any error here is caught and treated as unknown, so the stored size is printed.
      minimal = getMinimalExternalSize();
    } catch (const std::exception&) {
      minimal = -1;
    }
    if (externalSize != minimal)
      out << externalSize;
  }
  if (isComplexPacked)
    out << "(c)";
  if (tileSize != 1)
    out << "/" << tileSize;
}

std::streamoff TTDim::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeDimInt(out, originalSize);
  BinIoUtils::writeDimInt(out, tileSize);
  BinIoUtils::writeDimInt(out, numDuplicated);
  BinIoUtils::writeBool(out, areUnusedSlotsUnknown);
  BinIoUtils::writeBool(out, isComplexPacked);
  BinIoUtils::writeBool(out, interleaved);
  // The external size is written only for interleaved dimensions, since other dimensions recompute
  // it. load reads it under the same condition.
  if (interleaved)
    BinIoUtils::writeDimInt(out, externalSize);
  BinIoUtils::writeBool(out, diagonalized);
  if (diagonalized) {
    BinIoUtils::writeDimInt(out, diagonalizedBlockSize);
    BinIoUtils::writeDimInt(out, diagonalizedDimIndex);
  }
  // Returns the number of bytes written.
  return out.tellp() - start;
}

std::streamoff TTDim::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // The fields are read into a temporary, so this dimension changes only if the whole record is
  // valid.
  TTDim tmp(1, 1);
  tmp.originalSize = BinIoUtils::readDimInt(in);
  tmp.tileSize = BinIoUtils::readDimInt(in);
  tmp.numDuplicated = BinIoUtils::readDimInt(in);
  tmp.areUnusedSlotsUnknown = BinIoUtils::readBool(in);
  tmp.isComplexPacked = BinIoUtils::readBool(in);
  tmp.interleaved = BinIoUtils::readBool(in);
  int storedExternal = -1;
  if (tmp.interleaved)
    storedExternal = BinIoUtils::readDimInt(in);
  tmp.diagonalized = BinIoUtils::readBool(in);
  if (tmp.diagonalized) {
    tmp.diagonalizedBlockSize = BinIoUtils::readDimInt(in);
    tmp.diagonalizedDimIndex = BinIoUtils::readDimInt(in);
  } else {
    tmp.diagonalizedBlockSize = -1;
    tmp.diagonalizedDimIndex = -1;
  }

  // A short read is checked once after all fields, because a failed stream leaves later reads
  // failed too.
  if (!in)
    throw std::runtime_error("Input stream is corrupt: unexpected end of data");
  auto corrupt = [](const std::string& why) {
    return std::runtime_error(
      "Input stream is corrupt: invalid tile tensor dimension: " + why);
  };
  // Sizes are bounded before validation, so corrupt data cannot reach the slot arithmetic with
  // huge values.
  if (tmp.originalSize > MAX_LOADED_SIZE || tmp.tileSize > MAX_LOADED_SIZE ||
      tmp.numDuplicated > MAX_LOADED_SIZE ||
      storedExternal > MAX_LOADED_SIZE ||
      tmp.diagonalizedBlockSize > MAX_LOADED_SIZE)
    throw corrupt("size out of range");
  try {
    tmp.validateBasicValues();
    if (tmp.interleaved) {
      // An incomplete dimension may not know its external size yet; any
      // other needs at least one tile.
      if (storedExternal < 1 && !(tmp.isIncomplete() && storedExternal == -1))
        throw std::invalid_argument("illegal external size " +
                                    str(storedExternal));
      tmp.externalSize = storedExternal;
    } else {
      tmp.externalSize = tmp.getMinimalExternalSize();
    }
    tmp.validateValues();
  } catch (const std::exception& e) {
    // Any validation failure is reported as a corrupt stream, with the reason added.
    throw corrupt(e.what());
  }
  *this = tmp;
  // Returns the number of bytes consumed.
  return in.tellg() - start;
}

} // namespace tilecrypt
