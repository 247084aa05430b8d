#ifndef SRC_MATH_BOOTSTRAP_IMPL_ABSTRACTBOOTSTRAPEVALUATOR_H
#define SRC_MATH_BOOTSTRAP_IMPL_ABSTRACTBOOTSTRAPEVALUATOR_H

#include <utility>

#include "hebase/utils/DeviceType.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace tilecrypt {

class HeContext;
class CTile;

/// The interface every backend bootstrap evaluator implements. A backend's
/// evaluator is obtained only through its context's
/// createAbstractBootstrapEvaluator.
class AbstractBootstrapEvaluator
{
protected:
  /// The context the evaluator works for; it must outlive the evaluator.
  const HeContext& he;
  /// The settings the evaluator was made with.
  BootstrapConfig config;

  AbstractBootstrapEvaluator(const HeContext& he, const BootstrapConfig& config);

public:
  AbstractBootstrapEvaluator(const AbstractBootstrapEvaluator&) = delete;
  AbstractBootstrapEvaluator& operator=(const AbstractBootstrapEvaluator&) =
    delete;
  virtual ~AbstractBootstrapEvaluator();

  /// Bootstraps c in place.
  virtual void bootstrap(CTile& c) const = 0;

  /// Bootstraps two real-valued ciphertexts together; throws by default.
  virtual void bootstrapReal(CTile& a, CTile& b) const;

  /// Adjusts only the bookkeeping of c as bootstrapping would; throws by
  /// default.
  virtual void bootstrapMockup(CTile& c) const;

  /// When c is on the CPU and the context uses hybrid device utilization,
  /// moves c to a GPU chosen at random. Returns the device c was on.
  std::pair<DeviceType, int> moveToGpuIfHybrid(CTile& c) const;

  /// Moves c back to the device returned by moveToGpuIfHybrid when its
  /// device type differs.
  void switchBackFromGpuIfHybrid(
    CTile& c,
    const std::pair<DeviceType, int>& previous) const;

  const BootstrapConfig& getConfig() const { return config; }
  const HeContext& getHeContext() const { return he; }
};

} // namespace tilecrypt

#endif
