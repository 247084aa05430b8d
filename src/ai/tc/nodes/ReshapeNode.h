#ifndef SRC_AI_TC_NODES_RESHAPENODE_H
#define SRC_AI_TC_NODES_RESHAPENODE_H

#include "ai/tc/nodes/TcNode.h"

namespace tilecrypt {

/// Re-reads the elements of its input in row-major order under newShape;
/// an open batch size flows through.
class ReshapeNode : public TcNode
{
public:
  NnDataShape newShape;

  ReshapeNode();
  ReshapeNode(const ReshapeNode& src) = default;
  ~ReshapeNode() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return RESHAPE_NODE; }
  std::string getTypeAsString() const override { return "Reshape"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace tilecrypt

#endif
