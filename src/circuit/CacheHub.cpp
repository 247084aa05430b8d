/*
 * Routes ciphertext values among registered caches. registerCache admits at most one disk and one
 * memory cache, plus any number of caches of other kinds, and links each cache back to this hub.
 * To bring a value into a cache, getCost checks every cache that holds the id and picks the
 * cheapest one by costsMap. bringIdToCache then reads the value from that cache, waiting while a
 * disk cache is still reading it. cacheNode pushes a value down into the disk cache.
 */
#include "circuit/CacheHub.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "circuit/CtxtCacheDisk.h"
#include "hebase/Tile.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {
namespace circuit {

// Example: for a value held both in RAM and on disk, bringing it to GPU memory costs 10 from RAM
// against 110 from disk, so the RAM cache is chosen.
const std::map<std::pair<CtxtCache::CacheType, CtxtCache::CacheType>, int>
  CacheHub::costsMap = {
    {{CtxtCache::CACHE_RAM, CtxtCache::CACHE_RAM}, 1},
    {{CtxtCache::CACHE_RAM, CtxtCache::CACHE_DISK}, 100},
    {{CtxtCache::CACHE_RAM, CtxtCache::CACHE_GPU_MEMORY}, 10},
    {{CtxtCache::CACHE_DISK, CtxtCache::CACHE_RAM}, 100},
    {{CtxtCache::CACHE_DISK, CtxtCache::CACHE_DISK}, 50},
    {{CtxtCache::CACHE_DISK, CtxtCache::CACHE_GPU_MEMORY}, 110},
    {{CtxtCache::CACHE_GPU_MEMORY, CtxtCache::CACHE_RAM}, 10},
    {{CtxtCache::CACHE_GPU_MEMORY, CtxtCache::CACHE_DISK}, 110},
    {{CtxtCache::CACHE_GPU_MEMORY, CtxtCache::CACHE_GPU_MEMORY}, 20},
};

CacheHub::CacheHub() = default;

CacheHub::~CacheHub() = default;

void CacheHub::registerCache(CtxtCache* cache)
{
  if (cache == nullptr)
    throw std::invalid_argument(
      "CacheHub::registerCache - given cache is nullptr.");
  // Only one disk cache and one memory cache may be set. Caches of other kinds go straight into
  // the set, where registering the same pointer again changes nothing.
  switch (cache->getCacheType()) {
  case CtxtCache::CACHE_DISK:
    if (diskCache != nullptr)
      throw std::runtime_error(
        "CacheHub::registerCache - cache of type CtxtCacheDisk already set.");
    diskCache = cache;
    break;
  case CtxtCache::CACHE_RAM:
    if (memCache != nullptr)
      throw std::runtime_error(
        "CacheHub::registerCache - cache of type CtxtCacheMem already set.");
    memCache = cache;
    break;
  default:
    break;
  }
  caches.insert(cache);
  cache->setCacheHub(this);
}

void CacheHub::removeCache(CtxtCache* cache)
{
  if (cache == nullptr)
    throw std::invalid_argument(
      "CacheHub::removeCache - given cache is nullptr.");
  // Removing a cache that was never registered returns without touching diskCache or memCache.
  if (caches.erase(cache) == 0)
    return;
  if (memCache == cache)
    memCache = nullptr;
  if (diskCache == cache)
    diskCache = nullptr;
}

void CacheHub::verifyAllCachesReady() const
{
  // A cache still holding raw input values that were not yet encrypted fails the check before a
  // run.
  for (CtxtCache* c : caches)
    if (c->getNumRawValues() > 0)
      throw std::runtime_error(
        "CacheHub::verifyAllCachesReady - all caches with unlabeled inputs "
        "should be encrypted before circuit run.");
}

std::set<CtxtCache*> CacheHub::getCachesById(const uint64_t& id) const
{
  std::set<CtxtCache*> res;
  for (CtxtCache* c : caches)
    if (c->hasIdReady(id))
      res.insert(c);
  return res;
}

int CacheHub::getCost(const uint64_t& id,
                      CtxtCache::CacheType target,
                      CtxtCache** source) const
{
  // The strict comparison keeps the first cheapest cache in the set's pointer order when costs
  // tie. An id with no holder yields NO_SOURCE and leaves source as it was.
  int best = NO_SOURCE;
  for (CtxtCache* c : getCachesById(id)) {
    const int cost = costsMap.at({c->getCacheType(), target});
    if (cost < best) {
      best = cost;
      if (source != nullptr)
        *source = c;
    }
  }
  return best;
}

CtxtCache::CacheInfo CacheHub::bringIdToCache(const uint64_t& id,
                                              CtxtCache* target) const
{
  const CtxtCache::CacheType targetType = target->getCacheType();
  std::shared_ptr<Tile> tile;
  CtxtCache::CacheInfo info;
  CtxtCache* source = nullptr;
  // Each pass prices the sources again. The loop ends once a tile has been read, and it fails only
  // when no cache holds the id and nothing was read. A disk cache that is still reading the id is
  // polled every 100 ms instead of being read a second time.
  while (true) {
    const int cost = getCost(id, targetType, &source);
    if (cost == NO_SOURCE && tile == nullptr)
      throw std::runtime_error(
        "CacheHub::bringIdToCache - the given ID was not found in the cache "
        "hub. ID: " +
        std::to_string(id));
    if (cost == NO_SOURCE || tile != nullptr)
      break;
    always_assert(source != nullptr);
    CtxtCache* from = source;
    if (from->getCacheType() == CtxtCache::CACHE_DISK &&
        dynamic_cast<CtxtCacheDisk&>(*from).isReadingId(id)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    info = from->getById(tile, id);
  }
  // A tile taken from the disk cache is moved into the target; a tile from any other cache is
  // copied.
  if (source != nullptr && source->getCacheType() == CtxtCache::CACHE_DISK)
    target->setByIdMove(id, std::move(*tile));
  else
    target->setByIdCopy(id, *tile);
  return info;
}

void CacheHub::cacheNode(uint64_t id, CtxtCache* cache) const
{
  // An id that this cache doesn't hold is skipped silently.
  if (!cache->hasIdReady(id))
    return;
  // Checked before the value is taken out, so that it is never lost.
  if (diskCache == nullptr)
    throw std::runtime_error("CacheHub::cacheNode - disk cache is not set.");
  std::shared_ptr<Tile> tile = cache->getAndDeleteById(id);
  if (tile != nullptr)
    diskCache->setByIdShare(id, tile);
}

void CacheHub::cacheNode(std::shared_ptr<Node> node, CtxtCache* cache) const
{
  throw std::runtime_error("handle this...");
}

} // namespace circuit
} // namespace tilecrypt
