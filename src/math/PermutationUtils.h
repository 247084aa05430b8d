#ifndef SRC_MATH_PERMUTATIONUTILS_H
#define SRC_MATH_PERMUTATIONUTILS_H

#include <map>
#include <utility>
#include <vector>

#include "math/FlatIndexDetails.h"

namespace tilecrypt {

/// Helpers that describe data movements between slots of tile tensors.
///
/// A slot permutation is a list of (source, destination) pairs of slot
/// addresses. It need not be a full permutation, and the order of the list is
/// kept by every operation. A coordinate map sends tensor coordinates to
/// tensor coordinates.
class PermutationUtils
{
public:
  using SlotPermutation =
      std::vector<std::pair<FlatIndexDetails, FlatIndexDetails>>;
  using CoordinateMap = std::map<std::vector<int>, std::vector<int>>;

  /// Maps every coordinate of a shape of the given sizes to itself.
  static CoordinateMap getIdentityPermutation(const std::vector<int>& dimSizes);

  /// Swaps the members of every pair, keeping the order of the list.
  static SlotPermutation getReversedPermutation(const SlotPermutation& perm);

  /// The movement that applies `second` and then `first`: in the order of
  /// `second`, the pair (x, first(second(x))) for every pair of `second` whose
  /// destination is the source of some pair of `first` (a later pair of
  /// `first` with the same source wins). Pairs without a continuation are
  /// dropped. An empty `first` acts as the identity.
  static SlotPermutation composePermutations(const SlotPermutation& first,
                                             const SlotPermutation& second);

  /// Flat index of `cords` in a shape of `dimSizes`, with the first dimension
  /// fastest (true) or the last dimension fastest (false). An empty
  /// `dimSizes` gives 0.
  static int cordsToFlat(const std::vector<int>& dimSizes,
                         const std::vector<int>& cords,
                         bool firstDimFastest);
};

} // namespace tilecrypt

#endif
