/*
 * Adds a plain constant tensor to one encrypted input. init fills the broadcast info from the
 * first input's layout, records the constant's layout as the weight layout, and then encodes the
 * scaled constant. forward, backward and requiresClear all read that info, so init or load must
 * run before them. In forward, the input is cleared of unknown slots when needed, duplicated along
 * the listed dimensions, and receives the constant through addToRaw while the weight is awake.
 */
#include "ai/nn/layers/he/AddUnaryLayer.h"

#include <iostream>

#include "ai/TensorCircuitUtils.h"
#include "ai/nn/layers/he/ElementWiseBinaryLayers.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"

namespace tilecrypt {

AddUnaryLayer::AddUnaryLayer(const HeContext& he,
                             const NeuralNetContext& nnContext,
                             int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {"weights"}),
    addUnaryNode(&dynamic_cast<const AddUnaryNode&>(getTcNode()))
{
  type = ADD_UNARY_NODE;
}

AddUnaryLayer::AddUnaryLayer(const AddUnaryLayer& other)
  : HeLayer(other), addUnaryNode(other.addUnaryNode), info(other.info)
{
}

AddUnaryLayer::~AddUnaryLayer() = default;

std::shared_ptr<HeLayer> AddUnaryLayer::shallowClone() const
{
  return std::make_shared<AddUnaryLayer>(*this);
}

BinaryOpInfo AddUnaryLayer::deduceInfo(
  const TcNode& node,
  const std::vector<TensorDimensionMapping>& layouts) const
{
  return deduceConstantOperandInfo(dynamic_cast<const AddUnaryNode&>(node),
                                   layouts.at(0));
}

void AddUnaryLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  // The info must be deduced before loading weights, because initWeights lays out the constant and
  // picks its chain index from it.
  info = deduceInfo(node, getInputLayouts());
  weightLayouts.push_back(info.otherLayout);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping AddUnaryLayer::calculateOutputLayout(
  const TcNode& node) const
{
  validateInit();
  return deduceInfo(node, getInputLayouts()).outputLayout;
}

std::vector<int> AddUnaryLayer::getDimsDuplicated() const
{
  validateInit();
  return info.dimsToDupInStable;
}

bool AddUnaryLayer::requiresClear() const
{
  validateInit();
  return hasUnknownUnusedSlots(inputTtShapes.at(0), getDimsDuplicated());
}

void AddUnaryLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  const AddUnaryNode& unary = dynamic_cast<const AddUnaryNode&>(node);
  // The constant is multiplied by the input's scale factor so that addToRaw can add it without
  // rescaling. For example, input scale 100 and a constant of 0.5 give 50.
  const double scale = getTcNode().getInputScaleFactors().at(0);
  weightScales = {scale};
  DoubleTensor constant;
  // In debug-empty mode the constant stays an empty tensor and is laid out and encoded as such.
  if (!he.getTraits().getIsDebugEmpty()) {
    constant = unary.getPlainWeights().at(0);
    constant.assertShapeEquals(addUnaryNode->getPlainWeightShapes().at(0));
    constant.multiplyScalar(scale);
  }
  initWeights(constant);
}

void AddUnaryLayer::initWeights(DoubleTensor& constant)
{
  TimerSectionGuard timer("AddUnaryLayer::initWeights");
  markInitWeights();
  const bool clear = requiresClear();
  const int c = inputChainIndexes.at(0);
  // When the input must be cleared first, the constant is encoded one chain index lower. For
  // example, c=5 gives getAdjustedWeightCi(4, false). A negative c is kept as it is.
  const int chainIndex =
    c < 0 ? c : getAdjustedWeightCi(c - (clear ? 1 : 0), false);
  const TTShape weightShape = layOutConstantOperand(
    constant, info, inputTtShapes.at(0), addUnaryNode->getPlainWeightShapes().at(0),
    he.getTraits().getIsDebugEmpty());
  weight() = buildWeight(weightShape, constant, chainIndex, 0);
}

void AddUnaryLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& res) const
{
  TimerSectionGuard timer("AddUnaryLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  res = *inputs.at(0);
  if (requiresClear())
    res.clearUnknowns();
  for (int d : getDimsDuplicated())
    res.duplicateOverDim(d);
  // The weight is woken only for the addition and put to sleep straight afterwards.
  wakeupWeights(weight());
  weight()->addToRaw(res);
  sleepWeights(weight());
}

void AddUnaryLayer::backward(
  const CTileTensor& outputGradient,
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard timer("AddUnaryLayer::backward");
  const TcNode& node = getTcNode();
  always_assert(node.getInputScaleFactor() == node.getOutputScaleFactor());
  always_assert(weightScales.at(0) == node.getOutputScaleFactor());
  validateInitWeights();
  validateInputs(inputs);
  const std::vector<int> outSizes = getOutputShape().getOriginalSizes();
  CTileTensor g = outputGradient;
  // The weight's gradient is the output gradient summed down to the gradient tensor's shape. The
  // scale asserts above make the unscaled sum the right update.
  TensorCircuitUtils::reduceSumToShape(g, gradients.at(0)->getShape(), outSizes);
  if (isExtraVerbose()) {
    std::cout << "   Gradient update" << std::endl;
    std::cout << TensorCircuitUtils::extractLogicalTensor(
                   g, weightLayouts.at(0), weightScales.at(0))
              << std::endl;
  }
  updateGradient(0, g);
  always_assert(inputs.size() == 1);
  auto ig = std::make_shared<CTileTensor>(outputGradient);
  // The input's gradient is the same output gradient summed down to the input's shape.
  TensorCircuitUtils::reduceSumToShape(*ig, inputs[0]->getShape(), outSizes);
  inputGradients.push_back(ig);
}

std::streamoff AddUnaryLayer::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  HeLayer::save(out);
  info.save(out);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff AddUnaryLayer::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  HeLayer::load(in);
  // The info is read into a local and assigned only once it has loaded.
  BinaryOpInfo loaded;
  loaded.load(in);
  info = std::move(loaded);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace tilecrypt
