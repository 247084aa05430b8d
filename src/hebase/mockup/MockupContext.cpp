#include "hebase/mockup/MockupContext.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupEncoder.h"
#include "hebase/mockup/MockupMultiPartyUtils.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/bootstrap/mockup/MockupBootstrapEvaluator.h"

namespace tilecrypt {

namespace {

// One lock per kind of update, shared by every mockup context of the
// process.
std::mutex updateSeenValuesMutex;
std::mutex updateBsSeenValuesMutex;

// The mockup registers itself as a backend when the library is loaded.
const bool mockupRegistered =
  HeContext::internalRegisterContext(new MockupContext());

// A bootstrap target above the top chain index would leave bootstrapped
// ciphertexts above the top.
void validateBootstrapTarget(const HeConfigRequirement& req)
{
  // Only a bootstrappable requirement that carries its own config is checked; without one,
  // getChainIndexAfterBootstrapping falls back to min(4, top), which cannot exceed the top.
  if (!req.bootstrappable || !req.bootstrapConfig.has_value())
    return;
  int target = req.bootstrapConfig->targetChainIndex;
  // A target equal to the top is allowed. For example, depth 10 with target 12 throws, while
  // target 10 passes.
  if (target > req.multiplicationDepth)
    throw std::invalid_argument(
      "The target chain index after bootstrapping (" + std::to_string(target) +
      ") is above the top chain index (" +
      std::to_string(req.multiplicationDepth) + ")");
}

} // namespace

MockupContext::MockupContext()
{
  // These are the same chain-index traits that applyChainIndexTraits(true) sets, plus CKKS
  // bootstrapping, complex numbers and the mockup flag.
  traits.setSupportsCKKSBootstrapping(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsComplexNumbers(true);
  traits.setSupportsValuesLimitation(true);
  traits.setSupportsBsValuesLimitation(true);
  traits.setIsMockup(true);
  traits.setSupportsChainIndices(true);
  traits.setAutomaticallyManagesChainIndices(false);
}

MockupContext::~MockupContext() = default;

void MockupContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  HeContext::saveImpl(out, pf);
  // The flag is written after the base state, and loadImpl reads it back in the same order, so the
  // two must stay in step.
  BinIoUtils::writeBool(out, supportsChainIndices);
}

void MockupContext::loadImpl(std::istream& in)
{
  HeContext::loadImpl(in);
  // HeContext::load restores the common state when this fails.
  const bool chainIndices = BinIoUtils::readBool(in);
  // Validation and the bootstrap evaluator run before any member is assigned, so a throw here
  // leaves the flags unchanged.
  validateBootstrapTarget(getHeConfigRequirement());
  initBootstrapEvaluator();
  supportsChainIndices = chainIndices;
  // A loaded context holds no secret key; loadSecretKey must follow before anything can be
  // decrypted.
  secretKeyExists = false;
  applyChainIndexTraits(supportsChainIndices);
}

void MockupContext::init(const HeConfigRequirement& req)
{
  // Both checks throw before HeContext::init, so a rejected requirement changes no state.
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Given configuration requirement is not feasible");
  validateNotInit();
  validateBootstrapTarget(req);
  HeContext::init(req);
  // A freshly initialised context owns its key, so a later loadSecretKey on it throws.
  secretKeyExists = true;
  supportsChainIndices = true;
  if (req.bootstrappable)
    initBootstrap();
}

bool MockupContext::isConfigRequirementFeasible(
  const HeConfigRequirement& req) const
{
  // Only level 0 is feasible, which matches getSecurityLevel.
  return req.securityLevel == 0;
}

std::shared_ptr<AbstractCiphertext> MockupContext::createAbstractCipher() const
{
  return std::make_shared<MockupCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> MockupContext::createAbstractPlain() const
{
  return std::make_shared<MockupPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> MockupContext::getEncoder() const
{
  return std::make_shared<MockupEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator>
MockupContext::createAbstractBootstrapEvaluator(
  const BootstrapConfig& config) const
{
  return std::make_shared<MockupBootstrapEvaluator>(*this, config);
}

std::shared_ptr<MultiPartyUtils> MockupContext::getMultiPartyUtils()
{
  // The cast selects the MockupMultiPartyUtils constructor that takes a mutable context; the const
  // overload below casts to a const one.
  return std::make_shared<MockupMultiPartyUtils>(static_cast<HeContext&>(*this));
}

std::shared_ptr<MultiPartyUtils> MockupContext::getMultiPartyUtils() const
{
  return std::make_shared<MockupMultiPartyUtils>(
    static_cast<const HeContext&>(*this));
}

bool MockupContext::hasSecretKey() const { return secretKeyExists; }

int MockupContext::slotCount() const
{
  return getHeConfigRequirement().numSlots;
}

int MockupContext::getTopChainIndex() const
{
  return getHeConfigRequirement().multiplicationDepth;
}

int MockupContext::getSecurityLevel() const { return 0; }

void MockupContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (isInitialized())
    out << "Slots = " << slotCount() << std::endl;
}

std::shared_ptr<std::vector<uint64_t>> MockupContext::getModulusChain() const
{
  // The caller receives a copy, so editing it does not change the context.
  return std::make_shared<std::vector<uint64_t>>(modulusChain);
}

void MockupContext::setModulusChain(
  const std::shared_ptr<std::vector<uint64_t>>& chain)
{
  if (chain == nullptr)
    throw std::invalid_argument("MockupContext::setModulusChain - no chain given");
  // The pointed-to vector is copied; a null pointer throws.
  modulusChain = *chain;
}

void MockupContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  if (!hasSecretKey())
    throw std::runtime_error("this HeContext does not have a secret key");
  HeContext::saveSecretKey(out, seedOnly);
}

void MockupContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  if (hasSecretKey())
    throw std::runtime_error("this HeContext already has a secret key");
  HeContext::loadSecretKey(in, seedOnly);
  secretKeyExists = true;
}

std::string MockupContext::getLibraryName() const
{
  return MOCKUP_LIBRARY_NAME;
}

std::string MockupContext::getSchemeName() const { return MOCKUP_SCHEME_NAME; }

std::string MockupContext::getSignature() const
{
  // For example, 8192 slots and top chain index 12 give the scheme name followed by
  // "_DEG16384_D12".
  return getSchemeName() + "_DEG" + std::to_string(2 * slotCount()) + "_D" +
         std::to_string(getTopChainIndex());
}

std::vector<double> MockupContext::getMaxAllowedValues() const
{
  validateInit();
  always_assert(traits.getSupportsValuesLimitation());
  if (!maxAllowedValues.empty())
    return maxAllowedValues;
  // The default has top+1 entries. For example, top 3 gives {100, 100, 100, 100}.
  return std::vector<double>(getTopChainIndex() + 1, 100.0);
}

double MockupContext::getMaxAllowedBsValue() const
{
  validateInit();
  always_assert(traits.getSupportsBsValuesLimitation());
  always_assert(getBootstrappable());
  // -1 marks a bound that was never set.
  if (maxAllowedBsValue == -1)
    return 1.0;
  return maxAllowedBsValue;
}

std::shared_ptr<HeContext> MockupContext::clone() const
{
  return std::make_shared<MockupContext>();
}

double MockupContext::getAccurateScale(int) const { return getDefaultScale(); }

int MockupContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  int ci = getBootstrapConfig().minChainIndexForBootstrapping;
  // -1 in the config marks an unset value.
  return ci == -1 ? 0 : ci;
}

int MockupContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  int ci = getBootstrapConfig().targetChainIndex;
  // For example, top 2 gives 2 and top 10 gives 4.
  return ci == -1 ? std::min(4, getTopChainIndex()) : ci;
}

BootstrapConfig MockupContext::getBootstrapChainIndexes(
  const HeConfigRequirement& req) const
{
  BootstrapConfig res;
  res.minChainIndexForBootstrapping = 0;
  res.targetChainIndex = std::min(4, req.multiplicationDepth);
  return res;
}

bool MockupContext::publicFunctionsSupported(const PublicFunctions&) const
{
  return true;
}

void MockupContext::imitateTraits(const HeTraits& t)
{
  TrackingContext::imitateTraits(t);
  // The mockup flag is forced after imitation so that the imitated traits cannot clear it.
  traits.setIsMockup(true);
}

void MockupContext::setSupportsChainIndices(bool b)
{
  supportsChainIndices = b;
  applyChainIndexTraits(b);
}

void MockupContext::applyChainIndexTraits(bool b)
{
  traits.setSupportsChainIndices(b);
  traits.setSupportsExplicitChainIndices(b);
  traits.setSupportsValuesLimitation(b);
  traits.setSupportsBsValuesLimitation(b);
  // With chain indexes off, the context reports automatic chain-index management and no value
  // limitation, because the bounds are per chain index.
  traits.setAutomaticallyManagesChainIndices(!b);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
void MockupContext::setMaxAllowedValues(const std::vector<double>& maxValues)
{
  validateInit();
  always_assert(supportsChainIndices);
  // One bound per chain index 0..top is required; for top 3 that means exactly 4 values.
  always_assert(maxValues.size() == (getTopChainIndex() + 1));
  maxAllowedValues = maxValues;
  trackingMaxValues = true;
  // Every entry becomes -1, meaning nothing has been seen yet.
  maxValuesSeen.assign(getTopChainIndex() + 1, -1);
}
#pragma GCC diagnostic pop

void MockupContext::setMaxAllowedBsValue(double v)
{
  validateInit();
  always_assert(getBootstrappable());
  maxAllowedBsValue = v;
  trackingMaxBsValues = true;
  maxBsValueSeen = -1;
}

long double MockupContext::maxMagnitude(
  const std::vector<std::complex<long double>>& vals)
{
  // The -1 start makes an empty vector return the same "nothing seen" marker; any real magnitude,
  // being ≥ 0, replaces it.
  long double m = -1;
  for (const auto& v : vals)
    m = std::max(m, std::abs(v));
  return m;
}

void MockupContext::updateSeenValues(
  const std::vector<std::complex<long double>>& vals,
  int chainIndex) const
{
  if (!trackingMaxValues)
    return;
  double m = static_cast<double>(maxMagnitude(vals));
  // An index outside 0..top, such as -1, throws out_of_range and nothing is recorded.
  if (chainIndex < 0 || static_cast<size_t>(chainIndex) >= maxValuesSeen.size())
    throw std::out_of_range("MockupContext::updateSeenValues - chain index " +
                            std::to_string(chainIndex) + " out of range");
  // The mutex is process-wide, so updates from different contexts are serialised too; the max
  // update is a read-modify-write.
  std::lock_guard<std::mutex> lock(updateSeenValuesMutex);
  double& seen = maxValuesSeen[chainIndex];
  seen = std::max(seen, m);
}

void MockupContext::updateBsSeenValues(const AbstractCiphertext& c) const
{
  if (!trackingMaxBsValues)
    return;
  // A reference dynamic_cast throws std::bad_cast if c is not a MockupCiphertext.
  const MockupCiphertext& mc = dynamic_cast<const MockupCiphertext&>(c);
  double m = static_cast<double>(maxMagnitude(mc.getRawVals()));
  std::lock_guard<std::mutex> lock(updateBsSeenValuesMutex);
  maxBsValueSeen = std::max(maxBsValueSeen, m);
}

const std::vector<double>& MockupContext::getMaxValuesSeen() const
{
  always_assert(trackingMaxValues);
  return maxValuesSeen;
}

double MockupContext::getHighestSeenToMaxRatio() const
{
  always_assert(trackingMaxValues);
  double res = -1;
  for (int i = 0; i <= getTopChainIndex(); ++i) {
    double seen = maxValuesSeen.at(i);
    // Entries still at -1 are skipped. For example, seen {50, -1, 120} against bounds {100, 100,
    // 100} gives max(0.5, 1.2) = 1.2, and a result above 1 means a bound was exceeded.
    if (seen != -1)
      res = std::max(res, seen / maxAllowedValues.at(i));
  }
  return res;
}

double MockupContext::getHighestBsSeenToMaxRatio() const
{
  always_assert(trackingMaxBsValues);
  if (maxBsValueSeen == -1)
    return -1;
  // For example, 0.8 seen against a bound of 1.0 gives 0.8.
  return maxBsValueSeen / maxAllowedBsValue;
}

void MockupContext::clearMaxValuesSeen()
{
  always_assert(trackingMaxValues);
  // The bounds and tracking flags stay as they are; only the observations restart.
  maxValuesSeen.assign(getTopChainIndex() + 1, -1);
  if (trackingMaxBsValues)
    maxBsValueSeen = -1;
}

} // namespace tilecrypt
