/*
 * Compares and prints slot locations. Ordering is lexicographic: tile index first, then index in
 * tile. Equality compares both fields, and inequality is its negation.
 */
#include "math/FlatIndexDetails.h"

namespace tilecrypt {

bool operator<(const FlatIndexDetails& a, const FlatIndexDetails& b)
{
  // The tile index decides first: (1, 9) orders before (2, 0).
  if (a.tileIndex != b.tileIndex)
    return a.tileIndex < b.tileIndex;
  return a.indexInTile < b.indexInTile;
}

bool operator==(const FlatIndexDetails& a, const FlatIndexDetails& b)
{
  return a.tileIndex == b.tileIndex && a.indexInTile == b.indexInTile;
}

bool operator!=(const FlatIndexDetails& a, const FlatIndexDetails& b)
{
  return !(a == b);
}

std::ostream& operator<<(std::ostream& out, const FlatIndexDetails& d)
{
  out << "Tile index: " << d.tileIndex << ", index in tile: " << d.indexInTile;
  return out;
}

} // namespace tilecrypt
