/*
 * Implements the network's input layer. init accepts only a circuit's first node, sets the common
 * info as an input layer and loads weights from the plain node. Its output layout is its one
 * input's layout, and forward checks the encrypted input against the recorded shapes and chain
 * indexes before copying it to the output.
 */
#include "ai/nn/layers/he/InputLayer.h"

#include <stdexcept>

#include "ai/tc/nodes/TcNode.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

InputLayer::InputLayer(const HeContext& he,
                       const NeuralNetContext& nnContext,
                       int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {})
{
  type = INPUT_NODE;
}

InputLayer::~InputLayer() = default;

std::shared_ptr<HeLayer> InputLayer::shallowClone() const
{
  return std::make_shared<InputLayer>(*this);
}

void InputLayer::init(const TcNode& node)
{
  if (!node.isFirstNode())
    throw std::runtime_error("Input layer must be a first layer of the NN");
  initCommonInfo(node, true);
  loadWeightsFromPlain(node);
}

TensorDimensionMapping InputLayer::calculateOutputLayout(const TcNode&) const
{
  validateInit();
  return inputLayouts.at(0);
}

void InputLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("InputLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs.at(0);
}

} // namespace tilecrypt
