/*
 * Reduces an offset into (-n, n) while keeping its sign, so rotations can skip whole turns.
 */
#include "hebase/Tile.h"

#include "math/MathUtils.h"

namespace tilecrypt {

Tile::~Tile() = default;

int Tile::mod(int a, int n)
{
  if (a >= n)
    a = MathUtils::mod(a, n);
  if (a > -n)
    return a;
  int m = MathUtils::mod(a, n);
  return m == 0 ? 0 : m - n;
}

} // namespace tilecrypt
