#ifndef SRC_AI_TC_STEPS_STEPCLEARCONFIDENTIALINFO_H
#define SRC_AI_TC_STEPS_STEPCLEARCONFIDENTIALINFO_H

#include "ai/tc/steps/ComputationStep.h"

namespace tilecrypt {

/// Drops every node's plain weights (and what each kind keeps beyond them)
/// before an encrypted network works from the circuit. Clears
/// "plain_weights", sets "confidential_info_cleared".
class StepClearConfidentialInfo : public ComputationStep
{
public:
  using ComputationStep::apply;
  void apply(TensorCircuit& circuit) override;
};

} // namespace tilecrypt

#endif
