/*
 * Registers model types by class name and, for given hyper-parameters and files or streams, picks
 * the one type that accepts them. createHelper builds one instance of every registered type in
 * rank order, initialises each through init or initFromFiles, and throws unless exactly one
 * succeeds. Initialisation runs initCommon, which stores the hyper-parameters and marks the model
 * initialised, before the type's doInit; a failing doInit rolls both back. After that, predict and
 * fit check inputs against the type's input metadata before calling predictImpl or fitImpl, and
 * fit mode versus predict mode comes from the trainable flag.
 */
#include "ai/PlainModel.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <limits>
#include <stdexcept>

#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/TensorUtils.h"

namespace tilecrypt {

namespace {

// The four extensions doInitFromFiles can open, given to FileUtils::sortByExtension as the
// extension set for ordering.
const std::set<std::string>& knownExtensions()
{
  static const std::set<std::string> res = {ONNX_EXTENSION, JSON_EXTENSION,
                                            CSV_EXTENSION, H5_EXTENSION};
  return res;
}

// Factories keyed by class name. The mutex guards the map against concurrent registration and
// listing.
struct Registry
{
  std::mutex mutex;
  std::map<std::string, PlainModel::Factory> factories;
};

Registry& registry()
{
  // A function-local static, so registrations made during static initialization of other files
  // find the registry already constructed.
  static Registry r;
  return r;
}

/// Rank of a known type in the selection order; other types come after.
int typeRank(const std::string& className)
{
  static const std::vector<std::string> order = {
    "ArimaPlain",     "DTreePlain",
    "KMeansPlain",    "XGBoostPlain",
    "NeuralNetPlain", "LogisticRegressionPlain",
    "AmlPlain"};
  // A name missing from the list gets the list's size, 7, so it sorts after every listed type.
  // "ArimaPlain" gets 0.
  auto it = std::find(order.begin(), order.end(), className);
  return static_cast<int>(it - order.begin());
}

/// "[" sizes separated by "," "]".
std::string shapeText(const std::vector<int>& shape)
{
  return TensorUtils::shapeToString(shape, std::numeric_limits<int>::min());
}

} // namespace

PlainModel::PlainModel() = default;

PlainModel::~PlainModel() = default;

bool PlainModel::registerModelType(const std::string& className,
                                   const Factory& factory)
{
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Registering a name again replaces its factory. The return value is always true.
  r.factories[className] = factory;
  return true;
}

std::vector<std::shared_ptr<PlainModel>> PlainModel::getAllModelTypes()
{
  std::vector<std::pair<std::string, Factory>> entries;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The lock is held only to copy the entries, so the factories run unlocked afterwards.
    entries.assign(r.factories.begin(), r.factories.end());
  }
  // The map is ordered by name; a stable sort by rank keeps that order
  // among the types without a fixed rank.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) {
                     return typeRank(a.first) < typeRank(b.first);
                   });
  std::vector<std::shared_ptr<PlainModel>> res;
  for (const auto& entry : entries)
    res.push_back(entry.second());
  return res;
}

std::string PlainModel::getModelMismatchReasons(
  const std::vector<std::shared_ptr<PlainModel>>& models,
  const std::vector<std::string>& errorMessages)
{
  // Models and messages are paired by index.
  always_assert(models.size() == errorMessages.size());
  std::string res;
  for (size_t i = 0; i < models.size(); ++i)
    res += "\n*** " + models[i]->getClassName() + " ***\n" + errorMessages[i];
  return res;
}

std::shared_ptr<PlainModel> PlainModel::create(
  const PlainModelHyperParams& hyperParams,
  const std::vector<std::string>& files)
{
  return createHelper(hyperParams, files, {});
}

std::shared_ptr<PlainModel> PlainModel::create(
  const PlainModelHyperParams& hyperParams,
  const Streams& streams,
  const std::vector<std::string>& files)
{
  return createHelper(hyperParams, files, streams);
}

std::shared_ptr<PlainModel> PlainModel::create(
  const PlainModelHyperParams& hyperParams)
{
  return createHelper(hyperParams, {}, {});
}

std::shared_ptr<PlainModel> PlainModel::createHelper(
  const PlainModelHyperParams& hyperParams,
  const std::vector<std::string>& files,
  const Streams& streams)
{
  std::vector<std::shared_ptr<PlainModel>> accepted;
  std::vector<std::shared_ptr<PlainModel>> refused;
  std::vector<std::string> reasons;
  // Every registered type is tried, even after one accepts, so that conflicts can be detected.
  for (const std::shared_ptr<PlainModel>& model : getAllModelTypes()) {
    try {
      // Called before each candidate, so each type is handed the streams regardless of what an
      // earlier candidate read from them.
      FileUtils::rewindStreams(streams);
      // With no streams, the model opens the files itself through initFromFiles.
      if (streams.empty())
        model->initFromFiles(hyperParams, files);
      else
        model->init(hyperParams, streams, files);
      accepted.push_back(model);
    } catch (const std::exception& e) {
      refused.push_back(model);
      reasons.emplace_back(e.what());
    } catch (...) {
      refused.push_back(model);
      reasons.emplace_back("Unknown reason");
    }
  }
  if (accepted.empty())
    throw std::runtime_error(
      "The provided parameters are not a valid representation of any "
      "supported model type. Printing each supported model type and the "
      "reason for which the provided parameters are not valid for it." +
      getModelMismatchReasons(refused, reasons));
  // Two accepted types make the input ambiguous, so creation fails rather than picking one by
  // rank.
  if (accepted.size() > 1) {
    std::string msg =
      "Conflict: the provided parameters are a valid representation of more "
      "than one supported model type. Printing each model type found to be "
      "valid.";
    for (const auto& model : accepted)
      msg += "\n*** " + model->getClassName() + " ***";
    throw std::runtime_error(msg);
  }
  // Verbose output goes to standard output and lists the refusals of the other types.
  if (hyperParams.verbose)
    std::cout << "The provided parameters are a valid representation of " +
                   accepted[0]->getClassName() +
                   " model. Printing each other supported model type and the "
                   "reason for which the provided parameters are not valid "
                   "for it." +
                   getModelMismatchReasons(refused, reasons)
              << std::endl;
  return accepted[0];
}

void PlainModel::init(const PlainModelHyperParams& hyperParams,
                      const Streams& streams,
                      const std::vector<std::string>& files)
{
  // Streams and files are paired by position, so their counts must match.
  if (files.size() != streams.size())
    throw std::runtime_error(
      "Plain model initialization: the same number of streams and files is "
      "expected, " +
      std::to_string(streams.size()) + " streams and " +
      std::to_string(files.size()) + " files were given");
  // Sorting works on copies, so the caller's vectors keep their order; the stream and file at each
  // position are passed together.
  Streams orderedStreams = streams;
  std::vector<std::string> orderedFiles = files;
  FileUtils::sortByExtension(orderedStreams, orderedFiles, knownExtensions());
  initWith(hyperParams,
           [&] { doInit(hyperParams, orderedStreams, orderedFiles); });
}

void PlainModel::initFromFiles(const PlainModelHyperParams& hyperParams,
                               const std::vector<std::string>& files)
{
  Streams noStreams;
  std::vector<std::string> orderedFiles = files;
  FileUtils::sortByExtension(noStreams, orderedFiles, knownExtensions());
  initWith(hyperParams,
           [&] { doInitFromFiles(hyperParams, orderedFiles); });
}

void PlainModel::initWith(const PlainModelHyperParams& hyperParams,
                          const std::function<void()>& body)
{
  // The previous hyper-parameters are kept so a failed body can restore them.
  const PlainModelHyperParams before = this->hyperParams;
  // initCommon runs outside the try: if it throws, it does so before changing any state, so
  // nothing needs undoing.
  initCommon(hyperParams);
  try {
    body();
  } catch (...) {
    this->hyperParams = before;
    // Clearing the flag lets the model be initialised again; otherwise validateNotInit would
    // reject the next attempt.
    initialized = false;
    throw;
  }
}

void PlainModel::doInitFromFiles(const PlainModelHyperParams& hyperParams,
                                 const std::vector<std::string>& files)
{
  const std::vector<std::string> extensions =
    FileUtils::extractFileExtensions(files, {});
  Streams streams;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& ext = extensions[i];
    std::ios_base::openmode mode;
    std::ios_base::iostate mask;
    // The extension picks the open mode and the state mask passed to FileUtils::openIfstream. JSON
    // and H5 are opened binary with failbit and badbit; CSV is opened as text with badbit only;
    // ONNX is opened binary with badbit only.
    if (ext == JSON_EXTENSION || ext == H5_EXTENSION) {
      mode = std::ios::binary;
      mask = std::ios::badbit | std::ios::failbit;
    } else if (ext == CSV_EXTENSION) {
      mode = std::ios_base::openmode();
      mask = std::ios::badbit;
    } else if (ext == ONNX_EXTENSION) {
      mode = std::ios::binary;
      mask = std::ios::badbit;
    } else {
      // An unknown extension fails before its file is opened. Streams already opened are released
      // with the local vector.
      throw std::runtime_error(
        "The provided file named " + files[i] +
        " has a name with invalid file extension. Extension must either be " +
        ONNX_EXTENSION + " or " + JSON_EXTENSION + " or " + CSV_EXTENSION +
        " or " + H5_EXTENSION);
    }
    streams.push_back(std::make_shared<std::ifstream>(
      FileUtils::openIfstream(files[i], mode, mask)));
  }
  doInit(hyperParams, streams, files);
}

void PlainModel::validateTrainingSettings(
  const PlainModelHyperParams& hp) const
{
  // Without trainable, there can be no fit batch size and no epoch or iteration count other than
  // 1. Even when trainable, an iteration count other than 1 needs a fit batch size. For example,
  // trainable with numberOfIterations 5 and no fitBatchSize fails the last check.
  const FitHyperParams& fit = hp.fitHyperParams;
  const std::string tail =
    ", while the \"trainable\" flag is set to \"false\" in the "
    "PlainModelHyperParams object)";
  if (fit.fitBatchSize.has_value() && !hp.trainable)
    throw std::runtime_error(
      getClassName() +
      " cannot be set with a fit batch size in non-fit mode (the "
      "\"fitBatchSize\" field it set to " +
      std::to_string(*fit.fitBatchSize) + tail);
  // A non-trainable model with a fit batch size is already rejected above, so this check only
  // covers the case without one.
  if (!fit.fitBatchSize.has_value() && fit.numberOfEpochs != 1 &&
      !hp.trainable)
    throw std::runtime_error(
      getClassName() +
      " cannot be set with a number of epochs (other than 1) in non-fit mode "
      "(the \"numberOfEpochs\" field it set to " +
      std::to_string(fit.numberOfEpochs) + tail);
  if (fit.numberOfIterations != 1 && !hp.trainable)
    throw std::runtime_error(
      getClassName() +
      " cannot be set with a number of iterations (other than 1) in non-fit "
      "mode (the \"numberOfIterations\" field it set to " +
      std::to_string(fit.numberOfIterations) + tail);
  if (fit.numberOfIterations != 1 && !fit.fitBatchSize.has_value())
    throw std::runtime_error(
      getClassName() +
      " cannot be set with a number of iterations (other than 1) if fit "
      "batch size is not set (the \"numberOfIterations\" field it set to " +
      std::to_string(fit.numberOfIterations) +
      ", while the \"fitBatchSize\" is not set in the PlainModelHyperParams "
      "object)");
}

void PlainModel::initCommon(const PlainModelHyperParams& hyperParams)
{
  // Checked before the settings, so an already initialised model reports that rather than a
  // settings error.
  validateNotInit();
  validateTrainingSettings(hyperParams);
  // Assigned only after validation, so a rejected setting leaves the old hyper-parameters in
  // place.
  this->hyperParams = hyperParams;
  markInit();
}

void PlainModel::markInit()
{
  // Repeats the check, so marking an initialised model always throws.
  validateNotInit();
  initialized = true;
}

PlainModel::Tensors PlainModel::predict(const Tensors& inputs) const
{
  validateInputs(inputs);
  return predictImpl(inputs);
}

void PlainModel::fit(const Tensors& inputs)
{
  // Fit mode is checked first, then the epoch count, then the inputs.
  validateFitMode();
  if (hyperParams.fitHyperParams.numberOfEpochs < 0)
    throw std::invalid_argument(
      getClassName() + " cannot fit with a negative number of epochs (" +
      std::to_string(hyperParams.fitHyperParams.numberOfEpochs) + ")");
  validateInputs(inputs);
  // With zero epochs the inputs are still validated, but fitImpl is never called. Each epoch
  // passes the same inputs.
  for (int epoch = 0; epoch < hyperParams.fitHyperParams.numberOfEpochs;
       ++epoch)
    fitImpl(inputs);
}

void PlainModel::validateInit() const
{
  if (!initialized)
    throw std::runtime_error(getClassName() + " has not been initialized yet");
}

void PlainModel::validateNotInit() const
{
  if (initialized)
    throw std::runtime_error(getClassName() + " has already been initialized");
}

bool PlainModel::isFitMode() const
{
  validateInit();
  return hyperParams.trainable;
}

void PlainModel::setPredictMode()
{
  validateInit();
  // Only clears the flag; no shown call sets it back after initialisation.
  hyperParams.trainable = false;
}

bool PlainModel::isVerbose() const
{
  validateInit();
  return hyperParams.verbose;
}

const PlainModelHyperParams& PlainModel::getHyperParams() const
{
  validateInit();
  return hyperParams;
}

void PlainModel::validateFitMode() const
{
  validateInit();
  if (!hyperParams.trainable)
    throw std::runtime_error(
      getClassName() +
      " cannot perform fit-related operations at it is in predict mode. To "
      "create a model in fit mode, set the \"trainable\" flag to \"true\" in "
      "the PlainModelHyperParams object.");
}

void PlainModel::validatePredictMode() const
{
  validateInit();
  if (hyperParams.trainable)
    throw std::runtime_error(
      getClassName() +
      " cannot perform predict-related operations at it is in fit mode. To "
      "create a model in predict mode, set the \"trainable\" flag to "
      "\"false\" in the PlainModelHyperParams object.");
}

void PlainModel::validateBatchDim() const
{
  validateInit();
  const std::optional<int> batchDim = getInputsBatchDim();
  if (!batchDim.has_value()) {
    // Without a batch dimension, neither a fixed batch size nor a fit batch size can apply.
    if (hyperParams.modelSpecifiedFixedBatchSize)
      throw std::runtime_error(getClassName() +
                               " cannot be set with a fixed batch size, no "
                               "batch dimension exists for the model");
    if (hyperParams.fitHyperParams.fitBatchSize.has_value())
      throw std::runtime_error(getClassName() +
                               " cannot be set with a fit batch size, no "
                               "batch dimension exists for the model");
  }
  // Every input must carry the batch dimension reported by getInputsBatchDim. This throws a
  // runtime error where getInputsBatchDim would only assert.
  for (const PlainTensorMetadata& metadata : getInputsPlainTensorMetadata()) {
    metadata.validate();
    if (metadata.getBatchDim() != batchDim)
      throw std::runtime_error(
        getClassName() + " plainTensorMetadata batch dimension is inconsistent");
    if (!batchDim.has_value())
      continue;
    // Size -1 marks a dynamic batch and must appear exactly when the model does not fix its batch
    // size. With batch dimension 0, shape [-1, 10] passes without a fixed size and [32, 10] passes
    // with one. at() throws std::out_of_range if the shape has fewer dimensions.
    const int size = metadata.getShape().at(*batchDim);
    if (hyperParams.modelSpecifiedFixedBatchSize && size == -1)
      throw std::runtime_error(
        getClassName() + " defines input shape of " +
        shapeText(metadata.getShape()) +
        " with dimension of size -1 marking a dynamic batch dimension, cannot "
        "set model-specified fixed batch size");
    if (!hyperParams.modelSpecifiedFixedBatchSize && size != -1)
      throw std::runtime_error(
        getClassName() + " defines a dynamic batch dimension " +
        std::to_string(*batchDim) + " but the input shape " +
        shapeText(metadata.getShape()) +
        " specifies a specific size for this dimension. Should be -1");
  }
}

std::optional<int> PlainModel::getRequirementForFixedBatchSize() const
{
  validateInit();
  validateBatchDim();
  if (!hyperParams.modelSpecifiedFixedBatchSize)
    return std::nullopt;
  const std::optional<int> batchDim = getInputsBatchDim();
  always_assert(batchDim.has_value());
  // The size comes from the first input only. With shape [32, 10] and batch dimension 0 this
  // returns 32.
  return getInputsPlainTensorMetadata().at(0).getShape().at(*batchDim);
}

void PlainModel::debugPrint(const std::string& title,
                            Verbosity verbosity,
                            std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Plain Model", title);
  // Any verbosity other than none prints the same three flags.
  out << "\tinitialized=" << PrintUtils::boolToString(initialized)
      << std::endl;
  out << "\tfitMode=" << PrintUtils::boolToString(hyperParams.trainable)
      << std::endl;
  out << "\tverbose=" << PrintUtils::boolToString(hyperParams.verbose)
      << std::endl;
}

void PlainModel::validateInputs(const Tensors& inputs) const
{
  validateInit();
  const std::vector<PlainTensorMetadata> metadata =
    getInputsPlainTensorMetadata();
  // The count check runs before metadata.at(0), which throws std::out_of_range on an empty list.
  ModelIoEncoder::validateNumInputs(static_cast<int>(inputs.size()),
                                    static_cast<int>(metadata.size()));
  // The first input's batch dimension is applied when checking every input's shape.
  const std::optional<int> batchDim = metadata.at(0).getBatchDim();
  for (size_t i = 0; i < inputs.size(); ++i)
    ModelIoEncoderImpl::validateGivenInputShape(
      inputs[i]->getShape(), metadata[i].getShape(), batchDim);
}

std::optional<int> PlainModel::getInputsBatchDim() const
{
  validateInit();
  const std::vector<PlainTensorMetadata> metadata =
    getInputsPlainTensorMetadata();
  // Starting at 1 compares every later input with the first. at(0) throws on an empty list.
  for (size_t i = 1; i < metadata.size(); ++i)
    always_assert(metadata.at(i).getBatchDim() == metadata.at(0).getBatchDim());
  return metadata.at(0).getBatchDim();
}

void PlainModel::fitImpl(const Tensors& inputs)
{
  // Default for types without training. fit reaches it only after its mode, epoch and input checks
  // have passed.
  throw std::runtime_error("Fit is not supported for " + getClassName() +
                           " model");
}

void PlainModel::compareWeights(const PlainModel& other,
                                bool verbose,
                                double eps) const
{
  throw std::runtime_error("PlainModel::compareWeights - not implemented");
}

} // namespace tilecrypt
