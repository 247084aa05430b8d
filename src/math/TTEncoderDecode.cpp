// TTEncoder: decryption, decoding and comparison of tile tensors.

#include <cmath>
#include <complex>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTEncoder.h"
#include "math/TTIterator.h"
#include "math/impl/TileArray.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

/// Writes into out (of the original sizes of layout) the value of every used
/// slot of the tiles, read with decode. An element is read from one tile
/// only: along a dimension of original size 1 spread over several tiles
/// (duplicated), only the tiles at tile index 0 are read. Within a tile the
/// last used slot naming an element wins.
template <typename T, typename Tensor, typename Decode>
void decodeTilesInto(const TileArray<PTile>& tiles,
                     const TTShape& layout,
                     Tensor& out,
                     Decode decode)
{
  // The loop below reads tiles[i] for every i below numTiles, so a tile array shorter than the
  // layout's count of used tiles is refused before any tile is read. Tiles beyond that count are
  // never read.
  const int numTiles = layout.getNumUsedTiles();
  if (tiles.size() < numTiles)
    throw std::runtime_error("The tile tensor holds " +
                             std::to_string(tiles.size()) +
                             " tiles while its shape has " +
                             std::to_string(numTiles));
  // Holds the dimensions of original size at most 1 that span more than one tile. For example,
  // original size 1 with external size 4 keeps only the tiles at coordinate 0 along that
  // dimension, and the other three are skipped. The list is built once so that each tile only
  // checks its coordinates.
  std::vector<int> spreadDims;
  for (int d = 0; d < layout.getNumDims(); ++d)
    if (layout.getDim(d).getOriginalSize() <= 1 &&
        layout.getDim(d).getExternalSize() > 1)
      spreadDims.push_back(d);
  T* data = out.data();
  const int size = out.size();
  // Tiles run in parallel only when there is more than one. Each iteration builds its own
  // iterator, and a return from the lambda skips only that tile.
  TileLoop::run(numTiles, numTiles > 1, [&](int i) {
    TTIterator it(layout);
    it.setTile(i);
    const std::vector<int>& tileCoords = it.getExternalIterator().getIndices();
    for (int d : spreadDims)
      if (tileCoords.at(d) != 0)
        return;
    // Each tile is decoded once, into a vector indexed by the tile's internal slot position.
    const std::vector<T> values = decode(tiles[i]);
    // After setTile the iterator may rest on an unused slot, so it first moves to the tile's first
    // used slot. A tile with no used slot makes used false and writes nothing.
    bool used = it.isUsed() || it.nextUsedInTile();
    while (used) {
      const int pos = it.getOriginalPos();
      // data is a raw pointer, so an original position outside out's element range is refused here
      // instead of being written.
      if (pos < 0 || pos >= size)
        throw std::out_of_range("Decoded element " + std::to_string(pos) +
                                " out of range of a tensor of " +
                                std::to_string(size) + " elements");
      // at() checks the internal slot position against the number of values the tile decoded to.
      data[pos] = values.at(it.getInternalPos());
      used = it.nextUsedInTile();
    }
  });
}

} // namespace

void TTEncoder::decrypt(PTileTensor& res, const CTileTensor& src) const
{
  TimerSectionGuard timer("TTEncoder::decrypt");
  src.validatePacked();
  // validatePacked refuses a tensor that was never packed. The tiles are shaped by the external
  // sizes and start as empty plaintexts of this context, then each one is decrypted from the
  // ciphertext tile at the same flat index.
  TileArray<PTile> tiles(src.getShape().getExternalSizes(), PTile(*he));
  TileLoop::run(tiles.size(), tiles.size() > 1, [&](int i) {
    encoder->decrypt(tiles[i], src.getTileByFlatIndex(i));
  });
  // res is changed only after every tile is decrypted, so a throw from the loop leaves res's
  // previous tiles and shape in place. isPacked is set so that decodeDouble accepts res.
  res.tiles.swap(tiles);
  res.shape = src.getShape();
  res.isPacked = true;
}

DoubleTensor TTEncoder::decodeDouble(const PTileTensor& src) const
{
  TimerSectionGuard timer("TTEncoder::decodeDouble");
  const TTShape& shape = src.getShape();
  // In lazy encoding no tile was ever encoded, so the tensor's kept raw data is returned. Complex
  // raw data is unpacked along the complex-packed dimension, and real raw data is copied.
  if (src.getLazyMode() == LAZY_ENCODING) {
    if (src.hasComplexRawData) {
      always_assert(src.rawDataComplex);
      always_assert(!src.rawData);
      const int c = shape.getComplexPackedDim();
      return src.rawDataComplex->unpack(
        c, TTComplexPackUtils::getPackingBlockSize(shape),
        shape.getDim(c).getOriginalSize());
    }
    always_assert(!src.rawDataComplex);
    always_assert(src.rawData);
    return *src.rawData;
  }
  if (!src.isPacked)
    throw std::runtime_error("Tile Tensor has not been encoded yet");

  // A negative c means no dimension is complex-packed, so each slot decodes to one real element of
  // the tensor of original sizes.
  const int c = shape.getComplexPackedDim();
  if (c < 0) {
    DoubleTensor res(shape.getOriginalSizes(false));
    decodeTilesInto<double>(src.tiles, shape, res, [this](const PTile& t) {
      return encoder->decodeDouble(t);
    });
    return res;
  }
  // When complex-packed, the tiles follow the preprocessed shape. They are decoded as complex
  // values into a tensor of that shape, then unpacked along c, using the packing block size and
  // c's original size, back into real values.
  const TTShape preprocessed =
    TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
  ComplexTensor packed(preprocessed.getOriginalSizes(false));
  decodeTilesInto<std::complex<double>>(
    src.tiles, preprocessed, packed,
    [this](const PTile& t) { return encoder->decodeComplex(t); });
  return packed.unpack(c, TTComplexPackUtils::getPackingBlockSize(shape),
                       shape.getDim(c).getOriginalSize());
}

DoubleTensor TTEncoder::decryptDecodeDouble(const CTileTensor& src) const
{
  PTileTensor plain(*he);
  decrypt(plain, src);
  return decodeDouble(plain);
}

// Returns the largest absolute difference found when every element passes. The first failing
// element is printed and ends the check with an exception.
double TTEncoder::assertEquals(const CTileTensor& src,
                               const std::string& title,
                               const DoubleTensor& expectedVals,
                               double eps,
                               bool percent) const
{
  const DoubleTensor actual = decryptDecodeDouble(src);
  // The size check runs before the shape check, so a too-large expected tensor is reported by size
  // even when its shape also differs.
  if (expectedVals.size() > actual.size())
    throw std::runtime_error(
      "Size of expected values vector is bigger than size of cipher");
  if (expectedVals.getShape() != src.getShape().getOriginalSizes(false))
    throw std::runtime_error(
      "Mismatching original shapes: tile tensor=" +
      src.getShape().toString(VERBOSITY_REGULAR) +
      " expected: " + expectedVals.getShapeAsString());

  const double* a = actual.data();
  const double* e = expectedVals.data();
  double maxDiff = 0;
  for (int i = 0; i < expectedVals.size(); ++i) {
    const double diff = std::fabs(a[i] - e[i]);
    // The relative difference is taken against the actual value. When that is 0 it falls back to
    // |expected|. For example, actual 2 and expected 1.9 give diff 0.1 and relDiff 0.05, while
    // actual 0 and expected 0.001 give relDiff 0.001.
    const double relDiff = a[i] != 0 ? diff / std::fabs(a[i]) : std::fabs(e[i]);
    // A not-a-number on either side fails the comparison.
    const bool failed = percent ? !(relDiff <= eps) : !(diff <= eps);
    if (!failed) {
      // maxDiff is always the absolute difference, even when percent selects the relative test.
      if (diff > maxDiff)
        maxDiff = diff;
      continue;
    }
    // The values are printed through the complex printer with a zero imaginary part, followed by
    // relDiff and eps, before the throw.
    std::cout << (percent ? "Error in checking relative diff:"
                          : "Error in checking diff:")
              << std::endl;
    std::cout << title << ", at slot " << i << ", expected value: ";
    PrintUtils::printComplex(std::cout, std::complex<double>(e[i], 0));
    std::cout << ", actual value: ";
    PrintUtils::printComplex(std::cout, std::complex<double>(a[i], 0));
    std::cout << ", diff: ";
    PrintUtils::printComplex(std::cout, std::complex<double>(diff, 0));
    std::cout << ", relative-diff: ";
    PrintUtils::printDouble(std::cout, relDiff);
    std::cout << ", epsilon: ";
    PrintUtils::printDouble(std::cout, eps);
    std::cout << std::endl;
    throw std::runtime_error("Assert Equals Failed");
  }
  return maxDiff;
}

double TTEncoder::testMse(const CTileTensor& src,
                          const DoubleTensor& expected,
                          const std::string& title,
                          double eps) const
{
  // Decrypts and decodes first, then leaves the error measure, threshold and reporting to
  // DoubleTensor::testMse.
  return decryptDecodeDouble(src).testMse(expected, title, eps);
}

} // namespace tilecrypt
