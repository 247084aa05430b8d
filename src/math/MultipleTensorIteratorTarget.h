#ifndef SRC_MATH_MULTIPLETENSORITERATORTARGET_H
#define SRC_MATH_MULTIPLETENSORITERATORTARGET_H

#include <vector>

#include "math/TensorIteratorTarget.h"

namespace tilecrypt {

/// Fans every notification out to several targets (not owned), in the order
/// they were added.
class MultipleTensorIteratorTarget : public TensorIteratorTarget
{
public:
  MultipleTensorIteratorTarget() = default;

  void addTarget(TensorIteratorTarget& t) { targets.push_back(&t); }

  void set(int dim, int index) override
  {
    for (TensorIteratorTarget* t : targets)
      t->set(dim, index);
  }

private:
  std::vector<TensorIteratorTarget*> targets;
};

} // namespace tilecrypt

#endif
