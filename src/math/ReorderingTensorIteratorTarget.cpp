#include "math/ReorderingTensorIteratorTarget.h"

#include "hebase/utils/Assert.h"

// The checks compare int sizes with container sizes; their texts are kept
// as they read.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace tilecrypt {

void ReorderingTensorIteratorTarget::setDimOrder(const std::vector<int>& order)
{
  dimMap.assign(it.getNumDims(), -1);
  for (size_t i = 0; i < order.size(); ++i)
    dimMap.at(order[i]) = static_cast<int>(i);
  for (size_t i = 0; i < order.size() && i < dimMap.size(); ++i)
    always_assert(dimMap[i] >= 0);
  always_assert(dimMap.size() == it.getNumDims());
}

void ReorderingTensorIteratorTarget::set(int dim, int index)
{
  it.set(dimMap.at(dim), index);
}

} // namespace tilecrypt
