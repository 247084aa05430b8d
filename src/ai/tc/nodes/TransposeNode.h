/*
 * Declares a TcNode kind that permutes tensor dimensions, identified by TRANSPOSE_NODE and the
 * name "Transpose"; perm is its only own field, and the defaulted copy constructor is what
 * cloneWithoutWeights uses.
 */
#ifndef SRC_AI_TC_NODES_TRANSPOSENODE_H
#define SRC_AI_TC_NODES_TRANSPOSENODE_H

#include "ai/tc/nodes/TcNode.h"

namespace tilecrypt {

/// Permutes the dimensions: output dimension i is input dimension perm[i].
class TransposeNode : public TcNode
{
public:
  // Must hold each index from 0 to the input order minus one exactly once; this is checked in
  // stepValidateAndInitPlainInfo, not on load.
  std::vector<int> perm;

  TransposeNode();
  TransposeNode(const TransposeNode& src) = default;
  ~TransposeNode() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return TRANSPOSE_NODE; }
  std::string getTypeAsString() const override { return "Transpose"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace tilecrypt

#endif
