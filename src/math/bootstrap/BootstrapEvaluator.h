#ifndef SRC_MATH_BOOTSTRAP_BOOTSTRAPEVALUATOR_H
#define SRC_MATH_BOOTSTRAP_BOOTSTRAPEVALUATOR_H

#include <memory>

#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace tilecrypt {

class HeContext;
class CTile;

/// The bootstrap evaluator the rest of the system holds: forwards to the
/// backend evaluator that the context supplies.
class BootstrapEvaluator
{
public:
  /// The backend evaluator comes from he.createAbstractBootstrapEvaluator.
  BootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);

  /// Takes the given backend evaluator (shared) and checks he and config.
  BootstrapEvaluator(const HeContext& he,
                     const BootstrapConfig& config,
                     std::shared_ptr<AbstractBootstrapEvaluator> impl);

  ~BootstrapEvaluator();

  void bootstrap(CTile& c) const;
  void bootstrapReal(CTile& a, CTile& b) const;
  void bootstrapMockup(CTile& c) const;

  std::shared_ptr<AbstractBootstrapEvaluator> getImpl() const { return impl; }

private:
  std::shared_ptr<AbstractBootstrapEvaluator> impl;

  void validate(const HeContext& he, const BootstrapConfig& config) const;
};

} // namespace tilecrypt

#endif
