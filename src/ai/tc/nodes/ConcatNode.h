#ifndef SRC_AI_TC_NODES_CONCATNODE_H
#define SRC_AI_TC_NODES_CONCATNODE_H

#include "ai/tc/nodes/BinaryOpNode.h"

namespace tilecrypt {

/// Joins its two inputs along one axis; all other sizes must agree.
class ConcatNode : public BinaryOpNode
{
public:
  /// Negative values count from the end until validation resolves them.
  int axis = 0;

  ConcatNode() = default;
  ConcatNode(const ConcatNode& src) = default;
  ~ConcatNode() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return CONCAT_NODE; }
  std::string getTypeAsString() const override { return "Concat"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const override;
  int getExpectedNumInputs() const override { return 2; }
};

} // namespace tilecrypt

#endif
