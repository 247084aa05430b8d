#ifndef SRC_AI_TC_NODES_INPUTNODE_H
#define SRC_AI_TC_NODES_INPUTNODE_H

#include "ai/tc/nodes/TcNode.h"

namespace tilecrypt {

/// The single entry of a tensor circuit: it stands for the network input.
/// Its one input shape is set by the reader; its output shape is a copy of
/// it, and it computes nothing.
class InputNode : public TcNode
{
public:
  InputNode();
  InputNode(const InputNode& src) = default;
  ~InputNode() override;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return INPUT_NODE; }
  std::string getTypeAsString() const override { return "Input"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                 CTileTensor& output) const override;
  void initScaleHandlingMembers() override;
  /// Sets the output scale factor and the single input scale factor
  /// together.
  void setOutputScaleFactor(double scale) override;
  int getExpectedNumInputs() const override { return 0; }
  int getMinApplicableTileOrder() const override { return -1; }
};

} // namespace tilecrypt

#endif
