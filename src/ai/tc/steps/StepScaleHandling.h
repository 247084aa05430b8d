#ifndef SRC_AI_TC_STEPS_STEPSCALEHANDLING_H
#define SRC_AI_TC_STEPS_STEPSCALEHANDLING_H

#include <utility>
#include <vector>

namespace tilecrypt {

class TensorCircuit;

/// Makes the CKKS scales of a circuit agree: the producer's output scale and
/// the consumer's input scale along every edge, and the two input scales of
/// additive two-input nodes where lowering one of them is safe (residual
/// blocks). Scales are only ever lowered, to the smaller of two values
/// (equal within a relative 1e-10). The constructor does the whole work.
class StepScaleHandling
{
public:
  explicit StepScaleHandling(TensorCircuit& circuit);
  ~StepScaleHandling();

  StepScaleHandling(const StepScaleHandling&) = delete;
  StepScaleHandling& operator=(const StepScaleHandling&) = delete;

  /// Passes in node-index order until none changes anything.
  void makeNeighborsScalesEqual();
  /// Passes in topological order until none changes anything.
  void makeMultipleInputsScalesEqual();
  void printScales(int node) const;

private:
  TensorCircuit& tensorCircuit;
  std::vector<std::pair<bool, bool>> safeToChange;
};

} // namespace tilecrypt

#endif
