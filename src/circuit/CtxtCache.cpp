/*
 * Base of the ciphertext caches. It holds raw values, meaning the values not yet encoded, under
 * node ids until a derived cache encrypts them, and it serializes only those raw values. Tile
 * storage by id or label is left to derived caches: the defaults here throw, and the copy and move
 * label setters all funnel into setByLabelShare. Every map and the memory counter are read under
 * cacheMutex. Methods named Unsafe expect the caller to hold that mutex, or to own the cache
 * alone.
 */
#include "circuit/CtxtCache.h"

#include <sys/stat.h>

#include <stdexcept>

#include "circuit/Circuit.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/TensorIterator.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {
namespace circuit {

std::string CtxtCache::CacheInfo::toString() const
{
  // Values outside the three enumerators, such as an int 3 cast to CacheType, fall out of the
  // switch to the throw below.
  switch (type) {
  case CACHE_RAM:
    return "RAM";
  case CACHE_DISK:
    return "Disk";
  case CACHE_GPU_MEMORY:
    return "GPU" + std::to_string(deviceId) + "-Memory";
  }
  throw std::runtime_error("CacheInfo::toString - invalid cache type.");
}

CtxtCache::CtxtCache(const HeContext& he) : he(he) {}

CtxtCache::~CtxtCache() = default;

int CtxtCache::getContextId() const { return he.getContextId(); }

void CtxtCache::saveImpl(std::ostream& out) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  // The body is a count, then, for each raw-value entry in ascending id order, the id followed by
  // the entry's own serialized form.
  BinIoUtils::writeSizeT(out, plaintextCacheById.size());
  for (const auto& [id, vals] : plaintextCacheById) {
    BinIoUtils::writeUint64(out, id);
    vals.save(out);
  }
}

std::map<uint64_t, LeveledRawValues> CtxtCache::readRawValues(
  std::istream& in)
{
  // The count is bounded by MAX_LOADED_ENTRIES before any entry is read, so a corrupt count cannot
  // drive an unbounded loop.
  const size_t n = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ENTRIES);
  std::map<uint64_t, LeveledRawValues> loaded;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t id = BinIoUtils::readUint64(in);
    loaded[id].load(in);
  }
  return loaded;
}

void CtxtCache::assignRawValuesUnsafe(
  std::map<uint64_t, LeveledRawValues>&& loaded)
{
  for (auto& [id, vals] : loaded)
    plaintextCacheById[id] = std::move(vals);
}

void CtxtCache::loadImpl(std::istream& in)
{
  // Parsing happens before the lock is taken. A throw while reading therefore leaves the cache as
  // it was, and the mutex is never held during stream I/O.
  std::map<uint64_t, LeveledRawValues> loaded = readRawValues(in);
  std::lock_guard<std::mutex> lock(cacheMutex);
  assignRawValuesUnsafe(std::move(loaded));
}

std::streamoff CtxtCache::save(std::ostream& out) const
{
  // This check runs before Saveable::save, so a refusal leaves the output stream untouched.
  if (!allowSavingRawValues && getNumRawValues() > 0)
    throw std::runtime_error(
      "CtxtCache::save - the cache holds raw values, the cleartext of what "
      "it is to encrypt. Encrypt them first, or allow saving them "
      "explicitly (setAllowSavingRawValues) and write to an owner-only file.");
  return Saveable::save(out);
}

std::streamoff CtxtCache::saveToOwnerOnlyFile(const std::string& fileName) const
{
  // The file is created with owner read and write permission only, and it is written through
  // FileUtils::writeFileAtomically.
  return FileUtils::writeFileAtomically(
    fileName, S_IRUSR | S_IWUSR,
    [&](std::ostream& out) { return save(out); });
}

std::shared_ptr<Tile> CtxtCache::getAndDeleteById(const uint64_t&)
{
  throw std::runtime_error("getAndDeleteById not implemented");
}

void CtxtCache::encrypt()
{
  throw std::runtime_error("CtxtCache::encrypt not implemented");
}

CtxtCache::CacheInfo CtxtCache::getById(std::shared_ptr<Tile>&,
                                        const uint64_t&)
{
  throw std::runtime_error("getById not implemented");
}

CtxtCache::CacheInfo CtxtCache::getById(std::shared_ptr<Tile>&,
                                        const uint64_t&) const
{
  throw std::runtime_error("getById not implemented");
}

void CtxtCache::merge(CtxtCache&)
{
  throw std::runtime_error("merge not implemented");
}

void CtxtCache::setByIdCopy(const uint64_t&, const Tile&)
{
  throw std::runtime_error("setByIdCopy not implemented");
}

void CtxtCache::setByIdMove(const uint64_t&, Tile&&)
{
  throw std::runtime_error("setByIdMove not implemented");
}

void CtxtCache::setPtxtById(const uint64_t&, PTile&&)
{
  throw std::runtime_error("setPtxtById not implemented");
}

void CtxtCache::removeById(const uint64_t&)
{
  throw std::runtime_error("removeById not implemented");
}

bool CtxtCache::hasByLabel(const std::string&) const
{
  throw std::runtime_error("hasByLabel not implemented");
}

bool CtxtCache::isReadyByLabel(const std::string&) const
{
  throw std::runtime_error("isReadyByLabel not implemented");
}

void CtxtCache::setByLabelCopy(const std::string& label, const CTile& tile)
{
  setByLabelShare(label, std::make_shared<CTile>(tile));
}

void CtxtCache::setByLabelCopy(const std::string& label,
                               const CTileTensor& tensor)
{
  // The do-while stores the tile at the iterator's starting position before the first next(). For
  // a tensor of three tiles, the names are label-tensor-1, label-tensor-2 and label-tensor-3.
  TensorIterator it = tensor.getExternalIterator();
  int k = 1;
  do {
    setByLabelCopy(label + "-tensor-" + std::to_string(k),
                   tensor.getTileByFlatIndex(it.getPos()));
    ++k;
  } while (it.next());
}

void CtxtCache::setByLabelMove(const std::string& label, CTile& tile)
{
  setByLabelShare(label, std::make_shared<CTile>(std::move(tile)));
}

void CtxtCache::setByLabelShare(const std::string&, std::shared_ptr<CTile>)
{
  throw std::runtime_error("setByLabelShare not implemented");
}

int64_t CtxtCache::getMemoryUsed() const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return memoryUsed;
}

template <typename T>
CtxtCache::CacheInfo CtxtCache::getTileById(std::shared_ptr<T>& out,
                                            const uint64_t& id,
                                            const char* error)
{
  std::shared_ptr<Tile> tile;
  CacheInfo info = getById(tile, id);
  // dynamic_pointer_cast yields null both for a tile of another type and for an empty result from
  // getById. Either case throws the given message.
  std::shared_ptr<T> res = std::dynamic_pointer_cast<T>(tile);
  if (res == nullptr)
    throw std::runtime_error(error);
  out = res;
  return info;
}

CtxtCache::CacheInfo CtxtCache::getCtxtById(std::shared_ptr<CTile>& out,
                                            const uint64_t& id)
{
  return getTileById(out, id, "Expecting CTile but found something else");
}

CtxtCache::CacheInfo CtxtCache::getPtxtById(std::shared_ptr<PTile>& out,
                                            const uint64_t& id)
{
  return getTileById(out, id, "Expecting PTile but found something else");
}

std::vector<std::pair<uint64_t, std::shared_ptr<CTile>>>
CtxtCache::encryptRawValuesUnsafe() const
{
  const Encoder enc(he);
  std::vector<std::pair<uint64_t, std::shared_ptr<CTile>>> res;
  // The ids and pointers are collected into two index-aligned vectors in map order, which is
  // ascending id. The parallel body can then address entry i directly, and each iteration writes
  // only its own res[i].
  std::vector<const LeveledRawValues*> values;
  for (const auto& [id, vals] : plaintextCacheById) {
    res.emplace_back(id, nullptr);
    values.push_back(&vals);
  }
  TileLoop::run(static_cast<int>(res.size()), true, [&](int i) {
    auto tile = std::make_shared<CTile>(he);
    // Each entry is encrypted at the chain index stored with its raw values.
    enc.encodeEncrypt(*tile, values[i]->getComplexValues(),
                      values[i]->getChainIndex());
    res[i].second = tile;
  });
  return res;
}

void CtxtCache::setById(const uint64_t& id,
                        const std::vector<std::complex<double>>& values,
                        int chainIndex)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  // The first values stored for an id win. A second call with id 5 leaves the earlier values of id
  // 5 in place.
  if (plaintextCacheById.count(id) == 0)
    plaintextCacheById.emplace(id, LeveledRawValues(values, chainIndex));
}

CacheHub* CtxtCache::getCacheHub() const
{
  // setCacheHub must be called before this; otherwise the assertion fails.
  always_assert(cacheHub != nullptr);
  return cacheHub;
}

void CtxtCache::updateMemoryUsedUnsafe(std::shared_ptr<Tile> tile, bool add)
{
  const int64_t tileMem = tile->getEstimatedMemoryUsageBytes();
  // A zero or negative estimate is accepted only for a mockup context.
  always_assert(tileMem > 0 || he.getTraits().getIsMockup());
  // add=false subtracts the same estimate, so adding and later removing one tile returns the
  // counter to its value before.
  memoryUsed += add ? tileMem : -tileMem;
}

size_t CtxtCache::getNumRawValues() const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return plaintextCacheById.size();
}

} // namespace circuit
} // namespace tilecrypt
