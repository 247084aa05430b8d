/*
 * Simulates bootstrapping for tracking ciphertexts. No arithmetic runs: the tile's chain index
 * jumps to the target and the run statistics record the operation. The constructor fills the
 * target from the context's chain index after bootstrapping, or checks it against that index. Both
 * operations bracket the change with the hybrid GPU move and the move back.
 */
#include "math/bootstrap/mockup/TrackingBootstrapEvaluator.h"

#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/mockup/TrackingCiphertext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

TrackingBootstrapEvaluator::TrackingBootstrapEvaluator(
  const TrackingContext& he,
  const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he, config)
{
  always_assert(getHeContext().getTraits().getSupportsCKKSBootstrapping());
  int t = he.getChainIndexAfterBootstrapping();
  // -1 takes the context's value. Example: if the context gives 9, a config of -1 becomes 9, 9
  // passes and 7 throws.
  if (this->config.targetChainIndex == -1)
    this->config.targetChainIndex = t;
  else if (this->config.targetChainIndex != t)
    throw std::invalid_argument(
      "The given BootstrapConfig specifies a target chain index of " +
      std::to_string(this->config.targetChainIndex) +
      ", while the target chain index of the given HE context is " +
      std::to_string(t));
}

TrackingBootstrapEvaluator::~TrackingBootstrapEvaluator() = default;

void TrackingBootstrapEvaluator::bootstrap(CTile& c) const
{
  const TrackingContext& he = dynamic_cast<const TrackingContext&>(getHeContext());
  TrackingCiphertext& tc = dynamic_cast<TrackingCiphertext&>(c.getImpl());
  auto previous = moveToGpuIfHybrid(c);
  // The target index is also reported to the context through addChainIndex, once per call.
  he.addChainIndex(config.targetChainIndex);
  tc.chainIndex = config.targetChainIndex;
  tc.increaseOpCounter(RunStats::BOOTSTRAP);
  switchBackFromGpuIfHybrid(c, previous);
}

void TrackingBootstrapEvaluator::bootstrapReal(CTile& c1, CTile& c2) const
{
  // The trait is checked before any cast or device move, so a refused call leaves both tiles
  // untouched.
  if (!getHeContext().getTraits().getSupportsBootstrapTwoCiphertexts())
    throw std::runtime_error(
      "HE scheme does not support bootstrap optimization for two ciphertexts "
      "at once");
  const TrackingContext& he = dynamic_cast<const TrackingContext&>(getHeContext());
  TrackingCiphertext& tc1 = dynamic_cast<TrackingCiphertext&>(c1.getImpl());
  TrackingCiphertext& tc2 = dynamic_cast<TrackingCiphertext&>(c2.getImpl());
  auto previous1 = moveToGpuIfHybrid(c1);
  auto previous2 = moveToGpuIfHybrid(c2);
  he.addChainIndex(config.targetChainIndex);
  tc1.chainIndex = config.targetChainIndex;
  tc2.chainIndex = config.targetChainIndex;
  // The joint call counts one BOOTSTRAP_REAL, on c1 only. A single call counts one BOOTSTRAP
  // instead.
  tc1.increaseOpCounter(RunStats::BOOTSTRAP_REAL);
  switchBackFromGpuIfHybrid(c1, previous1);
  switchBackFromGpuIfHybrid(c2, previous2);
}

} // namespace tilecrypt
