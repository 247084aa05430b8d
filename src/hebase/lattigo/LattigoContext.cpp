/*
 * Implements the Lattigo backend of HeContext: it picks parameters for a requirement, generates or
 * loads the keys, and hands out per-thread evaluators and the ciphertext, plaintext, encoder and
 * bootstrap objects built on them. A requirement takes one of five paths: a table preset for
 * classic and bootstrappable contexts, parameters built from bit sizes of moduli for insecure ones
 * (security level 0 or below), and hierarchical parameter pairs from LattigoUtils, with or without
 * bootstrapping. The negotiation queries (feasibility, best depth, best precision, actual
 * requirement) follow the same split as init. Init and load both end by installing one complete
 * State, or an empty one on failure, and save writes the frames in the order load reads them.
 */
#include "hebase/lattigo/LattigoContext.h"

#include <climits>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/HeUtils.h"
#include "hebase/lattigo/LattigoCiphertext.h"
#include "hebase/lattigo/LattigoEncoder.h"
#include "hebase/lattigo/LattigoPlaintext.h"
#include "hebase/lattigo/LattigoUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Directories.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/TimerSection.h"
#include "math/MathUtils.h"

namespace tilecrypt {

using namespace gobridge;

// Rows with false in the bootstrappable column give only a classical parameter index and -1 as the
// chain index after bootstrapping; the bootstrappable rows give only a bootstrapping parameter
// index, and initClassicContext and initBootstrappableContext each dereference the one their kind
// has.
const std::vector<LattigoPreset> LattigoContext::presets = {
  {"PN12QP109", 0, std::nullopt, 2048, 1, 128, 32.0, 37, false, -1},
  {"PN13QP218", 1, std::nullopt, 4096, 5, 128, 30.0, 33, false, -1},
  {"PN14QP438", 2, std::nullopt, 8192, 9, 128, 34.0, 45, false, -1},
  {"PN15QP880", 3, std::nullopt, 16384, 17, 128, 40.0, 50, false, -1},
  {"PN16QP1761", 4, std::nullopt, 32768, 33, 128, 45.0, 55, false, -1},
  {"N16QP1767H32768H32", std::nullopt, 0, 32768, 28, 128, 40.0, 60, true, 13},
  {"N16QP1788H32768H32", std::nullopt, 1, 32768, 27, 128, 45.0, 60, true, 9},
  {"N16QP1793H32768H32", std::nullopt, 2, 32768, 25, 128, 30.0, 55, true, 12},
  {"N15QP880H16384H32", std::nullopt, 3, 16384, 15, 128, 40.0, 20, true, 4},
};

namespace {

// The Lattigo backend registers itself when the library is loaded.
const bool lattigoRegistered = HeContext::internalRegisterContext(new LattigoContext());

// Index of the bootstrapping parameters of the hierarchical pair.
constexpr uint8_t HIERARCHICAL_BOOTSTRAP_PARAMS = 4;
// Slots of the hierarchical bootstrapping pair (its ring has N = 2^16).
constexpr int HIERARCHICAL_BOOTSTRAP_SLOTS = 32768;
// Becomes chainIndexAfterBootstrapping on the hierarchical bootstrappable path.
constexpr int32_t HIERARCHICAL_CHAIN_INDEX_AFTER_BOOTSTRAPPING = 9;

// The position of the highest set bit: 5 (binary 101) gives 3, 1 gives 1, and 0 gives 0.
int bitLength(uint64_t v)
{
  int b = 0;
  while (v) {
    ++b;
    v >>= 1;
  }
  return b;
}

// One frame: the byte count (8 bytes), then the object's marshalled bytes.
template <class H, class F>
void writeFrame(std::ostream& out, const H& object, F marshal)
{
  // Marshalling goes to a buffer first because the 8-byte length has to be written before the
  // bytes, so that readFrameBytes can check it before reading.
  std::stringstream ss;
  marshal(object, ss);
  const std::string bytes = ss.str();
  BinIoUtils::writeInt64(out, static_cast<int64_t>(bytes.size()));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads one frame.
std::stringstream readFrameBytes(std::istream& in)
{
  const int64_t len = BinIoUtils::readInt64(in);
  // A negative or oversized length is refused before any memory is taken for the frame.
  if (len < 0 || len > LattigoContext::MAX_FRAME_BYTES)
    throw std::runtime_error("Input stream is corrupt: a Lattigo object frame claims " + std::to_string(len) +
                             " bytes");
  return std::stringstream(LattigoContext::readBytes(in, len, "a Lattigo object frame"));
}

template <class F>
auto readFrame(std::istream& in, F unmarshal)
{
  // The unmarshaller gets a stream holding exactly the frame's bytes, so it cannot read into the
  // next frame.
  std::stringstream ss = readFrameBytes(in);
  return unmarshal(ss);
}

} // namespace

// Reads len bytes, or throws, naming what, if the stream ends sooner.
std::string LattigoContext::readBytes(std::istream& in, int64_t len, const char* what)
{
  std::string bytes;
  // The string grows one 1 MiB chunk at a time, so a corrupt length is found at the real end of
  // the data instead of after one allocation of the claimed size; a length of 2.5 MiB is read as
  // 1, 1 and 0.5 MiB, and a length of 0 gives an empty string.
  constexpr int64_t CHUNK = int64_t(1) << 20;
  for (int64_t done = 0; done < len;) {
    const int64_t n = std::min(CHUNK, len - done);
    const size_t at = bytes.size();
    bytes.resize(at + static_cast<size_t>(n));
    in.read(&bytes[at], static_cast<std::streamsize>(n));
    if (in.gcount() != n)
      throw std::runtime_error(std::string("Input stream is corrupt: ") + what + " ends early");
    done += n;
  }
  return bytes;
}

bool LattigoPreset::satisfiesRequirement(const HeConfigRequirement& req) const
{
  // Bootstrappability and slot count must match exactly; depth, security and both precisions need
  // only reach the requirement. A non-bootstrappable request for 4096 slots and depth 3 matches
  // PN13QP218, whose depth is 5.
  return bootstrappable == req.bootstrappable && numSlots == req.numSlots && mulDepth >= req.multiplicationDepth &&
         securityLevel >= req.securityLevel &&
         static_cast<double>(req.fractionalPartPrecision) <= fractionalPartPrecision &&
         integerPartPrecision >= req.integerPartPrecision;
}

LattigoContext::LattigoContext()
{
  // These traits hold from construction; parameters and keys exist only after init or load.
  traits.setSupportsCKKSBootstrapping(true);
  traits.setSupportsExplicitRescale(true);
  traits.setAutomaticallyManagesChainIndices(true);
  traits.setSupportsChainIndices(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsValuesLimitation(true);
  traits.setSupportsBsValuesLimitation(true);
}

LattigoContext::~LattigoContext()
{
  // Released as the members are declared, the bootstrapping key first.
  bootstrappingKey = {};
  rotationSteps.clear();
  evaluators.clear();
}

std::shared_ptr<HeContext> LattigoContext::clone() const
{
  // Returns a new uninitialised context: no parameters or keys are carried over.
  return std::make_shared<LattigoContext>();
}

// ---------------------------------------------------------------------------
// Negotiation

std::optional<LattigoPreset> LattigoContext::getMostSuitablePreset(const HeConfigRequirement& req) const
{
  std::optional<LattigoPreset> best;
  int bestDepth = std::numeric_limits<int32_t>::max();
  for (const LattigoPreset& p : presets) {
    // The shallowest matching preset wins; on equal depth the earlier row stays, since the
    // comparison is strict.
    if (p.satisfiesRequirement(req) && p.mulDepth < bestDepth) {
      best = p;
      bestDepth = p.mulDepth;
    }
  }
  return best;
}

int LattigoContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  // Only answered before init; the three asserted fields must be set because the feasibility
  // checks compare them.
  validateNotInit();
  if (req.numSlots == -1)
    always_assert_fail("req.numSlots != -1", __FILE__, __LINE__, __func__);
  if (req.fractionalPartPrecision == -1)
    always_assert_fail("req.fractionalPartPrecision != -1", __FILE__, __LINE__, __func__);
  if (req.integerPartPrecision == -1)
    always_assert_fail("req.integerPartPrecision != -1", __FILE__, __LINE__, __func__);
  // The insecure and hierarchical paths build their own parameters: their
  // depth is that of the parameters they would get.
  if (isHierarchical(req) || (!req.bootstrappable && req.securityLevel <= 0)) {
    // The rest of the requirement is tested at depth 0, so the answer does not depend on the depth
    // asked for.
    HeConfigRequirement probe = req;
    const int limit = isHierarchical(req) ? INT_MAX : insecureMaxMulDepth;
    probe.multiplicationDepth = 0;
    if (!isConfigRequirementFeasible(probe))
      return -1;
    // An insecure context can go as deep as insecureMaxMulDepth whatever depth req names.
    if (!isHierarchical(req))
      return limit;
    Params small, large;
    if (req.bootstrappable)
      LattigoUtils::genHierarchicalKeysBtsParams(small, large);
    else
      LattigoUtils::genHierarchicalKeysParams(req.numSlots, small, large);
    // The hierarchical depth is the top level of the small parameters, those the context computes
    // with.
    return static_cast<int>(maxLevel(small));
  }
  int best = -1;
  // Presets must reach the requested depth, so the largest depth among the matches is returned, or
  // -1 when none matches.
  for (const LattigoPreset& p : presets)
    if (p.satisfiesRequirement(req))
      best = std::max(best, p.mulDepth);
  return best;
}

bool LattigoContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  req.assertComplete();
  // With bootstrapping the hierarchical parameters take no slot count, so only these fixed bounds
  // are checked.
  if (isHierarchical(req) && req.bootstrappable)
    return req.numSlots == HIERARCHICAL_BOOTSTRAP_SLOTS && req.securityLevel == 128 &&
           req.fractionalPartPrecision <= 40 && req.integerPartPrecision <= 20;
  if (isHierarchical(req)) {
    Params small, large;
    try {
      // Parameter generation rejects unsupported slot counts with std::invalid_argument, which
      // becomes a plain "not feasible".
      LattigoUtils::genHierarchicalKeysParams(req.numSlots, small, large);
    } catch (const std::invalid_argument&) {
      return false;
    }
    // Compared in bits: log2 of the scale and the bit length of q_0.
    if (static_cast<uint64_t>(static_cast<int64_t>(req.multiplicationDepth)) > maxLevel(small))
      return false;
    if (static_cast<double>(req.fractionalPartPrecision) > std::log2(paramsScale(small)))
      return false;
    if (static_cast<uint64_t>(static_cast<int64_t>(req.integerPartPrecision)) >
        static_cast<uint64_t>(bitLength(getQi(small, 0))))
      return false;
    return true;
  }
  // An insecure requirement needs a power-of-2 slot count within the supported range, a bounded
  // total precision, at least the minimum fractional precision and a bounded depth.
  if (!req.bootstrappable && req.securityLevel <= 0)
    return req.numSlots <= getMaxSupportedNumSlots() && req.numSlots >= getMinSupportedNumSlots() &&
           MathUtils::isPowerOf2(static_cast<unsigned long>(req.numSlots)) &&
           req.fractionalPartPrecision + req.integerPartPrecision <= insecureMaxTotalPrecision &&
           req.fractionalPartPrecision >= insecureMinFractionalPrecision &&
           req.multiplicationDepth <= insecureMaxMulDepth;
  return getMostSuitablePreset(req).has_value();
}

HeConfigRequirement LattigoContext::getActualConfigRequirement(const HeConfigRequirement& req) const
{
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error(
      "LattigoContext::getActualConfigRequirement: Given configuration requirement is not feasible");
  // These paths build their parameters from the requirement itself, so it is returned unchanged,
  // bootstrapConfig included.
  if (isHierarchical(req) || (!req.bootstrappable && req.securityLevel <= 0))
    return req;
  // The other fields are replaced by what the chosen preset really gives, which can exceed what
  // was asked, such as depth 5 for a request of 3.
  const LattigoPreset p = *getMostSuitablePreset(req);
  HeConfigRequirement res = req;
  res.securityLevel = p.securityLevel;
  res.numSlots = p.numSlots;
  res.multiplicationDepth = p.mulDepth;
  res.fractionalPartPrecision = static_cast<int>(p.fractionalPartPrecision);
  res.integerPartPrecision = p.integerPartPrecision;
  if (req.bootstrappable)
    res.bootstrapConfig = getBootstrapChainIndexes(req);
  else
    res.bootstrapConfig.reset();
  return res;
}

int LattigoContext::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req) const
{
  if (!isConfigRequirementFeasible(req))
    return -1;
  // With no preset involved the fractional part may take all the precision the integer part
  // leaves, that is insecureMaxTotalPrecision minus integerPartPrecision.
  if (req.securityLevel <= 0 && !req.bootstrappable)
    return insecureMaxTotalPrecision - req.integerPartPrecision;
  return getActualConfigRequirement(req).fractionalPartPrecision;
}

BootstrapConfig LattigoContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  std::optional<LattigoPreset> p = getMostSuitablePreset(req);
  if (!p.has_value())
    throw std::runtime_error("There is no suitable Lattigo preset.");
  BootstrapConfig c;
  c.targetChainIndex = p->chainIndexAfterBootstrapping;
  // The target comes from the preset, and a minimum of 0 lets a ciphertext be bootstrapped as late
  // as the last level.
  c.minChainIndexForBootstrapping = 0;
  return c;
}

bool LattigoContext::publicFunctionsSupported(const PublicFunctions& pf) const
{
  // Of the public functions only encrypt is required; the other flags are not checked here.
  return pf.encrypt;
}

// ---------------------------------------------------------------------------
// Initialisation

void LattigoContext::init(const HeConfigRequirement& req)
{
  TimerSection section("LattigoContext::init");
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Lattigo does not support the requested requirements.");
  // The common state is saved so that a failure in any step below restores it with the backend
  // state emptied.
  const BaseState old = saveBaseState();
  try {
    HeContext::init(req);
    // Bootstrappable and hierarchical is tested first, so a requirement with both takes the
    // combined path and not the plain bootstrappable one.
    if (req.bootstrappable && isHierarchical(req))
      initHierarchicalBootstrappableContext(req);
    else if (req.bootstrappable)
      initBootstrappableContext(req);
    else if (isHierarchical(req))
      initHierarchicalContext(req);
    else if (req.securityLevel <= 0)
      initInsecureContext(req);
    else
      initClassicContext(req);
    // commonInit needs the relinearization and rotation keys that every path has generated by now.
    commonInit();
  } catch (...) {
    // Never a half-built context marked initialised: back to the empty one.
    install(State());
    restoreBaseState(old);
    throw;
  }
}

void LattigoContext::initClassicContext(const HeConfigRequirement& req)
{
  TimerSection section("LattigoContext::initClassicContext");
  const LattigoPreset p = *getMostSuitablePreset(req);
  securityLevel = p.securityLevel;
  // scale holds bits, 34.0 for PN14QP438, not the scale factor; getMaxAllowedValues raises 2 to
  // it.
  scale = p.fractionalPartPrecision;
  fractionalPartPrecision = static_cast<int32_t>(p.fractionalPartPrecision);
  integerPartPrecision = p.integerPartPrecision;
  params = getDefaultClassicalParams(static_cast<uint8_t>(*p.defaultParamsIndex));
  generateKeys(req);
}

void LattigoContext::initBootstrappableContext(const HeConfigRequirement& req)
{
  TimerSection section("LattigoContext::initBootstrappableContext");
  const LattigoPreset p = *getMostSuitablePreset(req);
  securityLevel = p.securityLevel;
  scale = p.fractionalPartPrecision;
  fractionalPartPrecision = static_cast<int32_t>(p.fractionalPartPrecision);
  integerPartPrecision = p.integerPartPrecision;
  chainIndexAfterBootstrapping = p.chainIndexAfterBootstrapping;
  const auto index = static_cast<uint8_t>(*p.bootstrappingParamsIndex);
  // bootstrapParams is set before generateKeys, which takes the sparse secret key's weight from
  // it; initBootstrap comes after the bootstrapping key exists.
  bootstrapParams = getBootstrappingParams(index);
  params = gobridge::params(index);
  generateKeys(req);
  initBootstrap();
}

void LattigoContext::initHierarchicalContext(const HeConfigRequirement& req)
{
  TimerSection section("LattigoContext::initHierarchicalContext");
  // Both parameter sets come from the slot count; the first becomes params, the set the encoder,
  // encryptor and evaluators are built on.
  LattigoUtils::genHierarchicalKeysParams(req.numSlots, params, largeParams);
  initParamsConfig(params, req);
  generateKeys(req);
}

void LattigoContext::initHierarchicalBootstrappableContext(const HeConfigRequirement& req)
{
  TimerSection section("LattigoContext::initHierarchicalBootstrappableContext");
  LattigoUtils::genHierarchicalKeysBtsParams(params, largeParams);
  initParamsConfig(params, req);
  chainIndexAfterBootstrapping = HIERARCHICAL_CHAIN_INDEX_AFTER_BOOTSTRAPPING;
  generateKeys(req);
}

void LattigoContext::initInsecureContext(const HeConfigRequirement& req)
{
  TimerSection section("LattigoContext::initInsecureContext");
  securityLevel = 0;
  fractionalPartPrecision = req.fractionalPartPrecision;
  integerPartPrecision = req.integerPartPrecision;
  scale = static_cast<double>(req.fractionalPartPrecision);
  // The ring degree is twice the slot count: 4096 slots give ceil(log2 4096) + 1 = 13, a ring of
  // 8192.
  const uint64_t logN = static_cast<uint64_t>(std::ceil(std::log2(static_cast<double>(req.numSlots)))) + 1;
  // q_0 holds both precisions and each further modulus the fractional one: integer 10, fractional
  // 30 and depth 3 give q = {40, 30, 30, 30} bits and p = {40}.
  std::vector<uint8_t> q{static_cast<uint8_t>(req.integerPartPrecision + req.fractionalPartPrecision)};
  // A negative depth adds no moduli, through the max with 0.
  q.insert(q.end(), static_cast<size_t>(std::max(0, req.multiplicationDepth)),
           static_cast<uint8_t>(req.fractionalPartPrecision));
  // One P modulus as large as q_0: a P below the Q moduli would let key
  // switching (rotations) add an error of about q_i / P times the key noise.
  const std::vector<uint8_t> p{q.front()};
  params = newParametersFromLogModuli(logN, q, p, static_cast<uint8_t>(req.fractionalPartPrecision));
  generateKeys(req);
}

void LattigoContext::initParamsConfig(const Params& p, const HeConfigRequirement& req)
{
  // Bits, as on the other paths: log2 of the scale and the bit length of q_0.
  securityLevel = req.securityLevel;
  // A parameter scale of 2^40 gives scale 40 and fractionalPartPrecision 40, and a 60-bit q_0
  // gives integerPartPrecision 60.
  scale = std::log2(paramsScale(p));
  fractionalPartPrecision = static_cast<int32_t>(scale);
  integerPartPrecision = bitLength(getQi(p, 0));
}

void LattigoContext::commonInit()
{
  TimerSection section("LattigoContext::commonInit");
  // The evaluators made by getEvaluator are built on this key, from the relinearization key and
  // the rotation keys.
  evaluationKey = makeEvaluationKey(relinKey, rotationKeys);
}

void LattigoContext::install(State&& s)
{
  // The lock keeps getEvaluator from building or returning an evaluator while the parameters and
  // keys are swapped.
  std::lock_guard<std::mutex> lock(evaluatorsMutex);
  // Cached evaluators were built from the old parameters and evaluation key, so they are dropped
  // and rebuilt on demand.
  evaluators.clear();
  params = s.params;
  largeParams = s.largeParams;
  keyGenerator = s.keyGenerator;
  secretKey = s.secretKey;
  publicKey = s.publicKey;
  relinKey = s.relinKey;
  rotationKeys = s.rotationKeys;
  largeRotationKeys = s.largeRotationKeys;
  btsRotationKeys = s.btsRotationKeys;
  btsLargeRotationKeys = s.btsLargeRotationKeys;
  btsSwitchingKey1 = s.btsSwitchingKey1;
  btsSwitchingKey2 = s.btsSwitchingKey2;
  evaluationKey = s.evaluationKey;
  bootstrapParams = s.bootstrapParams;
  bootstrappingKey = s.bootstrappingKey;
  secretKeyPresent = s.secretKeyPresent;
  rotationSteps = std::move(s.rotationSteps);
  securityLevel = s.securityLevel;
  scale = s.scale;
  fractionalPartPrecision = s.fractionalPartPrecision;
  integerPartPrecision = s.integerPartPrecision;
  chainIndexAfterBootstrapping = s.chainIndexAfterBootstrapping;
}

// ---------------------------------------------------------------------------
// Keys

void LattigoContext::generateKeys(const HeConfigRequirement& req)
{
  TimerSection section("LattigoContext::generateKeys");
  keyGenerator = newKeyGenerator(params);
  {
    // Non-hierarchical bootstrappable contexts get a sparse secret key whose weight comes from
    // bootstrapParams, so that must be set before this call.
    GoKeyPair pair = (!req.bootstrappable || isHierarchical(req))
                       ? genKeyPair(keyGenerator)
                       : genKeyPairSparse(keyGenerator, ephemeralSecretWeight(bootstrapParams));
    secretKey = pair.sk;
    publicKey = pair.pk;
  }
  secretKeyPresent = true;
  relinKey = genRelinearizationKey(keyGenerator, secretKey);
  // buildRotationKeys reads rotationSteps, so the steps come first; the hierarchical keys use the
  // requirement's level lists instead.
  buildRotationSteps(req);
  if (isHierarchical(req))
    buildHierarchicalRotationKeys(req);
  else
    buildRotationKeys();
  if (!req.bootstrappable)
    return;
  if (isHierarchical(req))
    buildHierarchicalBootstrappingKeys();
  else
    bootstrappingKey = genBootstrappingKey(keyGenerator, params, bootstrapParams, secretKey);
}

void LattigoContext::buildRotationSteps(const HeConfigRequirement& req)
{
  const PublicFunctions& pf = req.publicFunctions;
  std::vector<int> steps;
  switch (pf.rotate) {
  // Default keys cover the power-of-2 rotations of the slot count; custom ones are taken as
  // listed, and no rotations leaves the list empty.
  case DEFAULT_ROTATIONS: steps = HeUtils::getPowerOf2Rotations(slotCount()); break;
  case CUSTOM_ROTATIONS: steps = pf.rotationSteps; break;
  case NO_ROTATIONS: break;
  default:
    throw std::runtime_error("Unexpected rotate value in public functions " +
                             std::to_string(static_cast<int>(pf.rotate)));
  }
  rotationSteps = std::move(steps);
  // Custom steps get no dependency mapper; hierarchical contexts build it here for the steps that
  // genRotKeysFromHierarchicalKeys derives later.
  if (pf.rotate == DEFAULT_ROTATIONS || isHierarchical(req))
    initRotateDependencyMapper(rotationSteps);
}

void LattigoContext::buildRotationKeys()
{
  TimerSection section("LattigoContext::buildRotationKeys");
  rotationKeys = genRotationKeysForRotations(keyGenerator, secretKey, rotationSteps, false);
}

void LattigoContext::buildHierarchicalRotationKeys(const HeConfigRequirement& req)
{
  TimerSection section("LattigoContext::buildHierarchicalRotationKeys");
  const PublicFunctions& pf = req.publicFunctions;
  const std::vector<int> level0 = pf.level0RotationKeys;
  std::vector<int> level1 = pf.level1RotationKeys;
  if (level1.empty()) {
    // With no level-1 list, steps are 2^e for e from 0 in strides of round(1/hierarchicalRatio)
    // while e < log2(numSlots): 16384 slots and ratio 0.25 give stride 4 and steps 1, 16, 256,
    // 4096.
    const float stride = std::round(1.0f / pf.hierarchicalRatio);
    for (int e = 0; std::log2(static_cast<double>(req.numSlots)) > e;
         e = static_cast<int>(static_cast<float>(e) + stride))
      level1.push_back(1 << e);
  }
  // Level-1 keys are made under the large parameters, so the secret key is first expanded to them.
  const auto expanded = LattigoUtils::expandSecretKey(secretKey, params, largeParams);
  const auto largeGenerator = newKeyGenerator(largeParams);
  rotationKeys = genRotationKeysForRotations(keyGenerator, secretKey, level0, false);
  largeRotationKeys = genRotationKeysForRotations(largeGenerator, expanded, level1, false);
}

void LattigoContext::buildHierarchicalBootstrappingKeys()
{
  TimerSection section("LattigoContext::buildHierarchicalBootstrappingKeys");
  btsRotationKeys = genRotationKeysForRotations(keyGenerator, secretKey, LattigoUtils::SMALL_BTS_ROT_STEPS, true);
  const auto expanded = LattigoUtils::expandSecretKey(secretKey, params, largeParams);
  const auto largeGenerator = newKeyGenerator(largeParams);
  btsLargeRotationKeys =
    genRotationKeysForRotations(largeGenerator, expanded, LattigoUtils::LARGE_BTS_ROT_STEPS, false);
  // The bootstrapping parameters of the hierarchical pair are set here, after the rotation keys,
  // and are needed by the switching-key pair below.
  bootstrapParams = getBootstrappingParams(HIERARCHICAL_BOOTSTRAP_PARAMS);
  auto pair = genBootstrapSwkPair(params, bootstrapParams, secretKey);
  btsSwitchingKey1 = pair.first;
  btsSwitchingKey2 = pair.second;
}

void LattigoContext::genRotKeysFromHierarchicalKeys()
{
  // Works only on an initialised hierarchical context; the large keys are the source the ordinary
  // rotation keys are derived from.
  validateInit();
  if (largeParams.empty() || largeRotationKeys.empty())
    throw std::runtime_error(
      "LattigoContext::genRotKeysFromHierarchicalKeys - this context has no hierarchical rotation keys");
  LattigoUtils::genHierarchicalRotKeys(rotationKeys, params, largeParams, largeRotationKeys, rotationSteps);
  // Every requested step must now have a key, or the process stops on the assertion.
  for (int rot : rotationSteps)
    if (!isRotationExist(rot))
      always_assert_fail("isRotationExist(rot)", __FILE__, __LINE__, __func__);
  initRotateDependencyMapper(rotationSteps);
  // Bootstrappable contexts also get their bootstrapping key derived, which needs the
  // bootstrapping rotation keys made by genBootstrappingKeysFromHierarchicalKeys.
  if (getBootstrappable())
    genBootstrappingKeysFromHierarchicalKeys();
}

void LattigoContext::genBootstrappingKeysFromHierarchicalKeys()
{
  // The fixed list, and the rotations the stand-in's bootstrapping plan
  // needs beyond it.
  std::vector<int> steps = LattigoUtils::ROT_STEPS_BTS;
  for (int r : bootstrappingRotations(bootstrapParams))
    steps.push_back(r);
  LattigoUtils::genHierarchicalRotKeys(btsRotationKeys, params, largeParams, btsLargeRotationKeys, steps);
  // The bootstrapping key is assembled from the relinearization key, the derived rotation keys and
  // both switching keys, and initBootstrap runs only once it exists.
  bootstrappingKey = genBootstrappingKeyByParams(relinKey, btsRotationKeys, btsSwitchingKey2, btsSwitchingKey1);
  initBootstrap();
}

// ---------------------------------------------------------------------------
// Library objects

GoHandle<GoType::Encoder> LattigoContext::getLattigoEncoder() const
{
  // Each call builds a new encoder from the current parameters.
  return newEncoder(params);
}

GoHandle<GoType::Encryptor> LattigoContext::getLattigoEncryptor() const
{
  // Needs only the public key, so encryption also works in a context loaded without a secret key.
  return newEncryptorFromPk(params, publicKey);
}

GoHandle<GoType::Decryptor> LattigoContext::getLattigoDecryptor() const
{
  TimerSection section("LattigoContext::getLattigoDecryptor");
  if (!hasSecretKey())
    throw std::runtime_error("Can't create a decryptor as there is no secret key in the context.");
  return newDecryptor(params, secretKey);
}

const GoHandle<GoType::Evaluator>& LattigoContext::getEvaluator() const
{
  // Each thread gets one evaluator, built on first use from the current parameters and evaluation
  // key.
  const std::thread::id id = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(evaluatorsMutex);
  auto it = evaluators.find(id);
  if (it != evaluators.end())
    return *it->second;
  auto h = std::make_unique<GoHandle<GoType::Evaluator>>(newEvaluator(params, evaluationKey));
  const GoHandle<GoType::Evaluator>& ref = *h;
  evaluators.emplace(id, std::move(h));
  // The evaluator lives behind a unique_ptr, so the returned reference stays valid when the map
  // grows, until install or the destructor clears the map.
  return ref;
}

size_t LattigoContext::evaluatorCount() const
{
  // The number of threads that have obtained an evaluator since the last install.
  std::lock_guard<std::mutex> lock(evaluatorsMutex);
  return evaluators.size();
}

std::shared_ptr<AbstractCiphertext> LattigoContext::createAbstractCipher() const
{
  // The ciphertext keeps a reference to this context, which must outlive it.
  return std::make_shared<LattigoCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> LattigoContext::createAbstractPlain() const
{
  return std::make_shared<LattigoPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> LattigoContext::getEncoder() const
{
  TimerSection section("LattigoContext::getEncoder");
  return std::make_shared<LattigoEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator> LattigoContext::createAbstractBootstrapEvaluator(
  const BootstrapConfig& config) const
{
  return std::make_shared<LattigoBootstrapEvaluator>(*this, config);
}

// ---------------------------------------------------------------------------
// Accessors

int LattigoContext::slotCount() const
{
  return static_cast<int>(numSlots(params));
}

int LattigoContext::getTopChainIndex() const
{
  return static_cast<int>(maxLevel(params));
}

bool LattigoContext::isRotationExist(int rot) const
{
  // Only the ordinary rotation keys are searched, not the large or bootstrapping ones.
  return switchingKeyExist(rotationKeys, galoisElementForColumnRotationBy(params, rot));
}

std::vector<double> LattigoContext::getMaxAllowedValues() const
{
  validateInit();
  const int top = getTopChainIndex();
  std::vector<double> res(static_cast<size_t>(top) + 1);
  // Level 0 allows integer plus fractional bits and level i allows (i + 1) fractional bits: scale
  // 40, integer part 60 and top index 2 give {2^100, 2^80, 2^120}.
  res[0] = std::pow(2.0, integerPartPrecision + scale);
  for (int i = 1; i <= top; ++i)
    res[static_cast<size_t>(i)] = std::pow(2.0, (i + 1) * scale);
  return res;
}

void LattigoContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  // An uninitialised context prints only the common part.
  if (!isInitialized())
    return;
  out << "security level: " << securityLevel << std::endl;
  out << "Top chain index: " << getTopChainIndex() << std::endl;
  out << "Number of slots: " << slotCount() << std::endl;
  out << "scale: " << scale << std::endl;
  out << "fractionalPartPrecision: " << fractionalPartPrecision << std::endl;
  out << "integerPartPrecision: " << integerPartPrecision << std::endl;
  out << "bootstrapable: " << (getBootstrappable() ? 1 : 0) << std::endl;
  if (getBootstrappable())
    out << "ciAfterBootstrapping: " << chainIndexAfterBootstrapping << std::endl;
}

std::map<std::string, int64_t> LattigoContext::getEstimatedMeasures() const
{
  TimerSection section("LattigoContext::getEstimatedMeasures");
  const std::string path = getResourcesDir() + "/optimizer/lattigo.json";
  if (!FileUtils::fileExists(path))
    throw std::runtime_error("Lattigo's measures file not found at: " + path);
  // The stream is opened to throw on a bad or failed read instead of returning a partial map.
  std::ifstream in = FileUtils::openIfstream(path, std::ios_base::in | std::ios_base::binary,
                                             std::ios_base::badbit | std::ios_base::failbit);
  JsonWrapper jw;
  jw.load(in);
  return jw.getAsIntMap();
}

// ---------------------------------------------------------------------------
// Persistence

void LattigoContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  TimerSection section("LattigoContext::saveImpl");
  // The common part goes first, so on load the bootstrappable and hierarchical flags are known
  // before the frames that depend on them.
  HeContext::saveImpl(out, pf);
  BinIoUtils::writeInt32(out, securityLevel);
  BinIoUtils::writeDouble(out, scale);
  BinIoUtils::writeInt32(out, fractionalPartPrecision);
  BinIoUtils::writeInt32(out, integerPartPrecision);
  writeFrame(out, params, marshalBinaryParameters);
  const bool bootstrappable = getBootstrappable(), hierarchical = isHierarchical();
  if (bootstrappable) {
    writeFrame(out, bootstrapParams, marshalBinaryBootstrapParameters);
    // The bootstrapping key of plain keys (hierarchical ones derive it).
    if (!hierarchical)
      writeFrame(out, bootstrappingKey, marshalBinaryBootstrappingKey);
  }
  writeFrame(out, publicKey, marshalBinaryPublicKey);
  writeFrame(out, relinKey, marshalBinaryRelinearizationKey);
  // The steps are written before the keys so that load knows whether a rotation-key frame follows;
  // the secret key is never part of this stream.
  BinIoUtils::writeInt32Vector(out, rotationSteps);
  if (!rotationSteps.empty())
    writeFrame(out, rotationKeys, marshalBinaryRotationKeys);
  if (hierarchical) {
    writeFrame(out, largeParams, marshalBinaryParameters);
    writeFrame(out, largeRotationKeys, marshalBinaryRotationKeys);
    if (bootstrappable) {
      writeFrame(out, btsRotationKeys, marshalBinaryRotationKeys);
      writeFrame(out, btsLargeRotationKeys, marshalBinaryRotationKeys);
      writeFrame(out, btsSwitchingKey1, marshalBinarySwitchingKey);
      writeFrame(out, btsSwitchingKey2, marshalBinarySwitchingKey);
    }
  }
}

void LattigoContext::loadImpl(std::istream& in)
{
  TimerSection section("LattigoContext::loadImpl");
  // Refused before anything changes: a live context keeps its keys.
  validateNotInit();
  // The common part is read first, so getBootstrappable and isHierarchical below describe the
  // stored context, not this one.
  HeContext::loadImpl(in);
  State s;
  s.securityLevel = BinIoUtils::readInt32(in);
  s.scale = BinIoUtils::readDouble(in);
  s.fractionalPartPrecision = BinIoUtils::readInt32(in);
  s.integerPartPrecision = BinIoUtils::readInt32(in);
  // Only the levels 0, 128, 192 and 256 are accepted.
  if (s.securityLevel != 0 && s.securityLevel != 128 && s.securityLevel != 192 && s.securityLevel != 256)
    throw std::runtime_error("Input stream is corrupt: invalid security level " + std::to_string(s.securityLevel));
  // scale is a bit count, so only finite values above 0 and at most 120 are accepted.
  if (!std::isfinite(s.scale) || s.scale <= 0 || s.scale > 120)
    throw std::runtime_error("Input stream is corrupt: invalid scale");
  s.params = readFrame(in, unmarshalBinaryParameters);
  const bool bootstrappable = getBootstrappable(), hierarchical = isHierarchical();
  if (bootstrappable) {
    s.bootstrapParams = readFrame(in, unmarshalBinaryBootstrapParameters);
    if (!hierarchical)
      s.bootstrappingKey = readFrame(in, unmarshalBinaryBootstrappingKey);
    const auto& bc = getHeConfigRequirement().bootstrapConfig;
    // The chain index after bootstrapping is taken from the stored bootstrapConfig, or -1 when it
    // has none.
    s.chainIndexAfterBootstrapping = bc.has_value() ? bc->targetChainIndex : -1;
  }
  s.publicKey = readFrame(in, unmarshalBinaryPublicKey);
  s.relinKey = readFrame(in, unmarshalBinaryRelinearizationKey);
  s.rotationSteps = BinIoUtils::readInt32Vector(in, 100000);
  if (!s.rotationSteps.empty()) {
    s.rotationKeys = readFrame(in, unmarshalBinaryRotationKeys);
  } else {
    // An empty key set, made with a throwaway key pair.
    const auto kg = newKeyGenerator(s.params);
    // The sparse variant matches the key kind generateKeys makes for non-hierarchical
    // bootstrappable contexts.
    GoKeyPair pair = bootstrappable && !hierarchical ? genKeyPairSparse(kg, ephemeralSecretWeight(s.bootstrapParams))
                                                     : genKeyPair(kg);
    s.rotationKeys = genRotationKeysForRotations(kg, pair.sk, {}, false);
  }
  if (hierarchical) {
    s.largeParams = readFrame(in, unmarshalBinaryParameters);
    s.largeRotationKeys = readFrame(in, unmarshalBinaryRotationKeys);
    if (bootstrappable) {
      s.btsRotationKeys = readFrame(in, unmarshalBinaryRotationKeys);
      s.btsLargeRotationKeys = readFrame(in, unmarshalBinaryRotationKeys);
      s.btsSwitchingKey1 = readFrame(in, unmarshalBinarySwitchingKey);
      s.btsSwitchingKey2 = readFrame(in, unmarshalBinarySwitchingKey);
    }
  }
  // Built from the loaded keys just as commonInit builds it after init.
  s.evaluationKey = makeEvaluationKey(s.relinKey, s.rotationKeys);
  // Everything read: the context takes it over (a failure from here on
  // leaves it empty again; the common part is put back by the caller).
  install(std::move(s));
  try {
    // The same condition as buildRotationSteps, plus a non-empty step list.
    if (!rotationSteps.empty() &&
        (getPublicFunctions().rotate == DEFAULT_ROTATIONS || hierarchical))
      initRotateDependencyMapper(rotationSteps);
    if (bootstrappable && !hierarchical)
      initBootstrapEvaluator();
  } catch (...) {
    // Leaves the backend state empty again, with the same reset that init uses on failure.
    install(State());
    throw;
  }
}

void LattigoContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  TimerSection section("LattigoContext::saveSecretKey");
  if (!hasSecretKey())
    throw std::runtime_error("this HeContext does not have a secret key");
  // The common part goes first and the library's bytes follow without a frame, the order
  // loadSecretKey reads back.
  HeContext::saveSecretKey(out, seedOnly);
  marshalBinarySecretKey(secretKey, out);
}

void LattigoContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  TimerSection section("LattigoContext::loadSecretKey");
  // Checked before init is validated: a context that already has a secret key never has it
  // replaced.
  if (hasSecretKey())
    throw std::runtime_error("this HeContext already has a secret key");
  validateInit();
  HeContext::loadSecretKey(in, seedOnly);
  auto sk = unmarshalBinarySecretKey(in);
  newDecryptor(params, sk);  // refuses a key of other parameters
  // The key is kept only after the decryptor check accepted it for these parameters.
  secretKey = sk;
  secretKeyPresent = true;
}

} // namespace tilecrypt
