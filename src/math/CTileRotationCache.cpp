/*
 * Caches rotated copies of one tile, keyed by amount, starting with the unrotated tile at 0.
 */
#include "math/CTileRotationCache.h"

#include "math/MathUtils.h"

namespace tilecrypt {

CTileRotationCache::CTileRotationCache(const CTile& tile)
{
  rotations.emplace(0, tile);
}

void CTileRotationCache::rotate(CTile& output, int amount)
{
  const int k = MathUtils::mod(amount, output.slotCount());
  auto found = rotations.find(k);
  if (found != rotations.end()) {
    output = found->second;
    return;
  }
  // Recursing on the remainder first, 13 builds 1, then 5 (+4), then 13 (+8), caching each; the
  // cached 0 ends the recursion.
  const int p = static_cast<int>(MathUtils::roundDownToPowerOf2(k));
  rotate(output, k - p);
  output.rotate(p);
  rotations.emplace(k, output);
}

} // namespace tilecrypt
