#ifndef SRC_AI_TC_NODES_REDUCENODE_H
#define SRC_AI_TC_NODES_REDUCENODE_H

#include "ai/tc/nodes/TcNode.h"

namespace tilecrypt {

/// Collapses one dimension of its single input; the dimension stays with
/// size 1 when keepDims is set.
class ReduceNode : public TcNode
{
public:
  int axis = 0;
  bool keepDims = false;

  ReduceNode() = default;
  ReduceNode(const ReduceNode& src) = default;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  /// Stores the axis back in non-negative form; the output keeps at least
  /// two dimensions.
  void stepValidateAndInitPlainInfo() override;
};

/// The sum along the axis.
class ReduceSumNode : public ReduceNode
{
public:
  ~ReduceSumNode() override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return REDUCE_SUM_NODE; }
  std::string getTypeAsString() const override { return "Reduce_Sum"; }
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
};

/// The mean along the axis. Encrypted, only the sum is computed: the factor
/// 1/n moves into the scale, the output scale being n times the input's.
class ReduceMeanNode : public ReduceNode
{
public:
  ~ReduceMeanNode() override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return REDUCE_MEAN_NODE; }
  std::string getTypeAsString() const override { return "Reduce_Mean"; }
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
    const DoubleTensor& outputGradient,
    const std::vector<DoubleTensor>& inputs) const override;
  void setInputScaleFactor(double value, int index) override;
  void setOutputScaleFactor(double value) override;
};

} // namespace tilecrypt

#endif
