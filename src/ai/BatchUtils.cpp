/*
 * Chooses batch sizes and moves tensors between whole-input and per-batch form. In both size rules
 * a fixed batch size wins. extractBatches cuts every input into pieces and regroups them by batch.
 * joinBatches regroups such per-batch lists back into one tensor per input.
 */
#include "ai/BatchUtils.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

std::optional<int> BatchUtils::computeBatchSizeForInputDivision(
  bool hasBatchDim,
  bool isFitMode,
  std::optional<int> fitBatchSize,
  int systemBatchSize,
  std::optional<int> fixedBatchSize)
{
  // A fixed size wins even when there is no batch dimension, and in fit mode too.
  if (fixedBatchSize.has_value())
    return fixedBatchSize;
  // In predict mode, inputs without a batch dimension are not divided.
  if (!isFitMode) {
    if (hasBatchDim)
      return systemBatchSize;
    return std::nullopt;
  }
  // In fit mode the fit size is returned as is, so no fit size means no division even when there
  // is a batch dimension. A fit size without a batch dimension fails the assertion.
  if (fitBatchSize.has_value())
    always_assert(hasBatchDim);
  return fitBatchSize;
}

int BatchUtils::computeBatchSizeForRandomGeneration(
  bool isFitMode,
  std::optional<int> fitBatchSize,
  int systemBatchSize,
  std::optional<int> fixedBatchSize)
{
  if (fixedBatchSize.has_value())
    return *fixedBatchSize;
  // Unlike input division, this always yields a number: the system size fills in whenever no fit
  // size applies.
  if (isFitMode && fitBatchSize.has_value())
    return *fitBatchSize;
  return systemBatchSize;
}

int BatchUtils::getBatchSizeAndVerifyAllSame(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  int dim)
{
  int res = -1;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TTShape& shape = inputs[i]->getShape();
    shape.validateDimExists(dim);
    const int size = shape.getDim(dim).getOriginalSize();
    // Each size is compared with the previous one, which equals item 0's size because any mismatch
    // throws at once. For example, sizes 4, 4, 5 throw at item 2, reporting 4 against 5.
    if (i > 0 && size != res)
      throw std::runtime_error(
        "Received multiple input items with different number of elements "
        "along the batch dimension (item 0 has " +
        std::to_string(res) + " elements while item " + std::to_string(i) +
        " has " + std::to_string(size));
    res = size;
  }
  return res;
}

std::vector<BatchUtils::Tensors> BatchUtils::extractBatches(
  const Tensors& data,
  int batchDim,
  int batchSize)
{
  always_assert(!data.empty());
  // Uses getDimSize, not the original size that getBatchSizeAndVerifyAllSame reads.
  const int n = data[0]->getDimSize(batchDim);
  for (size_t i = 1; i < data.size(); ++i) {
    const int ni = data[i]->getDimSize(batchDim);
    if (ni != n)
      throw std::runtime_error(
        "HE model bad inputs: all inputs must have the same number of "
        "elements along the batch dimension. Received input #0 with " +
        std::to_string(n) + " elements and input #" + std::to_string(i) +
        " with " + std::to_string(ni) + " elements");
  }
  std::vector<Tensors> res;
  for (size_t i = 0; i < data.size(); ++i) {
    std::vector<std::shared_ptr<DoubleTensor>> pieces =
      data[i]->getSlices(batchDim, batchSize);
    // Input 0 sets the batch count. Every input has n elements along batchDim, so each should give
    // the same count, and at() throws if one gives more. For example, n = 10 with batchSize 4
    // gives batches of 4, 4 and 2, each listing one piece per input in input order.
    if (i == 0)
      res.resize(pieces.size());
    for (size_t b = 0; b < pieces.size(); ++b)
      res.at(b).push_back(std::move(pieces[b]));
  }
  return res;
}

BatchUtils::Tensors BatchUtils::joinBatches(const std::vector<Tensors>& batches,
                                            int batchDim)
{
  always_assert(!batches.empty());
  const size_t numItemsPerBatch = batches[0].size();
  // Every batch must hold the same number of items, so batch[item] below is valid.
  for (size_t batch = 0; batch < batches.size(); ++batch)
    always_assert(batches.at(batch).size() == numItemsPerBatch);
  Tensors res;
  for (size_t item = 0; item < numItemsPerBatch; ++item) {
    Tensors pieces;
    for (const Tensors& batch : batches)
      pieces.push_back(batch[item]);
    res.push_back(DoubleTensor::joinSlices(pieces, batchDim));
  }
  return res;
}

} // namespace tilecrypt
