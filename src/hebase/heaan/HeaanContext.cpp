/*
 * Implements the CKKS backend over the HEaaN library: it picks parameters from a preset or from
 * custom sizes, builds the library context, keys, encoder, encryptor, decryptor and evaluator,
 * and, for bootstrappable requirements, a bootstrapper. init or loadImpl must run before the
 * queries, factories and library getters, most of which call validateInit or assert that their
 * object exists. A failed init restores both the base state and this class's own fields, so the
 * context stays uninitialized and can be initialized again. Persistence writes the base state,
 * then the preset, chain and security fields, the library context file carried through a temporary
 * directory, and the key pack; loadImpl reads them back in that order and cross-checks them before
 * keeping anything.
 */
#include "hebase/heaan/HeaanContext.h"

#include <fstream>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/heaan/HeaanCiphertext.h"
#include "hebase/heaan/HeaanEncoder.h"
#include "hebase/heaan/HeaanMessage.h"
#include "hebase/heaan/HeaanPlaintext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Constants.h"
#include "hebase/utils/Directories.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/TilecryptTimer.h"
#include "hebase/utils/TimerSection.h"
#include "math/bootstrap/heaan/HeaanBootstrapEvaluator.h"

namespace tilecrypt {

namespace {

// The HEaaN CKKS backend registers itself when the library is loaded.
const bool heaanRegistered = HeContext::internalRegisterContext(new HeaanContext());

// A fresh temporary directory, removed on every way out of its scope.
class TempDir
{
public:
  TempDir() : path(FileUtils::createUniqueTempDir()) {}
  // Any error while removing the directory is swallowed, because an exception escaping a
  // destructor would terminate the program, and this destructor may already run during unwinding
  // from a failed save or load.
  ~TempDir()
  {
    try {
      FileUtils::removeDir(path);
    } catch (...) {
    }
  }
  // Copying is deleted so that exactly one object owns, and later removes, the directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string path;
};

// Accepts any value from zero up to FX's underlying value inclusive, so a stored integer is
// range-checked here before loadImpl casts it back to the enum.
bool isKnownPreset(int32_t value)
{
  return value >= 0 && value <= static_cast<int32_t>(heaan::ParameterPreset::FX);
}

} // namespace

// Only the capability traits are set here; no library object exists until init or loadImpl builds
// the context.
HeaanContext::HeaanContext()
{
  traits.setSupportsCKKSBootstrapping(true);
  traits.setSupportsBsValuesLimitation(true);
  traits.setBootstrappingRequiresDefaultRotations(true);
  traits.setSupportsBootstrapTwoCiphertexts(true);
  traits.setSupportsExplicitRescale(true);
  traits.setAutomaticallyManagesChainIndices(true);
  traits.setSupportsChainIndices(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsComplexNumbers(true);
  traits.setSupportsValuesLimitation(true);
  traits.setSupportsSecKeySeed(true);
  traits.setHasGpuMeasures(true);
  traits.setSupportsHandleTransparentCiphertexts(true);
}

HeaanContext::~HeaanContext() = default;

// ---------------------------------------------------------------------------
// Parameter choice

std::optional<heaan::ParameterPreset> HeaanContext::getMostSuitablePreset(
  const HeConfigRequirement& req) const
{
  // Passes alwaysUsePresets so that the preset chosen here agrees with the one init and
  // getActualConfigRequirement would choose.
  return HeaanParameters::getMostSuitablePreset(req, alwaysUsePresets);
}

int HeaanContext::getMaxPolyModulusLength(int securityLevel, int polyDegree) const
{
  return HeaanParameters::getMaxPolyModulusLength(securityLevel, polyDegree);
}

bool HeaanContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  return HeaanParameters::isConfigRequirementFeasible(req, alwaysUsePresets);
}

// Infeasible requirements throw; in custom mode the requirement is returned unchanged, and in
// preset mode its fields are filled from the chosen preset.
HeConfigRequirement HeaanContext::getActualConfigRequirement(
  const HeConfigRequirement& req) const
{
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Given configuration requirement is not feasible");
  if (!HeaanParameters::presetMode(req, alwaysUsePresets))
    return req;
  std::optional<heaan::ParameterPreset> p = getMostSuitablePreset(req);
  return HeaanParameters::populateHeConfReqFromPreset(req, HeaanParameters::presets().at(*p));
}

// Allowed only before init.
int HeaanContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  validateNotInit();
  return HeaanParameters::getBestFeasibleFractionalPartPrecision(req, alwaysUsePresets);
}

int HeaanContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  validateNotInit();
  return HeaanParameters::getBestFeasibleMulDepth(req, alwaysUsePresets);
}

// Requires a complete, bootstrappable requirement whose caller has not fixed either bootstrap
// chain index (both must still be -1); the target index comes from the chosen preset and the
// minimum from the requested range.
BootstrapConfig HeaanContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  validateNotInit();
  req.assertComplete();
  always_assert(req.bootstrappable);
  always_assert(!req.bootstrapConfig.has_value() ||
                (req.bootstrapConfig->targetChainIndex == -1 &&
                 req.bootstrapConfig->minChainIndexForBootstrapping == -1));
  std::optional<heaan::ParameterPreset> p = getMostSuitablePreset(req);
  if (!p)
    throw std::runtime_error("Given configuration requirement is not feasible");
  BootstrapConfig res;
  res.targetChainIndex = HeaanParameters::presets().at(*p).chainIndexAfterBootstrapping;
  // Without a bootstrap config the default range of a fresh BootstrapConfig decides the minimum
  // chain index.
  res.minChainIndexForBootstrapping = HeaanParameters::getHeaanMinChainIndexForBootstrapping(
    req.bootstrapConfig.has_value() ? req.bootstrapConfig->range : BootstrapConfig().range);
  return res;
}

// The non-light requirement is the FGb preset with automatic bootstrapping; the light one is left
// to the base class.
HeConfigRequirement HeaanContext::getConfigRequirementForGenericPacking(bool light) const
{
  if (light)
    return HeContext::getConfigRequirementForGenericPacking(light);
  HeConfigRequirement req;
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  HeConfigRequirement res = HeaanParameters::populateHeConfReqFromPreset(
    req, HeaanParameters::presets().at(heaan::ParameterPreset::FGb));
  if (!isConfigRequirementFeasible(res))
    throw std::runtime_error("Internal error: Heaan FGb preset for generic packing is not feasible");
  return res;
}

// ---------------------------------------------------------------------------
// Initialisation

void HeaanContext::init(const HeConfigRequirement& req)
{
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Given configuration requirement is not feasible");
  if (HeaanParameters::presetMode(req, alwaysUsePresets))
    initUsingPresets(req);
  else
    initCustom(req);
}

void HeaanContext::initUsingPresets(const HeConfigRequirement& req)
{
  std::optional<heaan::ParameterPreset> p = getMostSuitablePreset(req);
  if (!p)
    throw std::runtime_error("Given configuration requirement is not feasible");
  doInit(req, *p, nullptr);
}

// assertComplete is needed because the custom library parameters are derived from every field of
// the requirement.
void HeaanContext::initCustom(const HeConfigRequirement& req)
{
  req.assertComplete();
  HeaanCustomParameters c = HeaanParameters::customParameters(req);
  doInit(req, heaan::ParameterPreset::CUSTOM, &c);
}

void HeaanContext::doInit(const HeConfigRequirement& req,
                          heaan::ParameterPreset preset,
                          const HeaanCustomParameters* custom)
{
  TimerSection section("HeaanContext::init");
  validateNotInit();
  // The base state is saved so that any failure below can restore it in the catch block together
  // with resetOwnState.
  const BaseState old = saveBaseState();
  try {
    // Base init runs first so that getPublicFunctions below reflects this requirement's public
    // functions.
    HeContext::init(req);
    always_assert(getPublicFunctions().encrypt);
    // The requested multiplication depth becomes the top chain index; it is checked against the
    // library's maxLevel further down, before any key is made.
    topChainIndex = req.multiplicationDepth;
    parameterPreset = preset;
    heaan::Context ctx;
    {
      TilecryptTimer timer("HEaaN::makeContext");
      if (custom != nullptr) {
        ctx = heaan::makeContext(custom->logN, custom->chainLength, custom->basePrimeSize,
                                 custom->quantizePrimeSize, custom->tempPrimeSize,
                                 custom->numSwitchingKeyPolynomials, 1, getCudaDeviceIds());
      } else {
        ctx = heaan::makeContext(preset, getCudaDeviceIds());
      }
    }
    if (custom != nullptr) {
      // Rated before any key exists: parameters below the requested level
      // are refused and nothing is kept.
      const int actual = heaan::getSecurityLevel(ctx);
      // Only custom parameters are rated here; presets take their level from the preset table.
      if (actual < req.securityLevel)
        throw std::runtime_error(
          "HeaanContext::initCustom - Given parameters are not secure. Actual security level: " +
          std::to_string(actual) + ". Requested security level: " + std::to_string(req.securityLevel));
      securityLevel = req.securityLevel;
      basePrimeSize = custom->basePrimeSize;
      quantizePrimeSize = custom->quantizePrimeSize;
      tempPrimeSize = custom->tempPrimeSize;
      numSwitchingKeyPolynomials = custom->numSwitchingKeyPolynomials;
    } else {
      securityLevel = HeaanParameters::presets().at(preset).securityLevel;
    }
    if (req.bootstrappable) {
      // The bootstrapper refuses presets it cannot serve: before any key.
      const heaan::KeyPack noKeys(ctx);
      const heaan::HomEvaluator probe(ctx, noKeys);
      heaan::Bootstrapper check(probe, false);
    }
    // For example a depth of 10 on a context whose maxLevel is 9 throws here, and nothing has been
    // kept yet.
    if (topChainIndex > ctx->maxLevel())
      throw std::runtime_error("HeaanContext::init - the parameters offer fewer levels than requested");
    // The context is kept and a fresh secret key generated only after every parameter check has
    // passed.
    context = ctx;
    secretKey = std::make_shared<heaan::SecretKey>(context);
    heaan::KeyGenerator gen(context, getSecretKey(DEVICE_CPU, 0));
    const PublicFunctions& pf = getPublicFunctions();
    {
      TilecryptTimer timer("HEaaN::KeyGenerator:genEncKey");
      gen.genEncKey();
    }
    // Bootstrapping needs the multiplication key too.
    if (pf.relinearize || req.bootstrappable) {
      TilecryptTimer timer("HEaaN::KeyGenerator:genMultKey");
      gen.genMultKey();
    }
    // DEFAULT_ROTATIONS asks for the library's bundle of rotation keys; CUSTOM_ROTATIONS asks for
    // one key per listed step.
    if (pf.rotate == DEFAULT_ROTATIONS) {
      TilecryptTimer timer("HEaaN::KeyGenerator:genRotKeyBundle");
      gen.genRotKeyBundle();
    } else if (pf.rotate == CUSTOM_ROTATIONS) {
      for (int step : pf.rotationSteps) {
        // Positive steps get left-rotation keys; any other step gets a right-rotation key by its
        // magnitude, so a step of -3 yields a right key for 3.
        if (step > 0) {
          TilecryptTimer timer("HEaaN::KeyGenerator:genLeftRotKey");
          gen.genLeftRotKey(step);
        } else {
          TilecryptTimer timer("HEaaN::KeyGenerator:genRightRotKey");
          gen.genRightRotKey(-static_cast<long>(step));
        }
      }
    }
    // Bootstrapping needs its own rotation keys, sized for the full slot count.
    if (req.bootstrappable)
      gen.genRotKeysForBootstrap(heaan::getLogFullSlots(context), false);
    if (pf.conjugate != CONJUGATION_SUPPORT_FALSE) {
      TilecryptTimer timer("HEaaN::KeyGenerator:genConjKey");
      gen.genConjKey();
    }
    // The key pack is taken after every key has been generated, since the evaluator built below
    // works with this pack.
    keyPack = std::make_shared<heaan::KeyPack>(gen.getKeyPack());
    endecoder = std::make_shared<heaan::EnDecoder>(context);
    encryptor = std::make_shared<heaan::Encryptor>(context);
    decryptor = std::make_shared<heaan::Decryptor>(context);
    evaluator = std::make_shared<heaan::HomEvaluator>(context, getKeyPack());
    // Computed after context is set, so getDefaultScale averages the library's per-level scales
    // instead of falling back to the base class.
    defaultScale = getDefaultScale();
    // buildBootstrapper needs the evaluator built just above, and initBootstrap runs after the
    // bootstrapper exists.
    if (req.bootstrappable) {
      buildBootstrapper();
      initBootstrap();
    }
  } catch (...) {
    resetOwnState();
    restoreBaseState(old);
    throw;
  }
}

// Needs the evaluator already built, since getEvaluator asserts it; the boot constants are made
// for the full slot count.
void HeaanContext::buildBootstrapper()
{
  bootstrapper = std::make_shared<heaan::Bootstrapper>(getEvaluator(), false);
  TilecryptTimer timer("HEaaN::Bootstrapper::makeBootConstants");
  bootstrapper->makeBootConstants(heaan::getLogFullSlots(context));
}

// Returns every field of this class to its uninitialized value; the base state is not touched
// here, so doInit restores it separately.
void HeaanContext::resetOwnState()
{
  bootstrapper.reset();
  context.reset();
  keyPack.reset();
  secretKey.reset();
  endecoder.reset();
  encryptor.reset();
  evaluator.reset();
  decryptor.reset();
  parameterPreset = heaan::ParameterPreset::CUSTOM;
  basePrimeSize = quantizePrimeSize = tempPrimeSize = numSwitchingKeyPolynomials = 0;
  securityLevel = 128;
  topChainIndex = -1;
}

// ---------------------------------------------------------------------------
// Factories

std::shared_ptr<AbstractCiphertext> HeaanContext::createAbstractCipher() const
{
  // The new object keeps a reference to this context, which must outlive it.
  return std::make_shared<HeaanCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> HeaanContext::createAbstractPlain() const
{
  return std::make_shared<HeaanPlaintext>(*this);
}

std::shared_ptr<AbstractMessage> HeaanContext::createAbstractMessage() const
{
  return std::make_shared<HeaanMessage>(*this);
}

std::shared_ptr<AbstractEncoder> HeaanContext::getEncoder() const
{
  return std::make_shared<HeaanEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator> HeaanContext::createAbstractBootstrapEvaluator(
  const BootstrapConfig& config) const
{
  return std::make_shared<HeaanBootstrapEvaluator>(*this, config);
}

// Returns a new, uninitialized context: no parameters or keys are carried over.
std::shared_ptr<HeContext> HeaanContext::clone() const
{
  return std::make_shared<HeaanContext>();
}

// ---------------------------------------------------------------------------
// Queries

int HeaanContext::slotCount() const
{
  validateInit();
  // For example a log of 15 full slots gives 32768 slots.
  return 1 << heaan::getLogFullSlots(context);
}

std::shared_ptr<std::vector<uint64_t>> HeaanContext::getModulusChain() const
{
  validateInit();
  return std::make_shared<std::vector<uint64_t>>(heaan::getPrimeList(context));
}

int HeaanContext::getNumDevicesOfType(DeviceType type) const
{
  // Only the CPU exists, as a single device.
  return type == DEVICE_CPU ? 1 : 0;
}

// Before init the base default is used; after it the value is the mean of the library's per-level
// scales, so {2^40, 2^42} gives 2.5 * 2^40.
double HeaanContext::getDefaultScale() const
{
  if (!context)
    return HeContext::getDefaultScale();
  std::vector<double> list = heaan::getDefaultScaleFactorList(context);
  return std::accumulate(list.begin(), list.end(), 0.0) / static_cast<double>(list.size());
}

double HeaanContext::getDefaultScale(int chainIndex) const
{
  validateInit();
  std::vector<double> list = heaan::getDefaultScaleFactorList(context);
  // Negative indices are rejected explicitly; an index past the end of the list makes at() throw
  // out_of_range as well.
  if (chainIndex < 0)
    throw std::out_of_range("HeaanContext::getDefaultScale - chain index " + std::to_string(chainIndex));
  return list.at(static_cast<size_t>(chainIndex));
}

std::string HeaanContext::getLibraryName() const { return HEAAN_LIBRARY_NAME; }

std::string HeaanContext::getSchemeName() const { return CKKS_SCHEME_NAME; }

std::string HeaanContext::getParameterPresetStr() const
{
  validateInit();
  if (parameterPreset == heaan::ParameterPreset::CUSTOM)
    return "CUSTOM";
  return HeaanParameters::presets().at(parameterPreset).name;
}

// Presets come straight from the table; a custom context synthesises a description, with the
// fractional precision equal to the quantize prime bits and the integer precision the difference,
// so base 42 and quantize 30 give 12.
HeaanParameterPreset HeaanContext::getHeaanParameterPreset() const
{
  validateInit();
  if (parameterPreset != heaan::ParameterPreset::CUSTOM) {
    auto presetIt = HeaanParameters::presets().find(parameterPreset);
    always_assert(presetIt != HeaanParameters::presets().end());
    return presetIt->second;
  }
  HeaanParameterPreset p;
  p.preset = heaan::ParameterPreset::CUSTOM;
  p.name = "CUSTOM";
  p.numSlots = slotCount();
  p.multiplicationDepth = getTopChainIndex();
  p.fractionalPartPrecision = quantizePrimeSize;
  p.integerPartPrecision = basePrimeSize - quantizePrimeSize;
  p.bootstrappable = false;
  p.supportsExtendedRange = false;
  p.chainIndexAfterBootstrapping = -1;
  p.securityLevel = 128;
  return p;
}

// The custom parameters add the temporary prime size and switching-key polynomial count, which no
// preset entry records.
std::string HeaanContext::getSignature() const
{
  validateInit();
  const HeaanParameterPreset p = getHeaanParameterPreset();
  std::ostringstream s;
  s << "HEaaN-SDK ContextData:\n";
  s << "HEaaN ParameterPreset= " << getParameterPresetStr() << "\n";
  s << "Has secret key= " << (hasSecretKey() ? "true" : "false") << "\n";
  s << "Bootstrappable= " << (getBootstrappable() ? "true" : "false") << "\n";
  s << "Security level= " << getSecurityLevel() << "\n";
  s << "Top chain index= " << getTopChainIndex() << "\n";
  s << "Number of slots= " << slotCount() << "\n";
  s << "Integer part precision= " << p.integerPartPrecision << "\n";
  s << "Fractional part precision= " << p.fractionalPartPrecision << "\n";
  if (parameterPreset == heaan::ParameterPreset::CUSTOM) {
    s << "Temporary primes size= " << tempPrimeSize << "\n";
    s << "Number of switching keys polynomials= " << numSwitchingKeyPolynomials << "\n";
  }
  return s.str();
}

// The HEaaN part is printed only when initialized, because getSignature calls validateInit.
void HeaanContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (isInitialized())
    out << getSignature() << std::endl;
}

// Reads the measures from a JSON file under the resources directory; a missing file throws.
std::map<std::string, int64_t> HeaanContext::getEstimatedMeasures() const
{
  const std::string path = getResourcesDir() + "/optimizer/heaan.json";
  if (!FileUtils::fileExists(path))
    throw std::runtime_error("HEaaN measures file not found at: " + path);
  std::ifstream in = FileUtils::openIfstream(path, std::ios_base::binary,
                                             std::ios_base::badbit | std::ios_base::failbit);
  JsonWrapper jw;
  jw.load(in);
  return jw.getAsIntMap();
}

// One bound per chain index from 0 to the top, each 2^p - 1; a custom context with base 42 and
// quantize 30 uses p = 11, giving 2047, while presets take p from their integer part precision.
std::vector<double> HeaanContext::getMaxAllowedValues() const
{
  validateInit();
  const int p = parameterPreset == heaan::ParameterPreset::CUSTOM
                  ? basePrimeSize - quantizePrimeSize - 1
                  : HeaanParameters::presets().at(parameterPreset).integerPartPrecision;
  return std::vector<double>(static_cast<size_t>(topChainIndex) + 1, std::ldexp(1.0, p) - 1);
}

// Bootstrappable contexts bound bootstrapped values by 1.0.
double HeaanContext::getMaxAllowedBsValue() const
{
  validateInit();
  always_assert(getBootstrappable());
  return 1.0;
}

double HeaanContext::getAccurateScale(int chainIndex) const
{
  throw std::runtime_error("HeaanContext::getAccurateScale - Not implemented");
}

int HeaanContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  return HeaanParameters::getHeaanMinChainIndexForBootstrapping(getBootstrapConfig().range);
}

// Comes from getHeaanParameterPreset, so a custom context yields -1.
int HeaanContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  return getHeaanParameterPreset().chainIndexAfterBootstrapping;
}

// Any set of public functions that includes encryption is accepted.
bool HeaanContext::publicFunctionsSupported(const PublicFunctions& pf) const
{
  return pf.encrypt;
}

// There is no GPU to wait for.
void HeaanContext::cudaDeviceSynchronize() const {}

// ---------------------------------------------------------------------------
// Library objects

const heaan::KeyPack& HeaanContext::getKeyPack() const
{
  // Each library getter is valid only after init or loadImpl; before that, or after a failed load,
  // the assertion fires.
  always_assert(keyPack != nullptr);
  return *keyPack;
}

const heaan::EnDecoder& HeaanContext::getEndecoder() const
{
  always_assert(endecoder != nullptr);
  return *endecoder;
}

const heaan::Encryptor& HeaanContext::getEncryptor() const
{
  always_assert(encryptor != nullptr);
  return *encryptor;
}

const heaan::HomEvaluator& HeaanContext::getEvaluator() const
{
  always_assert(evaluator != nullptr);
  return *evaluator;
}

const heaan::Decryptor& HeaanContext::getDecryptor() const
{
  always_assert(decryptor != nullptr);
  return *decryptor;
}

const heaan::Bootstrapper& HeaanContext::getBootstrapper() const
{
  always_assert(bootstrapper != nullptr);
  return *bootstrapper;
}

const heaan::SecretKey& HeaanContext::getSecretKey(DeviceType type, int deviceId) const
{
  // After loadImpl there is no secret key until loadSecretKey supplies one; only the CPU copy
  // exists.
  if (!secretKey)
    throw std::runtime_error("HeaanContext::getSecretKey - This context has no secret key.");
  if (type != DEVICE_CPU)
    throw std::runtime_error("HeaanContext::getSecretKey - This context does not supports GPU.");
  return *secretKey;
}

// ---------------------------------------------------------------------------
// Persistence

std::string HeaanContext::getFilePath(const std::string& dir, const std::string& name)
{
  return dir + "/" + name;
}

// Copies a file into the stream as a 32-bit length followed by its bytes; tellg returning -1 or a
// size above MAX_CONTEXT_FILE_LENGTH throws before anything is written.
void HeaanContext::saveFileToStream(const std::string& path, std::ostream& out) const
{
  std::ifstream in = FileUtils::openIfstream(path, std::ios_base::binary,
                                             std::ios_base::badbit | std::ios_base::failbit);
  in.seekg(0, std::ios_base::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || size > MAX_CONTEXT_FILE_LENGTH)
    throw std::runtime_error("HeaanContext::saveImpl - the library context file is too large to carry");
  in.seekg(0, std::ios_base::beg);
  std::vector<char> bytes(static_cast<size_t>(size));
  in.read(bytes.data(), size);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(size));
  out.write(bytes.data(), size);
}

// Reverses saveFileToStream: the length must lie in 0..MAX_CONTEXT_FILE_LENGTH and exactly that
// many bytes must be read, or it throws before creating the file at path, which is otherwise
// truncated and rewritten.
void HeaanContext::loadFileFromStream(const std::string& path, std::istream& in) const
{
  const int32_t n = BinIoUtils::readInt32(in);
  if (n < 0 || n > MAX_CONTEXT_FILE_LENGTH)
    throw std::runtime_error("HeaanContext::loadImpl - invalid library context file length " + std::to_string(n));
  std::vector<char> bytes(static_cast<size_t>(n));
  in.read(bytes.data(), n);
  if (in.gcount() != n)
    throw std::runtime_error("HeaanContext::loadImpl - the stream ends inside the library context file");
  std::ofstream out = FileUtils::openOfstream(path, std::ios_base::binary | std::ios_base::trunc,
                                              std::ios_base::badbit | std::ios_base::failbit);
  out.write(bytes.data(), n);
  out.close();
}

// Writes the base state, then the preset, top chain index, security level, the four custom sizes
// for CUSTOM only, the length-prefixed library context file and the key pack; loadImpl must read
// in this same order.
void HeaanContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  TilecryptTimer timer("HeaanContext::saveImpl");
  validateInit();
  // The body is assembled first so that a failure writes nothing of it.
  std::ostringstream body;
  BinIoUtils::writeInt32(body, static_cast<int32_t>(parameterPreset));
  BinIoUtils::writeInt32(body, topChainIndex);
  BinIoUtils::writeInt32(body, securityLevel);
  if (parameterPreset == heaan::ParameterPreset::CUSTOM) {
    BinIoUtils::writeInt32(body, basePrimeSize);
    BinIoUtils::writeInt32(body, quantizePrimeSize);
    BinIoUtils::writeInt32(body, tempPrimeSize);
    BinIoUtils::writeInt32(body, numSwitchingKeyPolynomials);
  }
  {
    // The library can only save its context to a file, so it goes through a temporary directory
    // that is removed as soon as the bytes are copied, even when saving throws.
    TempDir dir;
    const std::string path = getFilePath(dir.path, contextFileName);
    heaan::saveContextToFile(context, path);
    saveFileToStream(path, body);
  }
  getKeyPack().save(body);
  // The base state goes to out only after the body was built, so a failure above leaves out
  // untouched.
  HeContext::saveImpl(out, pf);
  const std::string bytes = body.str();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void HeaanContext::loadImpl(std::istream& in)
{
  TimerSection section("HeaanContext::loadImpl");
  // A held library context means init or a load already succeeded; loading over it is refused.
  if (context)
    throw std::runtime_error("This context is already initialized");
  HeContext::loadImpl(in);
  const int32_t preset = BinIoUtils::readInt32(in);
  if (!isKnownPreset(preset))
    throw std::runtime_error("HeaanContext::loadImpl - unknown parameter preset " + std::to_string(preset));
  const int32_t top = BinIoUtils::readInt32(in);
  const int32_t level = BinIoUtils::readInt32(in);
  // Security levels outside 0..256 are rejected as corrupt input.
  if (level < 0 || level > 256)
    throw std::runtime_error("HeaanContext::loadImpl - invalid security level " + std::to_string(level));
  int32_t custom[4] = {0, 0, 0, 0};
  const auto p = static_cast<heaan::ParameterPreset>(preset);
  if (p == heaan::ParameterPreset::CUSTOM)
    for (int32_t& v : custom)
      v = BinIoUtils::readInt32(in);
  // The library loads its context only from a file, so the carried bytes are written to a
  // temporary directory first.
  heaan::Context ctx;
  {
    TempDir dir;
    const std::string path = getFilePath(dir.path, contextFileName);
    loadFileFromStream(path, in);
    TilecryptTimer timer("HEaaN::makeContextFromFile");
    ctx = heaan::makeContextFromFile(path, getCudaDeviceIds());
  }
  // The stored preset, custom sizes, top chain index and slot count are each cross-checked against
  // the loaded library context, so inconsistent input throws before any field changes.
  if (ctx->preset() != p)
    throw std::runtime_error("HeaanContext::loadImpl - the library context does not match the preset");
  if (p == heaan::ParameterPreset::CUSTOM &&
      (ctx->basePrimeBits() != custom[0] || ctx->quantizePrimeBits() != custom[1] ||
       ctx->tempPrimeBits() != custom[2] || ctx->gadgetRank() != custom[3]))
    throw std::runtime_error("HeaanContext::loadImpl - the library context does not match the custom parameters");
  if (top < 0 || top > ctx->maxLevel())
    throw std::runtime_error("HeaanContext::loadImpl - invalid top chain index " + std::to_string(top));
  // A slot count of -1 in the requirement means none was requested and skips the check.
  if (getHeConfigRequirement().numSlots != -1 &&
      static_cast<size_t>(getHeConfigRequirement().numSlots) != ctx->slotCount())
    throw std::runtime_error("HeaanContext::loadImpl - the library context does not match the slot count");
  auto pack = std::make_shared<heaan::KeyPack>(ctx);
  pack->load(in);
  if (!pack->hasEncKey())
    throw std::runtime_error("HeaanContext::loadImpl - the key pack has no encryption key");
  // A bootstrappable context needs the bootstrap plan, bootstrap keys and multiplication key;
  // without them bootstrapping could not run later.
  if (getBootstrappable() && (!ctx->bootstrapPlan() || !pack->hasBootstrapKeys() || !pack->hasMultKey()))
    throw std::runtime_error("HeaanContext::loadImpl - a bootstrappable context without its bootstrapping keys");

  // Everything is read and checked: nothing below can fail on the input.
  parameterPreset = p;
  topChainIndex = top;
  securityLevel = level;
  basePrimeSize = custom[0];
  quantizePrimeSize = custom[1];
  tempPrimeSize = custom[2];
  numSwitchingKeyPolynomials = custom[3];
  context = ctx;
  keyPack = pack;
  // A loaded context carries public keys only; any secret key from before is dropped.
  secretKey.reset();
  endecoder = std::make_shared<heaan::EnDecoder>(context);
  encryptor = std::make_shared<heaan::Encryptor>(context);
  decryptor = std::make_shared<heaan::Decryptor>(context);
  evaluator = std::make_shared<heaan::HomEvaluator>(context, getKeyPack());
  // Building the bootstrapper can still fail; the fields set above are then reset before
  // rethrowing.
  if (getBootstrappable()) {
    try {
      buildBootstrapper();
      initBootstrapEvaluator();
    } catch (...) {
      resetOwnState();
      throw;
    }
  }
}

// Writes the base part, then either the seed alone or the whole key; loadSecretKey must be given
// the matching seedOnly flag.
void HeaanContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  validateInit();
  if (!hasSecretKey())
    throw std::runtime_error("this HeContext does not have a secret key");
  HeContext::saveSecretKey(out, seedOnly);
  if (seedOnly)
    getSecretKey(DEVICE_CPU, 0).saveSeedOnly(out);
  else
    getSecretKey(DEVICE_CPU, 0).save(out);
}

// The secret-key check comes before validateInit, so a context already holding a key refuses
// first; the library key is then built from the rest of the stream.
void HeaanContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  if (hasSecretKey())
    throw std::runtime_error("this HeContext already has a secret key");
  validateInit();
  HeContext::loadSecretKey(in, seedOnly);
  secretKey = std::make_shared<heaan::SecretKey>(context, in);
}

} // namespace tilecrypt
