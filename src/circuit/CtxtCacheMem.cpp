/*
 * Keeps tiles in process memory, keyed by node id and by label, behind the base cache's mutex.
 * Stores check for a duplicate under the lock and change the memory counter only for tiles
 * actually inserted or removed. A read that misses releases the lock so that one thread per id can
 * ask the cache hub for the tile while the others poll. encrypt and loadImpl build everything
 * first and only then change the maps.
 */
#include "circuit/CtxtCacheMem.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "circuit/CacheHub.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {
namespace circuit {

namespace {

// Lets loading a saved cache of this class name build an empty CtxtCacheMem and read the body that
// follows the header into it.
const bool registered = Saveable::internalRegisterSaveable(
  "CtxtCacheMem",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<CtxtCacheMem>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

} // namespace

CtxtCacheMem::CtxtCacheMem(const HeContext& he) : CtxtCache(he) {}

CtxtCacheMem::~CtxtCacheMem() = default;

std::string CtxtCacheMem::duplicateIdMessage(const uint64_t& id,
                                             const char* kind,
                                             const char* gap)
{
  return std::string("Adding a ") + kind + " to cache but id " +
         std::to_string(id) + gap + "already exists in cache.";
}

// emplace never overwrites, so an existing entry stays and the counter rises only on a real
// insertion.
bool CtxtCacheMem::insertByIdUnsafe(const uint64_t& id,
                                    std::shared_ptr<Tile> tile)
{
  if (!cacheById.emplace(id, tile).second)
    return false;
  updateMemoryUsedUnsafe(tile, true);
  return true;
}

// ---------------------------------------------------------------------------
// Stores

void CtxtCacheMem::setByIdShare(const uint64_t& id, std::shared_ptr<Tile> c)
{
  // The shared tile is stored without being moved, so it must already be on the CPU.
  always_assert(c->getCurrentDevice().first == DEVICE_CPU);
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (!insertByIdUnsafe(id, c))
    throw std::runtime_error(duplicateIdMessage(id, "Ctxt", " "));
}

void CtxtCacheMem::setByIdCopy(const uint64_t& id, const Tile& c)
{
  // Cloned and moved to the CPU before locking; on a duplicate id only the clone is lost.
  std::shared_ptr<Tile> copy(c.clone());
  copy->toDevice(DEVICE_CPU, 0);
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (!insertByIdUnsafe(id, copy))
    throw std::runtime_error(duplicateIdMessage(id, "Ctxt", ""));
}

void CtxtCacheMem::setByIdMove(const uint64_t& id, Tile&& c)
{
  // The type is checked before locking and the id before the move, so a refused store throws with
  // the caller's tile intact.
  CTile* ctile = dynamic_cast<CTile*>(&c);
  PTile* ptile = dynamic_cast<PTile*>(&c);
  if (ctile == nullptr && ptile == nullptr)
    throw std::runtime_error("setByIdMove: Unknown tile type.");
  std::lock_guard<std::mutex> lock(cacheMutex);
  // The caller's tile is moved from only once the id is known to be free.
  if (cacheById.count(id) > 0)
    throw std::runtime_error(duplicateIdMessage(id, "Ctxt", " "));
  std::shared_ptr<Tile> stored;
  if (ctile != nullptr)
    stored = std::make_shared<CTile>(std::move(*ctile));
  else
    stored = std::make_shared<PTile>(std::move(*ptile));
  stored->toDevice(DEVICE_CPU, 0);
  insertByIdUnsafe(id, stored);
}

void CtxtCacheMem::setPtxtById(const uint64_t& id, PTile&& p)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (cacheById.count(id) > 0)
    throw std::runtime_error(duplicateIdMessage(id, "Ptxt", " "));
  auto stored = std::make_shared<PTile>(std::move(p));
  stored->toDevice(DEVICE_CPU, 0);
  insertByIdUnsafe(id, stored);
}

void CtxtCacheMem::setByLabelShare(const std::string& label,
                                   std::shared_ptr<CTile> c)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (cacheByLabel.count(label) > 0)
    throw std::runtime_error("Adding a Ctxt to cache but id " + label +
                             "already exists in cache.");
  // Unlike setByIdShare, the caller's shared tile is itself moved to the CPU, which every holder
  // of the pointer sees.
  c->toDevice(DEVICE_CPU, 0);
  cacheByLabel.emplace(label, c);
  updateMemoryUsedUnsafe(c, true);
}

// ---------------------------------------------------------------------------
// Reads and removal

bool CtxtCacheMem::hasIdReady(const uint64_t& id) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return cacheById.count(id) > 0;
}

bool CtxtCacheMem::hasByLabel(const std::string& label) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return cacheByLabel.count(label) > 0;
}

bool CtxtCacheMem::isReadyByLabel(const std::string& label) const
{
  return hasByLabel(label);
}

CtxtCache::CacheInfo CtxtCacheMem::getById(std::shared_ptr<Tile>& out,
                                           const uint64_t& id)
{
  std::unique_lock<std::mutex> lock(cacheMutex);
  auto it = cacheById.find(id);
  if (it != cacheById.end()) {
    out = it->second;
    return CacheInfo();
  }
  CacheInfo res;
  while (true) {
    // Created under the cache mutex; the reference stays valid after unlocking because map nodes
    // do not move and no entry is erased here.
    std::mutex& idMutex = mutexById[id];
    lock.unlock();
    // Only the thread that wins try_lock asks the hub, with the cache mutex released; the others
    // sleep 100 ms and re-check, so one id gets one request at a time.
    if (idMutex.try_lock()) {
      std::lock_guard<std::mutex> bringing(idMutex, std::adopt_lock);
      res = getCacheHub()->bringIdToCache(id, this);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Loops until the id is present; a thread that never won the bring returns the default
    // CacheInfo.
    lock.lock();
    it = cacheById.find(id);
    if (it != cacheById.end()) {
      out = it->second;
      return res;
    }
  }
}

CtxtCache::CacheInfo CtxtCacheMem::getById(std::shared_ptr<Tile>& out,
                                           const uint64_t& id) const
{
  return const_cast<CtxtCacheMem*>(this)->getById(out, id);
}

// A miss returns nullptr without asking the hub.
std::shared_ptr<Tile> CtxtCacheMem::getAndDeleteById(const uint64_t& id)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  auto it = cacheById.find(id);
  if (it == cacheById.end())
    return nullptr;
  std::shared_ptr<Tile> res = it->second;
  updateMemoryUsedUnsafe(res, false);
  cacheById.erase(it);
  return res;
}

void CtxtCacheMem::removeById(const uint64_t& id)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  // at throws std::out_of_range for an unknown id before anything changes.
  std::shared_ptr<Tile> tile = cacheById.at(id);
  updateMemoryUsedUnsafe(tile, false);
  cacheById.erase(id);
}

std::vector<uint64_t> CtxtCacheMem::getCtxtIdsInMemory() const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  std::vector<uint64_t> res;
  res.reserve(cacheById.size());
  for (const auto& [id, tile] : cacheById)
    res.push_back(id);
  return res;
}

// ---------------------------------------------------------------------------
// Bulk operations

void CtxtCacheMem::encrypt()
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  // New tiles are made before anything is cleared, so a failing encryption leaves the cache as it
  // was; label entries are never touched.
  const auto tiles = encryptRawValuesUnsafe();
  for (const auto& [id, tile] : cacheById)
    updateMemoryUsedUnsafe(tile, false);
  cacheById.clear();
  for (const auto& [id, tile] : tiles)
    insertByIdUnsafe(id, tile);
  plaintextCacheById.clear();
}

void CtxtCacheMem::merge(CtxtCache& otherBase)
{
  CtxtCacheMem* other = dynamic_cast<CtxtCacheMem*>(&otherBase);
  if (other == nullptr)
    throw std::runtime_error("Trying to add a cache that is not CtxtCacheMem "
                             "into CtxtCacheMem.");
  // Without this, clearing the other cache below would empty this one.
  if (other == this)
    return;
  // On a duplicate key this cache keeps its own tile; the other cache ends empty, hence its zero
  // counter.
  for (auto& [id, tile] : other->cacheById)
    if (cacheById.emplace(id, tile).second)
      updateMemoryUsedUnsafe(tile, true);
  for (auto& [label, tile] : other->cacheByLabel)
    if (cacheByLabel.emplace(label, tile).second)
      updateMemoryUsedUnsafe(tile, true);
  for (auto& [id, vals] : other->plaintextCacheById)
    plaintextCacheById.emplace(id, std::move(vals));
  other->cacheById.clear();
  other->cacheByLabel.clear();
  other->plaintextCacheById.clear();
  other->memoryUsed = 0;
}

void CtxtCacheMem::translateLabelsToIds(
  const std::map<std::string, uint64_t>& labels)
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  // A label missing from the map, or whose id is taken, is dropped and its size subtracted; moved
  // tiles keep their counted size. Example: labels a and b with map {a: 7} make a the tile of id 7
  // and drop b.
  for (const auto& [label, tile] : cacheByLabel) {
    auto it = labels.find(label);
    if (it == labels.end() || !cacheById.emplace(it->second, tile).second)
      updateMemoryUsedUnsafe(tile, false);
  }
  cacheByLabel.clear();
}

// ---------------------------------------------------------------------------
// Saving and printing

void CtxtCacheMem::saveImpl(std::ostream& out) const
{
  CtxtCache::saveImpl(out);
  BinIoUtils::writeSizeT(out, cacheById.size());
  for (const auto& [id, tile] : cacheById) {
    BinIoUtils::writeUint64(out, id);
    tile->save(out);
  }
  BinIoUtils::writeSizeT(out, cacheByLabel.size());
  for (const auto& [label, tile] : cacheByLabel) {
    BinIoUtils::writeString(out, label);
    tile->save(out);
  }
}

void CtxtCacheMem::loadImpl(std::istream& in)
{
  // Parsed into locals first, so a read failure throws before any member changes; a repeated id or
  // label in the stream keeps the last tile.
  std::map<uint64_t, LeveledRawValues> raw = readRawValues(in);
  std::map<uint64_t, std::shared_ptr<Tile>> byId;
  const size_t n = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ENTRIES);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t id = BinIoUtils::readUint64(in);
    byId[id] = Saveable::loadAndVerifyClass<Tile>(he, in, "Tile");
  }
  std::map<std::string, std::shared_ptr<Tile>> byLabel;
  const size_t m = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ENTRIES);
  for (size_t i = 0; i < m; ++i) {
    const std::string label = BinIoUtils::readString(in, MAX_LABEL_LENGTH);
    byLabel[label] = Saveable::loadAndVerifyClass<CTile>(he, in, "CTile");
  }
  assignRawValuesUnsafe(std::move(raw));
  // Loaded entries replace same-key entries, subtracting the old size, and other current entries
  // stay, so loading merges into the content.
  auto assign = [&](auto& target, auto& loaded) {
    for (auto& [key, tile] : loaded) {
      auto it = target.find(key);
      if (it != target.end()) {
        updateMemoryUsedUnsafe(it->second, false);
        it->second = tile;
      } else {
        target.emplace(key, tile);
      }
      updateMemoryUsedUnsafe(tile, true);
    }
  };
  assign(cacheById, byId);
  assign(cacheByLabel, byLabel);
}

void CtxtCacheMem::debugPrint(const std::string& title,
                              Verbosity verbosity,
                              std::ostream& out) const
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  unsafeDebugPrint(title, verbosity, out);
}

void CtxtCacheMem::unsafeDebugPrint(const std::string& title,
                                    Verbosity verbosity,
                                    std::ostream& out) const
{
  printContentsUnsafe(out, verbosity, cacheById, cacheByLabel);
}

} // namespace circuit
} // namespace tilecrypt
