/*
 * Both default apply bodies throw at run time, so a step must override whichever overload it is
 * called with.
 */
#include "ai/tc/steps/ComputationStep.h"

#include <stdexcept>

namespace tilecrypt {

void ComputationStep::apply(TensorCircuit& circuit)
{
  throw std::runtime_error("ComputationStep::apply (non-const) not implemented");
}

void ComputationStep::apply(const TensorCircuit& circuit)
{
  throw std::runtime_error("ComputationStep::apply (const) not implemented");
}

} // namespace tilecrypt
