#ifndef SRC_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPEVALUATOR_H
#define SRC_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPEVALUATOR_H

#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace tilecrypt {

class HeContext;
class CTile;

/// The bootstrap evaluator of the SEAL backend. It requires a context whose
/// traits announce CKKS bootstrapping.
class SealBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  SealBootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);
  ~SealBootstrapEvaluator() override;

  /// Throws std::runtime_error: bootstrapping is not available over this
  /// backend.
  void bootstrap(CTile& c) const override;

  const HeContext& getHeContext() const { return he; }
};

} // namespace tilecrypt

#endif
