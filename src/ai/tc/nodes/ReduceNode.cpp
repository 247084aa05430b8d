/*
 * Implements the reduce nodes. The shared base normalizes the axis and computes the output shape,
 * and the sum and mean subclasses run the matching cleartext reduction. The mean node also has a
 * backward pass that spreads the gradient evenly over the reduced dimension. Its scale setters
 * keep the output scale n times the input scale, where n is the size of the reduced dimension.
 */
#include "ai/tc/nodes/ReduceNode.h"

#include <stdexcept>

#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensorOperators.h"

namespace tilecrypt {

std::streamoff ReduceNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  // The axis is written before keepDims, and load reads them in the same order.
  BinIoUtils::writeDimInt(out, axis);
  BinIoUtils::writeBool(out, keepDims);
  return out.tellp() - start;
}

std::streamoff ReduceNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  TcNode::load(in);
  axis = BinIoUtils::readDimInt(in);
  keepDims = BinIoUtils::readBool(in);
  return in.tellg() - start;
}

void ReduceNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // The validated axis is stored back, so every later use indexes with it.
  axis = validateAxis(axis);
  const NnDataShape& in = inputShapes.at(0);
  std::vector<int> sizes = in.getDimSizes();
  // For example, [b, 4, 6] reduced on axis 2 gives [b, 4, 1] with keepDims and [b, 4] without it.
  // A [b, 4] input without keepDims would give [b] and is refused below.
  if (keepDims)
    sizes.at(axis) = 1;
  else
    sizes.erase(sizes.begin() + axis);
  if (sizes.size() < 2)
    throw std::runtime_error("Cannot reduce a tensor of shape " +
                             in.toString(VERBOSITY_REGULAR) +
                             " and not keep the reduced dim, tensor must be "
                             "at least 2D");
  outputShape = in.copyWithNewDimSizes(sizes);
}

ReduceSumNode::~ReduceSumNode() = default;

std::shared_ptr<TcNode> ReduceSumNode::cloneWithoutWeights() const
{
  return std::make_shared<ReduceSumNode>(*this);
}

DoubleTensor ReduceSumNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("ReduceSumNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::reduceSum(res, axis, keepDims);
  return res;
}

ReduceMeanNode::~ReduceMeanNode() = default;

std::shared_ptr<TcNode> ReduceMeanNode::cloneWithoutWeights() const
{
  return std::make_shared<ReduceMeanNode>(*this);
}

DoubleTensor ReduceMeanNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("ReduceMeanNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::reduceMean(res, axis, keepDims);
  return res;
}

std::vector<DoubleTensor> ReduceMeanNode::tcComputeBackwardPlain(
  const DoubleTensor& outputGradient,
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("ReduceMeanNode::tcComputeBackwardPlain");
  // Every input slot starts as a copy of the output gradient; only slot 0 is reshaped to the input
  // shape.
  std::vector<DoubleTensor> res(inputs.size(), outputGradient);
  const int n = inputs.at(0).getShape().at(axis);
  DoubleTensor& g = res.at(0);
  // Each of the n summands of a mean receives 1/n of the gradient; for example, n = 4 turns a
  // gradient of 8 into 2 per element.
  g.multiplyScalar(1.0 / static_cast<double>(n));
  // The removed dimension is restored with size 1, resized to n and filled by duplication, so
  // every position along the axis gets the same value.
  if (!keepDims)
    g.addDim(axis, 1);
  g.resizeDim(axis, n);
  g.duplicateOverDim(axis);
  always_assert(res.at(0).getShape() == inputs.at(0).getShape());
  return res;
}

void ReduceMeanNode::setInputScaleFactor(double value, int index)
{
  always_assert(index == 0);
  inputScaleFactors.at(0) = value;
  // The sum is n times the mean, so the scale grows by n; for example, scale 2 with a dimension of
  // 5 gives an output scale of 10.
  outputMetadata.scaleFactor = value * inputShapes.at(0).getDimSize(axis);
}

void ReduceMeanNode::setOutputScaleFactor(double value)
{
  outputMetadata.scaleFactor = value;
  inputScaleFactors.at(0) = value / inputShapes.at(0).getDimSize(axis);
}

} // namespace tilecrypt
