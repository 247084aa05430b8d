#ifndef SRC_AI_TC_STEPS_STEPLOADWEIGHTSFROMH5_H
#define SRC_AI_TC_STEPS_STEPLOADWEIGHTSFROMH5_H

#include "ai/tc/steps/ComputationStep.h"

namespace tilecrypt {

class H5Parser;
class TcNode;

/// Loads the plain weights of convolution, dense and batch-normalisation
/// nodes from a Keras-layout HDF5 file (datasets under "<name>/<name>").
/// Every weight is checked against the shape validation gave the node. Sets
/// "plain_weights".
class StepLoadWeightsFromH5 : public ComputationStep
{
public:
  /// The parser must outlive the step.
  explicit StepLoadWeightsFromH5(const H5Parser& h5Parser);

  using ComputationStep::apply;
  void apply(TensorCircuit& circuit) override;

  void loadWeightsForConvolution(TcNode& node) const;
  void loadWeightsForFc(TcNode& node) const;
  void loadWeightsForBatchNorm(TcNode& node) const;

private:
  const H5Parser& h5Parser;
};

} // namespace tilecrypt

#endif
