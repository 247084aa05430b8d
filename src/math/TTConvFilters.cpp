/*
 * Encodes the weights of an interleaved convolution into tile tensors and hands single filter
 * tiles, masked for one output tile, to the convolution. The constructor finalizes its own copy of
 * the configuration, remaps the plain filters and biases into the layouts that copy derives, and
 * encodes or encrypts them through encodeMappedConditionalEncrypt and encodeConditionalEncrypt.
 * getMaskedFilterTile takes one of three paths: masks only when there are no filters (pooling),
 * clones of stored tiles multiplied by a mask, or plaintext tiles encoded on the fly, with
 * unmasked ones kept in a cache guarded by cacheMutex. Loading reads into locals, checks them
 * against the configuration, and only then replaces the members.
 */
#include "math/TTConvFilters.h"

#include <complex>
#include <stdexcept>
#include <typeinfo>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingPlaintext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/GeneralRemapIteratorTarget.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTInterleavedTileMask.h"

namespace tilecrypt {

namespace {

// Builds an empty object on the given context and passes the already read header on, so the body
// is read by loadImpl.
std::shared_ptr<Saveable> loadTTConvFilters(const HeContext& he,
                                            const SaveableHeader& header,
                                            std::istream& in)
{
  auto res = std::make_shared<TTConvFilters>(he);
  res->loadAfterLoadingHeader(in, header);
  return std::static_pointer_cast<Saveable>(res);
}

// The initializer runs the registration at static initialization, so a stream tagged
// "TTConvFilters" can be loaded through Saveable without naming this type.
bool ttConvFiltersLoaderRegistered =
  Saveable::internalRegisterSaveable("TTConvFilters", loadTTConvFilters);

} // namespace

TTConvFilters::TTConvFilters(const TTConvConfig& srcConfig,
                             const DoubleTensor* plainFilters,
                             const DoubleTensor* plainBiases)
    : heContext(srcConfig.heContext), config(srcConfig)
{
  // Finalizing derives filterShape and biasShape; the assertions and encodings below depend on
  // them, so this comes first.
  config.finalize();
  // A filter tensor must be given exactly when the configuration derives a filter shape, and a
  // bias tensor exactly when it derives a bias shape.
  always_assert((plainFilters != nullptr) == config.filterShape.has_value());
  always_assert((plainBiases != nullptr) == config.biasShape.has_value());
  if (plainFilters != nullptr) {
    // The filter shape starts with the two window dimensions, and the input's dimensions follow
    // from index 2, so input dimension d becomes d + 2.
    std::vector<int> channels;
    for (int c : config.channelDims)
      channels.push_back(c + 2);
    std::vector<int> filterTarget;
    if (config.filtersDim >= 0)
      filterTarget.push_back(config.filtersDim + 2);
    // Source dimension k of the plain filters goes to the listed targets: window rows to 0, window
    // columns to 1, channels to every channel dimension, filters to filtersDim + 2 (an empty list
    // when filtersDim is -1). Example: channelDims {3}, filtersDim 0 gives {{0},{1},{5},{2}}.
    const std::vector<std::vector<int>> mapping = {
      {0}, {1}, channels, filterTarget};
    filters = encodeMappedConditionalEncrypt(
      config.encrypted, *config.filterShape, *plainFilters, mapping,
      config.filtersChainIndex, config.filtersLazyLoadFile);
    // Only the debug-empty path of getMaskedFilterTile uses this all-ones mask, and only for
    // stored filter tiles.
    allOnesMask.assign(heContext->slotCount(), 1);
  }
  if (plainBiases != nullptr) {
    TTShape shape = *config.biasShape;
    // The biases are laid out in the bias shape split for internal strides; map turns the
    // configuration's dimension indexes into indexes of the split shape, and loadImpl checks
    // loaded biases against the same split shape.
    const std::map<int, int> map = config.splitShapeDueToInternalStrides(shape);
    std::vector<int> targets;
    // When channels are summed, each bias belongs to one filter, so the single bias dimension goes
    // to the filters dimension (or nowhere without one); otherwise it goes to every channel
    // dimension.
    if (config.sumOverChannels) {
      if (config.filtersDim >= 0)
        targets.push_back(map.at(config.filtersDim));
    } else {
      for (int c : config.channelDims)
        targets.push_back(map.at(c));
    }
    biases = encodeMappedConditionalEncrypt(
      config.encrypted, shape, *plainBiases, {targets},
      config.biasesChainIndex, config.biasesLazyLoadFile);
  }
}

TTConvFilters::TTConvFilters(const HeContext& he)
    : heContext(&he), config(he)
{}

TTConvFilters::~TTConvFilters()
{
  // Cached tiles are raw pointers owned by tileCache; clearCacheImpl frees them whatever the
  // capacity or encoding mode.
  clearCacheImpl();
}

bool TTConvFilters::requiresMultiplication(const TTShape& inputShape) const
{
  // Masks alone require a multiplication, so a pooling (null filters) can still need one.
  return config.needMasks(inputShape) || filters != nullptr;
}

TensorIterator TTConvFilters::getFiltersExternalIterator(
  const TensorIterator& inputTileIterator) const
{
  // Without a filter tensor the walk covers only the window positions, filterSize by filterSize.
  if (filters == nullptr)
    return TensorIterator(
      {config.imageDims[0].filterSize, config.imageDims[1].filterSize}, false);
  const std::vector<int> ext = config.filterShape->getExternalSizes();
  TensorIterator it(ext, true);
  const std::vector<int>& inputIndices = inputTileIterator.getIndices();
  // Input dimensions whose filter external size is above 1 are clamped to the input tile's index,
  // so only matching filter tiles are visited; dimensions of external size 1 and the filters
  // dimension stay free.
  for (int d = 0; d < config.inputShape.getNumDims(); ++d) {
    if (d == config.filtersDim)
      continue;
    if (ext.at(d + 2) != 1)
      it.clamp(d + 2, inputIndices.at(d));
  }
  return it;
}

bool TTConvFilters::allZeroes(const std::vector<int>& mask)
{
  for (int v : mask)
    if (v != 0)
      return false;
  return true;
}

PTile* TTConvFilters::encodeMask(const std::vector<int>& mask,
                                 int chainIndex) const
{
  // The unique_ptr frees the tile if encoding throws; release passes ownership to the caller.
  auto res = std::make_unique<PTile>(*heContext);
  Encoder(*heContext).encode(*res, mask, chainIndex);
  return res.release();
}

const Tile* TTConvFilters::getMaskedFilterTile(
  bool& isZero,
  bool& mustDelete,
  int chainIndex,
  int filterTileIndex,
  const TTInterleavedTileMask& mask,
  int offset0,
  int offset1,
  bool applyMask,
  int outputTileIndex) const
{
  // Every return below relies on these defaults (not zero, caller does not delete) unless it sets
  // a flag itself.
  isZero = false;
  mustDelete = false;
  // In debug-empty mode genMask is not called; an all-ones mask keeps the same encode or multiply
  // steps.
  const bool debugEmpty = heContext->getTraits().getIsDebugEmpty();
  std::vector<int> m;

  // Pooling: only masks.
  if (filters == nullptr) {
    // Without a mask a pooling needs no tile: null with isZero false.
    if (!applyMask)
      return nullptr;
    if (debugEmpty) {
      mustDelete = true;
      return encodeMask(std::vector<int>(heContext->slotCount(), 1),
                        chainIndex);
    }
    // A mask of all zeros means this filter offset contributes nothing to this output tile.
    mask.genMask(m, offset0, offset1, outputTileIndex);
    if (allZeroes(m)) {
      isZero = true;
      return nullptr;
    }
    mustDelete = true;
    return encodeMask(m, chainIndex);
  }

  // Stored filter tiles.
  if (!config.encodeOnTheFly) {
    // The unmasked stored tile is returned by reference into the tensor, so mustDelete stays false
    // and the caller must not delete it.
    const Tile& stored = filters->getTileByFlatIndex(filterTileIndex);
    if (!applyMask)
      return &stored;
    // Masking works on a clone so the stored tile stays intact for other output tiles and threads.
    std::unique_ptr<Tile> t(stored.clone());
    if (debugEmpty) {
      multiplyFilterWithMask(*t, allOnesMask);
      mustDelete = true;
      return t.release();
    }
    // When genMask yields no mask the clone still drops one chain index, the same level
    // multiplyFilterWithMask would leave.
    if (!mask.genMask(m, offset0, offset1, outputTileIndex)) {
      t->reduceChainIndex();
      mustDelete = true;
      return t.release();
    }
    if (allZeroes(m)) {
      isZero = true;
      return nullptr;
    }
    multiplyFilterWithMask(*t, m);
    mustDelete = true;
    return t.release();
  }

  // Filter tiles encoded on the fly.
  if (applyMask) {
    // Only a mask that genMask produced can mark the tile zero; m, empty when applyMask is false,
    // is then passed to the lazy encoding.
    if (mask.genMask(m, offset0, offset1, outputTileIndex) && allZeroes(m)) {
      isZero = true;
      return nullptr;
    }
  }
  // Only unmasked tiles are cached, since a masked tile depends on the output tile and offsets.
  // With the default capacity 1000, index 999 is cacheable and index 1000 is encoded each time.
  const bool cacheable = !applyMask && filterTileIndex >= 0 &&
                         filterTileIndex < cacheCapacity;
  if (cacheable) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    // Before initCache the vector is empty, so the size check fails and the tile is encoded and
    // returned with mustDelete set.
    if (filterTileIndex < static_cast<int>(tileCache.size()) &&
        tileCache[filterTileIndex] != nullptr)
      return tileCache[filterTileIndex];
  }
  std::unique_ptr<Tile> lazy =
    filters->getTileByFlatIndexLazy(filterTileIndex, m);
  // If the tile is not a plaintext, lazy still owns it and frees it as the exception leaves.
  PTile* p = dynamic_cast<PTile*>(lazy.get());
  if (p == nullptr)
    throw std::runtime_error(
      "Filters encoded on the fly must be plaintext tiles");
  lazy.release();
  std::unique_ptr<PTile> t(p);
  if (cacheable) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    // Tiles stored in the cache are owned by it and freed by clearCacheImpl, so mustDelete stays
    // false here.
    if (filterTileIndex < static_cast<int>(tileCache.size())) {
      // Another thread may have cached the same tile meanwhile: keep the
      // first one.
      if (tileCache[filterTileIndex] == nullptr)
        tileCache[filterTileIndex] = t.release();
      return tileCache[filterTileIndex];
    }
  }
  mustDelete = true;
  return t.release();
}

void TTConvFilters::multiplyFilterWithMask(Tile& tile,
                                           const std::vector<int>& mask) const
{
  if (CTile* c = dynamic_cast<CTile*>(&tile)) {
    PTile p(*heContext);
    // A ciphertext is multiplied by the mask encoded at its own chain index.
    Encoder(*heContext).encode(p, mask, c->getChainIndex());
    c->multiplyPlain(p);
    return;
  }
  PTile* p = dynamic_cast<PTile*>(&tile);
  if (p == nullptr)
    throw std::runtime_error("Filter must be PTile ot CTile");
  // Debug-empty tiles have no values to decode: only the chain index drop and the decode and
  // encode counts are recorded.
  if (heContext->getTraits().getIsDebugEmpty()) {
    p->setChainIndex(p->getChainIndex() - 1);
    const TrackingPlaintext& tp =
      dynamic_cast<const TrackingPlaintext&>(p->getImpl());
    tp.increaseOpCounter(RunStats::DECODE_DOUBLE);
    tp.increaseOpCounter(RunStats::ENCODE);
    return;
  }
  Encoder encoder(*heContext);
  // A plaintext is masked by decoding it, scaling each slot by its 0 or 1 mask entry, and
  // re-encoding one chain index lower.
  std::vector<std::complex<double>> vals = encoder.decodeComplex(*p);
  if (vals.size() != mask.size())
    throw std::runtime_error("InterleavedConvolution: sizes of mask (" +
                             std::to_string(mask.size()) +
                             ") and filter tile (" +
                             std::to_string(vals.size()) + ") are different");
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] *= static_cast<double>(mask[i]);
  encoder.encode(*p, vals, p->getChainIndex() - 1);
}

void TTConvFilters::initCache() const
{
  // The cache serves only on-the-fly encoding; with capacity 0 or stored filters both calls do
  // nothing.
  if (cacheCapacity == 0 || !config.encodeOnTheFly)
    return;
  // Frees tiles from an earlier use before refilling the slots with nulls.
  clearCache();
  std::lock_guard<std::mutex> lock(cacheMutex);
  // cacheCapacity null slots make every cacheable index pass the size check in
  // getMaskedFilterTile.
  tileCache.assign(cacheCapacity, nullptr);
}

void TTConvFilters::clearCache() const
{
  if (cacheCapacity == 0 || !config.encodeOnTheFly)
    return;
  clearCacheImpl();
}

void TTConvFilters::clearCacheImpl() const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  for (PTile* t : tileCache)
    delete t;
  tileCache.clear();
}

void TTConvFilters::wakeup()
{
  // With on-the-fly encoding the filter tensor is left as it is.
  if (filters != nullptr && !config.encodeOnTheFly)
    filters->wakeup();
  if (biases != nullptr)
    biases->wakeup();
}

void TTConvFilters::sleep()
{
  if (filters != nullptr && !config.encodeOnTheFly)
    filters->sleep(false);
  if (biases != nullptr)
    biases->sleep(false);
}

std::shared_ptr<TileTensor> TTConvFilters::encodeConditionalEncrypt(
  bool encrypt,
  const TTShape& shape,
  const DoubleTensor& values,
  int chainIndex,
  const std::string& lazyLoadFile) const
{
  TTEncoder encoder(*heContext, config.lazyMode);
  if (tilecryptInternalFlags().lazyGpu)
    // The encoder owns its Encoder; weights are encoded on the CPU.
    const_cast<Encoder&>(encoder.getEncoder()).setDefaultDevice(DEVICE_CPU, 0);
  if (encrypt) {
    auto res = std::make_shared<CTileTensor>(*heContext);
    res->setLazyLoadFile(lazyLoadFile);
    encoder.encodeEncrypt(*res, shape, values, chainIndex);
    return res;
  }
  auto res = std::make_shared<PTileTensor>(*heContext);
  res->setLazyLoadFile(lazyLoadFile);
  encoder.encode(*res, shape, values, chainIndex);
  return res;
}

std::shared_ptr<TileTensor> TTConvFilters::encodeMappedConditionalEncrypt(
  bool encrypt,
  const TTShape& shape,
  const DoubleTensor& values,
  const std::vector<std::vector<int>>& mapping,
  int chainIndex,
  const std::string& lazyLoadFile) const
{
  // The target has the shape's original sizes; each source element is copied to the position the
  // remap assigns it.
  DoubleTensor target(shape.getOriginalSizes(false));
  TensorIterator targetIt(target.getShape(), true);
  GeneralRemapIteratorTarget remap(targetIt, mapping);
  remap.validate(values.getShape());
  TensorIterator srcIt(values.getShape(), true);
  srcIt.setTarget(remap);
  const double* src = values.data();
  double* dst = target.data();
  // The first element is copied before next is called; stepping srcIt moves targetIt through the
  // remap.
  do {
    dst[targetIt.getPos()] = src[srcIt.getPos()];
  } while (srcIt.next());
  return encodeConditionalEncrypt(encrypt, shape, target, chainIndex,
                                  lazyLoadFile);
}

void TTConvFilters::debugPrint(const std::string& title,
                               Verbosity verbosity,
                               std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "", title);
  if (filters != nullptr)
    filters->debugPrint("Filters", verbosity, out);
  else
    out << "No filters" << std::endl;
  if (biases != nullptr)
    biases->debugPrint("Biases", verbosity, out);
  else
    out << "No Biases" << std::endl;
}

int TTConvFilters::getContextId() const
{
  return heContext->getContextId();
}

// Order: configuration, then for filters and for biases a presence flag followed by the tensor;
// loadImpl reads the same order.
void TTConvFilters::saveImpl(std::ostream& out) const
{
  config.save(out);
  BinIoUtils::writeBool(out, filters != nullptr);
  if (filters != nullptr)
    filters->save(out);
  BinIoUtils::writeBool(out, biases != nullptr);
  if (biases != nullptr)
    biases->save(out);
}

void TTConvFilters::loadImpl(std::istream& in)
{
  // Everything is read into locals, so a throw at any step leaves the members unchanged.
  TTConvConfig newConfig(*heContext);
  newConfig.load(in);
  std::shared_ptr<TileTensor> newFilters;
  std::shared_ptr<TileTensor> newBiases;
  if (BinIoUtils::readBool(in))
    newFilters =
      Saveable::loadAndVerifyClass<TileTensor>(*heContext, in, "TileTensor");
  if (BinIoUtils::readBool(in))
    newBiases =
      Saveable::loadAndVerifyClass<TileTensor>(*heContext, in, "TileTensor");
  // Convolutions index the filter and bias tiles by the configuration: both
  // must be exactly what the configuration derives.
  newConfig.validateFinalized();
  // Presence of each tensor must agree with the shapes the validated configuration derives.
  if ((newFilters != nullptr) != newConfig.filterShape.has_value() ||
      (newBiases != nullptr) != newConfig.biasShape.has_value())
    throw std::runtime_error("Input stream is corrupt: the filters and biases "
                             "do not match the convolution configuration");
  if (newFilters != nullptr &&
      newFilters->getShape() != *newConfig.filterShape)
    throw std::runtime_error("Input stream is corrupt: the filters do not "
                             "have the shape of the configuration");
  // Biases were encoded in the shape split for internal strides, so that shape is the one
  // compared.
  if (newBiases != nullptr) {
    TTShape expected = *newConfig.biasShape;
    newConfig.splitShapeDueToInternalStrides(expected);
    if (newBiases->getShape() != expected)
      throw std::runtime_error("Input stream is corrupt: the biases do not "
                               "have the shape of the configuration");
  }
  // Cached tiles came from the old filters; the cache stays empty until initCache is called again.
  clearCacheImpl();
  config = newConfig;
  filters = newFilters;
  biases = newBiases;
  allOnesMask.clear();
  if (filters != nullptr)
    allOnesMask.assign(heContext->slotCount(), 1);
}

} // namespace tilecrypt
