#ifndef SRC_MATH_WRAPPINGTENSORITERATORTARGET_H
#define SRC_MATH_WRAPPINGTENSORITERATORTARGET_H

#include "math/TensorIterator.h"

namespace tilecrypt {

/// A target that transforms each notification and passes it on to a wrapped
/// iterator (not owned; it must outlive this target).
class WrappingTensorIteratorTarget : public TensorIteratorTarget
{
public:
  explicit WrappingTensorIteratorTarget(TensorIterator& it) : it(it) {}

protected:
  TensorIterator& it;
};

} // namespace tilecrypt

#endif
