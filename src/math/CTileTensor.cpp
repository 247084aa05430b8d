/*
 * Implements the ciphertext tile tensor: a shape plus an array of encrypted tiles laid out by the
 * shape's external sizes, with isPacked marking whether the tiles hold data. Construction either
 * allocates placeholder tiles for a complete shape or wraps given tiles. Saving writes the base
 * header and then each tile in flat order, and loading reads them back in the same order,
 * restoring the previous metadata if anything fails. In lazy-loading mode, sleep writes the tiles
 * to a file and drops them and wakeup reads them back, while the chain index stays answerable from
 * a stored value. Decryption to a plaintext tensor backs the integrity checks and the content
 * printing.
 */
#include "math/CTileTensor.h"

#include <cmath>
#include <iomanip>
#include <stdexcept>
#include <utility>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/PrintUtils.h"
#include "math/MathUtils.h"
#include "math/PTileTensor.h"
#include "math/TensorIterator.h"
#include "math/impl/TileArrayCopy.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

std::shared_ptr<Saveable> loadCTileTensor(const HeContext& he,
                                          const SaveableHeader& header,
                                          std::istream& in)
{
  std::shared_ptr<CTileTensor> res = std::make_shared<CTileTensor>(he);
  res->loadAfterLoadingHeader(in, header);
  return res;
}

// Registers loadCTileTensor under the name "CTileTensor" during static initialisation, before main
// runs.
const bool registered =
  Saveable::internalRegisterSaveable("CTileTensor", loadCTileTensor);

} // namespace

// ---------------------------------------------------------------------------
// Construction

CTileTensor::CTileTensor(const HeContext& he) : TileTensor(he) {}

CTileTensor::CTileTensor(const HeContext& he, const TTShape& s)
    : TileTensor(he)
{
  shape = s;
  // Tiles are allocated only for a complete shape with dimensions; otherwise the tile array stays
  // empty.
  if (s.getNumDims() > 0 && !s.isIncomplete())
    tiles.reset(s.getExternalSizes(), CTile(he));
}

CTileTensor::CTileTensor(const CTileTensor& src) : TileTensor(src)
{
  copyTilesParallel(tiles, src.tiles, *he);
}

// src is an lvalue here, so the base part is copied; only the tile array is taken, swapped with
// this object's default array.
CTileTensor::CTileTensor(CTileTensor&& src) noexcept : TileTensor(src)
{
  tiles.swap(src.tiles);
}

CTileTensor& CTileTensor::operator=(const CTileTensor& src)
{
  if (this == &src)
    return *this;
  // Tiles are copied before the base is assigned, so a failing copy leaves this tensor unchanged.
  TileArray<CTile> newTiles;
  copyTilesParallel(newTiles, src.tiles, *src.he);
  TileTensor::operator=(src);
  tiles.swap(newTiles);
  return *this;
}

CTileTensor& CTileTensor::operator=(CTileTensor&& src) noexcept
{
  if (this == &src)
    return *this;
  TileTensor::operator=(src);
  // Swapping through a local leaves src with an empty array, and this tensor's old tiles are
  // destroyed when taken goes out of scope.
  TileArray<CTile> taken;
  taken.swap(src.tiles);
  tiles.swap(taken);
  return *this;
}

CTileTensor::~CTileTensor() = default;

void CTileTensor::verifyAndCompleteTileShape(TTShape& s)
{
  if (s.includesDuplicatedSlots())
    s.reportError("A shape without any duplicated slots is expected", -1);
  // Works on a copy: incomplete dims get their tile size as original size, and s receives the
  // completed shape only after every dim is checked.
  TTShape res(s);
  for (int d = 0; d < res.getNumDims(); ++d) {
    TTDim& dim = res.getDim(d);
    if (dim.isIncomplete()) {
      dim.setOriginalSize(dim.getTileSize(), false);
      continue;
    }
    if (dim.getOriginalSize() > dim.getTileSize())
      s.reportError("The original size of the given shape must not be greater "
                    "than its tile size",
                    d);
    // For example, original size 5 in a tile of 8 leaves 3 unused slots, which must be flagged
    // unknown.
    if (dim.getOriginalSize() < dim.getTileSize() &&
        !dim.getAreUnusedSlotsUnknown())
      s.reportError("Unused slots must be unknown", d);
  }
  s = res;
}

CTileTensor CTileTensor::createSingleTile(const HeContext& he,
                                          const TTShape& s,
                                          const CTile& tile)
{
  TTShape completed(s);
  verifyAndCompleteTileShape(completed);
  CTileTensor res(he, completed);
  // The shape must yield exactly one tile, as when every external size is 1.
  if (res.tiles.size() != 1)
    completed.reportError("A single-tile shape is expected", -1);
  // The given tile is copied over the placeholder that the constructor allocated.
  res.tiles[0] = tile;
  res.isPacked = true;
  return res;
}

CTileTensor CTileTensor::internalCreateFromCTileVector(
  const HeContext& he,
  const TTShape& s,
  const std::vector<CTile>& vec)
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
  CTileTensor res(he, s);
  // vec supplies the tiles in flat index order.
  for (size_t i = 0; i < vec.size(); ++i)
    res.tiles[static_cast<int>(i)] = vec[i];
  res.isPacked = true;
  return res;
}

// ---------------------------------------------------------------------------
// Tile access

void CTileTensor::checkFlatIndex(int i) const
{
  // Valid flat indexes run from 0 to the tile count minus one, so an empty array rejects every
  // index.
  if (i < 0 || i >= tiles.size())
    shape.reportError("Accessing tensor by an illegal flat index " +
                        std::to_string(i),
                      -1);
}

const CTile& CTileTensor::getTileByFlatIndex(int i) const
{
  checkFlatIndex(i);
  return tiles[i];
}

CTile& CTileTensor::getTileByFlatIndexImpl(int i)
{
  checkFlatIndex(i);
  return tiles[i];
}

const CTile& CTileTensor::getTileAt(const std::vector<int>& tileIndexes) const
{
  return getTileByFlatIndex(tileIndsToFlatInd(tileIndexes));
}

std::vector<size_t> CTileTensor::getImplTensorStrides() const
{
  return tiles.getStrides();
}

int CTileTensor::getChainIndex() const
{
  // A lazy tensor answers from the stored chain index, so this works while its tiles are not
  // loaded.
  if (lazyMode != NONE)
    return lazyChainIndex;
  validatePacked();
  // Tile 0 stands for all tiles here, as it does for scale and size below.
  return getTileByFlatIndex(0).getChainIndex();
}

double CTileTensor::getScale() const
{
  validatePacked();
  return getTileByFlatIndex(0).getScale();
}

int CTileTensor::getSize() const
{
  validatePacked();
  return getTileByFlatIndex(0).getSize();
}

int CTileTensor::getContextId() const { return he->getContextId(); }

void CTileTensor::internalSetPacked()
{
  always_assert(!isPacked);
  isPacked = true;
}

// ---------------------------------------------------------------------------
// Lazy mode

void CTileTensor::sleep(bool save)
{
  // Returns at once for a non-lazy tensor or one already asleep, so repeated calls do nothing.
  if (lazyMode == NONE || !isPacked)
    return;
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(!lazyLoadFile.empty());
  if (he->getTraits().getIsDebugEmpty()) {
    // A data-less context reads no file on wakeup: the tiles stay, so that
    // the tensor still answers for its device and tile count when woken.
    if (save)
      fakeSaveToFile();
    else
      isPacked = false;
    return;
  }
  // With save false nothing is written, so wakeup later reads whatever lazyLoadFile already holds.
  if (save)
    saveToFile(lazyLoadFile);
  isPacked = false;
  // Only the tiles are dropped; shape, lazy chain index and file name stay for wakeup.
  tiles.clear();
}

void CTileTensor::wakeup()
{
  if (lazyMode == NONE || isPacked)
    return;
  always_assert(lazyMode == LAZY_LOADING);
  always_assert(!lazyLoadFile.empty());
  if (he->getTraits().getIsDebugEmpty()) {
    fakeLoadFromFile();
    return;
  }
  // Loading into a temporary leaves this tensor's tiles untouched while the file is read and
  // checked.
  CTileTensor tmp(*he);
  tmp.loadFromFile(lazyLoadFile);
  always_assert(tmp.getShape() == shape);
  // On this side getChainIndex returns lazyChainIndex, since lazyMode is not NONE, so the file
  // must match the recorded chain index.
  always_assert(tmp.getChainIndex() == getChainIndex());
  always_assert(tmp.isPacked);
  tiles.swap(tmp.tiles);
  isPacked = true;
}

std::unique_ptr<Tile> CTileTensor::getTileByFlatIndexLazy(
  int i,
  const std::vector<int>& masks) const
{
  always_assert(!isSleeping());
  always_assert(tilecryptInternalFlags().lazyGpu);
  if (!masks.empty())
    throw std::invalid_argument("Masks not supported");
  // A copy is sent to GPU 0; the stored tile keeps its device.
  std::unique_ptr<CTile> res = std::make_unique<CTile>(getTileByFlatIndex(i));
  res->toDevice(DEVICE_GPU, 0);
  return res;
}

// ---------------------------------------------------------------------------
// Persistence

void CTileTensor::saveImpl(std::ostream& out) const
{
  TimerSectionGuard guard("CTileTensor::save");
  TileTensor::saveImpl(out);
  // An unpacked tensor saves only the base header, and loadImpl then reads no tiles.
  if (!isPacked)
    return;
  for (int i = 0; i < tiles.size(); ++i)
    tiles[i].save(out);
}

void CTileTensor::loadImpl(std::istream& in)
{
  TimerSectionGuard guard("CTileTensor::load");
  // Metadata is kept so that a failure restores it; tiles are swapped in only after all of them
  // have been read.
  const TTShape oldShape = shape;
  const bool oldIsPacked = isPacked;
  const LazyMode oldLazyMode = lazyMode;
  const int oldLazyChainIndex = lazyChainIndex;
  const std::string oldLazyLoadFile = lazyLoadFile;
  try {
    TileTensor::loadImpl(in);
    TileArray<CTile> newTiles;
    if (isPacked) {
      if (shape.getNumDims() == 0 || shape.isIncomplete())
        throw std::runtime_error("Input stream is corrupt: a packed tile "
                                 "tensor needs a complete shape");
      // The tiles are read one by one, so that the memory taken grows only
      // with data actually present in the stream.
      const int n = shape.getNumUsedTiles();
      std::vector<CTile> loaded;
      // A stream claiming a billion tiles reserves only 1024 slots up front.
      loaded.reserve(std::min(n, 1024));
      for (int i = 0; i < n; ++i) {
        CTile t(*he);
        t.load(in);
        // Checking after each tile stops at the first short read instead of reading the rest from
        // a failed stream.
        if (!in)
          throw std::runtime_error(
            "Input stream is corrupt: unexpected end of data");
        loaded.push_back(std::move(t));
      }
      // Tiles are laid out by external sizes in the flat order that saveImpl writes them.
      newTiles.assign(shape.getExternalSizes(), std::move(loaded));
    }
    tiles.swap(newTiles);
  } catch (...) {
    shape = oldShape;
    isPacked = oldIsPacked;
    lazyMode = oldLazyMode;
    lazyChainIndex = oldLazyChainIndex;
    lazyLoadFile = oldLazyLoadFile;
    throw;
  }
}

// ---------------------------------------------------------------------------
// Integrity and printing

PTileTensor CTileTensor::decryptToPlain() const
{
  validatePacked();
  Encoder enc(*he);
  // Decryption adds no extra noise, so integrity checks and printing see the values as decrypted.
  enc.setDecryptAddedNoiseEnabled(false);
  PTileTensor res(*he);
  res.shape = shape;
  res.tiles.reset(tiles.getExtents(), PTile(*he));
  // Each iteration writes only its own slot of res.tiles; whether the loop runs in parallel is
  // left to shouldParallelize.
  TileLoop::run(tiles.size(), shouldParallelize(),
                [&](int i) { enc.decrypt(res.tiles[i], tiles[i]); });
  res.isPacked = true;
  return res;
}

double CTileTensor::assertIntegrityMaxDiff(double eps) const
{
  return assertIntegrity(eps);
}

double CTileTensor::assertIntegrity(double eps) const
{
  // Unpacked tensors pass unchecked and report 1.0.
  if (!isPacked)
    return 1.0;
  shape.validate();
  const std::vector<int> expected = shape.getExternalSizes();
  // The tile array must have exactly the shape's external sizes before decryption; for example,
  // external sizes {2,3} need extents {2,3}.
  if (tiles.getExtents() != expected)
    throw std::runtime_error("External tensor extents " +
                             PrintUtils::toString(tiles.getExtents(), false,
                                                  true) +
                             " mismatch shape " +
                             shape.toString(VERBOSITY_REGULAR));
  return decryptToPlain().assertIntegrity(eps);
}

void CTileTensor::debugPrint(const std::string& title,
                             Verbosity verbosity,
                             std::ostream& out) const
{
  // Runs before the verbosity check, so it applies even when nothing is printed.
  validatePacked();
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "CTileTensor", title);
  out << " " << shape;
  if (lazyMode == LAZY_ENCODING)
    out << " LAZY_ENCODING lazyCI=" << lazyChainIndex;
  else if (lazyMode == LAZY_LOADING)
    out << " LAZY_LOADING lazyCI=" << lazyChainIndex;
  out << " packed=" << isPacked;
  const HeTraits& traits = he->getTraits();
  if (traits.getSupportsExplicitChainIndices())
    out << " CI=" << getChainIndex();
  if (traits.getSupportsScaledEncoding())
    out << " logscale=" << std::log2(getScale()) << " ";
  out << " tiles=" << getNumUsedTiles();
  {
    const std::ios_base::fmtflags flags = out.flags();
    const std::streamsize precision = out.precision();
    // Bytes are divided by 2^30, so 1610612736 bytes print as 1.500; the stream's format flags and
    // precision are restored afterwards.
    out << " memory=" << std::fixed << std::setprecision(3)
        << static_cast<double>(getEstimatedMemoryUsageBytes()) /
             static_cast<double>(int64_t(1) << 30);
    out.flags(flags);
    out.precision(precision);
  }
  out << " GB" << std::endl;

  if (verbosity >= VERBOSITY_REGULAR) {
    // Content is decrypted for mockups, hidden for multi-party contexts and when no secret key is
    // held, and decrypted otherwise.
    if (traits.getIsMockup()) {
      out << "(MOCKUP)" << std::endl;
      decryptToPlain().debugPrintContent(out);
    } else if (he->isMultiParty()) {
      out << "MULTI KEY - content hidden" << std::endl;
    } else if (!he->hasSecretKey()) {
      out << "NO SECRET KEY - content hidden" << std::endl;
    } else {
      decryptToPlain().debugPrintContent(out);
    }
  }

  if (verbosity >= VERBOSITY_DETAILED) {
    // Extra-detailed verbosity passes through to each tile; detailed verbosity prints the tiles at
    // regular verbosity.
    const Verbosity tileVerbosity = verbosity == VERBOSITY_EXTRA_DETAILED
                                      ? VERBOSITY_EXTRA_DETAILED
                                      : VERBOSITY_REGULAR;
    out << std::endl << "Tile Tensor Tiles:" << std::endl;
    TensorIterator it = getExternalIterator();
    // The do-while prints the first position before next() is asked for another, so a single-tile
    // tensor still prints its tile.
    do {
      out << it.getIndices() << std::endl;
      tiles[it.getPos()].debugPrint("Tile index " +
                                      std::to_string(it.getPos()),
                                    tileVerbosity, out);
    } while (it.next());
  }
}

} // namespace tilecrypt
