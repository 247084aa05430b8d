#ifndef SRC_AI_TC_NODES_MATMULBINARYNODE_H
#define SRC_AI_TC_NODES_MATMULBINARYNODE_H

#include "ai/tc/nodes/BinaryOpNode.h"

namespace tilecrypt {

/// The batched matrix product of its two inputs over their last two
/// dimensions, leading dimensions broadcast. Without a fixed by the model batch
/// size both inputs have the same order, at least 3.
class MatMulBinaryNode : public BinaryOpNode
{
public:
  MatMulBinaryNode() = default;
  MatMulBinaryNode(const MatMulBinaryNode& src) = default;
  ~MatMulBinaryNode() override;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return MATMUL_BINARY_NODE; }
  std::string getTypeAsString() const override
  {
    return "Matrix_Multiplication_Binary";
  }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const override;
  bool isMultiplicativeBinaryOp() const override { return true; }
  int getExpectedNumInputs() const override { return 2; }
  int getMinApplicableTileOrder() const override;
};

} // namespace tilecrypt

#endif
