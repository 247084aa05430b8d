#ifndef SRC_MATH_IMPL_FLATPERMUTATIONBUILDER_H
#define SRC_MATH_IMPL_FLATPERMUTATIONBUILDER_H

#include <cstdint>
#include <vector>

namespace tilecrypt {

/// Collects a coordinate map from destination elements to source elements
/// as the flat array that TTPermutator takes: one entry per position of the
/// destination sizes (first dimension fastest), holding the flat position of
/// the source element in the source sizes, or -1.
class FlatPermutationBuilder
{
public:
  /// Sizes with duplication, as the permutator counts them.
  FlatPermutationBuilder(const std::vector<int>& destSizes,
                         const std::vector<int>& srcSizes);

  /// Maps the destination element at destCoords to the source element at
  /// srcCoords. A coordinate not below its size fails an assertion, a
  /// negative one or a missing one throws std::out_of_range.
  void add(const std::vector<int>& destCoords,
           const std::vector<int>& srcCoords);

  const std::vector<int>& get() const { return destToSrc; }

  /// Number of positions of the sizes; std::length_error when it does not
  /// fit an int.
  static int numPositions(const std::vector<int>& sizes);

  /// Flat position of coords, first dimension fastest, checked as add does.
  static int flatOf(const std::vector<int>& sizes,
                    const std::vector<int>& coords);

private:
  std::vector<int> destSizes;
  std::vector<int> srcSizes;
  std::vector<int> destToSrc;
};

} // namespace tilecrypt

#endif
