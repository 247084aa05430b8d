/*
 * Implements a plaintext tile tensor: a grid of encoded tiles addressed by flat index, plus
 * optional real or complex raw values from which the tiles can be encoded again. In a lazy mode,
 * sleep drops the tiles and wakeup rebuilds them, either by reloading a file or by re-encoding the
 * raw values at the stored chain index. Arithmetic with ciphertext tensors is handed to
 * CTileTensor's plain-operand methods. Saving writes the base fields, then the raw data in lazy
 * encoding mode, then the tiles when packed. Loading builds everything in locals and restores the
 * base fields on failure.
 */
#include "math/PTileTensor.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTEncoder.h"
#include "math/TTTileMappingRepository.h"
#include "math/TensorIterator.h"
#include "math/impl/TileArrayCopy.h"
#include "math/impl/TileLoop.h"
#include "math/impl/TileRecordingHook.h"

namespace tilecrypt {

namespace {

// Creates a tensor for a header that has already been read and lets it read the rest of the
// stream.
std::shared_ptr<Saveable> pTileTensorLoader(const HeContext& he,
                                            const SaveableHeader& header,
                                            std::istream& in)
{
  std::shared_ptr<PTileTensor> res = std::make_shared<PTileTensor>(he);
  res->loadAfterLoadingHeader(in, header);
  return res;
}

// The registration runs during static initialisation; the flag only gives the call a place to run.
const bool registered =
  Saveable::internalRegisterSaveable("PTileTensor", pTileTensorLoader);

} // namespace

// ---------------------------------------------------------------------------
// Construction

PTileTensor::PTileTensor(const HeContext& he) : TileTensor(he) {}

// Tiles are allocated only for a complete shape with at least one dimension; for any other shape
// the tile grid stays empty.
PTileTensor::PTileTensor(const HeContext& he, const TTShape& s)
    : TileTensor(he)
{
  shape = s;
  if (s.getNumDims() > 0 && !s.isIncomplete())
    tiles.reset(s.getExternalSizes(), PTile(he));
}

// The raw data is deep-copied and the tiles are copied in parallel, while copyRawDataFrom leaves
// the copy without a tile mapping.
PTileTensor::PTileTensor(const PTileTensor& src) : TileTensor(src)
{
  copyRawDataFrom(src);
  copyTilesParallel(tiles, src.tiles, *he);
}

// The base part is copied because src is a named lvalue here. The tiles are swapped out, so src is
// left with an empty grid, no complex raw data and valsId -1.
PTileTensor::PTileTensor(PTileTensor&& src) noexcept
    : TileTensor(src), tiles(), rawData(std::move(src.rawData)),
      rawDataComplex(std::move(src.rawDataComplex)),
      rawDataComplexShape(src.rawDataComplexShape),
      hasComplexRawData(src.hasComplexRawData), valsId(src.valsId),
      tileMapping(std::move(src.tileMapping))
{
  tiles.swap(src.tiles);
  src.hasComplexRawData = false;
  src.valsId = -1;
}

// A self-assignment only reruns the base assignment. Otherwise the tiles are copied into a
// temporary before any member changes, so a throw from that copy leaves this tensor as it was.
PTileTensor& PTileTensor::operator=(const PTileTensor& src)
{
  if (this == &src) {
    TileTensor::operator=(src);
    return *this;
  }
  TileArray<PTile> newTiles;
  copyTilesParallel(newTiles, src.tiles, *src.he);
  TileTensor::operator=(src);
  copyRawDataFrom(src);
  tiles.swap(newTiles);
  return *this;
}

PTileTensor& PTileTensor::operator=(PTileTensor&& src) noexcept
{
  if (this == &src)
    return *this;
  TileTensor::operator=(src);
  rawData = std::move(src.rawData);
  rawDataComplex = std::move(src.rawDataComplex);
  rawDataComplexShape = src.rawDataComplexShape;
  hasComplexRawData = src.hasComplexRawData;
  valsId = src.valsId;
  tileMapping = std::move(src.tileMapping);
  // The tiles move through an empty temporary, so the old tiles are released with it and src keeps
  // an empty grid.
  TileArray<PTile> taken;
  taken.swap(src.tiles);
  tiles.swap(taken);
  src.hasComplexRawData = false;
  src.valsId = -1;
  return *this;
}

PTileTensor::~PTileTensor() = default;

// The mapping is reset rather than shared, so the copy starts with no tile mapping.
void PTileTensor::copyRawDataFrom(const PTileTensor& src)
{
  rawData = src.rawData ? std::make_unique<DoubleTensor>(*src.rawData)
                        : nullptr;
  rawDataComplex = src.rawDataComplex
                     ? std::make_unique<ComplexTensor>(*src.rawDataComplex)
                     : nullptr;
  rawDataComplexShape = src.rawDataComplexShape;
  hasComplexRawData = src.hasComplexRawData;
  valsId = src.valsId;
  tileMapping.reset();
}

// vec[i] becomes the tile at flat index i, so vec must be in flat tile order; the result is marked
// packed.
PTileTensor PTileTensor::internalCreateFromPTileVector(
  const HeContext& he,
  const TTShape& s,
  const std::vector<PTile>& vec)
{
  if (s.isIncomplete())
    s.reportError("Object must have a complete shape", -1);
  if (static_cast<int>(vec.size()) != s.getNumUsedTiles())
    s.reportError("Number of tiles in the given shape doesn't match the "
                  "vector size. The given shape has " +
                    std::to_string(s.getNumUsedTiles()) +
                    " tiles. While the given vector is of size " +
                    std::to_string(vec.size()) + ".",
                  -1);
  PTileTensor res(he, s);
  for (size_t i = 0; i < vec.size(); ++i)
    res.tiles[static_cast<int>(i)] = vec[i];
  res.isPacked = true;
  return res;
}

// ---------------------------------------------------------------------------
// Raw data

void PTileTensor::setRawData(const DoubleTensor& values)
{
  // Real and complex raw data exclude each other, so clearRawData is needed before switching from
  // one to the other.
  if (rawDataComplex)
    throw std::runtime_error(
      "Can not set non-complex raw data when complex raw data is set");
  rawData = std::make_unique<DoubleTensor>(values);
  drawValsIdWhenRecording();
}

void PTileTensor::setRawDataComplex(const ComplexTensor& values)
{
  if (rawData)
    throw std::runtime_error(
      "Can not set complex raw data when non-complex raw data is set");
  rawDataComplex = std::make_unique<ComplexTensor>(values);
  drawValsIdWhenRecording();
}

// A tensor id is drawn only when a recording hook is found for the context; with a null context or
// no hook, valsId keeps its value.
void PTileTensor::drawValsIdWhenRecording()
{
  if (he == nullptr)
    return;
  if (const TileRecordingHook* hook = TileRecordingHook::find(*he))
    valsId = hook->drawTensorId();
}

// packedShape is the shape the complex values are packed with; wakeup and lazy tile encoding use
// it instead of shape.
void PTileTensor::internalSetComplexRawData(const TTShape& packedShape,
                                            const ComplexTensor& values)
{
  setRawDataComplex(values);
  rawDataComplexShape = packedShape;
  hasComplexRawData = true;
}

void PTileTensor::clearRawData()
{
  rawData.reset();
  rawDataComplex.reset();
  hasComplexRawData = false;
  valsId = -1;
}

// ---------------------------------------------------------------------------
// Lazy mode

void PTileTensor::sleep(bool save)
{
  // There is nothing to drop unless a lazy mode is set and tiles are present.
  if (lazyMode == NONE || !isPacked)
    return;
  // With save, the tiles are written to lazyLoadFile before being dropped so that wakeup can
  // reload them; a data-less context fakes the save and keeps both its tiles and its packed flag.
  if (save) {
    always_assert(lazyMode == LAZY_LOADING);
    always_assert(!lazyLoadFile.empty());
    if (he->getTraits().getIsDebugEmpty()) {
      fakeSaveToFile();
      return;
    }
    saveToFile(lazyLoadFile);
  } else if (lazyMode == LAZY_LOADING && he->getTraits().getIsDebugEmpty()) {
    // A data-less context reads no file on wakeup: the tiles stay, so that
    // the tensor still answers for its device and tile count when woken.
    isPacked = false;
    return;
  }
  // Every other case unpacks the tensor and frees its tiles; in lazy encoding, wakeup rebuilds
  // them from the raw data.
  isPacked = false;
  tiles.clear();
}

void PTileTensor::wakeup()
{
  if (lazyMode == NONE || isPacked)
    return;
  // The reloaded tensor must match this one in shape and chain index and must be packed before its
  // tiles are taken by swap.
  if (lazyMode == LAZY_LOADING) {
    always_assert(!lazyLoadFile.empty());
    if (he->getTraits().getIsDebugEmpty()) {
      fakeLoadFromFile();
      return;
    }
    PTileTensor tmp(*he);
    tmp.loadFromFile(lazyLoadFile);
    always_assert(tmp.getShape() == shape);
    always_assert(tmp.getChainIndex() == getChainIndex());
    always_assert(tmp.isPacked);
    tiles.swap(tmp.tiles);
    isPacked = true;
    return;
  }
  const Encoder enc(*he);
  if (hasComplexRawData) {
    always_assert(!rawData);
    always_assert(rawDataComplex);
    // The old tiles are set aside and put back if complex encoding throws, so a failed wakeup
    // leaves the tile grid as it was.
    TileArray<PTile> saved;
    saved.swap(tiles);
    try {
      tiles.reset(shape.getExternalSizes(), PTile(*he));
      TTComplexPackUtils::encodeComplex(*this, rawDataComplexShape, enc,
                                        *rawDataComplex, lazyChainIndex,
                                        tileMapping,
                                        !he->getTraits().getIsDebugEmpty());
    } catch (...) {
      tiles.swap(saved);
      throw;
    }
    isPacked = true;
  } else {
    always_assert(rawData);
    always_assert(!rawDataComplex);
    TTEncoder(*he, NONE).encode(*this, shape, *rawData, lazyChainIndex);
  }
  // Reached only on the re-encoding path, which leaves the tensor in LAZY_ENCODING.
  lazyMode = LAZY_ENCODING;
}

// Returns tile i as a separate object. A non-lazy or packed tensor copies its stored tile and
// moves it to GPU device 0, which requires the lazyGpu flag and an empty masks list. Otherwise the
// tile is encoded alone from the raw data at lazyChainIndex, with masks passed to the encoder.
std::unique_ptr<Tile> PTileTensor::getTileByFlatIndexLazy(
  int i,
  const std::vector<int>& masks) const
{
  if (lazyMode == NONE || isPacked) {
    always_assert(tilecryptInternalFlags().lazyGpu);
    if (!masks.empty())
      throw std::invalid_argument("Masks not supported");
    std::unique_ptr<PTile> res =
      std::make_unique<PTile>(getTileByFlatIndex(i));
    res->toDevice(DEVICE_GPU, 0);
    return res;
  }
  always_assert(lazyMode == LAZY_ENCODING);
  std::unique_ptr<PTile> res = std::make_unique<PTile>(*he);
  // A data-less context encodes an empty value vector instead of reading the raw data.
  if (he->getTraits().getIsDebugEmpty()) {
    Encoder(*he).encode(*res, std::vector<double>(), lazyChainIndex);
    return res;
  }
  const TTEncoder enc(*he, NONE);
  if (hasComplexRawData) {
    always_assert(rawDataComplex);
    enc.encodeOneTile(*res, rawDataComplexShape, *rawDataComplex, valsId, i,
                      masks, lazyChainIndex, tileMapping);
  } else {
    always_assert(rawData);
    enc.encodeOneTile(*res, shape, *rawData, valsId, i, masks, lazyChainIndex,
                      tileMapping);
  }
  return res;
}

// ---------------------------------------------------------------------------
// Tile access

void PTileTensor::checkFlatIndex(int i) const
{
  // Out-of-range flat indices go to the shape's error reporting before the tile array is touched.
  if (i < 0 || i >= tiles.size())
    shape.reportError("Accessing tensor by an illegal flat index " +
                        std::to_string(i),
                      -1);
}

const PTile& PTileTensor::getTileByFlatIndex(int i) const
{
  checkFlatIndex(i);
  return tiles[i];
}

PTile& PTileTensor::getTileByFlatIndexImpl(int i)
{
  checkFlatIndex(i);
  return tiles[i];
}

const PTile& PTileTensor::getTileAt(const std::vector<int>& tileIndexes) const
{
  return getTileByFlatIndex(tileIndsToFlatInd(tileIndexes));
}

std::vector<size_t> PTileTensor::getImplTensorStrides() const
{
  return tiles.getStrides();
}

int PTileTensor::getContextId() const { return he->getContextId(); }

// ---------------------------------------------------------------------------
// Chain indexes

int PTileTensor::getChainIndex() const
{
  // A lazy tensor reports lazyChainIndex even when unpacked; otherwise tile 0 answers for all
  // tiles, since setChainIndex sets them all alike.
  if (lazyMode != NONE)
    return lazyChainIndex;
  validatePacked();
  return getTileByFlatIndex(0).getChainIndex();
}

void PTileTensor::setChainIndex(int chainIndex)
{
  TimerSectionGuard guard("PTileTensor::setChainIndex");
  // In a lazy mode the stored chain index is updated first; unpacked tensors have no tiles to
  // change, while packed ones update their tiles too.
  if (lazyMode != NONE) {
    setLazyChainIndex(chainIndex);
    if (!isPacked)
      return;
  }
  validatePacked();
  for (int i = 0; i < tiles.size(); ++i)
    tiles[i].setChainIndex(chainIndex);
}

void PTileTensor::setChainIndex(const PTileTensor& other)
{
  setChainIndex(other.getChainIndex());
}

void PTileTensor::reduceChainIndex()
{
  TimerSectionGuard guard("PTileTensor::reduceChainIndex");
  setChainIndex(getChainIndex() - 1);
}

PTileTensor PTileTensor::getReduceChainIndex() const
{
  // The get variants work on a full copy and leave this tensor unchanged.
  PTileTensor res(*this);
  res.reduceChainIndex();
  return res;
}

PTileTensor PTileTensor::getSetChainIndex(const PTileTensor& other) const
{
  PTileTensor res(*this);
  res.setChainIndex(other);
  return res;
}

PTileTensor PTileTensor::getSetChainIndex(int chainIndex) const
{
  PTileTensor res(*this);
  res.setChainIndex(chainIndex);
  return res;
}

// ---------------------------------------------------------------------------
// Plain operand of CTileTensor operations

void PTileTensor::addTo(CTileTensor& target) const { target.addPlain(*this); }
// Each operation here calls the CTileTensor method that takes a plain operand, so the ciphertext
// tensor does the work with this tensor as its operand.
void PTileTensor::addToRaw(CTileTensor& target) const
{
  target.addPlainRaw(*this);
}
void PTileTensor::subFrom(CTileTensor& target) const
{
  target.subPlain(*this);
}
void PTileTensor::subFromRaw(CTileTensor& target) const
{
  target.subPlainRaw(*this);
}
void PTileTensor::multiplyTo(CTileTensor& target) const
{
  target.multiplyPlain(*this);
}
void PTileTensor::multiplyToRaw(CTileTensor& target) const
{
  target.multiplyPlainRaw(*this);
}
void PTileTensor::multiplyAndSumTo(CTileTensor& target, int dim) const
{
  target.multiplyPlainAndSum(*this, dim);
}
CTileTensor PTileTensor::getAdd(const CTileTensor& other) const
{
  return other.getAddPlain(*this);
}
CTileTensor PTileTensor::getAddRaw(const CTileTensor& other) const
{
  return other.getAddPlainRaw(*this);
}
CTileTensor PTileTensor::getMultiply(const CTileTensor& other) const
{
  return other.getMultiplyPlain(*this);
}
CTileTensor PTileTensor::getMultiplyRaw(const CTileTensor& other) const
{
  return other.getMultiplyPlainRaw(*this);
}
CTileTensor PTileTensor::getMultiplyAndSum(const CTileTensor& other,
                                           int dim) const
{
  return other.getMultiplyPlainAndSum(*this, dim);
}

// ---------------------------------------------------------------------------
// Slicing

PTileTensor PTileTensor::getSlice(int dim, int startIndex, int sliceDepth) const
{
  // Negative dims count from the end: with 3 dims, dim -1 selects dim 2.
  const int numDims = shape.getNumDims();
  const int n = dim < 0 ? dim + numDims : dim;
  if (n < 0 || n >= numDims)
    throw std::invalid_argument("Invalid dim");
  const TTDim& src = shape.getDim(n);
  const int o = src.getOriginalSize();
  const int t = src.getTileSize();
  const int e = src.getExternalSize();
  const bool interleaved = src.isInterleaved() && t > 1;
  if (startIndex < 0 || startIndex >= o)
    throw std::invalid_argument("Invalid startIndex");
  if (startIndex + sliceDepth > o)
    throw std::invalid_argument("Invalid sliceDepth");
  // On a tiled dim the slice must start on a tile boundary, and on an interleaved dim only at 0,
  // so that whole tiles can be taken unchanged.
  if (t >= 2) {
    if (startIndex % t != 0)
      throw std::invalid_argument(
        "StartIndex must be a multiple of dim tile size");
    if (interleaved && startIndex != 0)
      throw std::invalid_argument(
        "StartIndex must be a 0 for interleaved dim");
  }
  TTShape resShape(shape);
  TTDim& d = resShape.getDim(n);
  // The unknown-slots flag is cleared before resizing and then set to what CTileTensor computes
  // for this slice of src.
  d.setAreUnusedSlotsUnknown(false);
  d.setOriginalSize(sliceDepth, interleaved);
  d.setAreUnusedSlotsUnknown(
    CTileTensor::computeUnknownFlagAfterSlice(startIndex, sliceDepth, src));

  // Example: tile size 4, startIndex 8 and sliceDepth 6 give first 2 and count ceil(6/4) = 2, so
  // tiles 2 and 3 along dim. An interleaved dim takes min(sliceDepth, external size) tiles from 0.
  const int first = startIndex / t;
  const int count = interleaved
                      ? std::min(sliceDepth, e)
                      : static_cast<int>(std::ceil(
                          static_cast<double>(sliceDepth) / t));
  std::vector<PTile> resTiles;
  resTiles.reserve(resShape.getNumUsedTiles());
  // Tiles whose index along dim lies in the range are collected in iteration order and laid into
  // the result grid in that order.
  TensorIterator it(shape.getExternalSizes(), true);
  do {
    const int x = it.getIndices()[n];
    if (x >= first && x < first + count)
      resTiles.push_back(tiles.at(it.getPos()));
  } while (it.next());

  PTileTensor res(*he);
  res.shape = resShape;
  res.tiles.assign(resShape.getExternalSizes(), std::move(resTiles));
  res.isPacked = true;
  return res;
}

// ---------------------------------------------------------------------------
// Persistence

void PTileTensor::saveImpl(std::ostream& out) const
{
  // Written in order: the base fields; in LAZY_ENCODING, the complex flag followed by either the
  // real raw data or the packed shape and complex values; then every tile if packed. loadImpl
  // reads the same order.
  TileTensor::saveImpl(out);
  if (lazyMode == LAZY_ENCODING) {
    always_assert((lazyMode != LAZY_ENCODING) || rawData || rawDataComplex);
    BinIoUtils::writeBool(out, hasComplexRawData);
    if (rawData) {
      rawData->save(out);
    } else {
      rawDataComplexShape.save(out);
      rawDataComplex->save(out);
    }
  }
  if (isPacked)
    for (int i = 0; i < tiles.size(); ++i)
      tiles[i].save(out);
}

void PTileTensor::loadImpl(std::istream& in)
{
  // These base fields are saved so that a throw below can restore them; tiles and raw data are
  // replaced only after everything has been read and checked.
  const TTShape oldShape = shape;
  const bool oldIsPacked = isPacked;
  const LazyMode oldLazyMode = lazyMode;
  const int oldLazyChainIndex = lazyChainIndex;
  const std::string oldLazyLoadFile = lazyLoadFile;
  try {
    TileTensor::loadImpl(in);
    const bool complete = shape.getNumDims() > 0 && !shape.isIncomplete();

    bool newHasComplex = hasComplexRawData;
    std::unique_ptr<DoubleTensor> newRaw;
    std::unique_ptr<ComplexTensor> newRawComplex;
    TTShape newRawShape = rawDataComplexShape;
    std::shared_ptr<const TTTileMapping> newMapping;
    // The raw data must fit the shape: a complex packed shape must use as many tiles as shape, and
    // the value sizes must equal its original sizes.
    if (lazyMode == LAZY_ENCODING) {
      newHasComplex = BinIoUtils::readBool(in);
      if (!in)
        throw std::runtime_error(
          "Input stream is corrupt: unexpected end of data");
      if (!complete)
        throw std::runtime_error("Input stream is corrupt: a lazily encoded "
                                 "tile tensor needs a complete shape");
      if (newHasComplex) {
        newRawShape.load(in);
        newRawComplex = std::make_unique<ComplexTensor>();
        newRawComplex->load(in);
        if (newRawShape.isIncomplete() ||
            newRawShape.getNumUsedTiles() != shape.getNumUsedTiles() ||
            newRawComplex->getShape() != newRawShape.getOriginalSizes(false))
          throw std::runtime_error("Input stream is corrupt: the complex raw "
                                   "data does not match the shape");
      } else {
        newRaw = std::make_unique<DoubleTensor>();
        newRaw->load(in);
        if (newRaw->getShape() != shape.getOriginalSizes(false))
          throw std::runtime_error("Input stream is corrupt: the raw data "
                                   "does not match the shape");
      }
      // The mapping is looked up for the shape the raw data is encoded with, which is the packed
      // shape for complex data.
      if (tilecryptInternalFlags().useTileMappingRepository)
        newMapping = TTTileMappingRepository::get().getTileMapping(
          newHasComplex ? newRawShape : shape);
    }

    TileArray<PTile> newTiles;
    if (isPacked) {
      if (!complete)
        throw std::runtime_error("Input stream is corrupt: a packed tile "
                                 "tensor needs a complete shape");
      // The tiles are read one by one, so that the memory taken grows only
      // with data actually present in the stream.
      const int n = shape.getNumUsedTiles();
      std::vector<PTile> loaded;
      loaded.reserve(std::min(n, 1024));
      for (int i = 0; i < n; ++i) {
        PTile t(*he);
        t.load(in);
        if (!in)
          throw std::runtime_error(
            "Input stream is corrupt: unexpected end of data");
        loaded.push_back(std::move(t));
      }
      newTiles.assign(shape.getExternalSizes(), std::move(loaded));
    } else if (complete) {
      // An unpacked tensor gets empty tiles allocated without any data in the stream, so their
      // count is capped by MAX_LOADED_UNPACKED_TILES.
      if (shape.getNumUsedTiles() > MAX_LOADED_UNPACKED_TILES)
        throw std::runtime_error("Input stream is corrupt: an unpacked tile "
                                 "tensor of " +
                                 std::to_string(shape.getNumUsedTiles()) +
                                 " tiles");
      newTiles.reset(shape.getExternalSizes(), PTile(*he));
    }

    // From here the new tiles and mapping replace the old ones.
    tiles.swap(newTiles);
    tileMapping = newMapping;
    // Outside lazy encoding the stream holds no raw data, so the current raw data is kept.
    if (lazyMode == LAZY_ENCODING) {
      rawData = std::move(newRaw);
      rawDataComplex = std::move(newRawComplex);
      rawDataComplexShape = newRawShape;
      hasComplexRawData = newHasComplex;
    }
  } catch (...) {
    // Restores the base fields that TileTensor::loadImpl may have changed; the tiles and raw data
    // have not been replaced on this path.
    shape = oldShape;
    isPacked = oldIsPacked;
    lazyMode = oldLazyMode;
    lazyChainIndex = oldLazyChainIndex;
    lazyLoadFile = oldLazyLoadFile;
    throw;
  }
}

} // namespace tilecrypt
