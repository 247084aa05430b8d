#ifndef SRC_AI_HEMODEL_H
#define SRC_AI_HEMODEL_H

#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/HeProfile.h"
#include "ai/HeTensorMetadata.h"
#include "ai/ModelMode.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/PlainTensorMetadata.h"
#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class CTileTensor;
class DoubleTensor;
class EncryptedBatch;
class EncryptedData;
class HeContext;
class HeRunRequirements;
class ModelIoEncoder;
class ModelIoEncoderImpl;
class PlainModel;

namespace circuit {
class Circuit;
class CtxtCacheMem;
class Runner;
class Schedule;
} // namespace circuit

/// Thrown by fit when the context's abort flag was raised during a batch:
/// the run was stopped on purpose, not by an error.
class HeModelAbort : public std::exception
{
};

/// The base of every encrypted model kind. It holds the context the model
/// runs on, the profile it was encoded for, the chosen mode, the plain
/// model's hyper-parameters, the descriptions of inputs and outputs, the
/// initialisation state, and what circuit mode needs (schedule, parameter
/// cache, recorded I/O encoder, runner). It implements the road every kind
/// shares: encode or encode-and-encrypt for a profile, predict, fit, save and
/// load; the kind supplies init, its modes, predictImpl and its own body.
///
/// A model is encoded (or loaded) once. When an encode or a load fails, the
/// model returns to the constructed state and the error propagates.
///
/// Saved form: the common header, then the profile (with its own header), the
/// mode, fitMode, canSwitchToPredictMode, the hyper-parameters, the input,
/// output and plain-input descriptions (each a count and the bodies), the
/// fixed batch size (bool present, int32), the schedule, the parameter cache,
/// the encoder-present flag and the I/O encoder, then the kind's own body.
///
/// One model is used by one thread at a time.
class HeModel : public Saveable
{
public:
  using CTensors = std::vector<std::shared_ptr<const CTileTensor>>;
  using DTensors = std::vector<std::shared_ptr<const DoubleTensor>>;

  /// Largest number of inputs, outputs or plain descriptions read from a
  /// stream.
  static constexpr size_t MAX_LOADED_TENSORS = 10000;

  /// A model with no context yet: it gets one by creating its own (the file
  /// and stream forms of encode and encodeEncrypt).
  HeModel();
  /// The context must outlive the model (unless the model creates its own).
  explicit HeModel(const HeContext& he);
  HeModel(const HeModel&) = delete;
  HeModel& operator=(const HeModel&) = delete;
  ~HeModel() override;

  // ---- The kind's operations ------------------------------------------------

  /// Encodes the plain model for the profile into the kind's own members.
  virtual void init(const PlainModel& plain,
                    const HeProfile& profile,
                    const DTensors& extraInputs) = 0;
  virtual std::vector<ModelMode> getModelModes(const PlainModel& plain)
    const = 0;
  /// Chain index to the number of tiles the encoded model keeps there.
  virtual std::map<int, int> getUsedTiles() const = 0;
  virtual CTensors predictImpl(const CTensors& inputs) const = 0;
  virtual void fitImpl(const CTensors& inputs);
  virtual void fitBatchEnd() {}
  virtual void fitEnd() {}
  /// A new, empty plain model of the matching kind.
  virtual std::shared_ptr<PlainModel> getPlainModel() const = 0;
  virtual int64_t getEstimatedModelMemoryUsageBytes() const;
  virtual std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const;
  virtual std::shared_ptr<PlainModel> decryptDecode() const;
  virtual EncryptedData getEncryptedInternals() const;
  virtual std::shared_ptr<PlainModel> getPlainModelFromDecodedInternals(
    const DTensors& internals) const;
  virtual void switchToPredictMode();

  // ---- Compile, context and encoding ----------------------------------------

  /// A new context of the profile's kind initialised with its requirement. A
  /// profile of security level 0 gives an insecure context, with a warning
  /// on standard error.
  static std::shared_ptr<HeContext> createContext(const HeProfile& profile);

  /// The best profile for the plain model under the requirements, chosen by
  /// the profile optimizer; empty when none fits (the reasons are printed).
  static std::optional<HeProfile> compile(const PlainModel& plain,
                                          const HeRunRequirements& req);

  /// Compiles, then makes the model run on a new context of the profile,
  /// owned by the model. Throws when no profile fits.
  std::optional<HeProfile> compileAndInitOwnedHeContext(
    const PlainModel& plain,
    const HeRunRequirements& req);

  void encode(const PlainModel& plain,
              const HeProfile& profile,
              const DTensors& extraInputs = {});
  void encodeEncrypt(const PlainModel& plain,
                     const HeProfile& profile,
                     const DTensors& extraInputs = {});

  /// The whole road in one call: a plain model of this kind read from
  /// streams (with their formats) or files, compiled for the requirements,
  /// a context of the profile created and owned by the model, and the model
  /// encoded (or encoded and encrypted) on it. On failure the model keeps
  /// its former context and constructed state.
  void encode(const std::vector<std::shared_ptr<std::istream>>& streams,
              const std::vector<std::string>& formats,
              const HeRunRequirements& req,
              const PlainModelHyperParams& hyperParams,
              const DTensors& extraInputs = {});
  void encode(const std::vector<std::string>& files,
              const HeRunRequirements& req,
              const PlainModelHyperParams& hyperParams,
              const DTensors& extraInputs = {});
  void encodeEncrypt(const std::vector<std::shared_ptr<std::istream>>& streams,
                     const std::vector<std::string>& formats,
                     const HeRunRequirements& req,
                     const PlainModelHyperParams& hyperParams,
                     const DTensors& extraInputs = {});
  void encodeEncrypt(const std::vector<std::string>& files,
                     const HeRunRequirements& req,
                     const PlainModelHyperParams& hyperParams,
                     const DTensors& extraInputs = {});

  /// Checks the context against the profile; a device mismatch only warns
  /// on standard output when warnOnDevice.
  void validateContext(bool checkPublicFunctions, bool warnOnDevice) const;

  // ---- Predict and fit --------------------------------------------------------

  CTensors predict(const CTensors& inputs) const;
  void predict(EncryptedBatch& res, const EncryptedBatch& inputs) const;
  void predict(EncryptedData& res, const EncryptedData& inputs) const;
  /// One fit batch.
  void fit(const CTensors& inputs);
  /// The whole training over numberOfEpochs epochs.
  void fit(const EncryptedData& inputs);

  // ---- State ----------------------------------------------------------------

  void validateNotInit() const;
  void validateAnyInit() const;
  void validateInit() const;
  void validateCircuitInit() const;
  void validateFitMode() const;
  void validatePredictMode() const;

  /// Throws when the model has no context (hasHeContext).
  const HeContext& getHeContext() const;
  bool hasHeContext() const { return heContext != nullptr; }
  int getContextId() const override;
  std::shared_ptr<HeContext> getCreatedHeContext() const
  {
    return createdHeContext;
  }
  bool isInitialized() const { return initialized; }
  const HeProfile& getProfile() const;
  const ModelMode& getMode() const;
  bool isFitMode() const;
  /// Whether a model trained in fit mode can switch to predict mode.
  bool getCanSwitchToPredictMode() const { return canSwitchToPredictMode; }
  bool isVerbose() const;
  const FitHyperParams& getFitHyperParams() const;
  bool getIsEncryptedMode() const;
  bool getIsCircuitOptimization() const;
  int getBaseChainIndex() const;
  const circuit::Circuit& getCircuit() const;
  std::optional<int> getRequirementForFixedBatchSize() const
  {
    return requirementForFixedBatchSize;
  }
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
  ModelIoEncoder createModelIoEncoder() const;
  std::shared_ptr<ModelIoEncoderImpl> getIoEncoderImpl() const;
  std::shared_ptr<EncryptedData> loadEncryptedData(std::istream& in) const;
  std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(
    const std::string& path) const;

  // ---- Files ------------------------------------------------------------------

  void saveImpl(std::ostream& out) const final;
  void loadImpl(std::istream& in) final;

protected:
  // Steps of the road, open to the kinds.
  void markInit();
  void markCircuitInit();
  void markNotInit();

  void initRegularOrCircuit(const PlainModel& plain,
                            const HeProfile& profile,
                            const DTensors& extraInputs);
  void initInputsHeTensorMetadata(const PlainModel& plain);
  void initModelMode(const PlainModel& plain);
  void validateBatchDimInfo(const PlainModel& plain) const;

  CTensors validateCiAndBootstrapInputs(const CTensors& inputs) const;
  std::vector<int> getNumBatchElements(const CTensors& inputs) const;
  CTensors reinterpretInputs(const CTensors& inputs) const;
  CTensors reinterpretOutputs(const CTensors& outputs,
                              const std::vector<int>& numBatchElements) const;

  void initCircuit(const PlainModel& plain, const DTensors& extraInputs);
  void initCircuitRunner();
  std::shared_ptr<const CTileTensor> runCircuit(
    std::shared_ptr<const CTileTensor> input) const;

  /// The kind's body after the base body.
  virtual void saveModelImpl(std::ostream& out) const {}
  virtual void loadModelImpl(std::istream& in) {}
  /// Returns the kind's own members to their constructed values; called when
  /// an encode or a load fails.
  virtual void resetModelImpl() {}

  HeProfile profile;
  ModelMode mode;
  bool fitMode = false;
  PlainModelHyperParams hyperParams;
  bool canSwitchToPredictMode = false;
  std::optional<int> requirementForFixedBatchSize;
  std::vector<HeTensorMetadata> inputsHeTensorMetadata;
  std::vector<HeTensorMetadata> outputsHeTensorMetadata;
  std::vector<PlainTensorMetadata> inputsPlainTensorMetadata;

private:
  /// Back to the constructed state (the kind's members included).
  void resetToConstructed();
  /// Runs body; on any exception returns to the constructed state and
  /// rethrows.
  void resetOnFailure(const std::function<void()>& body);
  /// Runs body; an exception becomes a std::runtime_error prefix + ": " + its
  /// message, with the caught exception nested.
  static void runWrapped(const std::string& prefix,
                         const std::function<void()>& body);
  void encodeChecked(const PlainModel& plain,
                     const HeProfile& profile,
                     const DTensors& extraInputs,
                     bool encrypted);
  /// The file and stream forms: reads the plain model with readPlain,
  /// compiles it and encodes on an owned context.
  void encodeFromPlain(
    const HeRunRequirements& req,
    bool encrypted,
    const std::function<void(PlainModel&)>& readPlain,
    const DTensors& extraInputs);

  const HeContext* heContext;
  std::shared_ptr<HeContext> createdHeContext;
  bool initialized = false;
  bool circuitInitialized = false;
  std::shared_ptr<circuit::Schedule> schedule;
  std::shared_ptr<circuit::CtxtCacheMem> ctxtCache;
  std::shared_ptr<ModelIoEncoder> ioEncoder;
  std::shared_ptr<circuit::Runner> runner;
};

/// Passes when the requirements' modelEncrypted equals encrypted; otherwise
/// throws naming the encode form called.
void validateModelEncryptedStatus(const HeRunRequirements& req, bool encrypted);

/// Loads a saved encrypted model of any registered kind.
std::shared_ptr<HeModel> loadHeModel(const HeContext& he, std::istream& in);
std::shared_ptr<HeModel> loadHeModelFromFile(const HeContext& he,
                                             const std::string& fileName);
/// Loads a saved model I/O encoder.
std::shared_ptr<ModelIoEncoder> loadIoEncoder(const HeContext& he,
                                              std::istream& in);
std::shared_ptr<ModelIoEncoder> loadIoEncoderFromFile(
  const HeContext& he,
  const std::string& fileName);

} // namespace tilecrypt

#endif
