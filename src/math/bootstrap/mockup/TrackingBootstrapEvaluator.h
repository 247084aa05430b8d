#ifndef SRC_MATH_BOOTSTRAP_MOCKUP_TRACKINGBOOTSTRAPEVALUATOR_H
#define SRC_MATH_BOOTSTRAP_MOCKUP_TRACKINGBOOTSTRAPEVALUATOR_H

#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace tilecrypt {

class TrackingContext;

/// Bootstrapping of simulated ciphertexts: sets the ciphertext's chain index
/// to the configured target and counts the operation. Nothing else of the
/// ciphertext changes.
class TrackingBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// The target chain index of config must be unset (-1) or equal the
  /// context's chain index after bootstrapping.
  TrackingBootstrapEvaluator(const TrackingContext& he,
                             const BootstrapConfig& config);
  ~TrackingBootstrapEvaluator() override;

  void bootstrap(CTile& c) const override;

  /// Bootstraps two real-valued tiles together; needs the context's trait
  /// supportsBootstrapTwoCiphertexts.
  void bootstrapReal(CTile& c1, CTile& c2) const override;

  int getTargetChainIndex() const { return config.targetChainIndex; }
};

} // namespace tilecrypt

#endif
