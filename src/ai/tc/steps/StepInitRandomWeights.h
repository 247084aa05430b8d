#ifndef SRC_AI_TC_STEPS_STEPINITRANDOMWEIGHTS_H
#define SRC_AI_TC_STEPS_STEPINITRANDOMWEIGHTS_H

#include "ai/tc/steps/ComputationStep.h"

namespace tilecrypt {

/// Fills every plain weight of a validated circuit without weights with
/// random values in [minRandValue, maxRandValue), a share sparseRate zeroed.
/// Sets "plain_weights".
class StepInitRandomWeights : public ComputationStep
{
public:
  StepInitRandomWeights(double minRandValue,
                        double maxRandValue,
                        double sparseRate);

  using ComputationStep::apply;
  void apply(TensorCircuit& circuit) override;

private:
  double minRandValue;
  double maxRandValue;
  double sparseRate;
};

} // namespace tilecrypt

#endif
