#ifndef SRC_MATH_DATAPACKING_H
#define SRC_MATH_DATAPACKING_H

#include <cstddef>
#include <vector>

#include "math/TensorPacking.h"

namespace tilecrypt {

/// The packing of a whole input: one TensorPacking per item (input tensor)
/// and batch, and the element count of every item's original tensor.
class DataPacking
{
public:
  /// numBatches rows of numItems default packings; every count -1 (unset).
  DataPacking(size_t numItems, size_t numBatches);

  /// Number of items of the first batch; std::out_of_range without batches.
  size_t getNumItems() const;

  size_t getNumBatches() const;

  /// The packing of one item in one batch (item first).
  TensorPacking& at(size_t item, size_t batch);
  const TensorPacking& at(size_t item, size_t batch) const;

  int getNumSlotsInOrigTensor(size_t item) const;

  const std::vector<int>& getNumSlotsInOrigTensors() const;

  /// Sets the element count of one item (value first, index second).
  void setNumSlotsInOrigTensor(int numSlots, size_t item);

  /// Checks that every batch has the same items, every item has a positive
  /// element count, and every packing of an item matches that count.
  void validate() const;

private:
  std::vector<std::vector<TensorPacking>> packings;
  std::vector<int> numSlotsInOrigTensors;
};

} // namespace tilecrypt

#endif
