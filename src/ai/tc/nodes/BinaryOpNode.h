#ifndef SRC_AI_TC_NODES_BINARYOPNODE_H
#define SRC_AI_TC_NODES_BINARYOPNODE_H

#include "ai/tc/nodes/TcNode.h"

namespace tilecrypt {

/// A node with two inputs. One of them is the "other" input, which the
/// encrypted layer brings to the layout and scale of the main input before
/// combining the two; the main input is the one at 1 - getIndexOfOther().
class BinaryOpNode : public TcNode
{
public:
  /// Scale of the main input divided by that of the other input; left as it
  /// is by multiplicative operations.
  double otherScaleMultiplier = 1.0;

  BinaryOpNode() = default;
  BinaryOpNode(const BinaryOpNode& src) = default;
  ~BinaryOpNode() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  /// 1 in transformer mode; otherwise the input with fewer elements (input 1
  /// on a tie). Needs the input shapes and the owning circuit.
  int getIndexOfOther() const;

  /// Output scale (and, for additive kinds, the multiplier of the other
  /// input) from the two input scales.
  void handleInputScaleFactors();

  void setInputScaleFactor(double scaleFactor, int inputIndex) override;
  /// Scales both inputs alike so that the output reaches the given scale.
  void setOutputScaleFactor(double requiredOutputScaleFactor) override;
};

} // namespace tilecrypt

#endif
