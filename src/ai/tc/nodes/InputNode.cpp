/*
 * Implements the entry node, which passes its input shape on as its output shape and keeps its
 * single input scale factor equal to its output scale factor. Its forward pass throws, so the
 * circuit's input data is not produced by this node.
 */
#include "ai/tc/nodes/InputNode.h"

#include <stdexcept>

#include "hebase/utils/Assert.h"

namespace tilecrypt {

InputNode::InputNode() = default;

InputNode::~InputNode() = default;

std::shared_ptr<TcNode> InputNode::cloneWithoutWeights() const
{
  return std::make_shared<InputNode>(*this);
}

void InputNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  always_assert(inputShapes.at(0).getOrder() > 1);
  outputShape = inputShapes.at(0);
}

DoubleTensor InputNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  throw std::runtime_error(
    "InputNode::tcComputeForwardPlain should not be called");
}

void InputNode::stepRunHe(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  throw std::runtime_error("InputNode::stepRunHe not implemented");
}

void InputNode::initScaleHandlingMembers()
{
  TcNode::initScaleHandlingMembers();
  // This runs after the base initialization, so the input scale factor copies the output scale
  // factor that the base leaves.
  inputScaleFactors = {outputMetadata.scaleFactor};
}

void InputNode::setOutputScaleFactor(double scale)
{
  outputMetadata.scaleFactor = scale;
  inputScaleFactors = {scale};
}

} // namespace tilecrypt
