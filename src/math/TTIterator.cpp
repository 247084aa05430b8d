/*
 * Implements TTIterator by driving three TensorIterators: one over in-tile coordinates, one over
 * tile coordinates, and one over the original tensor. The object registers itself as the internal
 * iterator's target. Every in-tile coordinate change then calls set, which recomputes that
 * dimension's logical index and updates the counts of out-of-range and unknown dimensions.
 * originalIterator is moved only for valid dimensions that map to the original. A change of tile
 * goes through resetDataForNewTile, which recomputes every logical start from the tile indices.
 * Copies re-register themselves as the target.
 */
#include "math/TTIterator.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"
#include "math/impl/TTDiagUtils.h"

namespace tilecrypt {

namespace {

// Called inside the member initializer list, so the completeness check runs before
// internalIterator is built from the tile sizes.
const TTShape& completeShape(const TTShape& shape)
{
  always_assert(!shape.isIncomplete());
  return shape;
}

} // namespace

TTIterator::TTIterator(const TTShape& s)
    : internalIterator(completeShape(s).getTileSizes(), false),
      externalIterator(s.getExternalSizes(), true),
      originalIterator(s.getOriginalSizes(false), true),
      shape(std::make_shared<const TTShape>(s))
{
  const int n = s.getNumDims();
  logicalSizes.resize(n);
  logicalAtTileStart.assign(n, 0);
  logicalCurrent.assign(n, 0);
  logicalValid.assign(n, true);
  tileSizes = s.getTileSizes();
  externalSizes = s.getExternalSizes();
  interleaved.resize(n);
  complexPacked.resize(n);
  unknownUnused.resize(n);
  mapsToOriginal.resize(n);
  for (int d = 0; d < n; ++d) {
    const TTDim& dim = s.getDim(d);
    // A duplicated dimension is bounded by its number of copies rather than by its original size.
    logicalSizes[d] = dim.getNumDuplicated() > 1 ? dim.getNumDuplicated()
                                                 : dim.getOriginalSize();
    interleaved[d] = dim.isInterleaved();
    complexPacked[d] = dim.getIsComplexPacked();
    unknownUnused[d] = dim.getAreUnusedSlotsUnknown();
    // A dimension of original size 1 never moves originalIterator, so its original coordinate
    // stays 0.
    mapsToOriginal[d] = dim.getOriginalSize() > 1;
  }
  // The imaginary offset is the original-position stride of the complex-packed dimension. Example:
  // original sizes [3, 8] with c=1 give 3. A slot at logical (1, 4) has original position
  // 1+4*3=13, and its imaginary part is (1, 5), at 16.
  const int c = s.getComplexPackedDim();
  if (c >= 0) {
    int stride = 1;
    for (int d = 0; d < c; ++d)
      stride *= s.getDim(d).getOriginalSize();
    complexPackedImagOffset = stride;
  }
  diagonalized = s.isDiagonalized();
  if (diagonalized)
    diagUtils = std::make_shared<const TTDiagUtils>(s);
  // Registration comes after every per-dimension vector is sized, because set reads them;
  // resetDataForNewTile then places the state on tile 0, slot 0.
  internalIterator.setTarget(*this);
  resetDataForNewTile();
}

TTIterator::TTIterator(const TTIterator& src)
    : TensorIteratorTarget(src),
      internalIterator(src.internalIterator),
      externalIterator(src.externalIterator),
      logicalSizes(src.logicalSizes),
      logicalAtTileStart(src.logicalAtTileStart),
      logicalCurrent(src.logicalCurrent),
      logicalValid(src.logicalValid),
      numInvalidDims(src.numInvalidDims),
      numUnknownDims(src.numUnknownDims),
      complexPackedImagOffset(src.complexPackedImagOffset),
      diagonalized(src.diagonalized),
      originalIterator(src.originalIterator),
      shape(src.shape),
      diagUtils(src.diagUtils),
      tileSizes(src.tileSizes),
      externalSizes(src.externalSizes),
      interleaved(src.interleaved),
      complexPacked(src.complexPacked),
      unknownUnused(src.unknownUnused),
      mapsToOriginal(src.mapsToOriginal)
{
  // The copied internal iterator still notifies the source.
  internalIterator.setTarget(*this);
}

// Self-assignment returns early; otherwise every field is copied, and the target is then pointed
// back at this object.
TTIterator& TTIterator::operator=(const TTIterator& src)
{
  if (this == &src)
    return *this;
  internalIterator = src.internalIterator;
  externalIterator = src.externalIterator;
  logicalSizes = src.logicalSizes;
  logicalAtTileStart = src.logicalAtTileStart;
  logicalCurrent = src.logicalCurrent;
  logicalValid = src.logicalValid;
  numInvalidDims = src.numInvalidDims;
  numUnknownDims = src.numUnknownDims;
  complexPackedImagOffset = src.complexPackedImagOffset;
  diagonalized = src.diagonalized;
  originalIterator = src.originalIterator;
  shape = src.shape;
  diagUtils = src.diagUtils;
  tileSizes = src.tileSizes;
  externalSizes = src.externalSizes;
  interleaved = src.interleaved;
  complexPacked = src.complexPacked;
  unknownUnused = src.unknownUnused;
  mapsToOriginal = src.mapsToOriginal;
  // Assigning internalIterator also copies the source's target, so it is re-pointed here, for the
  // same reason as in the copy constructor.
  internalIterator.setTarget(*this);
  return *this;
}

TTIterator::~TTIterator() = default;

// The counters change only when a dimension's validity flips. Example: with a bound of 5, going
// from 4 to 5 marks the dimension invalid and adds 1 to numInvalidDims, plus 1 to numUnknownDims
// if its unused slots are unknown. An invalid value returns before touching originalIterator,
// which keeps its last valid coordinate.
void TTIterator::updateLogicalCurrent(int dim, int value)
{
  // A complex-packed dimension holds the real part at even logical indexes, so the in-tile value
  // is doubled before the comparison.
  if (complexPacked[dim])
    value *= 2;
  if (value == logicalCurrent[dim])
    return;
  logicalCurrent[dim] = value;
  const bool valid = value < logicalSizes[dim];
  if (valid != logicalValid[dim]) {
    if (!valid) {
      logicalValid[dim] = false;
      ++numInvalidDims;
      if (unknownUnused[dim])
        ++numUnknownDims;
      return;
    }
    logicalValid[dim] = true;
    --numInvalidDims;
    if (unknownUnused[dim])
      --numUnknownDims;
  }
  if (valid && mapsToOriginal[dim])
    originalIterator.set(dim, value);
}

void TTIterator::set(int dim, int index)
{
  // On a diagonalized shape, dimensions 0 and 1 depend on both tile and in-tile coordinates, so
  // both are recomputed together whichever one changed.
  if (diagonalized && dim < 2) {
    const std::vector<int>& ext = externalIterator.getIndices();
    const std::vector<int>& in = internalIterator.getIndices();
    const std::pair<int, int> rc =
      diagUtils->computeLogicalInTile(ext[0], ext[1], in[0], in[1]);
    updateLogicalCurrent(0, rc.first);
    updateLogicalCurrent(1, rc.second);
    return;
  }
  // Example: interleaved, with 3 tiles along the dimension, at tile 1 and in-tile index 2, gives
  // 1+2*3=7. Basic tiling with tile size 4, at tile 1 and index 2, gives 4+2=6.
  const int logical = interleaved[dim]
                        ? logicalAtTileStart[dim] + index * externalSizes[dim]
                        : logicalAtTileStart[dim] + index;
  updateLogicalCurrent(dim, logical);
}

// Every dimension's start moves with the tile, so the state is rebuilt from scratch here instead
// of incrementally, and the counters are zeroed first.
void TTIterator::resetDataForNewTile()
{
  internalIterator.reset();
  numInvalidDims = 0;
  numUnknownDims = 0;
  const int n = static_cast<int>(logicalSizes.size());
  logicalValid.assign(n, true);
  const std::vector<int>& ext = externalIterator.getIndices();
  for (int d = 0; d < n; ++d)
    logicalAtTileStart[d] = interleaved[d] ? ext[d] : ext[d] * tileSizes[d];
  if (diagonalized) {
    const std::pair<int, int> rc =
      diagUtils->computeLogicalInTile(ext[0], ext[1], 0, 0);
    logicalAtTileStart[0] = rc.first;
    logicalAtTileStart[1] = rc.second;
  }
  // Example: original size 6 and tile size 4: tile 1 starts at 4, which is valid. With original
  // size 4, tile 1 would start invalid and count toward numInvalidDims.
  for (int d = 0; d < n; ++d) {
    const int value = complexPacked[d] ? 2 * logicalAtTileStart[d]
                                       : logicalAtTileStart[d];
    logicalCurrent[d] = value;
    if (value >= logicalSizes[d]) {
      logicalValid[d] = false;
      ++numInvalidDims;
      if (unknownUnused[d])
        ++numUnknownDims;
    } else if (mapsToOriginal[d]) {
      originalIterator.set(d, value);
    }
  }
}

// Outside diagonalized shapes, advances the last dimension first. When its logical index leaves
// the range, it is set back to 0 and the carry moves outward, skipping the rest of an unused row
// at once. d<0 means every dimension wrapped, so no slot is left. Diagonal logical indexes need
// not grow with the coordinates, so diagonalized shapes use only the plain scan.
bool TTIterator::nextUsedInTile()
{
  if (!diagonalized) {
    // Logical indexes grow with the in-tile coordinates, so once a coordinate
    // leaves its dimension's range, the rest of that row is unused and the
    // walk carries into the next outer dimension.
    const int n = static_cast<int>(logicalSizes.size());
    int d = n - 1;
    for (; d >= 0; --d) {
      if (internalIterator.nextDim(d)) {
        if (logicalValid[d]) {
          if (numInvalidDims == 0)
            return true;
          // Another dimension is out of range (the walk started on an
          // unused slot): finish with the plain scan below.
          break;
        }
        internalIterator.set(d, 0);
        if (!logicalValid[d])
          break;
      }
    }
    if (d < 0)
      return false;
  }
  while (nextInTile())
    if (numInvalidDims == 0)
      return true;
  return false;
}

bool TTIterator::nextTile()
{
  // The reset runs even when the external iterator wraps, so after the last tile the iterator sits
  // on tile 0, slot 0.
  const bool res = externalIterator.next();
  resetDataForNewTile();
  return res;
}

void TTIterator::setTile(int flatIndex)
{
  // The flat index is checked against the total number of tiles before moving; an out-of-range
  // value throws and leaves the position unchanged.
  if (flatIndex < 0 || flatIndex >= externalIterator.getTotalSize())
    throw std::out_of_range("Tile index " + std::to_string(flatIndex) +
                            " out of range [0, " +
                            std::to_string(externalIterator.getTotalSize()) +
                            ")");
  externalIterator.setPos(flatIndex);
  resetDataForNewTile();
}

void TTIterator::setExternalIndex(int dim, int index)
{
  // Both the dimension and the index are checked, so a bad call throws before any state changes.
  if (dim < 0 || dim >= static_cast<int>(externalSizes.size()) || index < 0 ||
      index >= externalSizes[dim])
    throw std::out_of_range("Tile index " + std::to_string(index) +
                            " out of range for dimension " +
                            std::to_string(dim));
  externalIterator.set(dim, index);
  resetDataForNewTile();
}

void TTIterator::debugPrint(std::ostream& out) const
{
  out << "Tile tensor iterator: Shape=" << *shape << std::endl;
  out << "    Internal: " << internalIterator << std::endl;
  out << "    External: " << externalIterator << std::endl;
  out << "    Original: " << originalIterator << std::endl;
  out << "    logical at tile start:" << logicalAtTileStart << std::endl;
  out << "    logical current: " << logicalCurrent << std::endl;
  out << "    logical valid:";
  for (bool v : logicalValid)
    out << " " << (v ? "T" : "F");
  out << std::endl;
  out << "    invalid/unknowns: " << numInvalidDims << " / " << numUnknownDims
      << std::endl;
}

// The counters are first recomputed from logicalValid to check the incremental bookkeeping. Then
// every public position is compared, and all differences go into one report. The original position
// is compared only for used slots, since unused slots leave originalIterator behind.
void TTIterator::assertEquals(int internalPos,
                              int externalPos,
                              int originalPos,
                              bool used,
                              bool unknown) const
{
  int inv = 0;
  int unk = 0;
  for (size_t d = 0; d < logicalValid.size(); ++d) {
    if (!logicalValid[d]) {
      ++inv;
      if (unknownUnused[d])
        ++unk;
    }
  }
  always_assert_msg(numInvalidDims == inv, "Internal: num invalid");
  always_assert_msg(numUnknownDims == unk, "Internal: num unknowns");
  std::ostringstream report;
  if (internalPos != getInternalPos())
    report << "Expecting internal pos=" << internalPos << "\n";
  if (externalPos != getExternalPos())
    report << "Expecting external pos=" << externalPos << "\n";
  if (used != isUsed())
    report << "Expecting used=" << (used ? 1 : 0) << "\n";
  if (unknown != isUnknown())
    report << "Expecting unknown=" << (unknown ? 1 : 0) << "\n";
  if (used && originalPos != getOriginalPos())
    report << "Expecting original pos=" << originalPos << "\n";
  const std::string r = report.str();
  if (r.empty())
    return;
  debugPrint(std::cout);
  std::cout << "ERROR: " << std::endl;
  std::cout << r << std::endl;
  throw std::runtime_error("TTIterator assertion failed: " + r);
}

std::ostream& operator<<(std::ostream& out, const TTIterator& it)
{
  it.debugPrint(out);
  return out;
}

} // namespace tilecrypt
