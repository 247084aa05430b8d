#ifndef SRC_AI_TC_STEPS_STEPVALIDATEPLAINCIRCUITANDINITPLAININFO_H
#define SRC_AI_TC_STEPS_STEPVALIDATEPLAINCIRCUITANDINITPLAININFO_H

#include "ai/tc/steps/ComputationStep.h"

namespace tilecrypt {

class TcNode;

/// Checks the circuit, names unnamed nodes (type, "_", index,
/// "_tilecrypt_autonamed"), refuses repeated names and lets every node derive
/// its shapes and weight shapes, in topological order. Sets "init_arch".
class StepValidatePlainCircuitAndInitPlainInfo : public ComputationStep
{
public:
  using ComputationStep::apply;
  void apply(TensorCircuit& circuit) override;

  /// Weight shapes against the expected ones when the circuit holds plain
  /// weights, else every weight empty.
  void validatePlainShapes(const TcNode& node) const;

private:
  bool hasPlainWeights = false;
  const TensorCircuit* circuit = nullptr;
};

} // namespace tilecrypt

#endif
