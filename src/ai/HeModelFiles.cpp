/*
 * Saves and loads the base part of an encrypted model, gives the free loaders for a saved model or
 * I/O encoder, and runs a recorded circuit. saveImpl and loadImpl handle the same fields in the
 * same order and then pass to the kind's saveModelImpl or loadModelImpl. A load that holds an I/O
 * encoder ends by building the runner, after which runCircuit feeds the "input" label and reads
 * the "output" label.
 */
#include <fstream>
#include <stdexcept>
#include <string>

#include "ai/HeModel.h"
#include "ai/SavedVectors.h"
#include "ai/ModelIoEncoder.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

namespace {

/// Loads the object a stream holds by its class name and checks that it is a
/// T. An object of a class that belongs to no context is named in the error
/// without being read.
template <typename T>
std::shared_ptr<T> loadChecked(const HeContext& he,
                               std::istream& in,
                               const std::string& expected)
{
  // The header gives the class name, and the registered factory reads the rest of the stream.
  const SaveableHeader header(in);
  const std::string& name = header.getClassName();
  const auto& map = Saveable::getRegisteredSaveableMap();
  auto it = map.find(name);
  if (it == map.end()) {
    // A name registered only among context-free classes gives the "expected … instead found"
    // message; a name registered nowhere is reported as unrecognized.
    if (Saveable::getRegisteredSaveableNoContextMap().count(name) == 0)
      throw std::runtime_error("File contains unrecognized Saveable object " +
                               name);
    throw std::runtime_error("Expected input to contain an object of type " +
                             expected + ". Instead found " + name);
  }
  std::shared_ptr<Saveable> obj = it->second(he, header, in);
  // The object is fully read before this cast, so a registered class of another type is rejected
  // only after loading.
  std::shared_ptr<T> res = std::dynamic_pointer_cast<T>(obj);
  if (res == nullptr)
    throw std::runtime_error("Expected input to contain an object of type " +
                             expected + ". Instead found " +
                             obj->getClassNameImpl());
  return res;
}

template <typename T>
std::shared_ptr<T> loadCheckedFromFile(const HeContext& he,
                                       const std::string& fileName,
                                       const std::string& expected)
{
  std::ifstream in = Saveable::openBinaryIfstream(fileName);
  return loadChecked<T>(he, in, expected);
}

} // namespace

void HeModel::saveImpl(std::ostream& out) const
{
  validateAnyInit();
  profile.save(out);
  mode.save(out);
  BinIoUtils::writeBool(out, fitMode);
  BinIoUtils::writeBool(out, canSwitchToPredictMode);
  hyperParams.saveBin(out);
  writeSavedVector(out, inputsHeTensorMetadata);
  writeSavedVector(out, outputsHeTensorMetadata);
  writeSavedVector(out, inputsPlainTensorMetadata);
  BinIoUtils::writeOptionalDimInt(out, requirementForFixedBatchSize);
  // The schedule and the parameter cache are dereferenced here without any check, so both must
  // exist even for a model not in circuit mode.
  schedule->save(out);
  ctxtCache->save(out);
  // The flag tells loadImpl whether encoder data follows.
  BinIoUtils::writeBool(out, ioEncoder != nullptr);
  if (ioEncoder != nullptr)
    ioEncoder->save(out);
  saveModelImpl(out);
}

void HeModel::loadImpl(std::istream& in)
{
  // The profile is read before any member changes, and its circuit flag decides which init state
  // is marked. From then on, resetOnFailure returns the model to its constructed state on any
  // throw.
  HeProfile loaded;
  loaded.load(in);
  if (loaded.getCircuitOptimization())
    markCircuitInit();
  else
    markInit();
  resetOnFailure([&] {
    profile = loaded;
    mode.load(in);
    fitMode = BinIoUtils::readBool(in);
    canSwitchToPredictMode = BinIoUtils::readBool(in);
    hyperParams.loadBin(in);
    inputsHeTensorMetadata = readSavedVector<HeTensorMetadata>(in, MAX_LOADED_TENSORS);
    outputsHeTensorMetadata =
      readSavedVector<HeTensorMetadata>(in, MAX_LOADED_TENSORS);
    inputsPlainTensorMetadata =
      readSavedVector<PlainTensorMetadata>(in, MAX_LOADED_TENSORS);
    requirementForFixedBatchSize = BinIoUtils::readOptionalDimInt(in);
    // A saved fixed batch size of zero or below is rejected.
    if (requirementForFixedBatchSize.has_value() &&
        *requirementForFixedBatchSize <= 0)
      throw std::runtime_error(getClassNameImpl() +
                               ": a saved fixed batch size must be positive");
    schedule->load(in);
    // The cache is replaced by a new one read on this model's context, and it must be of class
    // CtxtCacheMem.
    ctxtCache = Saveable::loadAndVerifyClass<circuit::CtxtCacheMem>(
      *heContext, in, "CtxtCacheMem");
    if (BinIoUtils::readBool(in)) {
      ioEncoder = std::make_shared<ModelIoEncoder>(*heContext);
      ioEncoder->load(in);
    }
    // The encoder-present flag must agree with the circuit state taken from the profile: a circuit
    // model must hold an encoder, and a regular model must not.
    if (circuitInitialized != (ioEncoder != nullptr))
      throw std::runtime_error(
        getClassNameImpl() +
        ": a saved model with circuit optimization must hold its I/O encoder, "
        "and only such a model");
    // The runner is not saved, so it is rebuilt from the loaded schedule and cache.
    if (ioEncoder != nullptr)
      initCircuitRunner();
    // The context is checked against the loaded profile, but public functions are not checked and
    // no device warning is printed.
    validateContext(false, false);
    // The kind's body is read last, matching its place at the end of saveImpl.
    loadModelImpl(in);
  });
}

std::shared_ptr<HeModel> loadHeModel(const HeContext& he, std::istream& in)
{
  return loadChecked<HeModel>(he, in, "HeModel");
}

std::shared_ptr<HeModel> loadHeModelFromFile(const HeContext& he,
                                             const std::string& fileName)
{
  return loadCheckedFromFile<HeModel>(he, fileName, "HeModel");
}

std::shared_ptr<ModelIoEncoder> loadIoEncoder(const HeContext& he,
                                              std::istream& in)
{
  return loadChecked<ModelIoEncoder>(he, in, "ModelIoEncoder");
}

std::shared_ptr<ModelIoEncoder> loadIoEncoderFromFile(
  const HeContext& he,
  const std::string& fileName)
{
  return loadCheckedFromFile<ModelIoEncoder>(he, fileName, "ModelIoEncoder");
}

// ---------------------------------------------------------------------------
// Circuit mode: running a recorded circuit

void HeModel::initCircuitRunner()
{
  validateCircuitInit();
  // The runner uses the schedule built by initCircuit or read by loadImpl. It is given the cache's
  // encrypted parameters and preRun is called once, before any run.
  runner = std::make_shared<circuit::Runner>(*heContext, *schedule);
  runner->fillUnlabeledData(*ctxtCache);
  if (hyperParams.verbose)
    runner->verbosity = VERBOSITY_REGULAR;
  runner->preRun();
}

std::shared_ptr<const CTileTensor> HeModel::runCircuit(
  std::shared_ptr<const CTileTensor> input) const
{
  validateCircuitInit();
  // Along the batch dimension the input's external size must be 1. For example, an input whose
  // external size there is 2 is reported as an error.
  if (mode.hasInputsBatchDim()) {
    const int d = *mode.getInputsBatchDim();
    const TTShape& shape = input->getShape();
    if (shape.getExternalSizes().at(d) != 1)
      shape.reportError("Circuit optimization can be used only with number of "
                        "elements not exceeding the batch size",
                        d);
  }
  // The output is copied into a new tensor on the model's context before clearAfterRun, which
  // leaves the runner ready for the next call.
  runner->setByLabelCopy("input", *input);
  runner->run();
  auto out = std::make_shared<CTileTensor>(*heContext);
  runner->getCTileTensorByLabel("output", *out);
  runner->clearAfterRun();
  return out;
}

} // namespace tilecrypt
