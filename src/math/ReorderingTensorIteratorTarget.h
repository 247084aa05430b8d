#ifndef SRC_MATH_REORDERINGTENSORITERATORTARGET_H
#define SRC_MATH_REORDERINGTENSORITERATORTARGET_H

#include <vector>

#include "math/WrappingTensorIteratorTarget.h"

namespace tilecrypt {

/// Renames dimensions: source dimension d feeds wrapped dimension dimMap[d].
class ReorderingTensorIteratorTarget : public WrappingTensorIteratorTarget
{
public:
  explicit ReorderingTensorIteratorTarget(TensorIterator& it)
      : WrappingTensorIteratorTarget(it)
  {}

  void setDimMap(const std::vector<int>& map) { dimMap = map; }

  /// Builds the map as the inverse of an order: source dimension order[i]
  /// feeds wrapped dimension i.
  void setDimOrder(const std::vector<int>& order);

  void set(int dim, int index) override;

private:
  std::vector<int> dimMap;
};

} // namespace tilecrypt

#endif
