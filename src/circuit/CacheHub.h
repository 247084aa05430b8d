#ifndef SRC_CIRCUIT_CACHEHUB_H
#define SRC_CIRCUIT_CACHEHUB_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "circuit/CtxtCache.h"

namespace tilecrypt {
namespace circuit {

class Node;

/// Connects the ciphertext caches of one circuit execution: a value missing
/// from the memory cache is brought from the registered cache that holds it
/// at the lowest transfer cost, and values can be moved down to the disk
/// cache. Owns none of the caches, which must outlive their registration.
///
/// Lookups may run on several threads at once; registering and removing
/// caches must not run alongside them.
class CacheHub
{
public:
  /// Cost that stands for "no source".
  static constexpr int NO_SOURCE = 2147483647;

  /// Transfer costs between cache kinds, (source, target).
  static const std::map<std::pair<CtxtCache::CacheType, CtxtCache::CacheType>,
                        int>
    costsMap;

  CacheHub();
  ~CacheHub();

  void registerCache(CtxtCache* cache);
  void removeCache(CtxtCache* cache);
  /// Fails unless every registered cache has no raw values left.
  void verifyAllCachesReady() const;
  std::set<CtxtCache*> getCachesById(const uint64_t& id) const;
  /// The lowest cost of bringing id into a cache of type target; source,
  /// when not null, receives the cheapest cache (untouched when none holds
  /// the id).
  int getCost(const uint64_t& id,
              CtxtCache::CacheType target,
              CtxtCache** source) const;
  /// Stores the value of id into target from the cheapest source.
  CtxtCache::CacheInfo bringIdToCache(const uint64_t& id,
                                      CtxtCache* target) const;
  /// Moves the value of id out of cache into the disk cache; checks that a
  /// disk cache is registered before taking anything out.
  void cacheNode(uint64_t id, CtxtCache* cache) const;
  void cacheNode(std::shared_ptr<Node> node, CtxtCache* cache) const;
  void retireInputs(const std::shared_ptr<Node>& node) {}

private:
  std::set<CtxtCache*> caches;
  CtxtCache* diskCache = nullptr;
  CtxtCache* memCache = nullptr;
};

} // namespace circuit
} // namespace tilecrypt

#endif
