/*
 * Forwards iterator notifications to a wrapped iterator after shifting the indices of chosen
 * dimensions by fixed offsets, wrapped modulo the dimension size when asked. The constructor
 * checks and stores one offset per listed dimension, in a table sized to the wrapped iterator's
 * dimensions; set shifts only the flagged ones.
 */
#include "math/MultiDimOffsettingTensorIteratorTarget.h"

#include "hebase/utils/Assert.h"

// The checks compare int sizes with container sizes; their texts are kept
// as they read.
#pragma GCC diagnostic ignored "-Wsign-compare"
#include "math/MathUtils.h"

namespace tilecrypt {

MultiDimOffsettingTensorIteratorTarget::MultiDimOffsettingTensorIteratorTarget(
    TensorIterator& it,
    const std::vector<int>& offsettedDims,
    const std::vector<int>& _offsets,
    bool wrap)
    : WrappingTensorIteratorTarget(it), offsets(it.getNumDims()), wrap(wrap)
{
  // Each listed dimension needs its own offset; a dimension listed twice keeps the last offset
  // given.
  always_assert(offsettedDims.size() == _offsets.size());
  always_assert(!offsettedDims.empty());
  const std::vector<int>& extents = it.getDims();
  for (size_t i = 0; i < offsettedDims.size(); ++i) {
    int dim = offsettedDims[i];
    int offset = _offsets[i];
    always_assert(dim >= 0);
    always_assert(dim < extents.size());
    always_assert(offset >= 0);
    always_assert(offset < extents.at(dim));
    offsets[dim].offset = offset;
    offsets[dim].active = true;
  }
}

void MultiDimOffsettingTensorIteratorTarget::set(int dim, int index)
{
  const DimOffset& o = offsets.at(dim);
  if (o.active) {
    index += o.offset;
    // With wrap, size 4 and offset 3, index 2 becomes 5 and then 1; without wrap it stays 5.
    if (wrap)
      index = MathUtils::mod(index, it.getDims().at(dim));
  }
  it.set(dim, index);
}

} // namespace tilecrypt
