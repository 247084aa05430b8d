#ifndef SRC_AI_TC_STEPS_COMPUTATIONSTEP_H
#define SRC_AI_TC_STEPS_COMPUTATIONSTEP_H

namespace tilecrypt {

class TensorCircuit;

/// A transformation of a tensor circuit, constructed with its parameters and
/// applied once.
class ComputationStep
{
public:
  virtual ~ComputationStep() = default;

  virtual void apply(TensorCircuit& circuit);
  virtual void apply(const TensorCircuit& circuit);
};

} // namespace tilecrypt

#endif
