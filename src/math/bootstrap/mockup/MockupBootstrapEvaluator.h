#ifndef SRC_MATH_BOOTSTRAP_MOCKUP_MOCKUPBOOTSTRAPEVALUATOR_H
#define SRC_MATH_BOOTSTRAP_MOCKUP_MOCKUPBOOTSTRAPEVALUATOR_H

#include "math/bootstrap/mockup/TrackingBootstrapEvaluator.h"

namespace tilecrypt {

class MockupContext;

/// Bootstrapping of mockup ciphertexts: as the tracking evaluator (the
/// values stay exactly as they are), and in addition reports the magnitudes
/// entering bootstrapping to the mockup context.
class MockupBootstrapEvaluator : public TrackingBootstrapEvaluator
{
public:
  MockupBootstrapEvaluator(const MockupContext& he,
                           const BootstrapConfig& config);
  ~MockupBootstrapEvaluator() override;

  void bootstrap(CTile& c) const override;
  void bootstrapReal(CTile& c1, CTile& c2) const override;
};

} // namespace tilecrypt

#endif
