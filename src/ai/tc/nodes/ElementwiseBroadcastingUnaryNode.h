#ifndef SRC_AI_TC_NODES_ELEMENTWISEBROADCASTINGUNARYNODE_H
#define SRC_AI_TC_NODES_ELEMENTWISEBROADCASTINGUNARYNODE_H

#include "ai/tc/nodes/TcNode.h"

namespace tilecrypt {

/// Combines its one input element by element with a constant weight
/// ("weights"), broadcast numpy-style against the input. Without a
/// batch size fixed by the model the weight may not reach the batch dimension.
class ElementwiseBroadcastingUnaryNode : public TcNode
{
public:
  /// The weight is the left operand (weight - input for subtraction).
  bool weightIsLeftOperand = true;

  ElementwiseBroadcastingUnaryNode();
  ElementwiseBroadcastingUnaryNode(
    const ElementwiseBroadcastingUnaryNode& src) = default;
  ~ElementwiseBroadcastingUnaryNode() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  int getNumParameters() const override;
  void stepValidateAndInitPlainInfo() override;
};

/// x + W.
class AddUnaryNode : public ElementwiseBroadcastingUnaryNode
{
public:
  ~AddUnaryNode() override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return ADD_UNARY_NODE; }
  std::string getTypeAsString() const override { return "Add_Unary"; }
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const override;
};

/// W - x, or x - W when the weight is the right operand. No backward pass.
class SubUnaryNode : public ElementwiseBroadcastingUnaryNode
{
public:
  ~SubUnaryNode() override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return SUB_UNARY_NODE; }
  std::string getTypeAsString() const override { return "Sub_Unary"; }
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
};

/// x * W element by element; the output scale is set apart from the input's.
class MulUnaryNode : public ElementwiseBroadcastingUnaryNode
{
public:
  ~MulUnaryNode() override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return MUL_UNARY_NODE; }
  std::string getTypeAsString() const override { return "Mul_Unary"; }
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }
};

} // namespace tilecrypt

#endif
