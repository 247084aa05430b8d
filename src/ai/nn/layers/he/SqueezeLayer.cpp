/*
 * Drops the node's axes from the original dims of one encrypted input without touching its data.
 * forward copies the input, and calculateOutputLayout removes those axes from input 0's layout.
 */
#include "ai/nn/layers/he/SqueezeLayer.h"

#include "ai/tc/nodes/SliceNode.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

SqueezeLayer::SqueezeLayer(const HeContext& he,
                           const NeuralNetContext& nnContext,
                           int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {})
{
  type = SQUEEZE_NODE;
}

SqueezeLayer::~SqueezeLayer() = default;

std::shared_ptr<HeLayer> SqueezeLayer::shallowClone() const
{
  return std::make_shared<SqueezeLayer>(*this);
}

void SqueezeLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping SqueezeLayer::calculateOutputLayout(
  const TcNode& node) const
{
  validateInit();
  const SqueezeNode& squeeze = dynamic_cast<const SqueezeNode&>(node);
  TensorDimensionMapping res = inputLayouts.at(0);
  // The packed dims stay; only their link to the removed original dims is dropped.
  res.removeDimsFromOrig(squeeze.axes);
  // The result must have as many original dims as the node's output shape, or the assertion fails.
  always_assert_msg(res.getOrigOrder() == node.outputShape.getOrder(),
                    "ai/nn/layers/he/SqueezeLayer: "
                    "res.getOrigOrder() == layerSpec.outputShape.getOrder()");
  return res;
}

void SqueezeLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("SqueezeLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  // The data is unchanged; the new shape exists only in the output layout.
  output = *inputs.at(0);
}

} // namespace tilecrypt
