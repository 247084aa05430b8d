#ifndef SRC_MATH_TENSORITERATORTARGET_H
#define SRC_MATH_TENSORITERATORTARGET_H

#include <vector>

namespace tilecrypt {

/// Receiver of index notifications: "dimension dim now has index index".
/// Iterators notify their target on every index change, which lets targets
/// drive further iterators.
class TensorIteratorTarget
{
public:
  virtual ~TensorIteratorTarget() = default;

  virtual void set(int dim, int index) = 0;

  /// set(i, indexes[i]) for every i in increasing order.
  void setIndexes(const std::vector<int>& indexes)
  {
    for (int i = 0; i < static_cast<int>(indexes.size()); ++i)
      set(i, indexes[i]);
  }
};

} // namespace tilecrypt

#endif
