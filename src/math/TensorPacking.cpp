/*
 * Builds the per-coordinate mapping from a packed tile tensor back to its original tensor, and
 * checks a packing's consistency. Both spaces are walked with TensorIterator in
 * dimension-0-fastest order, which matches the flat indices stored in packedToOrigTensorMapping.
 */
#include "math/TensorPacking.h"

#include <string>

#include "hebase/utils/Assert.h"
#include "math/TensorIterator.h"

namespace tilecrypt {

void TensorPacking::validate() const
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  // An empty mapping passes, so validate() accepts packings that carry no mapping at all.
  if (!packedToOrigTensorMapping.empty())
    always_assert(packedToOrigTensorMapping.size() == shape.getNumOriginalSlots());
#pragma GCC diagnostic pop
  always_assert(!shape.containsUnknownUnusedSlots());
}

std::map<std::vector<int>, std::vector<int>>
TensorPacking::getPackedToOrigCordsMapping(int order) const
{
  std::vector<int> origActualShape = origShape;
  while (static_cast<int>(origActualShape.size()) < order)
    origActualShape.push_back(1);
  // Only trailing size-1 dimensions can be dropped without changing the element count; for example
  // {3,1,1} at order 2 becomes {3,1}.
  while (static_cast<int>(origActualShape.size()) > order) {
    always_assert(origActualShape.back() == 1);
    origActualShape.pop_back();
  }

  TensorIterator origIt(origActualShape, true);
  TensorIterator packedIt(shape.getOriginalSizes(false), true);
  std::map<std::vector<int>, std::vector<int>> res;
  // Without this the do-while would still visit position 0 of an empty space.
  if (packedIt.getTotalSize() <= 0)
    return res;
  do {
    // at() throws std::out_of_range when the mapping is shorter than the packed space, for example
    // when it is empty.
    int origPos = packedToOrigTensorMapping.at(packedIt.getPos());
    always_assert_msg(origPos >= 0 && origPos < origIt.getTotalSize(),
                      "the packing maps position " +
                          std::to_string(packedIt.getPos()) +
                          " to original element " + std::to_string(origPos) +
                          ", outside a tensor of " +
                          std::to_string(origIt.getTotalSize()) + " elements");
    origIt.setPos(origPos);
    res[packedIt.getIndices()] = origIt.getIndices();
  } while (packedIt.next());
  return res;
}

} // namespace tilecrypt
