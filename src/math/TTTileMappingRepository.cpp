/*
 * Keeps one shared tile mapping per shape text behind a mutex. getTileMapping builds a mapping on
 * a miss and bumps its usage count on a hit, and the count and report functions read those counts
 * under the same mutex. get returns a function-local static, so the instance is created on the
 * first call.
 */
#include "math/TTTileMappingRepository.h"

#include <cstdint>

namespace tilecrypt {

TTTileMappingRepository::TTTileMappingRepository() = default;

TTTileMappingRepository::~TTTileMappingRepository() = default;

TTTileMappingRepository& TTTileMappingRepository::get()
{
  // C++ initializes a function-local static exactly once, even when the first calls are
  // concurrent.
  static TTTileMappingRepository instance;
  return instance;
}

std::shared_ptr<const TTTileMapping> TTTileMappingRepository::getTileMapping(
  const TTShape& shape)
{
  // The key is made before the lock is taken. Any two shapes with equal regular text share one
  // mapping.
  const std::string key = shape.toString(VERBOSITY_REGULAR);
  std::lock_guard<std::mutex> lock(mutex);
  auto it = mappings.find(key);
  if (it != mappings.end()) {
    // A new mapping starts with a count of 1, so its first caller is counted without an increment.
    ++it->second->numTileTensors;
    return it->second;
  }
  // The table is built while the lock is held, so concurrent requests wait instead of building the
  // same table twice.
  auto mapping = std::make_shared<TTTileMapping>(shape);
  mappings.emplace(key, mapping);
  return mapping;
}

int TTTileMappingRepository::getNumTileTensors() const
{
  std::lock_guard<std::mutex> lock(mutex);
  int res = 0;
  for (const auto& entry : mappings)
    res += entry.second->numTileTensors;
  return res;
}

void TTTileMappingRepository::clear()
{
  std::lock_guard<std::mutex> lock(mutex);
  // Mappings that callers still hold stay alive through their shared_ptr. A later request rebuilds
  // the mapping with a fresh count of 1.
  mappings.clear();
}

void TTTileMappingRepository::debugPrint(const std::string& title,
                                         Verbosity verbosity,
                                         std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << " ";
  int64_t total = 0;
  int64_t used = 0;
  int64_t unshared = 0;
  size_t numShapes = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    numShapes = mappings.size();
    for (const auto& entry : mappings) {
      const int64_t count = entry.second->numTileTensors;
      const int64_t mem = entry.second->getMemoryUsage();
      total += count;
      used += mem;
      // A 1 MB mapping served 10 times adds 1 MB to used and 10 MB to unshared, which reports a 90
      // reduction.
      unshared += count * mem;
    }
  }
  out << "Serving a total of " << total << " tensors." << std::endl;
  out << numShapes << " unique shapes." << std::endl;
  // The guard avoids dividing by zero when nothing is cached. Megabytes come from integer division
  // and are truncated.
  out << used / 1048576 << " MB used instead of " << unshared / 1048576
      << " MB ( " << (unshared > 0 ? 100 - used * 100.0 / unshared : 0.0)
      << " reduction)."
      << std::endl;
}

} // namespace tilecrypt
