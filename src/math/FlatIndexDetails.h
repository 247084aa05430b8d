#ifndef SRC_MATH_FLATINDEXDETAILS_H
#define SRC_MATH_FLATINDEXDETAILS_H

#include <cstdint>
#include <ostream>

namespace tilecrypt {

/// Locates one slot in a list of tiles: the index of the tile (for a tile
/// tensor, its flat tile index, first dimension fastest) and the index of the
/// slot inside that tile.
struct FlatIndexDetails
{
  int32_t tileIndex = 0;
  int32_t indexInTile = 0;

  FlatIndexDetails() = default;

  FlatIndexDetails(int tileIndex, int indexInTile)
      : tileIndex(tileIndex), indexInTile(indexInTile)
  {}
};

/// Orders by tile index, then by index in tile.
bool operator<(const FlatIndexDetails& a, const FlatIndexDetails& b);

bool operator==(const FlatIndexDetails& a, const FlatIndexDetails& b);

bool operator!=(const FlatIndexDetails& a, const FlatIndexDetails& b);

/// Writes "Tile index: <t>, index in tile: <i>" without a line end.
std::ostream& operator<<(std::ostream& out, const FlatIndexDetails& d);

} // namespace tilecrypt

#endif
