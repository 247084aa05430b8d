/*
 * Implements the encoding and encryption side of TTEncoder. encode validates a shape against a
 * DoubleTensor and completes its incomplete dimensions. It then either keeps the raw values for
 * later tile encoding (lazy encoding) or fills a temporary tile array and swaps it into the
 * result. encrypt goes through encryptTiles, which encrypts into a temporary CTileTensor and moves
 * it over the result; encodeEncrypt joins the two with an eager copy of the encoder. Under lazy
 * loading the result is put to sleep once filled, so its lazy-load file must be set first.
 */
#include "math/TTEncoder.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/GenericPackingUtils.h"
#include "math/PTileTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTTileMappingRepository.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

TTEncoder::TTEncoder(const HeContext& he, LazyMode lazyMode)
    : he(&he), encoder(std::make_shared<Encoder>(he)), lazyMode(lazyMode)
{}

TTEncoder::~TTEncoder() = default;

void TTEncoder::encode(PTileTensor& res,
                       const TTShape& shapeIn,
                       const DoubleTensor& vals,
                       int chainIndex) const
{
  TimerSectionGuard timer("TTEncoder::encode");
  // A working copy, so incomplete dimensions can be filled from vals while the caller's shape
  // stays unchanged.
  TTShape shape(shapeIn);

  // Every check runs before res is touched.
  if (shape.getNumDims() == 0)
    throw std::invalid_argument(
      "Tile Tensor shape must be populated with at least one dimension");
  if (shape.getNumSlotsInTile() != he->slotCount())
    throw std::invalid_argument(
      "Tile Tensor shape defines tiles with incompatible number of slots (" +
      std::to_string(shape.getNumSlotsInTile()) + " slots, while " +
      std::to_string(he->slotCount()) + " were expected)");
  if (shape.containsUnknownUnusedSlots())
    throw std::invalid_argument(
      "Tile Tensor shape defines unknown unused slots");
  if (vals.getOrder() != shape.getNumDims())
    throw std::invalid_argument(
      "Values are of mismatched shape: received " +
      std::to_string(vals.getOrder()) + " dimensions, expecting " +
      std::to_string(shape.getNumDims()) + " dimensions");
  const bool complexPacked = shape.getNumComplexPackedDims() > 0;
  if (complexPacked) {
    if (!he->getTraits().getSupportsComplexNumbers())
      shape.reportError("Cannot perform complex packing: complex numbers not "
                        "supported by HE context",
                        -1);
    if (shape.getNumComplexPackedDims() > 1)
      shape.reportError("Cannot encode with more than one complex packed dim",
                        -1);
  }
  // Example: an incomplete dimension facing a vals dimension of size 5 becomes original size 5; a
  // complete dimension of size 4 facing size 5 is reported with index d.
  for (int d = 0; d < shape.getNumDims(); ++d) {
    TTDim& dim = shape.getDim(d);
    const int size = vals.getDimSize(d);
    if (dim.isIncomplete())
      dim.setOriginalSize(size, false);
    else if (dim.getOriginalSize() != size)
      shape.reportError("Attempting to encode a tensor with shape " +
                          vals.getShapeAsString() +
                          " to a mismatching tile tensor shape. Dimension " +
                          std::to_string(d) + " has size " +
                          std::to_string(size) +
                          ", mismatching tile tensor shape dimension.",
                        d);
  }
  // Runs only after completion, since incomplete dimensions have no original size before the loop.
  shape.validate();
  // The returned index, not the argument, is what the tiles and the lazy result use.
  const int ci = encoder->validateChainIndex(chainIndex);
  // The result goes to sleep into its lazy-load file.
  if (lazyMode == LAZY_LOADING)
    always_assert(!res.getLazyLoadFile().empty());

  TTShape preprocessedShape;
  ComplexTensor packedVals;
  if (complexPacked)
    TTComplexPackUtils::complexPackingPreprocessing(shape, vals,
                                                    preprocessedShape,
                                                    packedVals);
  // With complex packing the tiles follow the preprocessed shape, which holds the packed values.
  const TTShape& tileShape = complexPacked ? preprocessedShape : shape;

  // On a debug-empty context no mapping is fetched and no values are extracted, so each tile is
  // encoded from an empty vector.
  const bool empty = he->getTraits().getIsDebugEmpty();
  std::shared_ptr<const TTTileMapping> mapping;
  if (tilecryptInternalFlags().useTileMappingRepository && !empty)
    mapping = TTTileMappingRepository::get().getTileMapping(tileShape);

  // Only the values and mapping are kept; with tiles cleared and isPacked false, tiles are encoded
  // later from this raw data.
  if (lazyMode == LAZY_ENCODING) {
    res.shape = shape;
    res.setLazyChainIndex(ci);
    res.setLazyMode(lazyMode);
    res.clearRawData();
    if (complexPacked)
      res.internalSetComplexRawData(preprocessedShape, packedVals);
    else
      res.setRawData(vals);
    res.tiles.clear();
    res.tileMapping = mapping;
    res.isPacked = false;
    return;
  }

  // Encode into a separate tile array; res takes it only when every tile is
  // done.
  PTileTensor tmp(*he);
  tmp.shape = shape;
  tmp.tiles.reset(shape.getExternalSizes(), PTile(*he));
  const int numTiles = shape.getNumUsedTiles();
  if (complexPacked) {
    tmp.shape = preprocessedShape;
    TTComplexPackUtils::encodeComplex(tmp, preprocessedShape, *encoder,
                                      packedVals, ci, mapping, !empty);
  } else {
    // The loop runs in parallel only when there is more than one tile.
    TileLoop::run(numTiles, numTiles > 1, [&](int i) {
      std::vector<double> v;
      if (!empty)
        extractTileValues(v, vals, shape, i, mapping);
      encoder->encode(tmp.tiles[i], v, ci);
    });
  }

  // Only LAZY_LOADING can reach here with a lazy mode, since LAZY_ENCODING returned above.
  if (lazyMode != NONE) {
    res.setLazyChainIndex(ci);
    res.setLazyMode(lazyMode);
  }
  res.shape = shape;
  // After the swap, tmp holds res's old tiles and frees them on return.
  res.tiles.swap(tmp.tiles);
  res.isPacked = true;
  // Sleep comes last so the saved state has the shape, tiles and packed flag.
  if (lazyMode == LAZY_LOADING)
    res.sleep(true);
}

void TTEncoder::encode(PTileTensor& res,
                       const TTShape& shape,
                       double value,
                       int chainIndex) const
{
  // Example: a 3-dimension shape gives a 1x1x1 tensor whose single element is value.
  DoubleTensor vals(std::vector<int>(shape.getNumDims(), 1));
  vals.data()[0] = value;
  encode(res, shape, vals, chainIndex);
}

void TTEncoder::encrypt(CTileTensor& res, const PTileTensor& src) const
{
  encryptTiles(res, src, nullptr);
}

void TTEncoder::encryptTiles(CTileTensor& res,
                             const PTileTensor& src,
                             PTileTensor* release) const
{
  TimerSectionGuard timer("TTEncoder::encrypt");
  src.validatePacked();
  // A LAZY_ENCODING encoder cannot encrypt.
  always_assert(lazyMode == NONE || lazyMode == LAZY_LOADING);
  if (lazyMode == LAZY_LOADING)
    always_assert(!res.getLazyLoadFile().empty());

  // Encrypt into a separate tensor; res takes it only when every tile is
  // done, keeping its own lazy-mode settings.
  const int srcChainIndex = src.getChainIndex();
  CTileTensor tmp(*he, src.getShape());
  const int numTiles = src.tiles.size();
  TileLoop::run(numTiles, numTiles > 1, [&](int i) {
    encoder->encrypt(tmp.getTileByFlatIndexImpl(i), src.tiles[i]);
    if (release != nullptr)
      release->tiles[i] = PTile(*he);
  });
  tmp.internalSetPacked();
  // The move below overwrites all of res, so tmp first takes res's lazy settings to keep them.
  tmp.setLazyMode(res.getLazyMode());
  tmp.setLazyChainIndex(res.getLazyChainIndex());
  tmp.setLazyLoadFile(res.getLazyLoadFile());
  res = std::move(tmp);

  if (lazyMode == LAZY_LOADING) {
    // For lazy loading the source chain index is recorded before sleeping.
    res.setLazyChainIndex(srcChainIndex);
    res.setLazyMode(LAZY_LOADING);
    res.sleep(true);
  }
}

void TTEncoder::encodeEncrypt(CTileTensor& res,
                              const TTShape& shape,
                              const DoubleTensor& vals,
                              int chainIndex) const
{
  // The copy shares the Encoder but encodes with NONE, so plain always has tiles; encryption still
  // follows this encoder's lazy mode.
  TTEncoder eager(*this);
  eager.lazyMode = NONE;
  PTileTensor plain(*he);
  eager.encode(plain, shape, vals, chainIndex);
  encryptTiles(res, plain, &plain);
}

void TTEncoder::encodeEncrypt(CTileTensor& res,
                              const TTShape& shape,
                              double value,
                              int chainIndex) const
{
  TTEncoder eager(*this);
  eager.lazyMode = NONE;
  PTileTensor plain(*he);
  eager.encode(plain, shape, value, chainIndex);
  encryptTiles(res, plain, &plain);
}

void TTEncoder::encodeEncryptGenericPacking(
  CTileTensor& res,
  const DoubleTensor& vals,
  const GenericPackingConfig& genericPackingConfig) const
{
  // The shape comes from the config, the tensor's shape and the context's slot count.
  const TTShape shape = GenericPackingUtils::getShape(
    vals.getShape(), genericPackingConfig, he->slotCount());
  const int chainIndex = GenericPackingUtils::getChainIndex(*he);
  encodeEncrypt(res, shape, vals, chainIndex);
}

} // namespace tilecrypt
