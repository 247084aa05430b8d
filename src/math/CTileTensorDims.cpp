/*
 * Changes the dimension layout of a CTileTensor by removing, adding, merging, reordering and
 * resizing dimensions. Each method builds the new TTShape on a copy and checks it before any tile
 * moves. It then re-extents or rebuilds the tile array, and assigns shape last, so a refused
 * change leaves the tensor as it was. Tiles are addressed in column-major flat order, with the
 * first dimension fastest, through flatIndexOf. Changes that keep the tile count only relabel the
 * tiles through internalChangeMetadata. resizeOriginalDim creates new tiles as encryptions of
 * zero, and reorderDims rebuilds the array in the new order.
 */
#include <set>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/TensorIterator.h"

namespace tilecrypt {

namespace {

/// Flat index (first dimension fastest) of indexes in a space of sizes.
int flatIndexOf(const std::vector<int>& indexes, const std::vector<int>& sizes)
{
  // step is the product of the earlier sizes; e.g. sizes {3, 4} and indexes {2, 1} give 2 * 1 + 1
  // * 3 = 5.
  int res = 0;
  int step = 1;
  for (size_t d = 0; d < sizes.size(); ++d) {
    res += indexes[d] * step;
    step *= sizes[d];
  }
  return res;
}

/// A shape made of the dimensions of src before first, merged, and the
/// dimensions of src from last on.
TTShape replaceDims(const TTShape& src, int first, int last, const TTDim& merged)
{
  // E.g. a src with dimensions a, b, c, d, with first 1 and last 3, gives the dimensions a,
  // merged, d.
  TTShape res;
  for (int d = 0; d < first; ++d)
    res.addDim(src.getDim(d), -1);
  res.addDim(merged, -1);
  for (int d = last; d < src.getNumDims(); ++d)
    res.addDim(src.getDim(d), -1);
  return res;
}

} // namespace

void CTileTensor::removeDim(int dim)
{
  shape.validateDimExists(dim);
  const TTDim& d = shape.getDim(dim);
  // A dimension of original size 1 and tile size 1 holds one slot per tile, so dropping it moves
  // no element; the tile count stays and only the extents lose an entry.
  if (d.getOriginalSize() != 1 || d.getTileSize() != 1)
    shape.reportError(
      "Cannot remove dimension: it must have original size 1 and tile size 1.",
      -1);
  TTShape newShape(shape);
  newShape.removeDim(dim);
  // A tensor without tiles only gets the new shape.
  if (!tiles.empty())
    tiles.setExtents(newShape.getExternalSizes());
  shape = newShape;
}

void CTileTensor::addDim(int position)
{
  // The new dimension has size 1, so the number of tiles is unchanged and the tile array only
  // gains an extent of 1.
  const TTDim dim(1, 1, 1, false, false, false);
  TTShape newShape(shape);
  newShape.addDim(dim, position);
  if (!tiles.empty())
    tiles.setExtents(newShape.getExternalSizes());
  shape = newShape;
}

void CTileTensor::internalChangeMetadata(const TTShape& newShape)
{
  // The new shape must describe exactly the tiles held. The tiles keep their flat order and are
  // only reinterpreted under the new extents.
  always_assert(shape.getNumUsedTiles() == newShape.getNumUsedTiles());
  always_assert(shape.getNumUsedTiles() == tiles.size());
  tiles.setExtents(newShape.getExternalSizes());
  shape = newShape;
}

void CTileTensor::flatten(int startDim, int endDim)
{
  TimerSectionGuard guard("CTileTensor::flatten");
  validatePacked();
  if (startDim >= endDim)
    throw std::runtime_error("In flatten, startDim must be < endDim");
  // A range of one dimension merges nothing and returns before the dimensions are checked.
  if (endDim == startDim + 1)
    return;
  shape.validateDimExists(startDim);
  shape.validateDimExists(endDim - 1);
  int tileSize = 1;
  bool allInterleaved = true;
  bool allFullyDuplicated = true;
  bool allPlain = true;
  for (int d = startDim; d < endDim; ++d) {
    shape.allowDimPacking(d, {BASIC_TILING, INTERLEAVED_TILING},
                          {UNKNOWN_VALUES_DIM, FULLY_DUPLICATED_DIM,
                           CUSTOM_DUPLICATED_DIM},
                          "flatten");
    const TTDim& dim = shape.getDim(d);
    // With every merged dimension of original size 1, each lies in a single tile, so the merge
    // keeps the tile count and internalChangeMetadata can relabel the tiles.
    if (dim.getOriginalSize() != 1)
      shape.reportError("The flattened dimensions must all be of original "
                        "size 1",
                        d);
    // The merged tile size is the product; e.g. tile sizes 2, 4 and 1 give 8. The merged dimension
    // is interleaved only when every part was.
    tileSize *= dim.getTileSize();
    allInterleaved = allInterleaved && dim.isInterleaved();
    allFullyDuplicated = allFullyDuplicated && dim.isFullyDuplicated();
    allPlain = allPlain && dim.getNumDuplicated() <= 1 &&
               !dim.getAreUnusedSlotsUnknown();
  }
  // Duplicated over its whole tile only when every part was fully duplicated. It gets the unknown
  // flag unless all parts were plain (at most one copy and no unknowns) or all fully duplicated,
  // and never when the tile size is 1.
  TTDim merged(1, tileSize, allFullyDuplicated ? tileSize : 1,
               !(allPlain || allFullyDuplicated) && tileSize > 1,
               allInterleaved, false);
  internalChangeMetadata(replaceDims(shape, startDim, endDim, merged));
}

CTileTensor CTileTensor::getFlatten(int startDim, int endDim) const
{
  CTileTensor res(*this);
  res.flatten(startDim, endDim);
  return res;
}

void CTileTensor::flattenFullDims(int startDim, int endDim)
{
  TimerSectionGuard guard("CTileTensor::flattenFullDims");
  validatePacked();
  if (startDim >= endDim)
    throw std::runtime_error("In flatten, startDim must be < endDim");
  if (endDim == startDim + 1)
    return;
  shape.validateDimExists(startDim);
  shape.validateDimExists(endDim - 1);
  int64_t tileSize = 1;
  int64_t originalSize = 1;
  for (int d = startDim; d < endDim; ++d) {
    shape.allowDimPacking(d, {BASIC_TILING}, {UNKNOWN_VALUES_DIM},
                          "flatten");
    const TTDim& dim = shape.getDim(d);
    // Only the first merged dimension may span several tiles or leave slots unused; each later one
    // must fill a single tile.
    if (d > startDim) {
      if (dim.getExternalSize() > 1)
        shape.reportError("All flattened dimensions after the first one must "
                          "have external size 1",
                          d);
      if (dim.getNumUnusedSlots() > 0)
        shape.reportError("All flattened dimensions after the first one must "
                          "have no unused slots",
                          d);
    }
    // E.g. original sizes 8 and 4 with tile sizes 4 and 4 give a merged original size 32 and tile
    // size 16.
    tileSize *= dim.getTileSize();
    originalSize *= dim.getOriginalSize();
  }
  // The products are kept in 64 bits, so a size past the int range is refused before the narrowing
  // cast.
  if (tileSize > INT32_MAX || originalSize > INT32_MAX)
    shape.reportError("The flattened dimension is too large", startDim);
  // The merged dimension takes the unknown flag of the first dimension, the only part allowed
  // unused slots.
  const TTDim merged(static_cast<int>(originalSize), static_cast<int>(tileSize),
                     1, shape.getDim(startDim).getAreUnusedSlotsUnknown(),
                     false, false);
  internalChangeMetadata(replaceDims(shape, startDim, endDim, merged));
}

void CTileTensor::reorderDims(const std::vector<int>& dimOrder)
{
  TimerSectionGuard guard("CTileTensor::reorderDims");
  if (shape.isDiagonalized())
    shape.reportError(
      "Currently reordering dims of  a diagonal shape is not supported", -1);
  const int n = shape.getNumDims();
  if (static_cast<int>(dimOrder.size()) != n)
    throw std::runtime_error("dimOrder size doesn't match number of dims.");
  // dimOrder must be a permutation: every entry in range and none repeated.
  std::vector<bool> seen(n, false);
  for (int d : dimOrder) {
    if (d < 0 || d >= n || seen[d])
      throw std::runtime_error("dimOrder must be a permutation of the "
                               "dimension indexes 0 to " +
                               std::to_string(n - 1) + ".");
    seen[d] = true;
  }
  // nonDegenerate holds the dimensions of tile size above 1 in ascending order. Walking dimOrder,
  // each of these met must be the smallest not yet met. E.g. with dimensions 0 and 2 above 1, {1,
  // 0, 2} passes and {2, 1, 0} is refused.
  std::set<int> nonDegenerate;
  for (int d = 0; d < n; ++d)
    if (shape.getDim(d).getTileSize() > 1)
      nonDegenerate.insert(d);
  for (int d : dimOrder) {
    if (nonDegenerate.empty())
      break;
    if (nonDegenerate.count(d) == 0)
      continue;
    if (d != *nonDegenerate.begin())
      throw std::runtime_error("The relative order of dimensions with tile "
                               "size > 1 is not the same as in dimOrder.");
    nonDegenerate.erase(nonDegenerate.begin());
  }

  const std::vector<int> oldSizes = shape.getExternalSizes();
  TTShape newShape(shape);
  newShape.reorderDims(dimOrder);
  const std::vector<int> newSizes = newShape.getExternalSizes();
  if (!tiles.empty()) {
    std::vector<CTile> moved;
    moved.reserve(tiles.size());
    // The loop visits the new tile positions in flat order. Since new dimension j is old dimension
    // dimOrder[j], the old indexes are scattered back; e.g. dimOrder {1, 0} reads new index {a, b}
    // from old {b, a}.
    TensorIterator it(newSizes, true);
    std::vector<int> oldIndexes(n);
    do {
      const std::vector<int>& idx = it.getIndices();
      for (int j = 0; j < n; ++j)
        oldIndexes[dimOrder[j]] = idx[j];
      moved.push_back(tiles[flatIndexOf(oldIndexes, oldSizes)]);
    } while (it.next());
    // The tiles are gathered into a separate array and swapped in at the end, because moving them
    // within one array would overwrite tiles not yet read.
    TileArray<CTile> newTiles;
    newTiles.assign(newSizes, std::move(moved));
    tiles.swap(newTiles);
  }
  shape = newShape;
}

void CTileTensor::resizeOriginalDim(int dim, int newSize)
{
  shape.validateDimExists(dim);
  shape.allowDimPacking(dim, {BASIC_TILING}, {UNKNOWN_VALUES_DIM},
                        "resizeOriginalDim");
  const TTDim& old = shape.getDim(dim);
  // An unchanged size returns before newSize is checked.
  if (newSize == old.getOriginalSize())
    return;
  if (newSize < 1)
    throw std::runtime_error("Size cannot be non-positive when resizing.");

  // The new dimension is built and validated on a copy first.
  TTDim changed(old);
  // On shrinking, the slots past newSize in the last tile become unused. They are flagged unknown
  // only when newSize is not a multiple of the tile size; e.g. with tile size 4, a new size of 6
  // leaves 2 unknown slots and a new size of 8 leaves none.
  if (newSize < old.getOriginalSize()) {
    const bool unknown = newSize % old.getTileSize() != 0;
    changed.setAreUnusedSlotsUnknown(false);
    changed.setOriginalSize(newSize, false);
    changed.setAreUnusedSlotsUnknown(unknown);
  } else {
    changed.setOriginalSize(newSize, false);
  }
  changed.validateValues();
  TTShape newShape(shape);
  newShape.getDim(dim) = changed;

  const std::vector<int> oldSizes = shape.getExternalSizes();
  const std::vector<int> newSizes = newShape.getExternalSizes();
  // Without a change of external size (a size change inside the last tile), or without tiles, only
  // the shape changes.
  if (oldSizes == newSizes || tiles.empty()) {
    shape = newShape;
    return;
  }

  // An unpacked tensor gets empty tiles at the new extents.
  if (!isPacked) {
    tiles.reset(newSizes, CTile(*he));
    shape = newShape;
    return;
  }
  // Added tiles are encryptions of zero at the tensor's chain index, so that
  // all tiles stay at one chain index.
  const int chainIndex = getChainIndex();
  TileArray<CTile> newTiles(newSizes, CTile(*he));
  const Encoder enc(*he);
  TensorIterator it(newSizes, true);
  do {
    const std::vector<int>& idx = it.getIndices();
    // Positions inside the old external size keep their tile. The others exist only when growing
    // and get encryptions of zero. When shrinking, tiles past the new extent are dropped.
    if (idx[dim] < oldSizes[dim]) {
      newTiles[it.getPos()] = tiles[flatIndexOf(idx, oldSizes)];
    } else {
      const std::vector<int> zeros(he->slotCount(), 0);
      enc.encodeEncrypt(newTiles[it.getPos()], zeros, chainIndex);
    }
  } while (it.next());
  tiles.swap(newTiles);
  shape = newShape;
}

} // namespace tilecrypt
