#ifndef SRC_MATH_PROJECTINGTENSORITERATORTARGET_H
#define SRC_MATH_PROJECTINGTENSORITERATORTARGET_H

#include "math/WrappingTensorIteratorTarget.h"

namespace tilecrypt {

/// Forwards an index only to dimensions of size greater than 1 in the wrapped
/// space; dimensions of size 1 stay at 0 (broadcast).
class ProjectingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  explicit ProjectingTensorIteratorTarget(TensorIterator& it)
      : WrappingTensorIteratorTarget(it)
  {}

  void set(int dim, int index) override;
};

} // namespace tilecrypt

#endif
