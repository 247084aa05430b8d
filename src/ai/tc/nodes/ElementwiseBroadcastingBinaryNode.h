#ifndef SRC_AI_TC_NODES_ELEMENTWISEBROADCASTINGBINARYNODE_H
#define SRC_AI_TC_NODES_ELEMENTWISEBROADCASTINGBINARYNODE_H

#include "ai/tc/nodes/BinaryOpNode.h"

namespace tilecrypt {

/// An element-wise operation on two inputs with numpy-style broadcasting.
/// Without a batch size fixed by the model both inputs must have the same order,
/// so that the batch dimension stays at position 0.
class ElementwiseBroadcastingBinaryNode : public BinaryOpNode
{
public:
  ElementwiseBroadcastingBinaryNode() = default;
  ElementwiseBroadcastingBinaryNode(
    const ElementwiseBroadcastingBinaryNode& src) = default;
  ~ElementwiseBroadcastingBinaryNode() override;

  void stepValidateAndInitPlainInfo() override;
  int getExpectedNumInputs() const override { return 2; }
};

/// a + b.
class AddBinaryNode : public ElementwiseBroadcastingBinaryNode
{
public:
  ~AddBinaryNode() override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return ADD_BINARY_NODE; }
  std::string getTypeAsString() const override { return "Add_Binary"; }
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const override;
};

/// a - b.
class SubBinaryNode : public ElementwiseBroadcastingBinaryNode
{
public:
  ~SubBinaryNode() override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return SUB_BINARY_NODE; }
  std::string getTypeAsString() const override { return "Sub_Binary"; }
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const override;
};

/// a * b element by element; the output scale is the product of the input
/// scales.
class MulBinaryNode : public ElementwiseBroadcastingBinaryNode
{
public:
  ~MulBinaryNode() override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return MUL_BINARY_NODE; }
  std::string getTypeAsString() const override { return "Mul_Binary"; }
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const override;
  bool isMultiplicativeBinaryOp() const override { return true; }
};

} // namespace tilecrypt

#endif
