#ifndef SRC_MATH_CTILEROTATIONCACHE_H
#define SRC_MATH_CTILEROTATIONCACHE_H

#include <map>

#include "hebase/CTile.h"

namespace tilecrypt {

/// Memoises the left rotations of one ciphertext tile. A rotation by k is
/// built from the rotations by the set bits of k, lowest first, so each new
/// amount costs one rotation by a power of two; every partial amount met on
/// the way is kept. Not thread-safe: one cache per thread.
class CTileRotationCache
{
public:
  /// Keeps a copy of tile as the rotation by 0.
  explicit CTileRotationCache(const CTile& tile);

  /// output becomes the tile rotated left by amount (taken modulo the slot
  /// count).
  void rotate(CTile& output, int amount);

  /// Number of amounts held.
  int size() const { return static_cast<int>(rotations.size()); }

private:
  std::map<int, CTile> rotations;
};

} // namespace tilecrypt

#endif
