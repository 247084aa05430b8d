/*
 * Supports complex packing of tile tensors, where two real values share one complex slot as its
 * real and imaginary parts along one dimension. Validation functions decide which dimension
 * layouts and which operand pairs allow packing. Preprocessing rewrites the shape and packs the
 * values with ComplexTensor::createPacked. encode and decode move values between real tensors and
 * complex slots tile by tile, walking the slots with TTIterator. Every per-tile loop runs through
 * forEachTile, which splits the tiles among OpenMP threads and rethrows the first exception after
 * the parallel region ends.
 */
#include "math/TTComplexPackUtils.h"

#include <omp.h>

#include <complex>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTIterator.h"
#include "math/TTTileMapping.h"
#include "math/TileTensor.h"

namespace tilecrypt {

namespace {

/// Runs body(tile) for tiles 0..n-1 in one parallel region, each thread
/// taking a contiguous block of tiles. The first exception thrown by a thread
/// is rethrown after the region.
template <typename F>
void forEachTile(int n, F&& body)
{
  std::exception_ptr error;
  std::mutex errorMutex;
#pragma omp parallel
  {
    const int numThreads = omp_get_num_threads();
    const int t = omp_get_thread_num();
    // Contiguous blocks: with 10 tiles and 4 threads, q = 2 and r = 2. Threads 0 and 1 take tiles
    // 0-2 and 3-5; threads 2 and 3 take tiles 6-7 and 8-9.
    const int q = n / numThreads;
    const int r = n % numThreads;
    const int begin = t < r ? t * (q + 1) : r + t * q;
    const int count = t < r ? q + 1 : q;
    // An exception must not escape an OpenMP parallel region, so it is caught here. The mutex
    // keeps only the first one, which is rethrown after the region.
    try {
      for (int i = begin; i < begin + count; ++i)
        body(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(errorMutex);
      if (!error)
        error = std::current_exception();
    }
  }
  if (error)
    std::rethrow_exception(error);
}

template <typename T, typename Tensor>
const T& checkedAt(const Tensor& t, int pos)
{
  // Throws std::out_of_range for a position outside the tensor, instead of reading past its data.
  if (pos < 0 || pos >= t.size())
    throw std::out_of_range("Element " + std::to_string(pos) +
                            " out of range of a tensor of " +
                            std::to_string(t.size()) + " elements");
  return t.data()[pos];
}

} // namespace

void TTComplexPackUtils::validateDimValues(const TTDim& dim)
{
  if (dim.isInterleaved())
    throw std::invalid_argument(
      "complex-packing currently does not support the interleaved mode");
  const int n = dim.getOriginalSize();
  const int d = dim.getNumDuplicated();
  // Without duplication an odd count of values is refused: 5 values fail and 6 pass. A duplication
  // count above 1 must be even.
  if (d == 1 && n >= 1 && n % 2 != 0)
    throw std::invalid_argument(
      "complex-packing currently supports only even number of values");
  if (d > 1 && d % 2 != 0)
    throw std::invalid_argument("complex-packing currently supports only even "
                                "number of duplicated values");
}

bool TTComplexPackUtils::isCompatible(const TTDim& a,
                                      const TTDim& b,
                                      ActionType action)
{
  const bool ca = a.getIsComplexPacked();
  const bool cb = b.getIsComplexPacked();
  // Two unpacked dimensions are always compatible.
  if (!ca && !cb)
    return true;
  switch (action) {
  case ADDITIVE_ACTION_TYPE:
    // Addition requires both dimensions to be packed.
    return ca && cb;
  case MULTIPLICATIVE_ACTION_TYPE:
    // For multiplication, a packed dimension that is not duplicated can only meet an unpacked,
    // fully duplicated dimension. Every other mix, including two packed dimensions, is refused.
    if (ca && a.getNumDuplicated() <= 1)
      return !cb && b.isFullyDuplicated();
    if (cb && b.getNumDuplicated() <= 1)
      return !ca && a.isFullyDuplicated();
    return false;
  default:
    return false;
  }
}

int TTComplexPackUtils::getPackingBlockSize(const TTShape& shape)
{
  const int c = shape.getComplexPackedDim();
  if (c < 0)
    shape.reportError("Cannot perform complex-packing preprocessing: no "
                      "complex packed dimension",
                      -1);
  // A diagonalized first dimension packs over the product of the first two tile sizes; for
  // example, tile sizes 4 and 8 give 32.
  if (shape.isDiagonalized() && c == 0)
    return shape.getDim(0).getTileSize() * shape.getDim(1).getTileSize();
  return shape.getDim(c).getTileSize();
}

TTShape TTComplexPackUtils::createPreprocessedShapeForComplexPacking(
  const TTShape& shape)
{
  const int c = shape.getComplexPackedDim();
  if (c < 0)
    shape.reportError("Cannot perform complex-packing preprocessing: no "
                      "complex packed dimension",
                      -1);
  const TTDim& src = shape.getDim(c);
  const int dupSlots = src.getNumDuplicatedSlots();
  const int origSlots = src.getOriginalSizeSlots();
  // The replacement dimension is built from the source's slot counts and tile size, and it keeps
  // the diagonalized settings when the source has them.
  TTDim dim(origSlots, src.getTileSize(), dupSlots,
            src.getAreUnusedSlotsUnknown(), false, false);
  if (src.isDiagonalized()) {
    dim.setDiagonalized(true, src.getDiagonalizedBlockSize(),
                        src.getDiagonalizedDimIndex());
    dim.validateValues();
  }
  TTShape res(shape);
  res.getDim(c) = dim;
  // Rewriting the dimension must not change the number of used tiles.
  if (res.getNumUsedTiles() != shape.getNumUsedTiles())
    throw std::runtime_error(
      "Original shape " + shape.toString(VERBOSITY_REGULAR) +
      " and result shape " + res.toString(VERBOSITY_REGULAR) +
      " has mismatching tile numbers: " +
      std::to_string(shape.getNumUsedTiles()) + " vs " +
      std::to_string(res.getNumUsedTiles()));
  return res;
}

void TTComplexPackUtils::complexPackingPreprocessing(const TTShape& shape,
                                                     const DoubleTensor& vals,
                                                     TTShape& preprocessedShape,
                                                     ComplexTensor& packedVals)
{
  const int c = shape.getComplexPackedDim();
  if (c < 0)
    shape.reportError("Cannot perform complex-packing preprocessing: no "
                      "complex packed dimension",
                      -1);
  // Example: tile sizes 1 and 4 give p = 4, so the first dimension's original size must be a
  // multiple of 8.
  if (shape.isDiagonalized() && c == 0) {
    if (shape.getDim(0).getTileSize() > 1)
      shape.reportError("Complex packing of the first diagonalized dimension "
                        "is currently only supported for tile size=1",
                        -1);
    const int p = getPackingBlockSize(shape);
    if (shape.getDim(0).getOriginalSize() % (2 * p) != 0)
      shape.reportError(
        "Complex packing of the first diagonalized dimension is currently "
        "only supported for original size which is a multiple of twice the "
        "tile sizes of the first two dimensions",
        -1);
  }
  const int p = getPackingBlockSize(shape);
  TTShape resShape = createPreprocessedShapeForComplexPacking(shape);
  ComplexTensor resVals = ComplexTensor::createPacked(vals, c, p);
  // The outputs are assigned only after the shape and values have both been built.
  preprocessedShape = std::move(resShape);
  packedVals = std::move(resVals);
}

void TTComplexPackUtils::encodeComplex(
  TileTensor& res,
  const TTShape& shape,
  const Encoder& encoder,
  const ComplexTensor& vals,
  int chainIndex,
  std::shared_ptr<const TTTileMapping> mapping,
  bool fillValues)
{
  const int numTiles = shape.getNumUsedTiles();
  const int numSlots = shape.getNumSlotsInTile();
  forEachTile(numTiles, [&](int i) {
    std::vector<std::complex<double>> v;
    if (fillValues) {
      // A given mapping fills the tile; otherwise each used slot takes the value at its original
      // position.
      if (mapping) {
        mapping->fillTile(v, vals, i);
      } else {
        v.assign(numSlots, std::complex<double>(0, 0));
        TTIterator it(shape);
        it.setTile(i);
        do {
          if (it.isUsed())
            v.at(it.getInternalPos()) =
              checkedAt<std::complex<double>>(vals, it.getOriginalPos());
        } while (it.nextInTile());
      }
    }
    // The dynamic_cast to a reference throws std::bad_cast for a tile that is not a PTile, and
    // forEachTile rethrows it.
    PTile& tile = dynamic_cast<PTile&>(res.getTileByFlatIndexImpl(i));
    // With fillValues false, v stays empty and is passed to the encoder as it is.
    encoder.encode(tile, v, chainIndex);
  });
}

void TTComplexPackUtils::encode(TileTensor& res,
                                const DoubleTensor& vals,
                                const Encoder& encoder,
                                int chainIndex,
                                bool fillValues)
{
  const TTShape& shape = res.getShape();
  const int cdim = shape.getComplexPackedDim();
  always_assert(cdim >= 0);
  // When the packed dimension is duplicated, the imaginary part repeats the real value. Otherwise
  // it is read from the paired imaginary position.
  const bool duplicated = shape.getDim(cdim).getNumDuplicated() > 1;
  const int numTiles = shape.getNumUsedTiles();
  const int numSlots = shape.getNumSlotsInTile();
  forEachTile(numTiles, [&](int i) {
    std::vector<std::complex<double>> v;
    if (fillValues) {
      v.assign(numSlots, std::complex<double>(0, 0));
      TTIterator it(shape);
      it.setTile(i);
      do {
        // In a do-while loop, continue jumps to the condition, so nextInTile still advances past
        // unused slots.
        if (!it.isUsed())
          continue;
        const double x = checkedAt<double>(vals, it.getOriginalPos());
        const double y =
          duplicated
            ? x
            : checkedAt<double>(vals, it.getOriginalComplexPackedImaginaryPos());
        v.at(it.getInternalPos()) = std::complex<double>(x, y);
      } while (it.nextInTile());
    }
    PTile& tile = dynamic_cast<PTile&>(res.getTileByFlatIndexImpl(i));
    encoder.encode(tile, v, chainIndex);
  });
}

void TTComplexPackUtils::decode(DoubleTensor& res,
                                const TileTensor& src,
                                const Encoder& encoder)
{
  const TTShape& shape = src.getShape();
  const int cdim = shape.getComplexPackedDim();
  always_assert(cdim >= 0);
  src.validatePacked();
  // res must already have the tensor's original sizes; it is not resized here.
  if (res.getShape() != shape.getOriginalSizes(false))
    throw std::invalid_argument(
      "The decoded tensor must have the original sizes of the tile tensor");
  const bool duplicated = shape.getDim(cdim).getNumDuplicated() > 1;
  const int size = res.size();
  double* out = res.data();
  forEachTile(shape.getNumUsedTiles(), [&](int i) {
    const PTile& tile = dynamic_cast<const PTile&>(src.getTileByFlatIndex(i));
    const std::vector<std::complex<double>> v = encoder.decodeComplex(tile);
    TTIterator it(shape);
    it.setTile(i);
    // A tile with no used slot is skipped: its first position is unused, and no later used
    // position exists.
    if (!it.isUsed() && !it.nextUsedInTile())
      return;
    do {
      const std::complex<double>& slot = v.at(it.getInternalPos());
      const int re = it.getOriginalPos();
      if (re < 0 || re >= size)
        throw std::out_of_range("Decoded element out of range");
      out[re] = slot.real();
      // A duplicated dimension holds the same value twice, so only the real part is written back.
      if (!duplicated) {
        const int im = it.getOriginalComplexPackedImaginaryPos();
        if (im < 0 || im >= size)
          throw std::out_of_range("Decoded element out of range");
        out[im] = slot.imag();
      }
    } while (it.nextUsedInTile());
  });
}

} // namespace tilecrypt
