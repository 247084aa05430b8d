#ifndef SRC_AI_TC_NODES_FLATTENNODE_H
#define SRC_AI_TC_NODES_FLATTENNODE_H

#include "ai/tc/nodes/TcNode.h"

namespace tilecrypt {

/// Turns a 4-D image into [batch, features], features in the row-major
/// order of the input as it comes.
class FlattenNode : public TcNode
{
public:
  /// Whether the encrypted flatten layer re-maps the tile layout (true) or
  /// passes its input on unchanged.
  bool performFlatten = true;

  FlattenNode();
  FlattenNode(const FlattenNode& src) = default;
  ~FlattenNode() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return FLATTEN_NODE; }
  std::string getTypeAsString() const override { return "Flatten"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  void stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                 CTileTensor& output) const override;
};

} // namespace tilecrypt

#endif
