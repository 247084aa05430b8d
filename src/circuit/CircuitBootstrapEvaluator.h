#ifndef SRC_CIRCUIT_CIRCUITBOOTSTRAPEVALUATOR_H
#define SRC_CIRCUIT_CIRCUITBOOTSTRAPEVALUATOR_H

#include <string>

#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace tilecrypt {

class CircuitContext;

namespace circuit {
class EraInfo;
}

/// The bootstrap evaluator of a CircuitContext: records a "BOOTSTRAP" node,
/// or a "BOOTSTRAPREAL" node with its two selectors, and moves the
/// ciphertexts to the chain index bootstrapping produces.
class CircuitBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  /// A target chain index of -1 in config becomes the context's; another
  /// one than the context's is refused.
  CircuitBootstrapEvaluator(const CircuitContext& he,
                            const BootstrapConfig& config);
  ~CircuitBootstrapEvaluator() override;

  void bootstrap(CTile& c) const override;
  void bootstrapReal(CTile& a, CTile& b) const override;
};

namespace circuit {

/// Marks parts of a computation for the schedulers: groups (blocks) and eras
/// of the circuit being recorded. On any context other than a recording one
/// the hints do nothing, so code calls them unconditionally.
class SchedulerHints
{
public:
  /// "embarrassingly parallel": blocks of independent work.
  static const std::string EMBARRASSINGLY_PARALLEL;

  /// Opens a group; with unique the group gets a name of its own.
  static void startBlock(const HeContext& he,
                         const std::string& name,
                         bool unique);
  static void endBlock(const HeContext& he, const std::string& name);
  /// Whether name begins with prefix.
  static bool isBlock(const std::string& name, const std::string& prefix);
  /// Appends an era; nodes recorded afterwards belong to it. Must not run
  /// while other threads record.
  static void startEra(const HeContext& he, const EraInfo& era);
};

} // namespace circuit
} // namespace tilecrypt

#endif
