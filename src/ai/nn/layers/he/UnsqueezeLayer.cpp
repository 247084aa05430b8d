/*
 * Adds original dimensions of size 1 to an encrypted tensor by labelling free packed dimensions,
 * while forward only copies the ciphertext. calculateOutputLayout does all the layout work and
 * checks the result against the node's output shape.
 */
#include "ai/nn/layers/he/UnsqueezeLayer.h"

#include <optional>

#include "ai/tc/nodes/SliceNode.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

UnsqueezeLayer::UnsqueezeLayer(const HeContext& he,
                               const NeuralNetContext& nnContext,
                               int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {})
{
  type = UNSQUEEZE_NODE;
}

UnsqueezeLayer::~UnsqueezeLayer() = default;

std::shared_ptr<HeLayer> UnsqueezeLayer::shallowClone() const
{
  return std::make_shared<UnsqueezeLayer>(*this);
}

void UnsqueezeLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping UnsqueezeLayer::calculateOutputLayout(
  const TcNode& node) const
{
  validateInit();
  // The node must be an UnsqueezeNode, because a reference dynamic_cast throws std::bad_cast
  // otherwise.
  const UnsqueezeNode& unsqueeze = dynamic_cast<const UnsqueezeNode&>(node);
  const TensorDimensionMapping& in = inputLayouts.at(0);
  // Each new dimension needs a packed dimension that carries no original dimension yet.
  always_assert_msg(
    static_cast<int>(unsqueeze.axes.size()) + in.getOrigOrder() <=
      in.getOrder(),
    "ai/nn/layers/he/UnsqueezeLayer: axes.size() + "
    "inputLayouts.at(0).getOrigOrder() <= inputLayouts.at(0).getOrder()");
  std::vector<std::optional<int>> list = in.getPackedToOrigMapping();
  // Axes are applied in the order given, each in the numbering left by the earlier ones. Existing
  // labels at or above the axis move up by one, and then the first free packed dimension takes the
  // axis. Example: labels [0,none,1,none] with axes [0] become [1,0,2,none].
  for (int axis : unsqueeze.axes) {
    for (std::optional<int>& e : list)
      if (e && *e >= axis)
        ++*e;
    for (std::optional<int>& e : list)
      if (!e) {
        e = axis;
        break;
      }
  }
  TensorDimensionMapping res(list);
  always_assert_msg(res.getOrigOrder() == node.outputShape.getOrder(),
                    "ai/nn/layers/he/UnsqueezeLayer: "
                    "res.getOrigOrder() == layerSpec.outputShape.getOrder()");
  return res;
}

void UnsqueezeLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("UnsqueezeLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  // No data moves, and only the layout differs.
  output = *inputs.at(0);
}

} // namespace tilecrypt
