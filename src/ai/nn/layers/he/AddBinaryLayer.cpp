/*
 * Implements element-wise addition within the binary-operation layer. deduceInfo works out
 * broadcasting and layouts through the shared element-wise helper, using the node's index of the
 * other operand. performBinaryOp adds the prepared operand into the result. backward hands every
 * input the output gradient reduced to that input's shape.
 */
#include "ai/nn/layers/he/AddBinaryLayer.h"

#include "ai/TensorCircuitUtils.h"
#include "ai/nn/layers/he/ElementWiseBinaryLayers.h"
#include "ai/tc/nodes/BinaryOpNode.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

AddBinaryLayer::AddBinaryLayer(const HeContext& he,
                               const NeuralNetContext& nnContext,
                               int layerIndex)
  : BinaryOpLayer(he, nnContext, layerIndex)
{
  type = ADD_BINARY_NODE;
}

AddBinaryLayer::~AddBinaryLayer() = default;

std::shared_ptr<HeLayer> AddBinaryLayer::shallowClone() const
{
  return std::make_shared<AddBinaryLayer>(*this);
}

BinaryOpInfo AddBinaryLayer::deduceInfo(
  const TcNode& node,
  const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  return deduceElementWiseBinaryInfo(
    node, inputLayouts,
    dynamic_cast<const BinaryOpNode&>(getTcNode()).getIndexOfOther(),
    "ai/nn/layers/he/AddBinaryLayer");
}

void AddBinaryLayer::performBinaryOp(CTileTensor& res,
                                     const CTileTensor& stable,
                                     int) const
{
  TimerSectionGuard timer("AddBinaryLayer::performBinaryOp");
  res.add(stable);
}

void AddBinaryLayer::backward(
  const CTileTensor& outputGradient,
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard timer("AddBinaryLayer::backward");
  // backward is refused when the other operand's dimensions and tile layout are reordered.
  always_assert(!shouldReorderDimsAndModifyTileLayoutOfOther());
  validateInitWeights();
  validateInputs(inputs);
  const TcNode& node = getTcNode();
  inputGradients.resize(inputs.size());
  const std::vector<int> outSizes =
    getOutputShape().getOriginalSizes();
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Addition passes the gradient through unchanged, which is valid only when each input carries
    // the output's scale factor.
    always_assert(node.getInputScaleFactors().at(i) ==
                  node.getOutputScaleFactor());
    auto g = std::make_shared<CTileTensor>(outputGradient);
    // reduceSumToShape brings the output-shaped gradient down to this input's shape. A broadcast
    // input thus receives the sum over the positions it was broadcast to.
    TensorCircuitUtils::reduceSumToShape(*g, inputs[i]->getShape(), outSizes);
    inputGradients[i] = g;
  }
}

} // namespace tilecrypt
