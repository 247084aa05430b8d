/*
 * Runs the tracking bootstrap, then passes each bootstrapped tile's ciphertext to the mockup
 * context's updateBsSeenValues. Tracking changes only chain index and counters, so the values
 * reported are the ones that entered bootstrapping.
 */
#include "math/bootstrap/mockup/MockupBootstrapEvaluator.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/TimerSectionGuard.h"

namespace tilecrypt {

MockupBootstrapEvaluator::MockupBootstrapEvaluator(
  const MockupContext& he,
  const BootstrapConfig& config)
    : TrackingBootstrapEvaluator(he, config)
{
}

MockupBootstrapEvaluator::~MockupBootstrapEvaluator() = default;

void MockupBootstrapEvaluator::bootstrap(CTile& c) const
{
  TimerSectionGuard section("MockupBootstrapEvaluator::bootstrap");
  if (c.isEmpty())
    throw std::runtime_error(
      "MockupBootstrapEvaluator::bootstrap - ciphertext is empty.");
  // The cast happens after the emptiness check. The context is the MockupContext given to the
  // constructor.
  const MockupContext& he = dynamic_cast<const MockupContext&>(getHeContext());
  TrackingBootstrapEvaluator::bootstrap(c);
  he.updateBsSeenValues(c.getImpl());
}

void MockupBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  TimerSectionGuard section("MockupBootstrapEvaluator::bootstrapReal");
  if (c1.isEmpty() || c2.isEmpty())
    throw std::runtime_error(
      "MockupBootstrapEvaluator::bootstrapReal - ciphertext is empty.");
  const MockupContext& he = dynamic_cast<const MockupContext&>(getHeContext());
  // Both tiles are reported after the joint bootstrap, c1 first and then c2.
  TrackingBootstrapEvaluator::bootstrapReal(c1, c2);
  he.updateBsSeenValues(c1.getImpl());
  he.updateBsSeenValues(c2.getImpl());
}

} // namespace tilecrypt
