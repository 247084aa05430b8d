#ifndef SRC_MATH_TENSORPACKING_H
#define SRC_MATH_TENSORPACKING_H

#include <map>
#include <vector>

#include "math/TTShape.h"

namespace tilecrypt {

/// How one original tensor was placed into one tile tensor: the tile-tensor
/// shape, the original shape, and for every position of the packed tensor's
/// original-size space (first dimension fastest) the flat index (first
/// dimension fastest) of the original element it holds.
struct TensorPacking
{
  TTShape shape;
  std::vector<int> origShape;
  std::vector<int> packedToOrigTensorMapping;

  /// Checks that a non-empty mapping covers every packed position and that
  /// the shape has no unknown unused slots.
  void validate() const;

  /// For every coordinate of the packed tensor (over its original sizes), the
  /// coordinate in the original tensor, whose shape is brought to `order`
  /// dimensions by appending or removing trailing size-1 dimensions.
  std::map<std::vector<int>, std::vector<int>> getPackedToOrigCordsMapping(
      int order) const;
};

} // namespace tilecrypt

#endif
