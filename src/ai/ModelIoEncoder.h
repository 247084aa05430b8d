#ifndef SRC_AI_MODELIOENCODER_H
#define SRC_AI_MODELIOENCODER_H

#include <memory>
#include <optional>
#include <vector>

#include "ai/HeTensorMetadata.h"
#include "hebase/utils/Saveable.h"
#include "math/DataPacking.h"

namespace tilecrypt {

class CTileTensor;
class DoubleTensor;
class EncryptedBatch;
class EncryptedData;
class HeContext;
class HeModel;
class ModelIoEncoderImpl;

/// Turns plain model inputs into encrypted batches and encrypted outputs back
/// into plain outputs, by the tile layouts of a model's profile. Inputs are
/// cut into batches of the model's batch size (its fixed batch size when it
/// has one); outputs of several batches are joined along the batch
/// dimension. Inputs a client encrypted in generic packing are converted into
/// the model's layouts.
///
/// Saved form: the common header "ModelIoEncoder", then the implementation
/// with its own header and body. Saved and loaded without its model.
///
/// Encoding and decoding do not change the encoder; setHeContext and load
/// must not run beside other calls on it (or on its shared implementation).
class ModelIoEncoder : public Saveable
{
public:
  using Tensors = std::vector<std::shared_ptr<const DoubleTensor>>;
  using CTensors = std::vector<std::shared_ptr<const CTileTensor>>;

  /// Empty, for loading; the context must outlive the encoder.
  explicit ModelIoEncoder(const HeContext& he);
  /// The encoder of an initialised model.
  explicit ModelIoEncoder(const HeModel& model);
  ModelIoEncoder(const ModelIoEncoder& src) = default;
  ~ModelIoEncoder() override;

  /// Rebinds this encoder and its implementation.
  void setHeContext(const HeContext& he);
  const HeContext& getHeContext() const { return *heContext; }
  const std::vector<HeTensorMetadata>& getInputsHeTensorMetadata() const;
  int getContextId() const override;
  std::shared_ptr<ModelIoEncoderImpl> getImpl() const { return impl; }

  /// Appends the encrypted batches of inputs to out.
  void encodeEncrypt(EncryptedData& out, const Tensors& inputs) const;
  /// Appends numBatches batches of random inputs of the model's layouts.
  void encodeEncryptRandomInputs(EncryptedData& out, size_t numBatches) const;
  Tensors decryptDecodeOutputs(const EncryptedData& outputs) const;
  Tensors decryptDecodeOutputs(const EncryptedBatch& outputs) const;
  std::shared_ptr<const DoubleTensor> decryptDecodeOutput(
    const EncryptedData& outputs) const;

  /// Brings generic-packing inputs to the chain indexes the model expects.
  CTensors alignGenericPackingInputsCi(const CTensors& inputs) const;
  /// Converts generic-packing inputs into the model's layouts, appending
  /// them to out as batches; returns whether a chain index changed.
  bool adjustGenericPackingInputs(EncryptedData& out,
                                  const CTensors& inputs) const;
  std::vector<int> getInputChainIndexes() const;

  /// Throws unless given equals required.
  static void validateNumInputs(int given, int required);

  virtual DataPacking getDataPacking(std::optional<int> numElements) const;

  void saveImpl(std::ostream& out) const override;
  /// Keeps the previous implementation on failure.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "ModelIoEncoder"; }

private:
  const ModelIoEncoderImpl& getImplChecked() const;

  const HeContext* heContext;
  std::shared_ptr<ModelIoEncoderImpl> impl;
};

} // namespace tilecrypt

#endif
