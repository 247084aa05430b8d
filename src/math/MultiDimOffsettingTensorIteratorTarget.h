#ifndef SRC_MATH_MULTIDIMOFFSETTINGTENSORITERATORTARGET_H
#define SRC_MATH_MULTIDIMOFFSETTINGTENSORITERATORTARGET_H

#include <vector>

#include "math/WrappingTensorIteratorTarget.h"

namespace tilecrypt {

/// Adds a per-dimension offset to the indices of selected dimensions,
/// optionally wrapping them modulo the wrapped iterator's sizes.
class MultiDimOffsettingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  MultiDimOffsettingTensorIteratorTarget(TensorIterator& it,
                                         const std::vector<int>& offsettedDims,
                                         const std::vector<int>& offsets,
                                         bool wrap);

  void set(int dim, int index) override;

private:
  struct DimOffset
  {
    int offset = 0;
    bool active = false;
  };
  std::vector<DimOffset> offsets;
  bool wrap;
};

} // namespace tilecrypt

#endif
