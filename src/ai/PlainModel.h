#ifndef SRC_AI_PLAINMODEL_H
#define SRC_AI_PLAINMODEL_H

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/PlainModelHyperParams.h"
#include "ai/PlainTensorMetadata.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt {

class DoubleTensor;
class HeContext;
class HeModel;

/// The abstract base of every cleartext model. A model is initialised once,
/// from streams or files plus hyper-parameters, and is then in fit mode (the
/// hyper-parameters' trainable flag) or predict mode.
///
/// create() finds the model type that files describe: it tries every
/// registered type and keeps the single one that accepts them. A type
/// registers itself with registerModelType at static initialisation.
///
/// Derived types implement doInit (and may replace doInitFromFiles) so that
/// a doInit that throws leaves the instance's own members unchanged; the base
/// then returns the instance to its uninitialised state.
///
/// Not thread-safe for concurrent modification.
class PlainModel : public Printable
{
public:
  using Tensors = std::vector<std::shared_ptr<const DoubleTensor>>;
  using Streams = std::vector<std::shared_ptr<std::istream>>;
  using Factory = std::function<std::shared_ptr<PlainModel>()>;

  PlainModel();
  ~PlainModel() override;

  // Model-type selection.

  static std::shared_ptr<PlainModel> create(
    const PlainModelHyperParams& hyperParams,
    const std::vector<std::string>& files);
  /// files holds one file name per stream; its extension tells the format.
  static std::shared_ptr<PlainModel> create(
    const PlainModelHyperParams& hyperParams,
    const Streams& streams,
    const std::vector<std::string>& files);
  /// For models built from hyper-parameters alone.
  static std::shared_ptr<PlainModel> create(
    const PlainModelHyperParams& hyperParams);

  /// Registers a model type under its class name; returns true. The known
  /// types come out of getAllModelTypes in a fixed order, others after them
  /// by name. Registering a name twice replaces its factory.
  static bool registerModelType(const std::string& className,
                                const Factory& factory);

  /// One new, uninitialised instance of every registered type, in the order
  /// ArimaPlain, DTreePlain, KMeansPlain, XGBoostPlain, NeuralNetPlain,
  /// LogisticRegressionPlain, AmlPlain, then other types by name.
  static std::vector<std::shared_ptr<PlainModel>> getAllModelTypes();

  /// For each model, "\n*** " + its class name + " ***\n" + its message.
  static std::string getModelMismatchReasons(
    const std::vector<std::shared_ptr<PlainModel>>& models,
    const std::vector<std::string>& errorMessages);

  // Initialisation.

  void init(const PlainModelHyperParams& hyperParams,
            const Streams& streams,
            const std::vector<std::string>& files);
  void initFromFiles(const PlainModelHyperParams& hyperParams,
                     const std::vector<std::string>& files);

  // Use.

  Tensors predict(const Tensors& inputs) const;
  /// Runs the training step numberOfEpochs times; fit mode only.
  void fit(const Tensors& inputs);

  bool isInitialized() const { return initialized; }
  void validateInit() const;
  void validateNotInit() const;
  bool isFitMode() const;
  void setPredictMode();
  bool isVerbose() const;
  const PlainModelHyperParams& getHyperParams() const;
  void validateFitMode() const;
  void validatePredictMode() const;
  void validateBatchDim() const;
  /// The batch size the model itself fixes, if any.
  std::optional<int> getRequirementForFixedBatchSize() const;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  virtual void validateInputs(const Tensors& inputs) const;
  virtual std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata()
    const = 0;
  virtual std::optional<int> getInputsBatchDim() const;
  virtual std::shared_ptr<HeModel> getEmptyHeModel(
    const HeContext& he) const = 0;
  virtual std::string getClassName() const = 0;
  virtual void compareWeights(const PlainModel& other,
                              bool verbose,
                              double eps) const;

protected:
  /// Reads the model from streams; files holds their names. Throws when the
  /// inputs do not describe this type, leaving the instance's own members
  /// unchanged.
  virtual void doInit(const PlainModelHyperParams& hyperParams,
                      const Streams& streams,
                      const std::vector<std::string>& files) = 0;

  /// Opens every file by its extension and calls doInit.
  virtual void doInitFromFiles(const PlainModelHyperParams& hyperParams,
                               const std::vector<std::string>& files);

  virtual Tensors predictImpl(const Tensors& inputs) const = 0;

  virtual void fitImpl(const Tensors& inputs);

  /// The checks and bookkeeping shared by every initialisation: refuses an
  /// initialised model and training settings outside fit mode, then stores
  /// the hyper-parameters and marks the model initialised. Nothing changes
  /// when it throws.
  void initCommon(const PlainModelHyperParams& hyperParams);

  /// Marks the model initialised; throws if it already is.
  void markInit();

  /// initCommon, then body; when body throws, the model returns to the
  /// state it had before the call.
  void initWith(const PlainModelHyperParams& hyperParams,
                const std::function<void()>& body);

private:
  static std::shared_ptr<PlainModel> createHelper(
    const PlainModelHyperParams& hyperParams,
    const std::vector<std::string>& files,
    const Streams& streams);

  /// Throws unless hyperParams' training settings fit its trainable flag.
  void validateTrainingSettings(const PlainModelHyperParams& hyperParams) const;

  bool initialized = false;
  PlainModelHyperParams hyperParams;
};

} // namespace tilecrypt

#endif
