/*
 * Stores one TensorPacking per batch and item, held batch first although the accessors take the
 * item first, together with an element count per item that starts at -1 until it is set. validate
 * checks that the table is rectangular, that every count is positive, and that the product of each
 * packing's origShape equals its item's count.
 */
#include "math/DataPacking.h"

#include "hebase/utils/Assert.h"

namespace tilecrypt {

DataPacking::DataPacking(size_t numItems, size_t numBatches)
    : packings(numBatches, std::vector<TensorPacking>(numItems)),
      numSlotsInOrigTensors(numItems, -1)
{}

size_t DataPacking::getNumItems() const { return packings.at(0).size(); }

size_t DataPacking::getNumBatches() const { return packings.size(); }

TensorPacking& DataPacking::at(size_t item, size_t batch)
{
  return packings.at(batch).at(item);
}

const TensorPacking& DataPacking::at(size_t item, size_t batch) const
{
  return packings.at(batch).at(item);
}

int DataPacking::getNumSlotsInOrigTensor(size_t item) const
{
  return numSlotsInOrigTensors.at(item);
}

const std::vector<int>& DataPacking::getNumSlotsInOrigTensors() const
{
  return numSlotsInOrigTensors;
}

void DataPacking::setNumSlotsInOrigTensor(int numSlots, size_t item)
{
  numSlotsInOrigTensors.at(item) = numSlots;
}

void DataPacking::validate() const
{
  size_t numItems = getNumItems();
  size_t numBatches = getNumBatches();
  always_assert(numSlotsInOrigTensors.size() == numItems);
  always_assert(packings.size() == numBatches);
  for (size_t batch = 0; batch < numBatches; ++batch)
    always_assert(packings.at(batch).size() == numItems);
  for (size_t item = 0; item < numItems; ++item) {
    always_assert(numSlotsInOrigTensors.at(item) > 0);
    for (size_t batch = 0; batch < numBatches; ++batch) {
      const TensorPacking& packing = packings.at(batch).at(item);
      packing.validate();
      // The product is taken in long; e.g. origShape {2, 3, 4} gives 24, which must equal the
      // item's count.
      long numSlotsInOrigTensor = 1;
      for (int s : packing.origShape)
        numSlotsInOrigTensor *= s;
      always_assert(numSlotsInOrigTensor == numSlotsInOrigTensors.at(item));
    }
  }
}

} // namespace tilecrypt
