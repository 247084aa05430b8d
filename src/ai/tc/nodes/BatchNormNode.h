#ifndef SRC_AI_TC_NODES_BATCHNORMNODE_H
#define SRC_AI_TC_NODES_BATCHNORMNODE_H

#include "ai/tc/nodes/TcNode.h"

namespace tilecrypt {

/// Inference-time batch normalisation along one axis: weights "means",
/// "vars", "scales" and "biases", one value per feature.
class BatchNormNode : public TcNode
{
public:
  int axis = 0;
  double epsilon = 0;

  BatchNormNode();
  BatchNormNode(const BatchNormNode& src) = default;
  ~BatchNormNode() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return BATCH_NORM_NODE; }
  std::string getTypeAsString() const override { return "Batch_Norm"; }
  int getNumParameters() const override;
  /// With weights present, also refuses a variance with vars + epsilon <= 0.
  void stepValidateAndInitPlainInfo() override;
  void stepInitRandomWeights(double minRandValue,
                             double maxRandValue,
                             double sparseRate) override;
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  void initScaleHandlingMembers() override;
  bool initiatesPerFeatureScales() const override;
  bool isEncryptedParameters() const override;

  int getNumFeatures() const;
  /// scales[f] / sqrt(vars[f] + epsilon) per feature.
  std::vector<double> calcPlainMultFactor() const;
  /// Throws naming the node and the feature when vars[f] + epsilon <= 0 (or
  /// is not a number).
  void checkVariances(const std::vector<double>& vars) const;
};

} // namespace tilecrypt

#endif
