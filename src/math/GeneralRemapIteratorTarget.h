#ifndef SRC_MATH_GENERALREMAPITERATORTARGET_H
#define SRC_MATH_GENERALREMAPITERATORTARGET_H

#include <vector>

#include "math/WrappingTensorIteratorTarget.h"

namespace tilecrypt {

/// Maps each source dimension to a list of wrapped dimensions, most
/// significant first; an index is split over them as mixed-radix digits.
class GeneralRemapIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  GeneralRemapIteratorTarget(TensorIterator& it,
                             const std::vector<std::vector<int>>& remap);

  void set(int dim, int index) override;

  /// Checks the mapping against the shape of the driving tensor.
  void validate(const std::vector<int>& srcShape) const;

private:
  std::vector<std::vector<int>> remap;
};

} // namespace tilecrypt

#endif
