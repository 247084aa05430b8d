/*
 * Holds the state shared by every HE model kind and drives its encoding. encode and encodeEncrypt
 * check the profile's encryption flag against the call. initRegularOrCircuit then sets one of two
 * init flags, copies settings from the plain model, validates them against the HE context and
 * hands over to init or initCircuit. Those two, like getClassNameImpl, getModelModes and
 * resetModelImpl, are hooks defined outside this file. Any failure during encoding resets the
 * object to its constructed state, and most accessors throw until encoding has succeeded.
 */
#include "ai/HeModel.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "ai/PlainModel.h"
#include "circuit/Circuit.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/EncryptedData.h"
#include "math/aes/AesTtPacker.h"

namespace tilecrypt {

// Without a context there is no ciphertext cache, and every method that needs the context throws.
HeModel::HeModel()
  : heContext(nullptr), schedule(std::make_shared<circuit::Schedule>())
{
}

// Only the address of he is kept, so the context must outlive the model.
HeModel::HeModel(const HeContext& he)
  : heContext(&he),
    schedule(std::make_shared<circuit::Schedule>()),
    ctxtCache(std::make_shared<circuit::CtxtCacheMem>(he))
{
}

HeModel::~HeModel() = default;

// ---------------------------------------------------------------------------
// Defaults of the kind's operations

void HeModel::fitImpl(const CTensors& inputs)
{
  // The base refuses fit for any kind that does not supply its own fitImpl.
  throw std::runtime_error("Fit is not supported for " + getClassNameImpl() +
                           " model");
}

std::shared_ptr<ModelIoEncoderImpl> HeModel::createIoEncoderImpl() const
{
  // The default builds a new encoder impl bound to this model each time it is called.
  return std::make_shared<ModelIoEncoderImpl>(*this);
}

std::shared_ptr<PlainModel> HeModel::decryptDecode() const
{
  // Checked first so an unencoded model reports that it is not initialized, rather than that the
  // method is missing.
  validateAnyInit();
  throw std::runtime_error("Internal error: " + getClassNameImpl() +
                           "::decryptDecode is not implemented.");
}

EncryptedData HeModel::getEncryptedInternals() const
{
  throw std::runtime_error("Internal error: " + getClassNameImpl() +
                           "::getEncryptedInternals is not implemented.");
}

std::shared_ptr<PlainModel> HeModel::getPlainModelFromDecodedInternals(
  const DTensors& internals) const
{
  throw std::runtime_error("Internal error: " + getClassNameImpl() +
                           "::getPlainModelFromDecodedInternals is not "
                           "implemented.");
}

void HeModel::switchToPredictMode()
{
  throw std::runtime_error("HeModel::switchToPredictMode - not implemented");
}

// ---------------------------------------------------------------------------
// State

void HeModel::validateNotInit() const
{
  // Either flag counts, so a model encoded once in either way can't be encoded again without a
  // reset.
  if (initialized || circuitInitialized)
    throw std::runtime_error(getClassNameImpl() +
                             " has already been initialized");
}

void HeModel::validateAnyInit() const
{
  if (!initialized && !circuitInitialized)
    throw std::runtime_error(
      getClassNameImpl() +
      " has not been initialized yet. Initialization is done by calling "
      "encode or encodeEncrypt methods.");
}

void HeModel::validateInit() const
{
  if (initialized)
    return;
  // Circuit-only initialization is refused here with its own message, while no initialization at
  // all falls through to the generic not-initialized error.
  if (circuitInitialized)
    throw std::runtime_error(
      "An operation not yet supported when applying circuit optimization "
      "was invoked for " +
      getClassNameImpl() +
      ". Consider either avoiding the operation, or avoid setting a circuit "
      "optimization requirement in the HE run requirements.");
  validateAnyInit();
}

void HeModel::validateCircuitInit() const
{
  if (!circuitInitialized)
    throw std::runtime_error(
      getClassNameImpl() +
      " with circuit optimization has not been initialized yet. "
      "Initialization is done by calling encode or encodeEncrypt methods.");
}

void HeModel::validateFitMode() const
{
  // Initialization is checked first so an unencoded model reports that rather than a mode error.
  validateAnyInit();
  if (!fitMode)
    throw std::runtime_error(
      getClassNameImpl() +
      " cannot perform fit-related operations at it is in predict mode. To "
      "initialize a model in fit mode, when creating a plain model, set the "
      "\"trainable\" flag to \"true\" in the PlainModelHyperParams object.");
}

void HeModel::validatePredictMode() const
{
  validateAnyInit();
  if (fitMode)
    throw std::runtime_error(
      getClassNameImpl() +
      " cannot perform predict-related operations at it is in fit mode. To "
      "initialize a model in predict mode, when creating a plain model, set "
      "the \"trainable\" flag to \"false\" in the PlainModelHyperParams "
      "object.");
}

void HeModel::markInit()
{
  // This check keeps the two flags exclusive: each mark fails if either flag is already set.
  validateNotInit();
  initialized = true;
}

void HeModel::markCircuitInit()
{
  validateNotInit();
  circuitInitialized = true;
}

void HeModel::markNotInit()
{
  // Clearing both flags is enough to allow a new encode; resetToConstructed also clears the rest
  // of the state.
  initialized = false;
  circuitInitialized = false;
}

void HeModel::resetToConstructed()
{
  markNotInit();
  profile = HeProfile();
  mode = ModelMode();
  fitMode = false;
  hyperParams = PlainModelHyperParams();
  canSwitchToPredictMode = false;
  requirementForFixedBatchSize.reset();
  inputsHeTensorMetadata.clear();
  outputsHeTensorMetadata.clear();
  inputsPlainTensorMetadata.clear();
  // A fresh schedule and cache replace the old ones instead of being cleared. As in the
  // constructors, the cache is rebuilt only when a context exists, and the context itself is kept.
  schedule = std::make_shared<circuit::Schedule>();
  ctxtCache = heContext == nullptr
                ? nullptr
                : std::make_shared<circuit::CtxtCacheMem>(*heContext);
  ioEncoder.reset();
  runner.reset();
  // Kind-specific state is reset last, after the shared fields.
  resetModelImpl();
}

void HeModel::resetOnFailure(const std::function<void()>& body)
{
  try {
    body();
  } catch (...) {
    // The original exception is rethrown after the reset, so a failed encode leaves a model that
    // can be encoded again.
    resetToConstructed();
    throw;
  }
}

void HeModel::runWrapped(const std::string& prefix,
                         const std::function<void()>& body)
{
  try {
    body();
  } catch (const std::exception& e) {
    // throw_with_nested keeps the caught exception reachable inside the new one. An exception not
    // derived from std::exception loses its details.
    std::throw_with_nested(
      std::runtime_error(prefix + ": " + std::string(e.what())));
  } catch (...) {
    throw std::runtime_error(prefix + ": unknown exception");
  }
}

// ---------------------------------------------------------------------------
// Accessors

const HeContext& HeModel::getHeContext() const
{
  if (heContext == nullptr)
    throw std::runtime_error(
      getClassNameImpl() +
      " has no HE context: it was constructed without one and gets its own "
      "when encoded from files or streams.");
  return *heContext;
}

// Throws, through getHeContext, for a model without a context.
int HeModel::getContextId() const { return getHeContext().getContextId(); }

const HeProfile& HeModel::getProfile() const
{
  validateAnyInit();
  return profile;
}

const ModelMode& HeModel::getMode() const
{
  validateAnyInit();
  return mode;
}

bool HeModel::isFitMode() const
{
  validateAnyInit();
  return fitMode;
}

bool HeModel::isVerbose() const
{
  validateAnyInit();
  return hyperParams.verbose;
}

const FitHyperParams& HeModel::getFitHyperParams() const
{
  validateAnyInit();
  return hyperParams.fitHyperParams;
}

bool HeModel::getIsEncryptedMode() const
{
  validateAnyInit();
  // Encryption is read from the profile each time rather than stored separately.
  return profile.getIsModelEncrypted();
}

bool HeModel::getIsCircuitOptimization() const
{
  validateAnyInit();
  return profile.getCircuitOptimization();
}

int HeModel::getBaseChainIndex() const
{
  validateAnyInit();
  return profile.getBaseChainIndex();
}

const circuit::Circuit& HeModel::getCircuit() const
{
  // Requires circuit initialization; a regular init throws here.
  validateCircuitInit();
  return schedule->circuit;
}

ModelIoEncoder HeModel::createModelIoEncoder() const
{
  return ModelIoEncoder(*this);
}

std::shared_ptr<ModelIoEncoderImpl> HeModel::getIoEncoderImpl() const
{
  validateAnyInit();
  // With circuit optimization, the encoder stored on the model is shared and must already exist.
  // Otherwise a new impl is built on each call.
  if (getIsCircuitOptimization()) {
    validateCircuitInit();
    always_assert(ioEncoder != nullptr);
    return ioEncoder->getImpl();
  }
  return createIoEncoderImpl();
}

std::shared_ptr<EncryptedData> HeModel::loadEncryptedData(
  std::istream& in) const
{
  // Loading needs the context, so a model without one throws here.
  return tilecrypt::loadEncryptedData(getHeContext(), in);
}

std::shared_ptr<EncryptedData> HeModel::loadEncryptedDataFromFile(
  const std::string& path) const
{
  return tilecrypt::loadEncryptedDataFromFile(getHeContext(), path);
}

// ---------------------------------------------------------------------------
// Context and encoding

std::shared_ptr<HeContext> HeModel::createContext(const HeProfile& profile)
{
  // Security level 0 only prints a warning to stderr; the context is still created.
  if (profile.getHeConfigRequirement().securityLevel == 0)
    std::cerr << "WARNING: the HE profile sets security level 0 "
                 "(setNotSecure): the context created from it is not secure."
              << std::endl;
  return HeContext::create(profile.getContextName(),
                           profile.getHeConfigRequirement());
}

void HeModel::encode(const PlainModel& plain,
                     const HeProfile& prof,
                     const DTensors& extraInputs)
{
  encodeChecked(plain, prof, extraInputs, false);
}

void HeModel::encodeEncrypt(const PlainModel& plain,
                            const HeProfile& prof,
                            const DTensors& extraInputs)
{
  encodeChecked(plain, prof, extraInputs, true);
}

void HeModel::encodeChecked(const PlainModel& plain,
                            const HeProfile& prof,
                            const DTensors& extraInputs,
                            bool encrypted)
{
  // Called only for its throw: a model with no context can't be encoded.
  getHeContext(); // throws for a model with no context
  // The encryption flag in the profile must match the method called, in both directions.
  if (prof.getIsModelEncrypted() && !encrypted)
    throw std::runtime_error(
      getClassNameImpl() +
      "::encode was called with a profile that indicates an encrypted model. "
      "Either call \"encodeEncrypt\", or set non-encrypted model when "
      "defining the HE run requirements.");
  if (!prof.getIsModelEncrypted() && encrypted)
    throw std::runtime_error(
      getClassNameImpl() +
      "::encodeEncrypt was called with a profile that indicates a "
      "non-encrypted model. Either call \"encode\", or set encrypted model "
      "when defining the HE run requirements.");
  initRegularOrCircuit(plain, prof, extraInputs);
}

void HeModel::initRegularOrCircuit(const PlainModel& plain,
                                   const HeProfile& prof,
                                   const DTensors& extraInputs)
{
  // The flag is set before resetOnFailure, so an already-initialized model that is encoded again
  // throws from markInit without being reset.
  if (prof.getCircuitOptimization())
    markCircuitInit();
  else
    markInit();
  resetOnFailure([&] {
    plain.validateInit();
    fitMode = plain.isFitMode();
    hyperParams = plain.getHyperParams();
    // profile must be set before initInputsHeTensorMetadata and initModelMode, which both read it.
    profile = prof;
    initInputsHeTensorMetadata(plain);
    // In predict mode a single output with batch dimension 0 is declared; in fit mode the output
    // metadata is left as it was.
    if (!fitMode) {
      HeTensorMetadata out;
      out.plainTensorMetadata.setBatchDim(0);
      outputsHeTensorMetadata = {out};
    }
    initModelMode(plain);
    requirementForFixedBatchSize = plain.getRequirementForFixedBatchSize();
    // validateBatchDimInfo reads mode, so it must follow initModelMode.
    validateBatchDimInfo(plain);
    // Public functions are checked, and no device warning is printed at encode time.
    validateContext(true, false);
    // The encryption and lazy-mode checks run after the context check and before init or
    // initCircuit.
    if (fitMode && !getIsEncryptedMode())
      throw std::runtime_error(
        "Trainable mode is supported only if the model is in encrypted mode. "
        "Set encrypted model when defining the HE run requirements.");
    if (profile.getLazyMode() == LAZY_ENCODING && getIsEncryptedMode())
      throw std::runtime_error(
        "Lazy encoding of the model weights is only supported for a model "
        "with non-encrypted weights. When defining the HE run requirements, "
        "either turn off lazy encoding, or set a non-encrypted model.");
    if (profile.getLazyMode() == LAZY_LOADING &&
        profile.getLazyLoadDir().empty())
      throw std::runtime_error(
        "Lazy loading of the model weights requires specifying a path in disk "
        "to write the objects in.");
    if (getIsCircuitOptimization()) {
      // Only the circuit path gets a message prefix. Errors from init pass through as thrown,
      // though both paths still trigger the reset.
      runWrapped("Initializing " + getClassNameImpl() +
                   " with circuit optimization failed",
                 [&] { initCircuit(plain, extraInputs); });
    } else {
      init(plain, profile, extraInputs);
    }
    // Filled last, and only once initialization has succeeded.
    for (HeTensorMetadata& m : inputsHeTensorMetadata)
      m.fillOrigSizesFromPlain();
  });
}

void HeModel::initInputsHeTensorMetadata(const PlainModel& plain)
{
  // There is one HE metadata entry per plain input; each copies its plain metadata and takes the
  // profile's tile layout.
  inputsPlainTensorMetadata = plain.getInputsPlainTensorMetadata();
  inputsHeTensorMetadata.assign(inputsPlainTensorMetadata.size(),
                                HeTensorMetadata());
  // Every input starts at the same chain index: the profile's base index, or the context's minimum
  // index for bootstrapping when both the profile and the context bootstrap. The context is read
  // here before validateContext has checked it.
  int ci = profile.getBaseChainIndex();
  // A context that does not bootstrap is refused by the context check.
  if (profile.getHeConfigRequirement().bootstrappable &&
      getHeContext().getBootstrappable())
    ci = getHeContext().getMinChainIndexForBootstrapping();
  for (size_t i = 0; i < inputsHeTensorMetadata.size(); ++i) {
    inputsHeTensorMetadata[i].plainTensorMetadata = inputsPlainTensorMetadata[i];
    inputsHeTensorMetadata[i].ttShape = profile.getTileLayout();
    inputsHeTensorMetadata[i].chainIndex = ci;
  }
}

void HeModel::initModelMode(const PlainModel& plain)
{
  validateAnyInit();
  // The first mode whose name matches the profile's wins; no match throws.
  for (const ModelMode& m : getModelModes(plain))
    if (m.name == profile.getModeName()) {
      mode = m;
      return;
    }
  throw std::runtime_error(getClassNameImpl() + " encountered an unknown mode " +
                           profile.getModeName() + " in the HE profile");
}

void HeModel::validateBatchDimInfo(const PlainModel& plain) const
{
  validateAnyInit();
  // A mode with an inputs batch dimension requires the plain model to have one too. A mode without
  // one allows a plain batch dimension only when the required fixed batch size is 1.
  if (mode.hasInputsBatchDim()) {
    always_assert(getMode().getInputsBatchDim().has_value());
    always_assert(plain.getInputsBatchDim().has_value());
  } else {
    always_assert(!plain.getInputsBatchDim().has_value() ||
                  (plain.getRequirementForFixedBatchSize().has_value() &&
                   *plain.getRequirementForFixedBatchSize() == 1));
  }
}

void HeModel::validateContext(bool checkPublicFunctions,
                              bool warnOnDevice) const
{
  validateAnyInit();
  const HeContext& ctx = getHeContext();
  if (!ctx.isInitialized())
    throw std::runtime_error(
      "HE model was constructed with an uninitialized HE context");
  const HeTraits& t = ctx.getTraits();
  // Mockup, debug and circuit-recording contexts skip only the context name and security level
  // checks. Chain depth, slot count, bootstrapping and public functions are always compared.
  const bool lenient = t.getIsMockup() || t.getIsDebugEmpty() ||
                       t.getIsDebug() || t.getIsCircuitRecording();
  const HeConfigRequirement& req = profile.getHeConfigRequirement();
  // fail throws, so only the first mismatch found is reported.
  auto fail = [&](const std::string& detail) {
    throw std::runtime_error(
      "When building " + getClassNameImpl() +
      " model, received HE context that does not match the HE profile: " +
      detail +
      ". Be sure to provide HE context that was either initialized using the "
      "HE profile, or that was already initialized before calling "
      "\"compile\" with its HE config requirement provided as an explicit HE "
      "config requirement in the HE run requirements.");
  };
  if (!lenient && ctx.getContextFileHeaderCode() != profile.getContextName())
    fail("expecting " + profile.getContextName() + ", given " +
         ctx.getContextFileHeaderCode());
  if (ctx.getTopChainIndex() != req.multiplicationDepth)
    fail("expecting top chain index of " +
         std::to_string(req.multiplicationDepth) + ", given " +
         std::to_string(ctx.getTopChainIndex()));
  if (ctx.slotCount() != req.numSlots)
    fail("expecting " + std::to_string(req.numSlots) + " slots, given " +
         std::to_string(ctx.slotCount()));
  if (!lenient && ctx.getSecurityLevel() != req.securityLevel)
    fail("expecting security level of " + std::to_string(req.securityLevel) +
         ", given " + std::to_string(ctx.getSecurityLevel()));
  if (ctx.getBootstrappable() != req.bootstrappable)
    fail("bootstrappable flag mismatch");
  if (ctx.getAutomaticBootstrapping() != req.automaticBootstrapping)
    fail("automatic bootstrapping flag mismatch");
  // Bootstrap configs are compared only for a bootstrapping context, and a missing required config
  // stands for a default BootstrapConfig.
  if (ctx.getBootstrappable() &&
      !(ctx.getBootstrapConfig() ==
        req.bootstrapConfig.value_or(BootstrapConfig())))
    fail("bootstrap config mismatch");
  if (checkPublicFunctions && !(ctx.getPublicFunctions() == req.publicFunctions))
    fail("public functions mismatch");
  // A device or utilization mismatch only prints a warning to stdout.
  if (warnOnDevice &&
      (ctx.getDefaultDevice().first != profile.getOptimizedDevice() ||
       ctx.getHybridDeviceUtilization() !=
         profile.getHybridDeviceUtilization())) {
    auto b = [](bool v) { return v ? std::string("true") : "false"; };
    std::cout << "WARNING: this " << getClassNameImpl()
              << " model was optimized to run with a device type ("
              << static_cast<int>(profile.getOptimizedDevice())
              << ") and utilization policy (hybrid: "
              << b(profile.getHybridDeviceUtilization())
              << ") different than the device type ("
              << static_cast<int>(ctx.getDefaultDevice().first)
              << ") and utilization policy (hybrid: "
              << b(ctx.getHybridDeviceUtilization())
              << ") currently used, which may result with non-optimized "
                 "performance. Consider running with the device type and "
                 "utilization policy this model was optimized for, or build a "
                 "new model that is optimized for the currently-used device "
                 "type and utilization policy, by specifying the desired "
                 "optimized device and utilization policy in the HE run "
                 "requirements."
              << std::endl;
  }
}

} // namespace tilecrypt
