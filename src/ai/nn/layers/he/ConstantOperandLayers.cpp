/*
 * Computes the product or the difference of one encrypted input with a constant tensor taken from
 * the node's plain weights. init first deduces a BinaryOpInfo from the input layout and the
 * constant's declared shape, then records the constant's layout as the weight layout. It then
 * scales the plain constant, lays it out in the input's packed order and encodes it as the single
 * weight. forward copies the input, clears and duplicates it as the constant needs, then
 * multiplies by the weight, or adds or subtracts it. MulUnaryLayer also trains: backward produces
 * a weight gradient and an input gradient, each rescaled to its own scale. Calls must run in
 * order: init, then loadWeightsFromPlain, then initWeights, because each step reads state the step
 * before it set.
 */
#include "ai/nn/layers/he/ConstantOperandLayers.h"

#include <iostream>
#include <stdexcept>

#include "ai/TensorCircuitUtils.h"
#include "ai/nn/layers/he/ElementWiseBinaryLayers.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"

namespace tilecrypt {

// The pointer comes from a dynamic_cast on a reference, so a node of any other type throws
// std::bad_cast here, in the constructor.
ConstantOperandLayer::ConstantOperandLayer(const HeContext& he,
                                           const NeuralNetContext& nnContext,
                                           int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {"Weights"}),
    unaryNode(
      &dynamic_cast<const ElementwiseBroadcastingUnaryNode&>(getTcNode()))
{
}

// The copy shares the node pointer and copies the deduced info; the weights come along with the
// HeLayer copy.
ConstantOperandLayer::ConstantOperandLayer(const ConstantOperandLayer& other)
  : HeLayer(other), unaryNode(other.unaryNode), info(other.info)
{
}

ConstantOperandLayer::~ConstantOperandLayer() = default;

BinaryOpInfo ConstantOperandLayer::deduceInfo(
  const TcNode& node,
  const std::vector<TensorDimensionMapping>& layouts) const
{
  // Input 0 is the only encrypted input, so it is always the stable side and the constant is
  // always the other operand.
  const TensorDimensionMapping& stableLayout = layouts.at(0);
  // A generalized layout is accepted only for multiplication; a SubUnaryLayer with such a layout
  // throws here.
  if (stableLayout.isGeneralMapping() && !isMultiplication())
    throw std::runtime_error("not implemented for generalized");
  return deduceConstantOperandInfo(
    dynamic_cast<const ElementwiseBroadcastingUnaryNode&>(node), stableLayout);
}

void ConstantOperandLayer::init(const TcNode& node)
{
  // This must run before deduceInfo, because deduceInfo reads getInputLayouts and initWeights
  // reads inputTtShapes and inputChainIndexes, and those are filled here.
  initCommonInfo(node, true);
  info = deduceInfo(node, getInputLayouts());
  // Each init call appends one entry, so the constant's layout is weightLayouts[0] for the single
  // weight.
  weightLayouts.push_back(info.otherLayout);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping ConstantOperandLayer::calculateOutputLayout(
  const TcNode& node) const
{
  validateInit();
  // The info is computed again from the node rather than read from the stored field; with the same
  // node and input layouts the result is the same.
  return deduceInfo(node, getInputLayouts()).outputLayout;
}

std::vector<int> ConstantOperandLayer::getDimsDuplicated() const
{
  validateInit();
  return info.dimsToDupInStable;
}

bool ConstantOperandLayer::requiresClear() const
{
  validateInit();
  // Only the dimensions that forward will duplicate are checked; unknown unused slots in other
  // dimensions never force a clear.
  return hasUnknownUnusedSlots(inputTtShapes.at(0), getDimsDuplicated());
}

void ConstantOperandLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  const auto& unary = dynamic_cast<const ElementwiseBroadcastingUnaryNode&>(node);
  // The scale comes from the subclass. MulUnaryLayer uses output scale / input scale, and
  // SubUnaryLayer uses the input scale.
  const double scale = getWeightScale();
  weightScales = {scale};
  DoubleTensor constant;
  // In an empty debug context no values are read, and the default tensor goes on to
  // layOutConstantOperand, which replaces it with a tensor of the declared shape.
  if (!he.getTraits().getIsDebugEmpty()) {
    constant = unary.getPlainWeights().at(0);
    // The values must match the declared shape that deduceInfo used; otherwise the layout would
    // not fit the stored info.
    constant.assertShapeEquals(unaryNode->getPlainWeightShapes().at(0));
    constant.multiplyScalar(scale);
  }
  initWeights(constant);
}

void ConstantOperandLayer::initWeights(DoubleTensor& constant)
{
  TimerSectionGuard timer(isMultiplication() ? "MulUnaryLayer::initWeights"
                                             : "SubUnaryLayer::initWeights");
  markInitWeights();
  // When the input will be cleared in forward, the chain index handed to getAdjustedWeightCi is
  // one lower. For example, c = 5 with a clear passes 4. A negative c is passed on unchanged.
  const bool clear = requiresClear();
  const int c = inputChainIndexes.at(0);
  const int chainIndex =
    c < 0 ? c : getAdjustedWeightCi(c - (clear ? 1 : 0), isMultiplication());
  // The constant is reordered in place into packed order. The returned shape is the input's tile
  // shape, with info.dimsToDupInOther duplicated.
  const TTShape weightShape = layOutConstantOperand(
    constant, info, inputTtShapes.at(0), unaryNode->getPlainWeightShapes().at(0),
    he.getTraits().getIsDebugEmpty());
  weight() = buildWeight(weightShape, constant, chainIndex, 0);
}

CTileTensor ConstantOperandLayer::alignInput(const CTileTensor& input) const
{
  // This works on a copy, so the caller's input is left unchanged.
  CTileTensor res = input;
  // Clearing comes before duplication, so the duplicated dimensions start from known unused slots.
  if (requiresClear())
    res.clearUnknowns();
  for (int d : getDimsDuplicated())
    res.duplicateOverDim(d);
  return res;
}

std::streamoff ConstantOperandLayer::save(std::ostream& out) const
{
  // The returned count is the number of bytes written, measured from the stream position; load
  // reads the same two records in the same order.
  const std::streamoff start = out.tellp();
  HeLayer::save(out);
  info.save(out);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff ConstantOperandLayer::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  HeLayer::load(in);
  BinaryOpInfo loaded;
  loaded.load(in);
  // The record is read into a temporary and moved in, so if the read throws partway, the stored
  // info is left as it was.
  info = std::move(loaded);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

// ---- MulUnaryLayer ----------------------------------------------------------

MulUnaryLayer::MulUnaryLayer(const HeContext& he,
                             const NeuralNetContext& nnContext,
                             int layerIndex)
  : ConstantOperandLayer(he, nnContext, layerIndex)
{
  // The cast is made only to check the node type; a node that is not a MulUnaryNode throws
  // std::bad_cast.
  dynamic_cast<const MulUnaryNode&>(*unaryNode);
  type = MUL_UNARY_NODE;
}

MulUnaryLayer::~MulUnaryLayer() = default;

std::shared_ptr<HeLayer> MulUnaryLayer::shallowClone() const
{
  return std::make_shared<MulUnaryLayer>(*this);
}

double MulUnaryLayer::getWeightScale() const
{
  const TcNode& node = getTcNode();
  // Example: an output scale of 100 and an input scale of 10 give 10. The input (scale 10) times a
  // constant scaled by 10 then comes out at scale 100.
  return node.getOutputScaleFactor() / node.getInputScaleFactors().at(0);
}

void MulUnaryLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("MulUnaryLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  // The aligned copy becomes the output, and the weight then multiplies it in place.
  output = alignInput(*inputs.at(0));
  // Wake and sleep bracket every use of the weight, here and in backward.
  wakeupWeights(weight());
  weight()->multiplyTo(output);
  sleepWeights(weight());
}

void MulUnaryLayer::backward(
  const CTileTensor& outputGradient,
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard timer("MulUnaryLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert_msg(inputs.size() == 1, "ai/nn/layers/he/MulUnaryLayer");
  const TcNode& node = getTcNode();
  const double sOut = node.getOutputScaleFactor();
  const double sIn = node.getInputScaleFactors().at(0);
  const double w = weightScales.at(0);
  // The weight gradient is the output gradient times the input, summed back over the dimensions
  // the constant was broadcast along.
  CTileTensor g = outputGradient;
  // The input takes part where it was duplicated in forward.
  g.multiply(broadcastTo(*inputs[0], outputGradient.getShape()));
  TensorCircuitUtils::reduceSumToShape(g, gradients.at(0)->getShape(), {});
  // The product g carries scale sOut·sIn, and this factor brings it to the weight's scale w.
  // Example: sOut = 100, sIn = 10, w = 10 gives 10 / 1000 = 0.01.
  g.multiplyScalar(w / (sOut * sIn));
  if (isExtraVerbose()) {
    std::cout << "   Gradient update" << std::endl;
    std::cout << TensorCircuitUtils::extractLogicalTensor(
                   g, weightLayouts.at(0), w)
              << std::endl;
  }
  // The input gradient is the output gradient times the constant, summed back to the input's
  // shape.
  auto ig = std::make_shared<CTileTensor>(outputGradient);
  wakeupWeights(weight());
  weight()->multiplyTo(*ig);
  sleepWeights(weight());
  TensorCircuitUtils::reduceSumToShape(*ig, inputs[0]->getShape(), {});
  // The product carries scale sOut·w, and this factor brings it to the input scale. With the same
  // numbers it is 10 / 1000 = 0.01.
  ig->multiplyScalar(sIn / (sOut * w));
  updateGradient(0, g);
  inputGradients.push_back(ig);
}

// ---- SubUnaryLayer ----------------------------------------------------------

SubUnaryLayer::SubUnaryLayer(const HeContext& he,
                             const NeuralNetContext& nnContext,
                             int layerIndex)
  : ConstantOperandLayer(he, nnContext, layerIndex)
{
  // The cast is made only to check that the node is a SubUnaryNode; any other type throws
  // std::bad_cast.
  dynamic_cast<const SubUnaryNode&>(*unaryNode);
  type = SUB_UNARY_NODE;
}

SubUnaryLayer::~SubUnaryLayer() = default;

std::shared_ptr<HeLayer> SubUnaryLayer::shallowClone() const
{
  return std::make_shared<SubUnaryLayer>(*this);
}

double SubUnaryLayer::getWeightScale() const
{
  // The constant is scaled to the input scale, so the difference stays at the input scale without
  // any rescaling.
  return getTcNode().getInputScaleFactors().at(0);
}

void SubUnaryLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("SubUnaryLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = alignInput(*inputs.at(0));
  wakeupWeights(weight());
  // With the constant as left operand, the input is negated and the weight added, giving constant
  // minus input; otherwise subFromRaw gives input minus constant.
  if (unaryNode->weightIsLeftOperand) {
    output.negate();
    weight()->addToRaw(output);
  } else {
    weight()->subFromRaw(output);
  }
  sleepWeights(weight());
}

} // namespace tilecrypt
