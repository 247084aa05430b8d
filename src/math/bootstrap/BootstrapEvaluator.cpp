/*
 * Front end that other code calls for bootstrapping. Each operation forwards unchanged to the
 * backend evaluator held in impl, once the constructor has checked the context and the
 * configuration.
 */
#include "math/bootstrap/BootstrapEvaluator.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"

namespace tilecrypt {

BootstrapEvaluator::BootstrapEvaluator(const HeContext& he,
                                       const BootstrapConfig& config)
  : BootstrapEvaluator(he, config, he.createAbstractBootstrapEvaluator(config))
{}

BootstrapEvaluator::BootstrapEvaluator(
  const HeContext& he,
  const BootstrapConfig& config,
  std::shared_ptr<AbstractBootstrapEvaluator> impl)
  : impl(std::move(impl))
{
  // The check runs only after impl is set, so the backend evaluator is already built by then. A
  // throw here releases it together with the half-built object.
  validate(he, config);
}

BootstrapEvaluator::~BootstrapEvaluator() = default;

void BootstrapEvaluator::validate(const HeContext& he,
                                  const BootstrapConfig& config) const
{
  if (!he.getTraits().getSupportsCKKSBootstrapping())
    throw std::runtime_error(
      "Expecting HeContext that supports CKKS Bootstrapping, and given " +
      he.getLibraryName() + "-" + he.getSchemeName());
  // Of the four combinations of the two FFT settings, only FFT for slot2coef without FFT for
  // coef2slot is refused.
  if (!config.coef2slotViaFFT && config.slot2coefViaFFT)
    throw std::runtime_error(
      "!coef2slotViaFFT & slot2coefViaFFT not supported together");
}

void BootstrapEvaluator::bootstrap(CTile& c) const { impl->bootstrap(c); }

void BootstrapEvaluator::bootstrapReal(CTile& a, CTile& b) const
{
  impl->bootstrapReal(a, b);
}

void BootstrapEvaluator::bootstrapMockup(CTile& c) const
{
  impl->bootstrapMockup(c);
}

} // namespace tilecrypt
