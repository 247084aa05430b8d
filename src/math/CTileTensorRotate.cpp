/*
 * Rotates the elements of a packed tile tensor cyclically along one dimension. Every entry point
 * reaches pseudoRotateAlongInterleavedDim. An offset that is a multiple of the dimension's
 * external size becomes one slot rotation applied to every tile in place. Any other offset goes
 * through prepareRotateOffsets, which gives each tile a destination tile and a slot rotation, and
 * then through doRotations, which applies them into a new tile array that replaces the old one.
 */
#include <stdexcept>

#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/TensorIterator.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

void CTileTensor::rotateAlongDim(int dim, int rot)
{
  pseudoRotateAlongDim(dim, rot, true);
}

void CTileTensor::pseudoRotateAlongDim(int dim, int offset, bool realRotate)
{
  validatePacked();
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING},
                        {UNKNOWN_VALUES_DIM}, "pseudoRotateAlongDim");
  if (offset == 0)
    return;
  const TTDim& d = shape.getDim(dim);
  // A non-interleaved dimension is let through only with external size 1, so on the interleaved
  // path e is 1 and every offset takes the whole-tile branch.
  if (!d.isInterleaved() && d.getExternalSize() != 1)
    shape.reportError("pseudo-rotation failed: When the rotated dimension is "
                      "not interleaved, it must have an external size of 1",
                      dim);
  pseudoRotateAlongInterleavedDim(dim, offset, realRotate);
}

CTileTensor CTileTensor::getPseudoRotateAlongDim(int dim,
                                                 int offset,
                                                 bool realRotate) const
{
  CTileTensor res(*this);
  res.pseudoRotateAlongDim(dim, offset, realRotate);
  return res;
}

bool CTileTensor::isRealRotate(int dim) const
{
  shape.validateDimExists(dim);
  return shape.getDim(dim).getNumUnusedSlots() == 0 &&
         shape.isFirstNonDegenerateTileDim(dim);
}

void CTileTensor::pseudoRotateAlongInterleavedDim(int dim,
                                                  int offset,
                                                  bool realRotate)
{
  if (realRotate && !isRealRotate(dim))
    shape.reportError("Real rotation is only supported when dim is the first "
                      "non-trivial dimension and it doesn't contain any "
                      "unused slots.",
                      dim);
  const int e = shape.getDim(dim).getExternalSize();
  // Example: e = 4 and offset 8 rotate every tile by 2 * stride slots, and no tile changes place.
  if (offset % e == 0) {
    rotateTilesAlongDim(dim, offset / e);
    return;
  }
  std::vector<int> targetIndices;
  std::vector<int> rotations;
  prepareRotateOffsets(targetIndices, rotations, dim, offset);
  doRotations(targetIndices, rotations);
}

void CTileTensor::rotateTilesAlongDim(int dim, int offset)
{
  const int stride = shape.getRotateOffsetOfDim(dim);
  const int n = offset * stride;
  forEachTileParallel([n](CTile& t) { t.rotate(n); });
}

void CTileTensor::prepareRotateOffsets(std::vector<int>& targetIndices,
                                       std::vector<int>& rotations,
                                       int dim,
                                       int offset) const
{
  const std::vector<int> sizes = shape.getExternalSizes();
  const int n = shape.getNumUsedTiles();
  targetIndices.assign(n, 0);
  rotations.assign(n, 0);
  const int e = sizes.at(dim);
  const int stride = shape.getRotateOffsetOfDim(dim);
  int dimStep = 1;
  // dimStep is the flat-index distance between neighbours along dim, the product of the earlier
  // dims' external sizes; the target formula below relies on the first dim varying fastest in flat
  // order.
  for (int d = 0; d < dim; ++d)
    dimStep *= sizes[d];
  TensorIterator it(sizes, true);
  do {
    const int f = it.getPos();
    const int x = it.getIndices()[dim];
    const int d = x - offset;
    const int target = MathUtils::mod(d, e);
    targetIndices[f] = f + (target - x) * dimStep;
    // d = x - offset is where tile x lands before wrapping; e.g. e = 4, offset 1, x = 2 gives d =
    // 1, target 1 and no extra rotation, while a negative d takes the ceiling branch.
    const int k =
      d >= 0 ? -(d / e) : MathUtils::integerDivisionCeil(offset - x, e);
    rotations[f] = k * stride;
  } while (it.next());
}

void CTileTensor::doRotations(const std::vector<int>& targetIndices,
                              const std::vector<int>& rotations)
{
  // Writing into a separate array keeps a tile from being overwritten before it is read; each f
  // writes only newTiles[targetIndices[f]], so the parallel writes stay apart when the targets are
  // distinct.
  TileArray<CTile> newTiles(tiles.getExtents(), CTile(*he));
  TileLoop::run(tiles.size(), shouldParallelize(), [&](int f) {
    CTile& t = newTiles[targetIndices[f]];
    t = tiles[f];
    t.rotate(rotations[f]);
  });
  tiles.swap(newTiles);
}

} // namespace tilecrypt
