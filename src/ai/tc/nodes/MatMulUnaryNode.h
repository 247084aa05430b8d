#ifndef SRC_AI_TC_NODES_MATMULUNARYNODE_H
#define SRC_AI_TC_NODES_MATMULUNARYNODE_H

#include "ai/tc/nodes/TcNode.h"

namespace tilecrypt {

/// The batched matrix product of its input with a constant weight
/// ("weights") on the left (W x X) or on the right (X x W).
class MatMulUnaryNode : public TcNode
{
public:
  bool weightIsLeftOperand = true;

  MatMulUnaryNode();
  MatMulUnaryNode(const MatMulUnaryNode& src) = default;
  ~MatMulUnaryNode() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return MATMUL_UNARY_NODE; }
  std::string getTypeAsString() const override
  {
    return "Matrix_Multiplication_Unary";
  }
  int getNumParameters() const override;
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }
  int getMinApplicableTileOrder() const override;
};

} // namespace tilecrypt

#endif
