/*
 * The first pushed tile becomes the result; each later tile is folded into it by runReduce.
 */
#include "math/SimpleCTileReducer.h"

namespace tilecrypt {

SimpleCTileReducer::~SimpleCTileReducer() = default;

void SimpleCTileReducer::push(const CTile& tile)
{
  if (count == 0)
    result = tile;
  else
    runReduce(result, tile);
  ++count;
}

} // namespace tilecrypt
