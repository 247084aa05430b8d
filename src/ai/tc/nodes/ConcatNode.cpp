/*
 * Concatenation of two inputs along one axis. save and load append the axis after the BinaryOpNode
 * data. Validation resolves the axis, checks that all other sizes agree, and builds the output
 * shape by adding the two sizes along the axis. The forward pass places input 1 after input 0. The
 * backward pass cuts the output gradient back into pieces in input order, so the forward and
 * backward passes must agree on input 0 coming first.
 */
#include "ai/tc/nodes/ConcatNode.h"

#include <stdexcept>

#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

ConcatNode::~ConcatNode() = default;

std::streamoff ConcatNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinaryOpNode::save(out);
  BinIoUtils::writeDimInt(out, axis);
  return out.tellp() - start;
}

std::streamoff ConcatNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  BinaryOpNode::load(in);
  axis = BinIoUtils::readDimInt(in);
  return in.tellg() - start;
}

std::shared_ptr<TcNode> ConcatNode::cloneWithoutWeights() const
{
  return std::make_shared<ConcatNode>(*this);
}

void ConcatNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // The axis must be resolved before the loop and the size addition below, which index by it.
  axis = validateAxis(axis);
  const NnDataShape& s0 = inputShapes.at(0);
  const NnDataShape& s1 = inputShapes.at(1);
  bool compatible = s0.getOrder() == s1.getOrder();
  // Example: [2,3,4] and [2,5,4] on axis 1 are compatible and give [2,8,4]; [2,3,4] and [2,5,6]
  // are refused.
  for (int i = 0; compatible && i < s0.getOrder(); ++i)
    if (i != axis && s0.getDimSize(i) != s1.getDimSize(i))
      compatible = false;
  if (!compatible)
    throw std::runtime_error(
      "The two inputs of Concat layer must be of the same shape along the "
      "non-concatenated axis, received inputs " +
      s0.toString(VERBOSITY_REGULAR) + " and " + s1.toString(VERBOSITY_REGULAR) +
      " with axis " + std::to_string(axis));
  std::vector<int> sizes = s0.getDimSizes();
  sizes.at(axis) += s1.getDimSize(axis);
  outputShape = s0.copyWithNewDimSizes(sizes);
}

DoubleTensor ConcatNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("ConcatNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  res.putSlice(axis, -1, inputs.at(1));
  return res;
}

std::vector<DoubleTensor> ConcatNode::tcComputeBackwardPlain(
  const DoubleTensor& outputGradient,
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("ConcatNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res;
  int offset = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Each input receives the run of the gradient as wide as its own size along the axis: sizes 3
    // and 5 take positions 0 to 2 and 3 to 7.
    const int d = inputs[i].getDimSize(axis);
    res.push_back(outputGradient.getSlice(axis, offset, d));
    // Catches a gradient whose shape does not match the shape validation computed.
    always_assert(res.at(i).getShape() == inputs.at(i).getShape());
    offset += d;
  }
  return res;
}

} // namespace tilecrypt
