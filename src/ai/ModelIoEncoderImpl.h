#ifndef SRC_AI_MODELIOENCODERIMPL_H
#define SRC_AI_MODELIOENCODERIMPL_H

#include <memory>
#include <optional>
#include <vector>

#include "ai/HeTensorMetadata.h"
#include "ai/PlainTensorMetadata.h"
#include "hebase/utils/Saveable.h"
#include "math/DataPacking.h"

namespace tilecrypt {

class CTileTensor;
class DoubleTensor;
class EncryptedBatch;
class HeContext;
class HeModel;

/// What an encrypted model's inputs and outputs look like, and the per-batch
/// work of ModelIoEncoder: shape checks, reordering and scaling of plain
/// inputs into the packed layout, encrypting one batch, decrypting one batch
/// and undoing reordering and scaling of outputs. Model kinds may derive
/// their own.
///
/// Saved body: fitMode (bool), fitBatchSize (bool present, int32), the input
/// and output descriptions (uint64 count, bodies), the plain input
/// descriptions (uint64 count, bodies), fixedBatchSize (bool present,
/// int32). Counts are bounded on load; a failed load leaves the object
/// unchanged.
///
/// Read-only after construction or load, except setHeContext.
class ModelIoEncoderImpl : public Saveable
{
public:
  using Tensors = std::vector<std::shared_ptr<const DoubleTensor>>;
  using CTensors = std::vector<std::shared_ptr<const CTileTensor>>;

  /// Largest number of descriptions of each kind read from a stream.
  static constexpr size_t MAX_LOADED_TENSORS = 10000;

  /// Empty, for loading.
  explicit ModelIoEncoderImpl(const HeContext& he);
  /// The descriptions and batch settings of an initialised model.
  explicit ModelIoEncoderImpl(const HeModel& model);
  ModelIoEncoderImpl(const ModelIoEncoderImpl& src) = default;
  ~ModelIoEncoderImpl() override;

  void setHeContext(const HeContext& he) { heContext = &he; }
  const HeContext& getHeContext() const { return *heContext; }
  int getContextId() const override;

  const std::vector<HeTensorMetadata>& getInputsHeTensorMetadata() const
  {
    return inputsHeTensorMetadata;
  }
  const std::vector<HeTensorMetadata>& getOutputsHeTensorMetadata() const
  {
    return outputsHeTensorMetadata;
  }
  const std::vector<PlainTensorMetadata>& getInputsPlainTensorMetadata() const
  {
    return inputsPlainTensorMetadata;
  }
  bool isFitMode() const { return fitMode; }
  std::optional<int> getFitBatchSize() const { return fitBatchSize; }
  std::optional<int> getFixedBatchSize() const { return fixedBatchSize; }

  virtual DataPacking getDataPacking(std::optional<int> numElements) const;
  DataPacking getDataPacking(const std::vector<std::vector<int>>& shapes,
                             std::optional<int> numElements) const;
  /// Encrypts one batch, already in the packed layout.
  virtual EncryptedBatch encodeEncryptBatch(const Tensors& batch) const;
  /// Decrypts one batch; the tensors come back in packed dimensions.
  virtual Tensors decryptDecodeBatch(const EncryptedBatch& batch) const;
  /// Reorders into the packed dimensions and, unless skipScaling, scales.
  virtual Tensors preprocess(const Tensors& inputs, bool skipScaling) const;
  virtual Tensors postprocess(const Tensors& outputs) const;

  void validateInputs(const Tensors& inputs) const;
  void validateInputs(const CTensors& inputs) const;
  virtual void validateInputShapes(
    const std::vector<std::vector<int>>& shapes) const;

  /// Accepts a given shape that matches expected up to trailing dimensions
  /// of size 1 (added or dropped) and, when batchDim is set, any size at the
  /// batch dimension.
  static void validateGivenInputShape(const std::vector<int>& given,
                                      const std::vector<int>& expected,
                                      std::optional<int> batchDim);

  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override
  {
    return "ModelIoEncoderImpl";
  }

protected:
  std::vector<PlainTensorMetadata> inputsPlainTensorMetadata;
  const HeContext* heContext;
  bool fitMode = false;
  std::optional<int> fitBatchSize;
  std::optional<int> fixedBatchSize;
  std::vector<HeTensorMetadata> inputsHeTensorMetadata;
  std::vector<HeTensorMetadata> outputsHeTensorMetadata;
};

} // namespace tilecrypt

#endif
