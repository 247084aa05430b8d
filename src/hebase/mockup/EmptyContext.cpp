/*
 * Configures the cheapest simulated context. The constructor sets traits for a leveled scheme with
 * explicit, non-automatic chain indexes and complex numbers, and marks the context as debug-empty.
 * Factory methods bind new EmptyCiphertext, EmptyPlaintext and EmptyEncoder objects, plus a
 * TrackingBootstrapEvaluator, to this context. The slot count and the top chain index come from
 * the requirement passed to init. Saving, loading, the secret key, the signature and the
 * feasibility check all throw. The abort level set through setChainIndexToAbort is compared by
 * checkAbort against each chain index that this context's ciphertexts and plaintexts are set to.
 */
#include "hebase/mockup/EmptyContext.h"

#include <algorithm>
#include <stdexcept>

#include "hebase/mockup/EmptyCiphertext.h"
#include "hebase/mockup/EmptyEncoder.h"
#include "hebase/mockup/EmptyPlaintext.h"
#include "hebase/utils/Assert.h"
#include "math/bootstrap/mockup/TrackingBootstrapEvaluator.h"

namespace tilecrypt {

EmptyContext::EmptyContext()
{
  // Chain indexes are explicit and not managed automatically, so EmptyCiphertext enforces equal
  // indexes between operands.
  traits.setSupportsCKKSBootstrapping(true);
  traits.setAutomaticallyManagesChainIndices(false);
  traits.setSupportsChainIndices(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsComplexNumbers(true);
  // This flag lets followAbortBehaviour recognise another empty context.
  traits.setIsDebugEmpty(true);
}

EmptyContext::~EmptyContext() = default;

void EmptyContext::saveImpl(std::ostream&, const PublicFunctions&) const
{
  throw std::runtime_error("Not implemented");
}

void EmptyContext::loadImpl(std::istream&)
{
  throw std::runtime_error("Not implemented");
}

void EmptyContext::init(const HeConfigRequirement& req)
{
  validateNotInit();
  // multiplicationDepth becomes the top chain index, so the bootstrap target must not exceed it.
  // For example, a depth of 10 with a target of 12 throws before anything is initialised.
  if (req.bootstrappable && req.bootstrapConfig.has_value() &&
      req.bootstrapConfig->targetChainIndex > req.multiplicationDepth)
    throw std::invalid_argument(
      "The target chain index after bootstrapping (" +
      std::to_string(req.bootstrapConfig->targetChainIndex) +
      ") is above the top chain index (" +
      std::to_string(req.multiplicationDepth) + ")");
  HeContext::init(req);
  // The bootstrap setup runs only after the base has stored the requirement.
  if (req.bootstrappable)
    initBootstrap();
}

bool EmptyContext::isConfigRequirementFeasible(const HeConfigRequirement&) const
{
  throw std::runtime_error("Not implemented");
}

std::shared_ptr<AbstractCiphertext> EmptyContext::createAbstractCipher() const
{
  return std::make_shared<EmptyCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> EmptyContext::createAbstractPlain() const
{
  return std::make_shared<EmptyPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> EmptyContext::getEncoder() const
{
  return std::make_shared<EmptyEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator>
EmptyContext::createAbstractBootstrapEvaluator(
  const BootstrapConfig& config) const
{
  return std::make_shared<TrackingBootstrapEvaluator>(*this, config);
}

// Always true, so callers that need a secret key can proceed.
bool EmptyContext::hasSecretKey() const { return true; }

int EmptyContext::slotCount() const { return getHeConfigRequirement().numSlots; }

int EmptyContext::getTopChainIndex() const
{
  return getHeConfigRequirement().multiplicationDepth;
}

int EmptyContext::getSecurityLevel() const { return 0; }

void EmptyContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
}

void EmptyContext::saveSecretKey(std::ostream&, bool)
{
  throw std::runtime_error("Not implemented");
}

void EmptyContext::loadSecretKey(std::istream&, bool)
{
  throw std::runtime_error("Not implemented");
}

std::string EmptyContext::getLibraryName() const { return EMPTY_LIBRARY_NAME; }

std::string EmptyContext::getSchemeName() const { return EMPTY_SCHEME_NAME; }

std::string EmptyContext::getSignature() const
{
  throw std::runtime_error("Not implemented");
}

int EmptyContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  int ci = getBootstrapConfig().minChainIndexForBootstrapping;
  // -1 marks an unset minimum, which is reported as 0.
  return ci == -1 ? 0 : ci;
}

int EmptyContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  int ci = getBootstrapConfig().targetChainIndex;
  // An unset target becomes min(4, top). For example, a top of 3 gives 3 and a top of 20 gives 4.
  return ci == -1 ? std::min(4, getTopChainIndex()) : ci;
}

bool EmptyContext::publicFunctionsSupported(const PublicFunctions&) const
{
  return true;
}

void EmptyContext::imitateTraits(const HeTraits& t)
{
  TrackingContext::imitateTraits(t);
  // The base copy of t may clear the debug-empty flag, so it is set again here.
  traits.setIsDebugEmpty(true);
}

void EmptyContext::setSupportsChainIndices(bool b)
{
  // One switch drives three traits. Turning chain indexes off makes the context manage them
  // automatically, which skips the index compatibility checks and makes getChainIndex return -1.
  traits.setSupportsExplicitChainIndices(b);
  traits.setSupportsChainIndices(b);
  traits.setAutomaticallyManagesChainIndices(!b);
}

void EmptyContext::setChainIndexToAbort(int chainIndex)
{
  // The level must lie below the top chain index; -1 passes whenever the top is 0 or more.
  always_assert(chainIndex < getTopChainIndex());
  chainIndexToAbort = chainIndex;
}

void EmptyContext::enableAbort()
{
  // A context that bootstraps automatically is never armed here.
  if (getHeConfigRequirement().automaticBootstrapping)
    return;
  // With a top of 60 the abort level is 10. With a top of 49 or less the level is -1 or lower,
  // which no valid chain index reaches, so the abort never fires.
  setChainIndexToAbort(getTopChainIndex() - 50);
}

void EmptyContext::followAbortBehaviour(const HeContext& other)
{
  // Only another debug-empty context is followed, which also guarantees that the cast below
  // succeeds. An unarmed level of -1 is copied as well, which disarms this context.
  if (!other.getTraits().getIsDebugEmpty())
    return;
  const EmptyContext& e = dynamic_cast<const EmptyContext&>(other);
  setChainIndexToAbort(e.getChainIndexToAbort());
}

void EmptyContext::checkAbort(int chainIndex) const
{
  // The flag is raised rather than thrown, so the operation that triggered it still completes.
  if (chainIndexToAbort != -1 && chainIndex <= chainIndexToAbort)
    raiseAbortFlag();
}

} // namespace tilecrypt
