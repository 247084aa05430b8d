/*
 * Gives one encrypted input a new logical shape. calculateOutputLayout derives the output layout
 * from input 0's, and forward remaps the tile tensor into that layout through
 * TTRemapOps::getReshape using the node's new sizes. In transformer mode with the split-dims flag
 * set, the reshape changes only the layout. In that case forward passes the input on, and the
 * output layout switches between the two fixed three-dim layouts below.
 */
#include "ai/nn/layers/he/ReshapeLayer.h"

#include <iostream>

#include "ai/ModelMode.h"
#include "ai/nn/NeuralNetUtils.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {

namespace {

/// Original dim 0 in packed dim 1, dim 1 in none, dim 2 over packed 2 and 0.
TensorDimensionMapping splitLayout()
{
  return TensorDimensionMapping::createOriginalToPackedGeneral(
    {{1}, {}, {2, 0}}, 3);
}

// Packed dims arranged by the permutation {2, 0, 1}; this is the other layout that a layout-only
// reshape switches to or from.
TensorDimensionMapping mergedLayout()
{
  return TensorDimensionMapping::createFromPerm({2, 0, 1});
}

} // namespace

ReshapeLayer::ReshapeLayer(const HeContext& he,
                           const NeuralNetContext& nnContext,
                           int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {}),
    node(&dynamic_cast<const ReshapeNode&>(getTcNode()))
{
  type = RESHAPE_NODE;
}

ReshapeLayer::~ReshapeLayer() = default;

std::shared_ptr<HeLayer> ReshapeLayer::shallowClone() const
{
  return std::make_shared<ReshapeLayer>(*this);
}

void ReshapeLayer::init(const TcNode& n)
{
  initCommonInfo(n, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(n);
}

bool ReshapeLayer::isLayoutOnly() const
{
  return getMode() == ModelMode::TRANSFORMER_MODE &&
         tilecryptInternalFlags().transformerUseSplitDims;
}

TensorDimensionMapping ReshapeLayer::calculateOutputLayout(
  const TcNode& n) const
{
  validateInit();
  const ReshapeNode& reshape = dynamic_cast<const ReshapeNode&>(n);
  const TensorDimensionMapping& in = inputLayouts.at(0);
  if (isLayoutOnly()) {
    // An unchanged shape keeps the input layout as it is.
    if (reshape.newShape == reshape.inputShapes.at(0))
      return in;
    always_assert_msg(reshape.newShape.getOrder() == 3,
                      "ai/nn/layers/he/ReshapeLayer");
    always_assert_msg(reshape.inputShapes.at(0).getOrder() == 3,
                      "ai/nn/layers/he/ReshapeLayer");
    const TensorDimensionMapping ex = splitLayout();
    // A smaller last dim requires the input in splitLayout and yields mergedLayout; any other
    // three-dim change requires mergedLayout input and yields splitLayout.
    if (reshape.newShape.getDimSize(2) < reshape.inputShapes.at(0).getDimSize(2)) {
      always_assert_msg(inputLayouts.at(0) == ex,
                        "ai/nn/layers/he/ReshapeLayer");
      return mergedLayout();
    }
    always_assert_msg(inputLayouts.at(0) == mergedLayout(),
                      "ai/nn/layers/he/ReshapeLayer: "
                      "inputLayouts.at(0) == TensorDimensionMapping({2, 0, 1})");
    return ex;
  }
  // Indexed by packed dim; each slot holds the new-shape dim placed there, or stays empty.
  std::vector<std::optional<int>> packedToOrig(in.getOrder());
  for (int i = 0; i < reshape.newShape.getOrder(); ++i) {
    // New dims within the input's original order reuse that dim's packed place. E.g. with input
    // dims 0 and 1 on packed 0 and 1 and three packed dims, new dims 0 and 1 go to 0 and 1. New
    // dim 2 goes to the slot getFirstUnmappedLocation returns among those still empty.
    const int p = i < in.getOrigOrder()
                    ? in.origToPackedDim(i)
                    : NeuralNetUtils::getFirstUnmappedLocation(packedToOrig);
    packedToOrig.at(p) = i;
  }
  return TensorDimensionMapping(packedToOrig);
}

void ReshapeLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("ReshapeLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  const bool verbose = isVerbose();
  if (verbose)
    std::cout << "   Reshaping to " << node->newShape.toString(VERBOSITY_REGULAR)
              << std::endl;
  const CTileTensor& input = *inputs.at(0);
  if (isLayoutOnly()) {
    if (verbose)
      std::cout << (node->newShape == node->inputShapes.at(0)
                      ? "       NOP: no shape change"
                      : "       NOP: metadata only")
                << std::endl;
    // No data moves; the whole change is the layout from calculateOutputLayout.
    output = input;
    return;
  }
  std::vector<int> sizes;
  // Without a model-fixed batch size, the batch is the original size of the packed dim that holds
  // input 0's original dim 0.
  if (node->newShape.getModelSpecifiedFixedBatchSize()) {
    sizes = node->newShape.getDimSizes();
  } else {
    const int batch = input.getShape()
                        .getDim(inputLayouts.at(0).origToPackedDim(0))
                        .getOriginalSize();
    sizes = node->newShape.getDimSizesWithBatchSize(batch);
  }
  output = TTRemapOps::getReshape(input, sizes,
                                  inputLayouts.at(0).getOrigToPackedMapping(),
                                  getOutputLayout().getOrigToPackedMapping(),
                                  false, 1.0);
}

} // namespace tilecrypt
