#ifndef SRC_AI_TC_NODES_FCNODE_H
#define SRC_AI_TC_NODES_FCNODE_H

#include "ai/tc/nodes/TcNode.h"

namespace tilecrypt {

/// The dense layer: [batch, inputSize] times weights [inputSize, numUnits]
/// plus an optional bias of numUnits values.
class FcNode : public TcNode
{
public:
  int numUnits = -1;
  bool useBias = true;
  /// The encrypted form flattens its input layout itself.
  bool performFlatten = false;
  /// The node runs over the interleaved tile layout.
  bool interleaved = false;

  FcNode();
  FcNode(const FcNode& src) = default;
  ~FcNode() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return FULLY_CONNECTED_NODE; }
  std::string getTypeAsString() const override { return "Fully_Connected"; }
  int getNumParameters() const override;
  /// Refuses numUnits below 1 and inputs that are not 2-D.
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const override;
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                 CTileTensor& output) const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }
  void updatePerFeatureScaleFactors(const std::vector<double>& scales,
                                    bool isInput) override;
  bool absorbsPerFeatureScales() const override { return interleaved; }
  int getMinApplicableTileOrder() const override;

  /// The feature count of input node 0's output.
  int getInputSize() const;
};

} // namespace tilecrypt

#endif
