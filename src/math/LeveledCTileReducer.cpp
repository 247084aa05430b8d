/*
 * Combines pushed tiles pairwise on a stack of partial results, each with a level. The bottom
 * partial result is held in result and the rest in tiles, and runReduce folds the upper operand
 * into the lower one. Call flush after the last push to collapse the stack.
 */
#include "math/LeveledCTileReducer.h"

#include "hebase/utils/Assert.h"

namespace tilecrypt {

LeveledCTileReducer::~LeveledCTileReducer() = default;

CTile& LeveledCTileReducer::getCTileAt(int i)
{
  if (i == 0)
    return result;
  return tiles.at(i - 1);
}

void LeveledCTileReducer::push(const CTile& tile)
{
  if (count == 0) {
    always_assert(levels.size() == 0);
    result = tile;
    levels.push_back(0);
  } else if (levels.back() != 0) {
    tiles.push_back(tile);
    levels.push_back(0);
  } else {
    // A top partial result at level 0 absorbs the new tile directly. Pushing 4 tiles gives levels
    // [0], [1], [1,0], and then [1,1], which merges into [2].
    runReduce(getCTileAt(static_cast<int>(levels.size()) - 1), tile);
    ++levels.back();
    mergeLevels(false);
  }
  ++count;
}

void LeveledCTileReducer::mergeLevels(bool all)
{
  while (levels.size() > 1) {
    size_t n = levels.size();
    if (!all && levels[n - 1] != levels[n - 2])
      break;
    CTile& below = getCTileAt(static_cast<int>(n) - 2);
    runReduce(below, getCTileAt(static_cast<int>(n) - 1));
    tiles.pop_back();
    levels.pop_back();
    ++levels.back();
  }
}

void LeveledCTileReducer::flush() { mergeLevels(true); }

} // namespace tilecrypt
