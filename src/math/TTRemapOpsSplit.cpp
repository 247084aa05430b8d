/*
 * Rearranges the dimensions of a packed tile tensor. Two operations build a new shape, fill a new
 * tensor by copying, rotating or summing input tiles found through flatTileIndex, then mark it
 * packed and move it into ctt. A third operation only rewrites the shape. ctt is only read until
 * the final move, so a check that throws leaves it unchanged.
 */
#include <cstdint>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/TTRemapOps.h"
#include "math/TensorIterator.h"

namespace tilecrypt {

namespace {

/// Flat tile index of tile coordinates, first dimension fastest.
int flatTileIndex(const std::vector<int>& externalSizes,
                  const std::vector<int>& coords)
{
  // Example: external sizes {2, 3} and coords {1, 2} give 1*1 + 2*2 = 5.
  int flat = 0, stride = 1;
  for (size_t d = 0; d < externalSizes.size(); ++d) {
    flat += coords[d] * stride;
    stride *= externalSizes[d];
  }
  return flat;
}

} // namespace

// Folds src into dst. Dst's original size becomes srcSize * dstSize, and src shrinks to 1 with its
// unused slots marked unknown. Each new dst tile is a rotated copy of one input tile, and no tiles
// are summed.
void TTRemapOps::specialMergeDimensions(CTileTensor& ctt,
                                        int srcDimInd,
                                        int dstDimInd)
{
  if (dstDimInd >= srcDimInd)
    throw std::runtime_error("Currently only dstDimInd<srcDimInd allowed");
  const TTShape& s = ctt.getShape();
  s.allowDimPacking(srcDimInd, {BASIC_TILING}, {}, "specialMergeDimensions");
  s.allowDimPacking(dstDimInd, {BASIC_TILING}, {}, "specialMergeDimensions");
  s.validateDimExists(srcDimInd);
  s.validateDimExists(dstDimInd);
  const TTDim& srcDim = s.getDim(srcDimInd);
  const TTDim& dstDim = s.getDim(dstDimInd);
  // dstExternal below is computed as dstSize / tile size, which is exact only under this check.
  always_assert_msg(dstDim.getOriginalSize() % dstDim.getTileSize() == 0,
                    "dst dim must not have unused slots");
  always_assert_msg(srcDim.getExternalSize() == 1,
                    "Source dim must have external size 1");
  // A src of size 1 has nothing to merge, so ctt is returned unchanged and is not checked for
  // packing.
  if (srcDim.getOriginalSize() == 1)
    return;
  ctt.validatePacked();

  const int srcSize = srcDim.getOriginalSize();
  const int dstSize = dstDim.getOriginalSize();
  const int dstExternal = dstSize / dstDim.getTileSize();
  // This is the product of the tile sizes of the dims after src, which is the slot distance
  // between neighboring src indices inside a tile.
  const int stride = s.getRotateOffsetOfDim(srcDimInd);
  TTShape newShape(s);
  newShape.getDim(dstDimInd).setOriginalSize(srcSize * dstSize, false);
  newShape.getDim(srcDimInd).setOriginalSize(1, false);
  newShape.getDim(srcDimInd).setAreUnusedSlotsUnknown(true);

  const std::vector<int> inExt = s.getExternalSizes();
  CTileTensor res(ctt.getHeContext(), newShape);
  TensorIterator it(newShape.getExternalSizes(), true);
  std::vector<int> coords;
  // Example: dstSize 8 and tile 4 give dstExternal 2. Output u = 3 reads input dst tile 1 rotated
  // by (3 / 2) * stride, while u = 0 and u = 1 are copied unrotated.
  do {
    coords = it.getIndices();
    const int u = coords[dstDimInd];
    coords[dstDimInd] = u % dstExternal;
    coords[srcDimInd] = 0;
    // it.getPos() is used directly as res's flat tile index.
    CTile& tile = res.getTileByFlatIndexImpl(it.getPos());
    tile = ctt.getTileByFlatIndex(flatTileIndex(inExt, coords));
    tile.rotate((u / dstExternal) * stride);
  } while (it.next());
  res.internalSetPacked();
  ctt = std::move(res);
}

// Moves src's tiles past the first into dst, which must have size 1. Src keeps tileSize, dst grows
// to origSize / tileSize, and each run of dstTile consecutive src tiles is summed into one output
// tile.
void TTRemapOps::splitDimensionExcessLogical(CTileTensor& ctt,
                                             int srcDimInd,
                                             int dstDimInd)
{
  const TTShape& s = ctt.getShape();
  s.allowDimPacking(srcDimInd, {BASIC_TILING}, {},
                    "splitDimensionExcessLogical");
  s.allowDimPacking(dstDimInd, {BASIC_TILING}, {},
                    "splitDimensionExcessLogical");
  const TTDim& srcDim = s.getDim(srcDimInd);
  const TTDim& dstDim = s.getDim(dstDimInd);
  const int origSize = srcDim.getOriginalSize();
  const int tileSize = srcDim.getTileSize();
  if (tileSize >= origSize)
    return;
  always_assert_msg(srcDim.getOriginalSize() % srcDim.getTileSize() == 0,
                    "src dim must not have unused slots");
  always_assert_msg(dstDim.getOriginalSize() == 1,
                    "Dst dim must have original size 1");
  // Rotated tiles are added into dst's slots beyond index 0, so those slots must be known.
  always_assert_msg(!dstDim.getAreUnusedSlotsUnknown(),
                    "Dst dim must not have unknown slots");
  ctt.validatePacked();

  TTShape newShape(s);
  newShape.getDim(srcDimInd).setOriginalSize(tileSize, false);
  newShape.getDim(dstDimInd).setOriginalSize(origSize / tileSize, false);
  const int srcExternal = srcDim.getExternalSize();
  const int dstTile = dstDim.getTileSize();
  const int stride = s.getRotateOffsetOfDim(dstDimInd);

  const std::vector<int> inExt = s.getExternalSizes();
  const std::vector<int> outExt = newShape.getExternalSizes();
  // Walks every input tile coordinate with src pinned to 0, and the inner loop then visits each of
  // the srcExternal src tiles.
  std::vector<int> walked(inExt);
  walked[srcDimInd] = 1;
  CTileTensor res(ctt.getHeContext(), newShape);
  TensorIterator it(walked, true);
  std::vector<int> inCoords, outCoords;
  do {
    for (int i = 0; i < srcExternal; ++i) {
      inCoords = it.getIndices();
      inCoords[srcDimInd] = i;
      outCoords = it.getIndices();
      // Example: dstTile 4 and srcExternal 6 send i = 0..3 to dst tile 0 and i = 4, 5 to dst tile
      // 1.
      outCoords[dstDimInd] += i / dstTile;
      const CTile& in = ctt.getTileByFlatIndex(flatTileIndex(inExt, inCoords));
      CTile& out = res.getTileByFlatIndexImpl(flatTileIndex(outExt, outCoords));
      // The first tile to reach an output has i % dstTile == 0 and is copied as is. Later ones,
      // such as i = 2, are rotated by -2 * stride before the add.
      if (out.isEmpty()) {
        out = in;
      } else {
        CTile shifted(in);
        shifted.rotate(-(i % dstTile) * stride);
        out.add(shifted);
      }
    }
  } while (it.next());
  res.internalSetPacked();
  ctt = std::move(res);
}

// Splits one dim into consecutive dims by changing metadata only. For example, original 24 with
// tile 8 can become logical {6, 4} with tile {2, 4}, since 6*4 = 24, 2*4 = 8, and every later tile
// size equals its logical size.
void TTRemapOps::splitDimensionTile(CTileTensor& ctt,
                                    int dim,
                                    const std::vector<int>& newLogicalShape,
                                    const std::vector<int>& newTileShape)
{
  always_assert(newTileShape.size() == newLogicalShape.size());
  always_assert(newTileShape.size() > 1);
  const TTShape& s = ctt.getShape();
  s.allowDimPacking(dim, {BASIC_TILING}, {}, "");
  const TTDim& old = s.getDim(dim);
  int64_t logical = 1, tile = 1;
  for (size_t i = 0; i < newLogicalShape.size(); ++i) {
    logical *= newLogicalShape[i];
    tile *= newTileShape[i];
    // A product outside the int32 range cannot equal an int size, so breaking here leaves it for
    // the mismatch checks below to report.
    if (logical > INT32_MAX || logical < INT32_MIN || tile > INT32_MAX ||
        tile < INT32_MIN)
      break;
  }
  if (logical != old.getOriginalSize())
    s.reportError("Cannot split this dimension to logical sizes " +
                    PrintUtils::toString(newLogicalShape, false, false),
                  dim);
  if (tile != old.getTileSize())
    s.reportError("Cannot split this dimension to tile sizes " +
                    PrintUtils::toString(newTileShape, false, false),
                  dim);
  for (size_t i = 1; i < newTileShape.size(); ++i)
    if (newTileShape[i] != newLogicalShape[i])
      throw std::invalid_argument(
        "New tile shape must equal new logical shape for all but first "
        "dimension");
  // The first new dimension takes the place of the old one (so that shapes
  // of any number of dimensions can be split), the others follow it.
  TTShape newShape(s);
  newShape.getDim(dim) =
    TTDim(newLogicalShape[0], newTileShape[0], 1, false, false, false);
  for (size_t i = 1; i < newLogicalShape.size(); ++i)
    newShape.insertDimAt(TTDim(newLogicalShape[i], newTileShape[i], 1, false,
                               false, false),
                         dim + static_cast<int>(i));
  ctt.internalChangeMetadata(newShape);
}

} // namespace tilecrypt
