#ifndef SRC_AI_TC_NODES_POLYAPPROXNODE_H
#define SRC_AI_TC_NODES_POLYAPPROXNODE_H

#include "ai/tc/nodes/TcNode.h"

namespace tilecrypt {

/// A non-polynomial function ("relu", "gelu", "1/sqrt") with the name of its
/// approximation method; the plain pass runs the cleartext counterpart.
class PolyApproxNode : public TcNode
{
public:
  static constexpr int64_t MAX_NAME_LENGTH = 10240;

  std::string function;
  std::string approximationMethod;
  int numIterations = 0;
  double scale = 0;
  double minInput = 0;
  double maxInput = 0;

  PolyApproxNode();
  PolyApproxNode(const PolyApproxNode& src) = default;
  ~PolyApproxNode() override;

  /// The input range (minInput, maxInput) follows the other fields, so a
  /// loaded "relu" or "gelu" node approximates over the range it was saved
  /// with.
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return POLY_APPROX_NODE; }
  std::string getTypeAsString() const override { return "PolyApprox"; }
  /// Refuses an unknown function or a method that does not fit it.
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(
    const std::vector<DoubleTensor>& inputs) const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }

private:
  void checkFunctionAndMethod() const;
};

} // namespace tilecrypt

#endif
