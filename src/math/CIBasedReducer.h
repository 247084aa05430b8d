#ifndef SRC_MATH_CIBASEDREDUCER_H
#define SRC_MATH_CIBASEDREDUCER_H

#include <functional>
#include <map>

#include "math/CTileReducer.h"

namespace tilecrypt {

/// Combines tiles of equal chain index as soon as they meet, and at flush
/// the remaining ones from the highest chain index down, so that no
/// combination has to lower a tile while a partner of the same chain index
/// exists.
class CIBasedReducer : public CTileReducer
{
public:
  using CTileReducer::CTileReducer;
  ~CIBasedReducer() override;

  void push(const CTile& tile) override;

  /// Folds the held tiles into the result tile. Throws std::runtime_error
  /// when no tile was pushed.
  void flush() override;

  /// Combines the first two tiles held under chainIndex, when there are two,
  /// and files the combination under its own chain index, which is returned;
  /// -1 when there was nothing to combine.
  int reduceLevel(int chainIndex);

  /// reduceLevel from chainIndex on, following the returned chain indexes
  /// until nothing is left to combine.
  void mergeLevels(int chainIndex);

  /// The number of tiles held.
  int getNumHeld() const { return static_cast<int>(cIToCTile.size()); }

private:
  /// Highest chain index first; equal keys keep their insertion order.
  std::multimap<int, CTile, std::greater<int>> cIToCTile;
};

} // namespace tilecrypt

#endif
