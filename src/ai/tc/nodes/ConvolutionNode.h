/*
 * Declares the convolution node's settings and overrides on top of Sliding2DNode. Its scale
 * behaviour is that the output scale does not depend on the input scale and that per-feature
 * scales stop here. The minimum tile order depends on whether the node is interleaved.
 */
#ifndef SRC_AI_TC_NODES_CONVOLUTIONNODE_H
#define SRC_AI_TC_NODES_CONVOLUTIONNODE_H

#include "ai/tc/nodes/Sliding2DNode.h"

namespace tilecrypt {

/// 2-D convolution with filters and an optional bias; more than one group
/// only as a depthwise convolution.
class ConvolutionNode : public Sliding2DNode
{
public:
  // The default of -1 is refused by validation, so it must be set first.
  int numFilters = -1;
  int numGroups = 1;
  bool useBias = true;
  bool interleaved = false;

  ConvolutionNode();
  ConvolutionNode(const ConvolutionNode& src) = default;
  ~ConvolutionNode() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return CONV_2D_NODE; }
  std::string getTypeAsString() const override { return "Convolution"; }
  int getNumParameters() const override;
  /// Also refuses numFilters and numGroups below 1.
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                 CTileTensor& output) const override;
  // Reported true, so the output scale is not derived from the input scale.
  bool isOutputScaleIndependentOfInputScale() const override { return true; }
  void updatePerFeatureScaleFactors(const std::vector<double>& scales,
                                    bool isInput) override;
  // Per-feature scales stop at this node instead of passing through it.
  bool absorbsPerFeatureScales() const override { return true; }
  int getMinApplicableTileOrder() const override;

  bool hasMultiGroups() const { return numGroups > 1; }
  int getNumChannelsPerFilter() const;
};

} // namespace tilecrypt

#endif
