#ifndef SRC_AI_TC_NODES_SLICENODE_H
#define SRC_AI_TC_NODES_SLICENODE_H

#include "ai/tc/nodes/TcNode.h"

namespace tilecrypt {

/// Keeps the index range [starts[k], ends[k]) along dimension axes[k], for
/// every k; other dimensions stay whole. Values are resolved: no negative
/// axes or indexes, no clamping, stride 1.
class SliceNode : public TcNode
{
public:
  std::vector<int> starts;
  std::vector<int> ends;
  std::vector<int> axes;

  SliceNode() = default;
  SliceNode(const SliceNode& src) = default;
  ~SliceNode() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return SLICE_NODE; }
  std::string getTypeAsString() const override { return "Slice"; }
  /// Refuses, naming the node, lists of different lengths, an empty list, an
  /// axis outside the input or listed twice, and a range other than
  /// 0 <= start < end <= size.
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
};

/// Removes dimensions of size 1 (all of them when no axes are given).
class SqueezeNode : public TcNode
{
public:
  /// Negative values count from the end until validation resolves them.
  std::vector<int> axes;

  SqueezeNode() = default;
  SqueezeNode(const SqueezeNode& src) = default;
  ~SqueezeNode() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return SQUEEZE_NODE; }
  std::string getTypeAsString() const override { return "Squeeze"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
};

/// Inserts dimensions of size 1 at the given positions of the output.
class UnsqueezeNode : public TcNode
{
public:
  /// Negative values count from the end of the output until validation
  /// resolves and sorts them.
  std::vector<int> axes;

  UnsqueezeNode() = default;
  UnsqueezeNode(const UnsqueezeNode& src) = default;
  ~UnsqueezeNode() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return UNSQUEEZE_NODE; }
  std::string getTypeAsString() const override { return "Unsqueeze"; }
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace tilecrypt

#endif
