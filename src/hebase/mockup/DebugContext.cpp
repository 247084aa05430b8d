/*
 * Pairs two HE contexts behind the HeContext interface so that one computation runs on both.
 * Initialisation, default scale, device, saving and loading act on the debug context's own base
 * state first, then on the first context, then on the second. The factories wrap one ciphertext or
 * plaintext from each inner context in a debug object that keeps a reference to this context, and
 * each getEncoder call builds a DebugEncoder over both. Scheme limits, slots, chain indexes and
 * scales come from the first context alone.
 */
#include "hebase/mockup/DebugContext.h"

#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugEncoder.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

DebugContext::DebugContext(HeContext& h1,
                           HeContext& h2,
                           double diffThreshold,
                           bool verbose)
    : diffThreshold(diffThreshold), h1(h1), h2(h2), verbose(verbose)
{
  // Traits are copied from the first context and flagged as debug, so code that reads traits sees
  // the first backend's capabilities plus the debug flag.
  traits = h1.getTraits();
  traits.setIsDebug(true);
  // Mixed states stop here, for example an initialised first context paired with an uninitialised
  // second one.
  always_assert(h1.isInitialized() == h2.isInitialized());
  // Only the base is initialised here, with the first context's requirement; DebugContext::init is
  // not called, so the inner contexts are not initialised a second time.
  if (h1.isInitialized())
    HeContext::init(h1.getHeConfigRequirement());
}

DebugContext::~DebugContext() = default;

void DebugContext::debugPrint(const std::string& title,
                              Verbosity verbosity,
                              std::ostream& out) const
{
  h1.debugPrint("HE context 1: " + title, verbosity, out);
  h2.debugPrint("HE context 2: " + title, verbosity, out);
}

void DebugContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  HeContext::saveImpl(out, pf);
  h1.save(out, pf);
  h2.save(out, pf);
}

void DebugContext::loadImpl(std::istream& in)
{
  HeContext::loadImpl(in);
  // Both inner contexts are read into fresh contexts of their backends
  // first, so that a stream that fails for the second one does not leave the
  // first one loaded. This needs a stream whose position can be restored and
  // backends that can make fresh contexts.
  const std::streampos start = in.tellg();
  std::shared_ptr<HeContext> fresh1;
  std::shared_ptr<HeContext> fresh2;
  // tellg returns -1 on a stream that cannot report its position; the trial load is then skipped
  // and the inner contexts are loaded directly.
  if (start != std::streampos(-1)) {
    try {
      fresh1 = h1.clone();
      fresh2 = h2.clone();
    } catch (const std::runtime_error&) {
      // Clearing fresh1 alone is enough to skip the trial load, whichever of the two clones threw.
      fresh1.reset();
    }
  }
  if (fresh1 != nullptr) {
    fresh1->load(in);
    fresh2->load(in);
    // After both trial loads succeed, the stream is rewound so the real contexts read the same
    // bytes; an exception from a trial load propagates before h1 or h2 is touched.
    in.seekg(start);
  }
  h1.load(in);
  h2.load(in);
}

void DebugContext::init(const HeConfigRequirement& req)
{
  HeContext::init(req);
  h1.init(req);
  h2.init(req);
}

bool DebugContext::isConfigRequirementFeasible(
  const HeConfigRequirement& req) const
{
  // This query and the best-precision and depth queries below consult only the first context, so
  // the second context's limits are not checked.
  return h1.isConfigRequirementFeasible(req);
}

int DebugContext::getBestFeasibleFractionalPartPrecision(
  const HeConfigRequirement& req) const
{
  return h1.getBestFeasibleFractionalPartPrecision(req);
}

int DebugContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  return h1.getBestFeasibleMulDepth(req);
}

std::shared_ptr<AbstractCiphertext> DebugContext::createAbstractCipher() const
{
  std::shared_ptr<AbstractCiphertext> c1 = h1.createAbstractCipher();
  std::shared_ptr<AbstractCiphertext> c2 = h2.createAbstractCipher();
  // The ciphertext keeps a reference to this context, so the debug context must outlive every
  // ciphertext and plaintext it creates.
  return std::make_shared<DebugCiphertext>(*this, c1, c2);
}

std::shared_ptr<AbstractPlaintext> DebugContext::createAbstractPlain() const
{
  std::shared_ptr<AbstractPlaintext> p1 = h1.createAbstractPlain();
  std::shared_ptr<AbstractPlaintext> p2 = h2.createAbstractPlain();
  return std::make_shared<DebugPlaintext>(*this, p1, p2);
}

std::shared_ptr<AbstractEncoder> DebugContext::getEncoder() const
{
  return std::make_shared<DebugEncoder>(*this);
}

bool DebugContext::hasSecretKey() const { return h1.hasSecretKey(); }

int DebugContext::slotCount() const { return h1.slotCount(); }

int DebugContext::getTopChainIndex() const { return h1.getTopChainIndex(); }

int DebugContext::getSecurityLevel() const { return h1.getSecurityLevel(); }

void DebugContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  out << "Comparing two contexts with eps=" << diffThreshold << std::endl;
  out << "HE context 1:" << std::endl;
  h1.printSignature(out);
  out << "HE context 2:" << std::endl;
  h2.printSignature(out);
}

std::shared_ptr<std::vector<uint64_t>> DebugContext::getModulusChain() const
{
  return h1.getModulusChain();
}

void DebugContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  // The two keys are written back to back with no separator, so loadSecretKey must read them in
  // the same order with the same seedOnly value.
  h1.saveSecretKey(out, seedOnly);
  h2.saveSecretKey(out, seedOnly);
}

void DebugContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  h1.loadSecretKey(in, seedOnly);
  h2.loadSecretKey(in, seedOnly);
}

void DebugContext::setDefaultDevice(DeviceType type, int id, bool hybrid)
{
  HeContext::setDefaultDevice(type, id, hybrid);
  h1.setDefaultDevice(type, id, hybrid);
  h2.setDefaultDevice(type, id, hybrid);
}

double DebugContext::getDefaultScale() const { return h1.getDefaultScale(); }

void DebugContext::setDefaultScale(double scale)
{
  HeContext::setDefaultScale(scale);
  h1.setDefaultScale(scale);
  h2.setDefaultScale(scale);
}

std::string DebugContext::getLibraryName() const
{
  return "DEBUG:" + h1.getLibraryName() + ":" + h2.getLibraryName();
}

std::string DebugContext::getSchemeName() const
{
  return "DEBUG:" + h1.getSchemeName() + ":" + h2.getSchemeName();
}

std::string DebugContext::getSignature() const
{
  // Only the first context contributes, so two debug contexts over the same first backend but
  // different second backends share a signature.
  return "DEBUG_" + h1.getSignature();
}

std::vector<double> DebugContext::getMaxAllowedValues() const
{
  return h1.getMaxAllowedValues();
}

double DebugContext::getMaxAllowedValueByRange(int highChainIndex,
                                               int lowChainIndex) const
{
  return h1.getMaxAllowedValueByRange(highChainIndex, lowChainIndex);
}

double DebugContext::getMaxAllowedValue(int chainIndex) const
{
  return h1.getMaxAllowedValue(chainIndex);
}

double DebugContext::getMaxAllowedBsValue() const
{
  return h1.getMaxAllowedBsValue();
}

double DebugContext::getAccurateScale(int chainIndex) const
{
  return h1.getAccurateScale(chainIndex);
}

int DebugContext::getMinChainIndexForBootstrapping() const
{
  return h1.getMinChainIndexForBootstrapping();
}

int DebugContext::getChainIndexAfterBootstrapping() const
{
  return h1.getChainIndexAfterBootstrapping();
}

BootstrapConfig DebugContext::getBootstrapChainIndexes(
  const HeConfigRequirement& req) const
{
  return h1.getBootstrapChainIndexes(req);
}

int DebugContext::getMinSupportedNumSlots() const
{
  return h1.getMinSupportedNumSlots();
}

int DebugContext::getMaxSupportedNumSlots() const
{
  return h1.getMaxSupportedNumSlots();
}

bool DebugContext::publicFunctionsSupported(const PublicFunctions& pf) const
{
  return h1.publicFunctionsSupported(pf);
}

} // namespace tilecrypt
