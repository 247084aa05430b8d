/*
 * Bootstraps tiles held as HEaaN ciphertexts through the context's heaan::Bootstrapper. Each call
 * first checks that the tile is not empty and moves it to a GPU when the context uses hybrid
 * devices. It then relinearizes and rescales a copy with verifyRelinRescaled and bootstraps that
 * copy into a fresh ciphertext. Only then does it install the result in the tile and move the tile
 * back. The constructor settles the config's target chain index and range against the context
 * before any call.
 */
#include "math/bootstrap/heaan/HeaanBootstrapEvaluator.h"

#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/heaan/HeaanCiphertext.h"
#include "hebase/heaan/HeaanContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/TilecryptTimer.h"
#include "hebase/utils/TimerSection.h"

namespace tilecrypt {

HeaanBootstrapEvaluator::HeaanBootstrapEvaluator(const HeaanContext& he, const BootstrapConfig& config)
  : AbstractBootstrapEvaluator(he, config)
{
  always_assert(he.getTraits().getSupportsCKKSBootstrapping());
  const int ci = he.getChainIndexAfterBootstrapping();
  // -1 means unset and takes the context's index. Example: if the context gives 12, a config of -1
  // becomes 12, 12 passes and 10 throws.
  if (this->config.targetChainIndex == -1)
    this->config.targetChainIndex = ci;
  else if (this->config.targetChainIndex != ci)
    throw std::invalid_argument("The given BootstrapConfig specifies a target chain index of " +
                                std::to_string(this->config.targetChainIndex) +
                                ", while the target chain index of the given HeaanContext is " + std::to_string(ci));
  // Checked here so that an unsupported range fails at construction instead of at the first
  // bootstrap.
  if (this->config.range == EXTENDED_RANGE && !he.getHeaanParameterPreset().supportsExtendedRange)
    throw std::runtime_error("EXTENDED_RANGE range in HEaaN supported only for FV and FG parameters");
}

HeaanBootstrapEvaluator::~HeaanBootstrapEvaluator() = default;

void HeaanBootstrapEvaluator::verifyRelinRescaled(HeaanCiphertext& c) const
{
  c.relinearize();
  const int numberRescalesNeeded = c.getNumberRescalesNeeded();
  // Bounds the loop, so a negative or huge count stops at the assertion instead of silently
  // skipping or running on.
  always_assert(numberRescalesNeeded >= 0 && numberRescalesNeeded < 10000);
  for (int i = 0; i < numberRescalesNeeded; ++i)
    c.rescale();
  // Confirms that the rescales above left the ciphertext scaled before it is bootstrapped.
  always_assert(c.isScaled());
}

namespace {

const HeaanContext& heaanOf(const HeContext& he)
{
  const HeaanContext& h = dynamic_cast<const HeaanContext&>(he);
  // A HEaaN context without bootstrapping set up is refused. dynamic_cast on a reference throws
  // std::bad_cast for any other context type.
  if (!h.getBootstrappable())
    throw std::runtime_error("This context is not bootstrappable.");
  return h;
}

} // namespace

void HeaanBootstrapEvaluator::bootstrap(CTile& c) const
{
  TimerSection section("HeaanBootstrapEvaluator::bootstrap(CTile&)");
  if (c.isEmpty())
    throw std::runtime_error("HeaanBootstrapEvaluator::bootstrap - ciphertext is empty.");
  const std::pair<DeviceType, int> prev = moveToGpuIfHybrid(c);
  HeaanCiphertext& ct = dynamic_cast<HeaanCiphertext&>(c.getImpl());
  const HeaanContext& h = heaanOf(he);
  const heaan::Bootstrapper& boot = h.getBootstrapper();
  // Rescaled on a copy: a refused bootstrapping leaves the tile as it was.
  HeaanCiphertext work(ct);
  verifyRelinRescaled(work);
  // res is a copy only so that the bootstrapper has a ciphertext object to write into.
  // supportComplexData decides whether imaginary parts are kept.
  HeaanCiphertext res(work);
  if (config.range == EXTENDED_RANGE) {
    TilecryptTimer timer("HEaaN::Bootstrapper::bootstrapExtended");
    boot.bootstrapExtended(work.getCiphertext(), *res.ctxt, config.supportComplexData);
  } else {
    TilecryptTimer timer("HEaaN::Bootstrapper::bootstrap");
    boot.bootstrap(work.getCiphertext(), *res.ctxt, config.supportComplexData);
  }
  // This is the first change to the tile. pendingScale is reset to 0 for the fresh ciphertext.
  ct.ctxt = res.ctxt;
  ct.pendingScale = 0.0;
  switchBackFromGpuIfHybrid(c, prev);
}

void HeaanBootstrapEvaluator::bootstrapReal(CTile& a, CTile& b) const
{
  TimerSection section("HeaanBootstrapEvaluator::bootstrapReal");
  if (a.isEmpty() || b.isEmpty())
    throw std::runtime_error("HeaanBootstrapEvaluator::bootstrap - ciphertexts are empty.");
  const std::pair<DeviceType, int> prevA = moveToGpuIfHybrid(a);
  const std::pair<DeviceType, int> prevB = moveToGpuIfHybrid(b);
  HeaanCiphertext& ca = dynamic_cast<HeaanCiphertext&>(a.getImpl());
  HeaanCiphertext& cb = dynamic_cast<HeaanCiphertext&>(b.getImpl());
  const HeaanContext& h = heaanOf(he);
  const heaan::Bootstrapper& boot = h.getBootstrapper();
  // a + i b, on copies: a refused bootstrapping leaves both tiles as they
  // were.
  HeaanCiphertext wa(ca), wb(cb);
  verifyRelinRescaled(wa);
  verifyRelinRescaled(wb);
  // Packs both real inputs into one ciphertext, a + i·b, so a single bootstrapping refreshes both.
  // This relies on a and b holding real values.
  wb.multiplyImaginaryUnit();
  wa.add(wb);
  // ra and rb are copies of wa only to give the bootstrapper two ciphertexts to fill. ra then
  // becomes a's result and rb becomes b's.
  HeaanCiphertext ra(wa), rb(wa);
  if (config.range == EXTENDED_RANGE) {
    TilecryptTimer timer("HEaaN::Bootstrapper::bootstrapExtended");
    boot.bootstrapExtended(wa.getCiphertext(), *ra.ctxt, *rb.ctxt);
  } else {
    TilecryptTimer timer("HEaaN::Bootstrapper::bootstrap");
    boot.bootstrap(wa.getCiphertext(), *ra.ctxt, *rb.ctxt);
  }
  ca.ctxt = ra.ctxt;
  ca.pendingScale = 0.0;
  cb.ctxt = rb.ctxt;
  cb.pendingScale = 0.0;
  // Each tile returns to its own earlier device.
  switchBackFromGpuIfHybrid(a, prevA);
  switchBackFromGpuIfHybrid(b, prevB);
}

} // namespace tilecrypt
