/*
 * Implements the backend-independent part of an HE context: a process-wide registry of prototype
 * contexts keyed by library and scheme name, setup from a configuration requirement, rotation and
 * bootstrapping setup, and binary save and load. Callers get a context from a registered
 * prototype's clone (create or loadHeContext), then either init it or load it; both refuse an
 * already initialised context. Loading reads a header, then loadImpl reads the scalar state and
 * the requirement and rebuilds the rotation map, with the base fields restored from a snapshot on
 * failure. Many virtual operations here are throwing defaults that backends override.
 */
#include "hebase/HeContext.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hebase/AbstractFunctionEvaluator.h"
#include "hebase/FileUtils.h"
#include "hebase/HeUtils.h"
#include "hebase/impl/VectorMessage.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TilecryptVersion.h"
#include "math/bootstrap/BootstrapEvaluator.h"

namespace tilecrypt {

namespace {

// Class name written into every saved context header and checked on load.
constexpr const char* HE_CONTEXT_CLASS_NAME = "HeContext";
// Class name the key saver reports for secret-key streams.
constexpr const char* SECRET_KEY_CLASS_NAME = "SECRETKEY";

const char* boolText(bool b) { return b ? "true" : "false"; }

} // namespace

// ---------------------------------------------------------------------------
// KeySaver

HeContext::KeySaver::KeySaver(const HeContext& he) : he(he) {}

HeContext::KeySaver::~KeySaver() = default;

// Forwards to the owning context, so the saver's id always equals the context's current id.
int HeContext::KeySaver::getContextId() const { return he.getContextId(); }

// Both bodies are empty, so the saver itself reads and writes no payload bytes.
void HeContext::KeySaver::saveImpl(std::ostream& out) const {}

void HeContext::KeySaver::loadImpl(std::istream& in) {}

std::string HeContext::KeySaver::getClassNameImpl() const
{
  return SECRET_KEY_CLASS_NAME;
}

bool HeContext::KeySaver::allowsStorage() const { return false; }

// ---------------------------------------------------------------------------
// Construction and printing

HeContext::HeContext() = default;

HeContext::~HeContext() = default;

void HeContext::debugPrint(const std::string& title,
                           Verbosity verbosity,
                           std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  // The title line is optional, but the signature is always printed.
  if (!title.empty())
    out << title << std::endl;
  printSignature(out);
}

void HeContext::printSignature(std::ostream& out) const
{
  currentVersion.debugPrint("", VERBOSITY_REGULAR, out);
  out << std::endl;
  // The scheme name is appended only when it differs from the library name, so a name shared by
  // both is printed once.
  out << getLibraryName();
  if (getSchemeName() != getLibraryName())
    out << " " << getSchemeName();
  out << " context. Context id=" << contextId;
  // The not-initialised status takes precedence over the secret-key check.
  if (!initialized)
    out << " (not initialized)";
  else if (hasSecretKey())
    out << " (WITH SECRET KEY)";
  else
    out << " (NO SECRET KEY)";
  out << std::endl;
}

// ---------------------------------------------------------------------------
// Registry

HeContext::RegistryMap& HeContext::getRegisteredHeContextMap()
{
  // Function-local static, created on first use, so registration from other static initialisers
  // does not depend on translation-unit order.
  static RegistryMap registry;
  return registry;
}

bool HeContext::internalRegisterContext(const HeContext* prototype)
{
  std::string code = prototype->getContextFileHeaderCode();
  RegistryMap& registry = getRegisteredHeContextMap();
  auto it = registry.find(code);
  // Each code can be registered once; a second registration throws.
  if (it != registry.end()) {
    // The registry takes ownership of what it is given; a refused prototype
    // is released unless it is the one already registered.
    if (it->second.get() != prototype)
      delete prototype;
    throw std::runtime_error("Duplicate context " + code);
  }
  // From here the registry owns the prototype through a shared_ptr and keeps it for the rest of
  // the process.
  registry[code] =
    std::shared_ptr<HeContext>(const_cast<HeContext*>(prototype));
  return true;
}

bool HeContext::isRegisteredHeContext(const std::string& code)
{
  return getRegisteredHeContextMap().count(code) > 0;
}

std::shared_ptr<HeContext> HeContext::getRegisteredHeContext(
  const std::string& code)
{
  const RegistryMap& registry = getRegisteredHeContextMap();
  auto it = registry.find(code);
  if (it == registry.end())
    throw std::runtime_error("No registered HE context under the name " +
                             code);
  // Returns what the prototype's clone() gives; the base clone() throws, so a registered backend
  // must override it.
  return it->second->clone();
}

std::shared_ptr<HeContext> HeContext::create(const std::string& code,
                                             const HeConfigRequirement& req)
{
  std::shared_ptr<HeContext> he = getRegisteredHeContext(code);
  // init throws if the returned context is already initialised.
  he->init(req);
  return he;
}

std::shared_ptr<HeContext> HeContext::create(
  const std::vector<std::string>& codes)
{
  // Codes are tried in the given order; the first registered one is returned without init, so the
  // caller must init or load it. An empty or unmatched list throws.
  for (const std::string& code : codes)
    if (isRegisteredHeContext(code))
      return getRegisteredHeContext(code);
  throw std::invalid_argument("No suitable HE context found");
}

std::string HeContext::getContextFileHeaderCode() const
{
  // Library and scheme names joined by an underscore, so LIB and SCHEME give LIB_SCHEME; this is
  // the registry key and is also written into saved contexts.
  return getLibraryName() + "_" + getSchemeName();
}

// ---------------------------------------------------------------------------
// Initialisation

void HeContext::validateInit() const
{
  if (!initialized)
    throw std::runtime_error("HE context has not been initialized yet");
}

void HeContext::validateNotInit() const
{
  if (initialized)
    throw std::runtime_error("HE context has already been initialized");
}

int32_t HeContext::drawContextId()
{
  // Fills the four bytes of a 32-bit value from getrandom, resuming after a partial read at the
  // next unfilled byte.
  uint32_t val = 0;
  char* dst = reinterpret_cast<char*>(&val);
  size_t needed = sizeof(val);
  while (needed > 0) {
    ssize_t got = ::getrandom(dst, needed, 0);
    if (got < 0) {
      // Interrupted calls are retried; any other error ends the loop and leads to the fallback
      // below.
      if (errno == EINTR)
        continue;
      break;
    }
    dst += got;
    needed -= got;
  }
  if (needed > 0) {
    // The fallback runs when getrandom could not supply every byte, and it replaces the whole
    // value.
    std::random_device rd;
    val = rd();
  }
  // The top bit is cleared so the id is a non-negative int32; for example 0xFFFFFFFF becomes
  // 2147483647.
  return static_cast<int32_t>(val & 0x7fffffffu);
}

void HeContext::init(const HeConfigRequirement& req)
{
  // Refuses a second init before any field changes.
  validateNotInit();
  // Stores the requirement with a bootstrap configuration filled in when one is needed.
  heConfigRequirement = getActualConfigRequirement(req);
  // Device settings come from the caller's requirement; setDefaultDevice throws before changing
  // anything if hybrid use is not possible.
  setDefaultDevice(
    req.defaultDevice, req.defaultDeviceId, req.hybridDeviceUtilization);
  const PublicFunctions& pf = heConfigRequirement.publicFunctions;
  pf.validate();
  if (!publicFunctionsSupported(pf))
    throw std::invalid_argument(
      "the given PublicFunctions object is not supported by this HeContext");
  // Custom rotations build the rotation map now, and the empty list makes it use the custom steps.
  if (pf.rotate == CUSTOM_ROTATIONS)
    initRotateDependencyMapper({});

  // With key owners, the id is the XOR of their ids, which does not depend on their order, so
  // parties listing the same owners derive the same id; owners 3 and 5 give 6.
  if (heConfigRequirement.multiPartyConfig.has_value()) {
    int32_t id = 0;
    for (int owner : heConfigRequirement.multiPartyConfig->keyOwnersIds)
      id ^= owner;
    contextId = id;
  } else {
    contextId = drawContextId();
  }
  // Set last, so a throw anywhere above leaves the context reporting uninitialised.
  initialized = true;
}

HeConfigRequirement HeContext::getActualConfigRequirement(
  const HeConfigRequirement& req) const
{
  HeConfigRequirement res = req;
  // An explicit bootstrap configuration is kept; otherwise a bootstrappable requirement gets one
  // from getBootstrapChainIndexes, whose base version throws.
  if (req.bootstrappable && !req.bootstrapConfig.has_value())
    res.bootstrapConfig = getBootstrapChainIndexes(req);
  return res;
}

int HeContext::getBestFeasibleFractionalPartPrecision(
  const HeConfigRequirement& req) const
{
  throw std::runtime_error(
    "getBestFeasibleFractionalPartPrecision is not implemented");
}

int HeContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  throw std::runtime_error("getBestFeasibleMulDepth is not implemented");
}

int HeContext::getMinFeasibleNumSlots(const HeConfigRequirement& req) const
{
  // The other numbers must be set because feasibility is tested with only numSlots varying.
  if (req.multiplicationDepth == -1 || req.fractionalPartPrecision == -1 ||
      req.integerPartPrecision == -1)
    throw std::invalid_argument(
      "getMinFeasibleNumSlots() expects all of the requirement's parametrs "
      "aside from \"numSlots\" to be set.");
  HeConfigRequirement candidate = req;
  // Tries the powers of two from 4 to 65536 (15 sizes) and returns the first feasible one, or -1
  // if none is feasible.
  for (int slots = 4; slots <= 65536; slots *= 2) {
    candidate.numSlots = slots;
    if (isConfigRequirementFeasible(candidate))
      return slots;
  }
  return -1;
}

HeConfigRequirement HeContext::getConfigRequirementForGenericPacking(
  bool light) const
{
  HeConfigRequirement req;
  req.securityLevel = 128;
  req.fractionalPartPrecision = 40;
  req.integerPartPrecision = 10;
  // Light mode fixes depth 10 and takes the smallest feasible slot count; full mode takes the
  // largest slot count and turns on automatic bootstrapping when the backend supports it.
  if (light) {
    req.multiplicationDepth = 10;
    req.numSlots = getMinFeasibleNumSlots(req);
  } else {
    req.numSlots = getMaxSupportedNumSlots();
    if (traits.getSupportsCKKSBootstrapping()) {
      req.bootstrappable = true;
      req.automaticBootstrapping = true;
    }
    // Computed after numSlots and the bootstrap flags are set, because the best depth depends on
    // this requirement; the base version throws.
    req.multiplicationDepth = getBestFeasibleMulDepth(req);
  }
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error(
      "Internal error: no feasible HE context for generic packing for " +
      getContextFileHeaderCode());
  return req;
}

void HeContext::initForGenericPacking(bool light)
{
  init(getConfigRequirementForGenericPacking(light));
}

void HeContext::setAutomaticBootstrapping(bool v)
{
  // Turning bootstrapping on needs a bootstrappable context; turning it off is always accepted.
  if (v && !getBootstrappable())
    throw std::runtime_error("This HeContext does not support bootstrapping.");
  heConfigRequirement.automaticBootstrapping = v;
}

// ---------------------------------------------------------------------------
// Bootstrapping

void HeContext::initBootstrap()
{
  // Without bootstrapping there is nothing to set up, and automatic bootstrapping must already be
  // off.
  if (!getBootstrappable()) {
    always_assert(!getAutomaticBootstrapping());
    return;
  }
  always_assert(traits.getSupportsCKKSBootstrapping());
  // getBootstrapConfig, used to build the evaluator below, asserts that the configuration is
  // present, so it is created first.
  if (!heConfigRequirement.bootstrapConfig.has_value())
    heConfigRequirement.bootstrapConfig.emplace();
  initBootstrapEvaluator();
  // The chain indexes are asked for after the evaluator is built and are written into the stored
  // configuration.
  int minChainIndex = getMinChainIndexForBootstrapping();
  heConfigRequirement.bootstrapConfig->minChainIndexForBootstrapping =
    minChainIndex;
  int targetChainIndex = getChainIndexAfterBootstrapping();
  heConfigRequirement.bootstrapConfig->targetChainIndex = targetChainIndex;
}

void HeContext::initBootstrapEvaluator()
{
  if (!getBootstrappable())
    return;
  bootstrapEvaluator =
    std::make_shared<BootstrapEvaluator>(*this, getBootstrapConfig());
}

const BootstrapConfig& HeContext::getBootstrapConfig() const
{
  if (!getBootstrappable())
    throw std::runtime_error("This HE context does not support bootstrap");
  always_assert(getHeConfigRequirement().bootstrapConfig.has_value());
  return *heConfigRequirement.bootstrapConfig;
}

const BootstrapEvaluator& HeContext::getBootstrapEvaluator() const
{
  if (!getBootstrappable())
    throw std::runtime_error("This HE context does not support bootstrap");
  always_assert(bootstrapEvaluator != nullptr);
  return *bootstrapEvaluator;
}

// ---------------------------------------------------------------------------
// Rotations

std::vector<int> HeContext::getRotationsOfPublicFunctions() const
{
  const PublicFunctions& pf = heConfigRequirement.publicFunctions;
  // Rotation offsets by policy: none, powers of two for the slot count, or the custom steps.
  switch (pf.rotate) {
  case NO_ROTATIONS:
    return {};
  case DEFAULT_ROTATIONS:
    return HeUtils::getPowerOf2Rotations(heConfigRequirement.numSlots);
  case CUSTOM_ROTATIONS:
    return pf.rotationSteps;
  }
  throw std::runtime_error("Unknown rotation policy");
}

void HeContext::initRotateDependencyMapper(const std::vector<int>& rotations)
{
  int numSlots = heConfigRequirement.numSlots;
  const PublicFunctions& pf = heConfigRequirement.publicFunctions;
  // An empty rotations list means the map is built from the custom steps of the public functions.
  if (numSlots != -1) {
    rotateDependencyMapper.init(numSlots,
                                rotations.empty() ? pf.rotationSteps
                                                  : rotations);
    return;
  }
  // Only a library named HELIB_LIBRARY_NAME, or one whose name starts with DEBUG: followed by that
  // name (rfind at position 0 is a prefix test), may have no slot count, and only with default
  // rotations and no explicit list; the map is then skipped.
  std::string lib = getLibraryName();
  bool helib = lib == HELIB_LIBRARY_NAME ||
               lib.rfind("DEBUG:" + HELIB_LIBRARY_NAME, 0) == 0;
  if (rotations.empty() && pf.rotate == DEFAULT_ROTATIONS && helib)
    return;
  throw std::runtime_error("Internal error: invalid numSlots: -1");
}

bool HeContext::composeRotate(int rotation, std::vector<int>& steps) const
{
  // Both rotation queries go to the map built by initRotateDependencyMapper.
  return rotateDependencyMapper.composeRotate(rotation, steps);
}

bool HeContext::canComposeRotate(int rotation) const
{
  return rotateDependencyMapper.canComposeRotate(rotation);
}

// ---------------------------------------------------------------------------
// Defaults of the virtual operations

std::shared_ptr<AbstractMessage> HeContext::createAbstractMessage() const
{
  // The default message is a VectorMessage bound to this context.
  return std::make_shared<VectorMessage>(*this);
}

std::shared_ptr<AbstractFunctionEvaluator> HeContext::getFunctionEvaluator()
{
  return std::make_shared<AbstractFunctionEvaluator>(*this);
}

// This and the other throwing defaults below mark features that a backend provides only by
// overriding them.
std::shared_ptr<AbstractBitwiseEvaluator> HeContext::getBitwiseEvaluator()
  const
{
  throw std::runtime_error("This HeContext cannot provide BitwiseEvaluator");
}

std::shared_ptr<MultiPartyUtils> HeContext::getMultiPartyUtils()
{
  throw std::runtime_error("This HeContext cannot provide MultiPartyUtils");
}

std::shared_ptr<MultiPartyUtils> HeContext::getMultiPartyUtils() const
{
  throw std::runtime_error("This HeContext cannot provide MultiPartyUtils");
}

std::shared_ptr<AbstractBootstrapEvaluator>
HeContext::createAbstractBootstrapEvaluator(const BootstrapConfig& config) const
{
  throw std::runtime_error("This HE context does not support bootstrap");
}

std::shared_ptr<std::vector<uint64_t>> HeContext::getModulusChain() const
{
  throw std::runtime_error("getModulusChain() not implemented");
}

void HeContext::setModulusChain(
  const std::shared_ptr<std::vector<uint64_t>>& chain)
{
  throw std::runtime_error("setModulusChain() not implemented");
}

int HeContext::getNumDevicesOfType(DeviceType type) const
{
  // The base context reports one CPU and no GPU, so setDefaultDevice refuses hybrid use unless a
  // backend overrides this.
  return type == DEVICE_CPU ? 1 : 0;
}

std::pair<DeviceType, int> HeContext::getDefaultDevice() const
{
  return {defaultDevice, defaultDeviceId};
}

void HeContext::setDefaultDevice(DeviceType type, int id, bool hybrid)
{
  // Validate before changing anything, so a refused call leaves the context as it was.
  if (hybrid && type != DEVICE_CPU)
    throw std::runtime_error(
      "Hybrid utilization of different device types is applicable only for "
      "DEVICE_CPU as the default device type");
  if (hybrid && getNumDevicesOfType(DEVICE_GPU) < 1)
    throw std::runtime_error(
      "Hybrid utilization of different device types needs at least one GPU, "
      "and this HeContext has none");
  defaultDevice = type;
  defaultDeviceId = id;
  hybridDeviceUtilization = hybrid;
}

double HeContext::getDefaultScale() const { return defaultScale; }

void HeContext::setDefaultScale(double scale) { defaultScale = scale; }

// The base signature is the scheme name alone.
std::string HeContext::getSignature() const { return getSchemeName(); }

std::map<std::string, int64_t> HeContext::getEstimatedMeasures() const
{
  throw std::runtime_error(
    "HeContext::getEstimatedMeasures is not implemented");
}

std::vector<double> HeContext::getMaxAllowedValues() const
{
  throw std::runtime_error("HeContext::getMaxAllowedValues not implemented");
}

double HeContext::getMaxAllowedValueByRange(int highChainIndex,
                                            int lowChainIndex) const
{
  // The bounds are chain indexes and reversed bounds throw; vector::at throws for any index
  // outside the table.
  if (lowChainIndex > highChainIndex)
    throw std::runtime_error(
      "When getting max allowed values by range, the lower chain index must "
      "not be higher than the higher chain index");
  std::vector<double> vals = getMaxAllowedValues();
  // Equal bounds return that single entry.
  if (lowChainIndex == highChainIndex)
    return vals.at(lowChainIndex);
  double res = vals.at(lowChainIndex);
  for (int i = lowChainIndex + 1; i < highChainIndex; ++i)
    res = std::max(res, vals.at(i));
  return res;
}

double HeContext::getMaxAllowedValue(int chainIndex) const
{
  return getMaxAllowedValues().at(chainIndex);
}

double HeContext::getMaxAllowedBsValue() const
{
  throw std::runtime_error("HeContext::getMaxAllowedBsValue not implemented");
}

std::shared_ptr<HeContext> HeContext::clone() const
{
  throw std::runtime_error("clone not implemented for this context");
}

double HeContext::getAccurateScale(int chainIndex) const
{
  throw std::runtime_error("getAccurateScale not implemented for this context");
}

int HeContext::getMinChainIndexForBootstrapping() const
{
  throw std::runtime_error(
    "getMinChainIndexForBootstrapping is not implemented");
}

int HeContext::getChainIndexAfterBootstrapping() const
{
  throw std::runtime_error("getChainIndexAfterBootstrapping is not implemented");
}

BootstrapConfig HeContext::getBootstrapChainIndexes(
  const HeConfigRequirement& req) const
{
  throw std::runtime_error(
    "getBootstrapChainIndexes given HeConfigRequirement is not implemented");
}

int HeContext::getMinSupportedNumSlots() const
{
  throw std::runtime_error("getMinSupportedNumSlots is not implemented");
}

int HeContext::getMaxSupportedNumSlots() const
{
  throw std::runtime_error(
    "HeContext::getMaxSupportedNumSlots is not implemented");
}

bool HeContext::isRotationExist(int rotation) const
{
  throw std::runtime_error("HeContext::isRotationExist is not implemented");
}

void HeContext::assertSavePublicFunctionsSupported(
  const PublicFunctions& pf) const
{
  if (!publicFunctionsSupported(pf))
    throw std::invalid_argument(
      "the given PublicFunctions object is not supported by this HeContext");
  if (!pf.subsetOf(heConfigRequirement.publicFunctions))
    throw std::invalid_argument(
      "The PublicFunctions to be saved must be a subset of the "
      "PublicFunctions used to initialized this HeContext");
}

void HeContext::genRotKeysFromHierarchicalKeys()
{
  throw std::runtime_error("genHierarchicalRotKeys is not implemented");
}

void HeContext::cudaDeviceSynchronize() const {}

// The flag is atomic, so one thread can raise it while another polls wasAbortFlagRaised; raising
// it again leaves it true.
void HeContext::raiseAbortFlag() const { abortFlag.exchange(true); }

bool HeContext::wasAbortFlagRaised() const { return abortFlag.load(); }

// ---------------------------------------------------------------------------
// Saving and loading

void HeContext::saveHeader(std::ostream& out) const
{
  // The header carries the class name and the context id, which load reads back through
  // SaveableHeader.
  SaveableHeader(HE_CONTEXT_CLASS_NAME, contextId).save(out);
}

void HeContext::verifyHeader(const SaveableHeader& header)
{
  // Only the class name is checked here; load takes the id from the header.
  if (header.getClassName() != HE_CONTEXT_CLASS_NAME)
    header.reportClassNameError(HE_CONTEXT_CLASS_NAME);
}

std::streamoff HeContext::save(std::ostream& out,
                               const PublicFunctions& pf) const
{
  // Refuse before anything is written.
  validateInit();
  assertSavePublicFunctionsSupported(pf);
  // The bytes written are measured from this starting position.
  std::streamoff start = out.tellp();
  saveHeader(out);
  saveImpl(out, pf);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff HeContext::save(std::ostream& out) const
{
  // Saves every public function the context was initialised with.
  return save(out, heConfigRequirement.publicFunctions);
}

void HeContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  validateInit();
  assertSavePublicFunctionsSupported(pf);
  // This field order must match loadImpl: code, scale, device type, device id, hybrid flag, then
  // the requirement.
  BinIoUtils::writeString(out, getContextFileHeaderCode());
  BinIoUtils::writeDouble(out, defaultScale);
  BinIoUtils::writeInt32(out, defaultDevice);
  BinIoUtils::writeInt32(out, defaultDeviceId);
  BinIoUtils::writeBool(out, hybridDeviceUtilization);
  // The copy carries pf in place of the context's own public functions, so the saved requirement
  // lists only the subset being saved.
  HeConfigRequirement req = heConfigRequirement;
  req.publicFunctions = pf;
  req.save(out);
}

std::streamoff HeContext::load(std::istream& in)
{
  validateNotInit();
  std::streamoff start = in.tellg();
  // The header is read and checked before the snapshot, so a wrong class name throws with no field
  // touched.
  SaveableHeader header(in);
  verifyHeader(header);
  // What the common part of loading sets, restored when the load fails.
  const BaseState old = saveBaseState();
  // The id comes from the header, not from a new draw.
  contextId = header.getContextId();
  try {
    // restoreBaseState also clears initialized, so a context whose load failed can be loaded
    // again.
    loadImpl(in);
  } catch (...) {
    // The backend may have read part of its state: never leave a half-loaded
    // context that claims to be initialised.
    restoreBaseState(old);
    throw;
  }
  return static_cast<std::streamoff>(in.tellg()) - start;
}

void HeContext::setMinLoadedSecurityLevel(int level)
{
  // 0 accepts every non-negative level, including the insecure level 0.
  if (level < 0)
    throw std::invalid_argument("minimum security level must not be negative");
  minLoadedSecurityLevel = level;
}

void HeContext::checkLoadedSecurityLevel(int level) const
{
  // A level below the minimum throws; for example, a level-0 context is refused when the minimum
  // is 128.
  if (level < minLoadedSecurityLevel)
    throw std::runtime_error(
      "the saved context declares security level " + std::to_string(level) +
      ", below the minimum " + std::to_string(minLoadedSecurityLevel) +
      " accepted when loading (lower it explicitly with "
      "setMinLoadedSecurityLevel for known test contexts)");
}

HeContext::BaseState HeContext::saveBaseState() const
{
  // Snapshot of the fields that load and loadImpl assign, taken so that a failed load can put them
  // back.
  return BaseState{contextId,
                   defaultScale,
                   defaultDevice,
                   defaultDeviceId,
                   hybridDeviceUtilization,
                   heConfigRequirement,
                   rotateDependencyMapper,
                   bootstrapEvaluator,
                   traits};
}

void HeContext::restoreBaseState(const BaseState& state)
{
  // Cleared first, so a restored context always reports uninitialised.
  initialized = false;
  contextId = state.contextId;
  defaultScale = state.defaultScale;
  defaultDevice = state.defaultDevice;
  defaultDeviceId = state.defaultDeviceId;
  hybridDeviceUtilization = state.hybridDeviceUtilization;
  heConfigRequirement = state.heConfigRequirement;
  rotateDependencyMapper = state.rotateDependencyMapper;
  bootstrapEvaluator = state.bootstrapEvaluator;
  traits = state.traits;
}

void HeContext::loadImpl(std::istream& in)
{
  validateNotInit();
  // The code's length is bounded by MAX_CODE_LENGTH and must name this backend, so a stream from
  // another library or scheme is refused.
  std::string code = BinIoUtils::readString(in, MAX_CODE_LENGTH);
  if (code != getContextFileHeaderCode())
    throw std::runtime_error("Context for " + getContextFileHeaderCode() +
                             " trying to read a context for " + code);
  defaultScale = BinIoUtils::readDouble(in);
  defaultDevice = static_cast<DeviceType>(
    BinIoUtils::readInt32Checked(in, DEVICE_CPU, DEVICE_GPU));
  defaultDeviceId = BinIoUtils::readInt32(in);
  hybridDeviceUtilization = BinIoUtils::readBool(in);
  // The requirement's own load bounds numSlots by MAX_NUM_SLOTS and leaves the old requirement in
  // place if it fails.
  heConfigRequirement.load(in);
  // The map is rebuilt from every rotation key the loaded public functions
  // provide, as it was available before the context was saved.
  const std::vector<int> rotations = getRotationsOfPublicFunctions();
  // An empty list falls back to the custom steps, as initRotateDependencyMapper does with it.
  const size_t numOffsets =
    rotations.empty() ? heConfigRequirement.publicFunctions.rotationSteps.size()
                      : rotations.size();
  // Both factors are widened to 64 bits before multiplying so the product cannot overflow; 2^20
  // slots times 4096 offsets is 2^32, beyond any int32.
  if (static_cast<int64_t>(heConfigRequirement.numSlots) *
        static_cast<int64_t>(numOffsets) >
      MAX_LOADED_ROTATION_MAP_WORK)
    throw std::runtime_error(
      "Input stream is corrupt: " + std::to_string(numOffsets) +
      " rotation offsets over " + std::to_string(heConfigRequirement.numSlots) +
      " slots are more than a context can hold");
  initRotateDependencyMapper(rotations);
  // Marked initialised only after the rotation map is built.
  initialized = true;
}

std::streamoff HeContext::saveToFile(const std::string& fileName,
                                     const PublicFunctions& pf) const
{
  // The checks run before writeFileAtomically, so a refused save never reaches it; save repeats
  // them on the stream.
  validateInit();
  assertSavePublicFunctionsSupported(pf);
  // Context files are written with mode 0666, while the secret key file below gets owner-only read
  // and write.
  return FileUtils::writeFileAtomically(fileName, 0666, [&](std::ostream& out) {
    return save(out, pf);
  });
}

std::streamoff HeContext::saveToFile(const std::string& fileName) const
{
  return saveToFile(fileName, heConfigRequirement.publicFunctions);
}

std::streamoff HeContext::loadFromFile(const std::string& fileName)
{
  std::ifstream in = Saveable::openBinaryIfstream(fileName);
  std::streamoff res = load(in);
  in.close();
  return res;
}

void HeContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  // Checked before anything is written to the stream.
  if (seedOnly && !traits.getSupportsSecKeySeed())
    throw std::runtime_error(
      "this HeContext does not support secret key I/O using seeds");
  KeySaver(*this).save(out);
  // The seedOnly flag follows the key data; loadSecretKey reads it back and throws if it differs
  // from the caller's flag, such as a stream saved with true being loaded with false.
  BinIoUtils::writeBool(out, seedOnly);
}

void HeContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  KeySaver(*this).load(in);
  bool stored = BinIoUtils::readBool(in);
  if (stored != seedOnly)
    throw std::runtime_error(std::string("expecting seedOnly=") +
                             boolText(seedOnly) +
                             ", but the given stream has seedOnly=" +
                             boolText(stored));
}

void HeContext::saveSecretKeyToFile(const std::string& fileName,
                                    bool seedOnly)
{
  if (seedOnly && !traits.getSupportsSecKeySeed())
    throw std::runtime_error(
      "this HeContext does not support secret key I/O using seeds");
  FileUtils::writeFileAtomically(fileName, S_IRUSR | S_IWUSR,
                                 [&](std::ostream& out) {
    // The lambda returns the bytes written, measured from the stream position.
    std::streamoff start = out.tellp();
    saveSecretKey(out, seedOnly);
    return static_cast<std::streamoff>(out.tellp()) - start;
  });
}

void HeContext::loadSecretKeyFromFile(const std::string& fileName,
                                      bool seedOnly)
{
  std::ifstream in = Saveable::openBinaryIfstream(fileName);
  loadSecretKey(in, seedOnly);
  in.close();
}

std::shared_ptr<HeContext> loadHeContext(std::istream& in,
                                         int minSecurityLevel)
{
  std::streampos start = in.tellg();
  // tellg gives -1 for a stream without a usable position, and such a stream could not be rewound
  // below.
  if (start == std::streampos(-1))
    throw std::runtime_error(
      "Loading an HE context needs a stream whose position can be restored");
  SaveableHeader header(in);
  HeContext::verifyHeader(header);
  // The header and backend code are read only to choose which registered prototype to clone.
  std::string code = BinIoUtils::readString(in, HeContext::MAX_CODE_LENGTH);
  std::shared_ptr<HeContext> he = HeContext::getRegisteredHeContext(code);
  // The whole context, header included, is read again by load().
  in.seekg(start);
  // Set before load so the minimum applies to the context being read.
  he->setMinLoadedSecurityLevel(minSecurityLevel);
  he->load(in);
  return he;
}

std::shared_ptr<HeContext> loadHeContextFromFile(const std::string& fileName,
                                                 int minSecurityLevel)
{
  std::ifstream in = Saveable::openBinaryIfstream(fileName);
  std::shared_ptr<HeContext> he = loadHeContext(in, minSecurityLevel);
  in.close();
  return he;
}

} // namespace tilecrypt
