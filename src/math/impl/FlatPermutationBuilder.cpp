/*
 * Builds a flat destination-to-source index table for a tensor permutation. The constructor sizes
 * the table to every destination position and fills it with -1. Each add call turns a destination
 * coordinate tuple and a source coordinate tuple into flat positions and records the pair.
 * Positions never added stay -1, and adding the same destination twice keeps the last source.
 */
#include "math/impl/FlatPermutationBuilder.h"

#include <climits>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"

namespace tilecrypt {

FlatPermutationBuilder::FlatPermutationBuilder(
  const std::vector<int>& destSizes,
  const std::vector<int>& srcSizes)
    : destSizes(destSizes),
      srcSizes(srcSizes),
      destToSrc(numPositions(destSizes), -1)
{}

int FlatPermutationBuilder::numPositions(const std::vector<int>& sizes)
{
  // Empty sizes give one position, and any zero size gives zero positions.
  int64_t n = 1;
  for (int s : sizes) {
    if (s < 0)
      throw std::invalid_argument("Negative dimension size " +
                                  std::to_string(s));
    n *= s;
    if (n > INT_MAX)
      throw std::length_error("Too many tensor elements");
  }
  return static_cast<int>(n);
}

int FlatPermutationBuilder::flatOf(const std::vector<int>& sizes,
                                   const std::vector<int>& coords)
{
  int64_t flat = 0;
  int64_t stride = 1;
  for (size_t d = 0; d < sizes.size(); ++d) {
    const int c = coords.at(d);
    if (c < 0)
      throw std::out_of_range("Negative coordinate " + std::to_string(c) +
                              " of dimension " + std::to_string(d));
    always_assert_msg(c < sizes[d], "coordinate " + std::to_string(c) +
                                      " of dimension " + std::to_string(d) +
                                      " of size " + std::to_string(sizes[d]));
    // Example: sizes {3,4} with coords {2,1} give 2*1 + 1*3 = 5.
    flat += c * stride;
    stride *= sizes[d];
  }
  return static_cast<int>(flat);
}

void FlatPermutationBuilder::add(const std::vector<int>& destCoords,
                                 const std::vector<int>& srcCoords)
{
  const int d = flatOf(destSizes, destCoords);
  destToSrc[d] = flatOf(srcSizes, srcCoords);
}

} // namespace tilecrypt
