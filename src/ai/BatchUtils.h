#ifndef SRC_AI_BATCHUTILS_H
#define SRC_AI_BATCHUTILS_H

#include <memory>
#include <optional>
#include <vector>

namespace tilecrypt {

class CTileTensor;
class DoubleTensor;

/// Rules and tensor work for processing model inputs in batches: how many
/// samples a batch holds, cutting inputs into batches and joining the
/// per-batch outputs. Lists of batches are indexed [batch][input].
class BatchUtils
{
public:
  using Tensors = std::vector<std::shared_ptr<const DoubleTensor>>;

  /// Samples per batch when given inputs are encrypted; absent when the
  /// inputs are not divided.
  static std::optional<int> computeBatchSizeForInputDivision(
    bool hasBatchDim,
    bool isFitMode,
    std::optional<int> fitBatchSize,
    int systemBatchSize,
    std::optional<int> fixedBatchSize);

  /// Samples of randomly generated inputs.
  static int computeBatchSizeForRandomGeneration(
    bool isFitMode,
    std::optional<int> fitBatchSize,
    int systemBatchSize,
    std::optional<int> fixedBatchSize);

  /// The common original size of dimension dim of all inputs; -1 for none.
  static int getBatchSizeAndVerifyAllSame(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
    int dim);

  /// Cuts every input along batchDim into pieces of batchSize samples (the
  /// last holds the rest). The inputs are not changed.
  static std::vector<Tensors> extractBatches(const Tensors& data,
                                             int batchDim,
                                             int batchSize);

  /// Joins, per input, its pieces of all batches along batchDim.
  static Tensors joinBatches(const std::vector<Tensors>& batches,
                             int batchDim);
};

} // namespace tilecrypt

#endif
