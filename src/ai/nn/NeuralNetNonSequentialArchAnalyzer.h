#ifndef SRC_AI_NN_NEURALNETNONSEQUENTIALARCHANALYZER_H
#define SRC_AI_NN_NEURALNETNONSEQUENTIALARCHANALYZER_H

#include <set>
#include <utility>
#include <vector>

namespace tilecrypt {

class TensorCircuit;

/// Decides, for every two-input node of a circuit, which input scale may be
/// lowered on its own. A node whose output scale does not depend on its input
/// scale is a scale source; other nodes pass their input scale on. Lowering
/// an input means lowering the output of its scale source, which is safe
/// when that change does not reach the node's other input (two convolutions
/// into an add), and unsafe when it does (a convolution and its reshape).
///
/// Describes the circuit as it was when constructed.
class NeuralNetNonSequentialArchAnalyzer
{
public:
  explicit NeuralNetNonSequentialArchAnalyzer(const TensorCircuit& circuit);
  ~NeuralNetNonSequentialArchAnalyzer();

  NeuralNetNonSequentialArchAnalyzer(
    const NeuralNetNonSequentialArchAnalyzer&) = delete;
  NeuralNetNonSequentialArchAnalyzer& operator=(
    const NeuralNetNonSequentialArchAnalyzer&) = delete;

  /// One pair per node index: whether input 0, and input 1, may be lowered.
  std::vector<std::pair<bool, bool>> getSafeToChange() const
  {
    return safeToChange;
  }

  void initScaleIndependentIndicators();
  void calcIsSafeToChangeMultipleInputsScales();

  /// The scale source that node x takes its scale from, following single
  /// inputs back; -1 when a node on the way has no or several inputs.
  int getFirstOutputScaleIndependentOfInputScaleNode(int x) const;

  /// The nodes whose output scale changes with that of the scale source
  /// `start`, crossing at two-input nodes other than `stop` that may lower
  /// their other input.
  std::set<int> getOutputScaleAffectedNodes(int start, int stop) const;

private:
  const TensorCircuit& tensorCircuit;
  std::vector<bool> isOutputScaleIndependentOfInputScale;
  std::vector<std::pair<bool, bool>> safeToChange;
};

} // namespace tilecrypt

#endif
