#ifndef SRC_MATH_LEVELEDCTILEREDUCER_H
#define SRC_MATH_LEVELEDCTILEREDUCER_H

#include <vector>

#include "math/CTileReducer.h"

namespace tilecrypt {

/// Pairs the tiles like a binary counter, so that n tiles are combined in a
/// tree of depth ceil(log2 n). A partial result of level L folds 2^L tiles.
class LeveledCTileReducer : public CTileReducer
{
public:
  using CTileReducer::CTileReducer;
  ~LeveledCTileReducer() override;

  void push(const CTile& tile) override;

  /// Folds all partial results, from the top down, into the result tile.
  /// Nothing happens when no tile was pushed.
  void flush() override;

  /// The partial result i: the result tile for 0, else element i - 1 of the
  /// held tiles (std::out_of_range beyond them).
  CTile& getCTileAt(int i);

  /// Combines the two top partial results while their levels are equal, or
  /// all of them when all is true.
  void mergeLevels(bool all);

  /// The level of every partial result, bottom first.
  const std::vector<int>& getLevels() const { return levels; }

  /// The partial results above the first one.
  const std::vector<CTile>& getTiles() const { return tiles; }

private:
  std::vector<CTile> tiles;
  std::vector<int> levels;
};

} // namespace tilecrypt

#endif
