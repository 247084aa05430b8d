/*
 * Declares the average pooling node as a Sliding2DNode that sums over the window and then divides
 * by its area. It ties input and output scales through that area, and it lets per-feature scales
 * pass through rather than starting or absorbing them.
 */
#ifndef SRC_AI_TC_NODES_AVERAGEPOOLINGNODE_H
#define SRC_AI_TC_NODES_AVERAGEPOOLINGNODE_H

#include "ai/tc/nodes/Sliding2DNode.h"

namespace tilecrypt {

/// 2-D average over the window. The divisor is always the whole window,
/// padded positions included: torch AvgPool2d(count_include_pad=True), ONNX
/// AveragePool with count_include_pad=1.
class AveragePoolingNode : public Sliding2DNode
{
public:
  AveragePoolingNode();
  AveragePoolingNode(const AveragePoolingNode& src) = default;
  ~AveragePoolingNode() override;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return AVERAGE_POOLING_NODE; }
  std::string getTypeAsString() const override { return "Average_Pooling"; }
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                 CTileTensor& output) const override;
  void updatePerFeatureScaleFactors(const std::vector<double>& scales,
                                    bool isInput) override;
  void setInputScaleFactor(double scale, int index) override;
  void setOutputScaleFactor(double scale) override;
  // Matches updatePerFeatureScaleFactors, which copies the same scales to the input and to the
  // output.
  bool propagatesPerFeatureScales() const override { return true; }
  int getMinApplicableTileOrder() const override;
};

} // namespace tilecrypt

#endif
