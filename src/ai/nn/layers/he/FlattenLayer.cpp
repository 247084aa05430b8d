/*
 * Flattens the encrypted input's trailing dimensions into a single features dimension when the
 * node's flag is set. Otherwise it returns the input unchanged, with the input's layout as the
 * output layout.
 */
#include "ai/nn/layers/he/FlattenLayer.h"

#include "ai/tc/nodes/FlattenNode.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {

FlattenLayer::FlattenLayer(const HeContext& he,
                           const NeuralNetContext& nnContext,
                           int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {})
{
  type = FLATTEN_NODE;
}

FlattenLayer::~FlattenLayer() = default;

std::shared_ptr<HeLayer> FlattenLayer::shallowClone() const
{
  return std::make_shared<FlattenLayer>(*this);
}

void FlattenLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  loadWeightsFromPlain(node);
}

void FlattenLayer::validateInputLayouts(const TcNode& node) const
{
  if (dynamic_cast<const FlattenNode&>(node).performFlatten)
    HeLayer::validateInputLayouts(node);
}

TensorDimensionMapping FlattenLayer::calculateOutputLayout(
  const TcNode& node) const
{
  validateInit();
  const FlattenNode& flatten = dynamic_cast<const FlattenNode&>(node);
  const TensorDimensionMapping& in = inputLayouts.at(0);
  if (!flatten.performFlatten)
    return in;
  // Only the packed dimensions of original dimensions 0 and 1 keep a mapping in the result and
  // every other packed dimension carries none, so the result's original order must equal the
  // node's output order.
  std::vector<std::optional<int>> list(in.getOrder());
  list.at(in.origToPackedDim(0)) = 0;
  list.at(in.origToPackedDim(1)) = 1;
  TensorDimensionMapping res(list);
  always_assert_msg(res.getOrigOrder() == node.outputShape.getOrder(),
                    "ai/nn/layers/he/FlattenLayer: "
                    "res.getOrigOrder() == layerSpec.outputShape.getOrder()");
  return res;
}

void FlattenLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("FlattenLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  const FlattenNode& flatten = dynamic_cast<const FlattenNode&>(getTcNode());
  // Without the flag the input is copied as it is, which matches the output layout that
  // calculateOutputLayout returns.
  if (!flatten.performFlatten) {
    output = *inputs.at(0);
    return;
  }
  // getFlatten moves the data from the input's original-to-packed mapping to the output's.
  output = TTRemapOps::getFlatten(*inputs.at(0), 1,
                                  inputLayouts.at(0).getOrigToPackedMapping(),
                                  outputLayout.getOrigToPackedMapping(), false,
                                  1.0);
}

} // namespace tilecrypt
