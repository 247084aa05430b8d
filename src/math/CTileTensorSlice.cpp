/*
 * Cuts and joins packed tile tensors along one dimension by regrouping whole tiles. getSlice keeps
 * a range of one dimension: it copies the shape, shrinks that dimension, recomputes whether its
 * unused slots may hold unknown values, and picks a source tile for each result tile, rotating it
 * when the dimension is interleaved with tile size above 1. combineAlongDim concatenates tensors
 * of equal shape and chain index along a dimension, and combine stacks a 3D grid of such tensors
 * under three new dimensions. Each result is built from copied tiles and marked packed.
 */
#include <stdexcept>
#include <string>

#include "math/CTileTensor.h"
#include "math/TensorIterator.h"

namespace tilecrypt {

// Decides whether the sliced dimension's unused slots may hold leftover values. For a
// non-interleaved dim with t = 4 and o = 10: start 4, depth 4 fills whole tiles and gives false;
// start 4, depth 3 leaves element 7 in the last tile and gives true; start 8, depth 2 ends at o
// and inherits the source flag.
bool CTileTensor::computeUnknownFlagAfterSlice(int startIndex,
                                               int sliceDepth,
                                               const TTDim& dim)
{
  const int o = dim.getOriginalSize();
  const int t = dim.getTileSize();
  const bool whole = startIndex == 0 && startIndex + sliceDepth == o;
  if (dim.isInterleaved()) {
    // When e < o, several elements of this dim share a tile, so a partial slice leaves elements
    // outside it in the result's slots.
    if (dim.getExternalSize() < o && !whole)
      return true;
    return dim.getAreUnusedSlotsUnknown();
  }
  if (sliceDepth % t == 0)
    return false;
  if (startIndex + sliceDepth != o)
    return true;
  return dim.getAreUnusedSlotsUnknown();
}

CTileTensor CTileTensor::getSlice(int dim, int startIndex, int sliceDepth) const
{
  // A negative dim counts from the last dimension, so -1 is the last one.
  if (dim < 0)
    dim += shape.getNumDims();
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING},
                        {UNKNOWN_VALUES_DIM}, "getSlice");
  validatePacked();
  const TTDim& src = shape.getDim(dim);
  const int o = src.getOriginalSize();
  const int t = src.getTileSize();
  // An interleaved dim with tile size 1 takes the non-rotating path, where the index mapping r +
  // startIndex / t reduces to r + startIndex.
  const bool rotating = t > 1 && src.isInterleaved();
  if (sliceDepth < 1)
    throw std::invalid_argument("Slice depth must be positive. Received: " +
                                std::to_string(sliceDepth));
  if (startIndex < 0 || startIndex >= o)
    shape.reportError("getSlice: Invalid startIndex " +
                        std::to_string(startIndex),
                      dim);
  if (startIndex + sliceDepth > o)
    shape.reportError("getSlice: Invalid sliceDepth " +
                        std::to_string(sliceDepth) + " when startIndex is " +
                        std::to_string(startIndex),
                      dim);
  // Without rotation the slice must start at slot 0 of a tile; e.g. t = 4 and startIndex 8 make
  // result tile r come from source tile r + 2.
  if (!rotating && startIndex % t != 0)
    shape.reportError("getSlice: for a non-interleaved dimension, startIndex " +
                        std::to_string(startIndex) +
                        " must be a multiple of the current dimension's tile "
                        "size",
                      dim);

  TTShape resShape(shape);
  TTDim& d = resShape.getDim(dim);
  d.setAreUnusedSlotsUnknown(false);
  d.setOriginalSize(sliceDepth, rotating);
  d.setAreUnusedSlotsUnknown(
    computeUnknownFlagAfterSlice(startIndex, sliceDepth, src));

  const std::vector<int> srcSizes = shape.getExternalSizes();
  const std::vector<int> resSizes = resShape.getExternalSizes();
  const int e = srcSizes[dim];
  const int stride = shape.getRotateOffsetOfDim(dim);
  std::vector<CTile> resTiles;
  resTiles.reserve(resShape.getNumUsedTiles());
  TensorIterator it(resSizes, true);
  do {
    std::vector<int> idx = it.getIndices();
    const int r = idx[dim];
    // Interleaved example: e = 3, startIndex 4; r = 0 reads source tile 1 and rotates it by one
    // stride, r = 2 reads tile 0 and rotates it by 2 * stride.
    idx[dim] = rotating ? (r + startIndex) % e : r + startIndex / t;
    resTiles.push_back(tiles[tileIndsToFlatInd(idx)]);
    if (rotating)
      resTiles.back().rotate(((startIndex + r) / e) * stride);
  } while (it.next());

  CTileTensor res(*he);
  res.shape = resShape;
  // The tiles were collected in iterator order over resSizes, and this call relies on that order
  // matching the array's flat order.
  res.tiles.assign(resSizes, std::move(resTiles));
  res.isPacked = true;
  return res;
}

CTileTensor CTileTensor::combineAlongDim(const std::vector<CTileTensor>& tensors,
                                         int dim)
{
  if (tensors.empty())
    throw std::invalid_argument("Empty vector is given. Can not combine.");
  const CTileTensor& ref = tensors[0];
  const TTShape& refShape = ref.getShape();
  const int refChainIndex = ref.getChainIndex();
  for (const CTileTensor& tt : tensors) {
    if (tt.getShape().isDiagonalized())
      tt.getShape().reportError(
        "Combining is not supported for diagonalized shapes", -1);
    if (tt.getShape() != refShape)
      throw std::invalid_argument(
        "CTileTensors with different shapes are given. Can not combine");
    if (tt.getChainIndex() != refChainIndex)
      throw std::invalid_argument(
        "CTileTensors with different chain indexes are given. Can not "
        "combine");
    tt.validatePacked();
  }
  refShape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {},
                           "combine along dim");
  const TTDim& src = refShape.getDim(dim);
  const int o = src.getOriginalSize();
  const int e = src.getExternalSize();
  // Unused slots would leave gaps inside the joined dimension, so both this case and an
  // interleaved dim with more than one element are refused.
  if (src.getNumUnusedSlots() > 0)
    refShape.reportError(
      "Combining along a dimension with unused slots is not supported", -1);
  if (o != 1 && src.isInterleaved())
    refShape.reportError("Combining along an interleaved dimension is only "
                         "supported when the original size is 1",
                         dim);
  const int n = static_cast<int>(tensors.size());
  TTShape resShape(refShape);
  TTDim& d = resShape.getDim(dim);
  // The joined dimension becomes non-interleaved with n * o elements.
  d.setInterleaved(false, 1);
  d.setOriginalSize(n * o, false);

  const std::vector<int> srcSizes = refShape.getExternalSizes();
  const std::vector<int> resSizes = resShape.getExternalSizes();
  std::vector<CTile> resTiles;
  resTiles.reserve(resShape.getNumUsedTiles());
  TensorIterator it(resSizes, true);
  do {
    std::vector<int> idx = it.getIndices();
    const int x = idx[dim];
    // Result index x takes tile x % e of tensor x / e; e.g. e = 2 and three tensors: x = 5 reads
    // tile 1 of tensors[2].
    idx[dim] = x % e;
    const CTileTensor& part = tensors[x / e];
    resTiles.push_back(part.tiles[part.tileIndsToFlatInd(idx)]);
  } while (it.next());

  CTileTensor res(*ref.he);
  res.shape = resShape;
  res.tiles.assign(resSizes, std::move(resTiles));
  res.isPacked = true;
  return res;
}

CTileTensor CTileTensor::combine(
  const std::vector<std::vector<std::vector<CTileTensor>>>& cts)
{
  // Only the first row and the first cell are tested for emptiness here; the loops below compare
  // every other size against them.
  if (cts.empty() || cts[0].empty() || cts[0][0].empty())
    throw std::invalid_argument("Empty vector is given. Can not combine.");
  const int d1 = static_cast<int>(cts.size());
  const int d2 = static_cast<int>(cts[0].size());
  const int d3 = static_cast<int>(cts[0][0].size());
  const CTileTensor& ref = cts[0][0][0];
  const TTShape& refShape = ref.getShape();
  const int refChainIndex = ref.getChainIndex();
  for (int i = 0; i < d1; ++i) {
    if (static_cast<int>(cts[i].size()) != d2)
      throw std::invalid_argument(
        "The given vector does not represent a 3D tensor: cts[" +
        std::to_string(i) + "].size() = " + std::to_string(cts[i].size()) +
        ", while cts[0].size() = " + std::to_string(d2));
    for (int j = 0; j < d2; ++j) {
      if (static_cast<int>(cts[i][j].size()) != d3)
        throw std::invalid_argument(
          "The given vector does not represent a 3D tensor: cts[" +
          std::to_string(i) + "][" + std::to_string(j) +
          "].size() = " + std::to_string(cts[i][j].size()) +
          ", while cts[0][0].size() = " + std::to_string(d3));
      for (const CTileTensor& tt : cts[i][j]) {
        if (tt.getShape().isDiagonalized())
          tt.getShape().reportError(
            "Combining is not supported for diagonalized shapes", -1);
        if (tt.getShape() != refShape)
          throw std::invalid_argument(
            "CTileTensors with different shapes are given. Can not combine");
        if (tt.getChainIndex() != refChainIndex)
          throw std::invalid_argument(
            "CTileTensors with different chain indexes are given. Can not "
            "combine");
        tt.validatePacked();
      }
    }
  }
  // The three grid dimensions of sizes d1, d2 and d3 are added before the reference dims.
  TTShape resShape;
  resShape.addDim(TTDim(d1, 1, 1, false, false, false), -1);
  resShape.addDim(TTDim(d2, 1, 1, false, false, false), -1);
  resShape.addDim(TTDim(d3, 1, 1, false, false, false), -1);
  for (int d = 0; d < refShape.getNumDims(); ++d)
    resShape.addDim(refShape.getDim(d), -1);

  const int partTiles = refShape.getNumUsedTiles();
  std::vector<CTile> resTiles;
  resTiles.reserve(static_cast<size_t>(d1) * d2 * d3 * partTiles);
  // i varies fastest, then j, then k, then the part's tile p, so under first-dimension-fastest
  // flat order each tile lands at grid index (i, j, k) followed by its place p in the part.
  for (int p = 0; p < partTiles; ++p)
    for (int k = 0; k < d3; ++k)
      for (int j = 0; j < d2; ++j)
        for (int i = 0; i < d1; ++i)
          resTiles.push_back(cts[i][j][k].tiles[p]);

  CTileTensor res(*ref.he);
  res.shape = resShape;
  res.tiles.assign(resShape.getExternalSizes(), std::move(resTiles));
  res.isPacked = true;
  return res;
}

} // namespace tilecrypt
