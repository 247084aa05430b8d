/*
 * Converts between cleartext values and the encoded plaintext tiles of a PTileTensor.
 * internalEncode packs a whole DoubleTensor by its shape, and encodeOneTileFrom encodes a single
 * tile from stored raw data for lazy access. decodeTiles and internalDecodeDouble recover the
 * logical content. The helpers in the anonymous namespace walk one tile with a TTIterator,
 * gathering element values into slots or scattering slots back into elements. Shapes with a
 * complex-packed dimension go through TTComplexPackUtils: values are laid out in a preprocessed
 * shape counted in complex elements, and they are unpacked again on decode.
 */
#include <complex>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/PTileTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTIterator.h"
#include "math/TTTileMapping.h"
#include "math/TensorUtils.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

/// The slot values of tile i of shape from vals (first dimension fastest),
/// zeros in the unused slots.
template <typename T, typename Tensor>
std::vector<T> tileValues(const TTShape& shape, const Tensor& vals, int i)
{
  // Slots the iterator marks unused stay zero. In this do-while, continue jumps to the nextInTile
  // condition, so skipping a slot still advances the iterator.
  std::vector<T> v(shape.getNumSlotsInTile(), T(0));
  const int size = vals.size();
  const auto* data = vals.data();
  TTIterator it(shape);
  it.setTile(i);
  do {
    if (!it.isUsed())
      continue;
    const int pos = it.getOriginalPos();
    // If the shape needs an element the values lack, for example element 12 of an 8-element
    // tensor, this throws instead of reading past data.
    if (pos < 0 || pos >= size)
      throw std::out_of_range("Tile tensor values hold " +
                              std::to_string(size) +
                              " elements; the shape needs element " +
                              std::to_string(pos));
    v[it.getInternalPos()] = data[pos];
  } while (it.nextInTile());
  return v;
}

/// Writes the used slots of tile i into the logical content res.
template <typename T, typename Tensor>
void scatterTile(const TTShape& shape,
                 const std::vector<T>& slots,
                 int i,
                 Tensor& res)
{
  // Only used slots are written into res; slots marked unused are ignored.
  auto* data = res.data();
  TTIterator it(shape);
  it.setTile(i);
  do {
    if (it.isUsed())
      data[it.getOriginalPos()] = slots.at(it.getInternalPos());
  } while (it.nextInTile());
}

} // namespace

void PTileTensor::internalEncode(PTileTensor& res,
                                 const TTShape& shape,
                                 const DoubleTensor& vals,
                                 int chainIndex)
{
  // Works on a copy, so the caller's shape keeps its incomplete dimensions. Each incomplete
  // dimension takes its original size from the values before the sizes are compared.
  TTShape s(shape);
  const std::vector<int> valShape = vals.getShape();
  if (static_cast<int>(valShape.size()) != s.getNumDims())
    throw std::invalid_argument(
      "The values to encode have " + std::to_string(valShape.size()) +
      " dimensions while the shape has " + std::to_string(s.getNumDims()));
  for (int d = 0; d < s.getNumDims(); ++d)
    if (s.getDim(d).isIncomplete())
      s.getDim(d).setOriginalSize(valShape[d], false);
  if (s.getOriginalSizes(false) != valShape)
    s.reportError("The values to encode have shape " +
                    TensorUtils::shapeToString(valShape, -1) +
                    " which does not match the original sizes of the shape",
                    -1);
  s.validate();

  const HeContext& he = *res.he;
  const Encoder enc(he);
  // Tiles are built in a separate array and swapped into res only at the end, so a throw during
  // validation or encoding leaves res unchanged.
  TileArray<PTile> newTiles(s.getExternalSizes(), PTile(he));
  const int n = s.getNumUsedTiles();
  const bool parallel = n > 1;
  if (s.getComplexPackedDim() >= 0) {
    TTShape pre;
    ComplexTensor packed;
    // The complex path works on a whole PTileTensor. A temporary one holds the new tiles and the
    // completed shape while encodeComplex fills them, and then the tiles are swapped back.
    TTComplexPackUtils::complexPackingPreprocessing(s, vals, pre, packed);
    PTileTensor tmp(he);
    tmp.shape = s;
    tmp.tiles.swap(newTiles);
    TTComplexPackUtils::encodeComplex(tmp, pre, enc, packed, chainIndex,
                                      nullptr,
                                      !he.getTraits().getIsDebugEmpty());
    newTiles.swap(tmp.tiles);
  } else {
    // Each used tile is encoded independently at chainIndex, in parallel when there are two or
    // more.
    TileLoop::run(n, parallel, [&](int i) {
      enc.encode(newTiles[i], tileValues<double>(s, vals, i), chainIndex);
    });
  }
  res.tiles.swap(newTiles);
  res.shape = s;
  res.isPacked = true;
}

void PTileTensor::encodeOneTileFrom(PTile& tile,
                                    int i,
                                    const std::vector<int>& masks) const
{
  const Encoder enc(*he);
  if (hasComplexRawData) {
    always_assert(rawDataComplex);
    std::vector<std::complex<double>> v;
    if (tileMapping)
      tileMapping->fillTile(v, *rawDataComplex, i);
    else
      v = tileValues<std::complex<double>>(rawDataComplexShape,
                                           *rawDataComplex, i);
    // Masks scale only the first min(masks.size(), slot count) slots; an empty mask vector encodes
    // the raw values unchanged.
    for (size_t j = 0; j < masks.size() && j < v.size(); ++j)
      v[j] *= masks[j];
    enc.encode(tile, v, lazyChainIndex);
    return;
  }
  always_assert(rawData);
  if (i < 0 || i >= shape.getNumUsedTiles())
    shape.reportError("Accessing tensor by an illegal flat index " +
                        std::to_string(i),
                      -1);
  std::vector<double> v;
  // A tile mapping, when set, decides the slot layout; otherwise the layout follows the tensor's
  // own shape.
  if (tileMapping)
    tileMapping->fillTile(v, *rawData, i);
  else
    v = tileValues<double>(shape, *rawData, i);
  for (size_t j = 0; j < masks.size() && j < v.size(); ++j)
    v[j] *= masks[j];
  enc.encode(tile, v, lazyChainIndex);
}

DoubleTensor PTileTensor::decodeTiles() const
{
  validatePacked();
  Encoder enc(*he);
  // Turned off so the decoded values carry no extra added noise.
  enc.setDecryptAddedNoiseEnabled(false);
  const int n = tiles.size();
  const int c = shape.getComplexPackedDim();
  if (c < 0) {
    DoubleTensor res(shape.getOriginalSizes(false));
    TileLoop::run(n, n > 1, [&](int i) {
      scatterTile(shape, enc.decodeDouble(tiles[i]), i, res);
    });
    return res;
  }
  // Complex tiles decode into the preprocessed shape, whose complex-packed dimension counts
  // complex elements. They are then unpacked back to the original size of dimension c.
  const TTShape pre =
    TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
  ComplexTensor packed(pre.getOriginalSizes(false));
  TileLoop::run(n, n > 1, [&](int i) {
    scatterTile(pre, enc.decodeComplex(tiles[i]), i, packed);
  });
  return packed.unpack(c, TTComplexPackUtils::getPackingBlockSize(shape),
                       shape.getDim(c).getOriginalSize());
}

DoubleTensor PTileTensor::internalDecodeDouble() const
{
  // A lazy-encoding tensor that holds raw data returns that data directly and never reads its
  // tiles, which sleep may have dropped.
  if (lazyMode == LAZY_ENCODING && (rawData || rawDataComplex)) {
    if (rawData)
      return *rawData;
    const int c = shape.getComplexPackedDim();
    always_assert(c >= 0);
    return rawDataComplex->unpack(
      c, TTComplexPackUtils::getPackingBlockSize(shape),
      shape.getDim(c).getOriginalSize());
  }
  return decodeTiles();
}

} // namespace tilecrypt
