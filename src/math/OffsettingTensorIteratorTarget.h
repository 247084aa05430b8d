#ifndef SRC_MATH_OFFSETTINGTENSORITERATORTARGET_H
#define SRC_MATH_OFFSETTINGTENSORITERATORTARGET_H

#include "math/WrappingTensorIteratorTarget.h"

namespace tilecrypt {

/// Adds an offset to the index of one dimension, optionally wrapping it
/// modulo the wrapped iterator's size of that dimension.
class OffsettingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  OffsettingTensorIteratorTarget(TensorIterator& it,
                                 int dim,
                                 int offset,
                                 bool wrap)
      : WrappingTensorIteratorTarget(it), dim(dim), offset(offset), wrap(wrap)
  {}

  void set(int d, int index) override;

private:
  int dim;
  int offset;
  bool wrap;
};

} // namespace tilecrypt

#endif
