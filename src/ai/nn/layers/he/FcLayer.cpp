/*
 * Runs a dense layer on an encrypted (batch, features) input whose layout is kept. deduceInfo
 * derives from the input layout where the weights' input and output features sit among the packed
 * dimensions, which dimensions are duplicated, which one is summed, and what the output layout is.
 * init must run first (initCommonInfo, then info, then the weights), since every later method
 * reads info and the input metadata. forward duplicates the input over the output-feature
 * dimension, multiplies it by the weights, sums over the input-feature dimension and adds the
 * bias; backward derives the gradients from the same info.
 */
#include "ai/nn/layers/he/FcLayer.h"

#include "ai/ModelMode.h"
#include "ai/tc/nodes/FcNode.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {

FcLayer::FcLayer(const HeContext& he,
                 const NeuralNetContext& nnContext,
                 int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {"weights", "bias"})
{
  type = FULLY_CONNECTED_NODE;
}

FcLayer::~FcLayer() = default;

std::shared_ptr<HeLayer> FcLayer::shallowClone() const
{
  return std::make_shared<FcLayer>(*this);
}

BinaryOpInfo FcLayer::deduceInfo(
  const std::vector<TensorDimensionMapping>& layouts) const
{
  const TensorDimensionMapping& inputLayout = layouts.at(0);
  // The input must be a two-dimensional (batch, features) tensor packed into at least three tile
  // dimensions.
  always_assert(inputLayout.getOrder() >= 3);
  always_assert(inputLayout.getOrigOrder() == 2);
  BinaryOpInfo res;
  // In transformer mode a general-mapping input must equal the one expected layout, and info is
  // then fixed rather than derived.
  if (getMode() == ModelMode::TRANSFORMER_MODE &&
      inputLayout.isGeneralMapping()) {
    const TensorDimensionMapping expected =
      TensorDimensionMapping::createOriginalToPackedGeneral({{}, {2, 0}}, 3);
    always_assert(inputLayout == expected);
    res.permToApplyOnOther = {0, 1, 2};
    res.dimsToDupInOther = {2};
    res.dimsToDupInStable = {1};
    res.sumDim = 0;
    res.outputLayout =
      TensorDimensionMapping::createOriginalToPackedGeneral({{1}}, 3);
    return res;
  }
  const int order = inputLayout.getOrder();
  // s is the packed dimension holding the input features and d is the other of packed dimensions 0
  // and 1. For example, features at packed 1 give s=1 and d=0, so the weights' input features go
  // to 1 and their output features to 0; fillPerm fills the remaining entries.
  const int s = inputLayout.origToPackedDim(1);
  const int d = s == 0 ? 1 : 0;
  res.permToApplyOnOther.assign(order, -1);
  res.permToApplyOnOther[s] = 0;
  res.permToApplyOnOther[d] = 1;
  MathUtils::fillPerm(res.permToApplyOnOther);
  // The weights are duplicated over every packed dimension except s and d, and the input over d
  // only.
  for (int p = 0; p < order; ++p)
    if (p != s && p != d)
      res.dimsToDupInOther.push_back(p);
  res.dimsToDupInStable = {d};
  res.sumDim = s;
  // The output keeps the input mapping, except that s no longer carries a dimension and d carries
  // the features, so the packed dimension of the features alternates from layer to layer.
  std::vector<std::optional<int>> out = inputLayout.getPackedToOrigMapping();
  out.at(s).reset();
  out.at(d) = 1;
  res.outputLayout = TensorDimensionMapping(out);
  return res;
}

void FcLayer::init(const TcNode& node)
{
  // initCommonInfo must come first: it fills inputLayouts, which deduceInfo reads, and it marks
  // the layer initialised, which the validateInit calls below need.
  initCommonInfo(node, true);
  info = deduceInfo(inputLayouts);
  inputSize = node.inputShapes.at(0).getHeight();
  outputSize = node.outputShape.getHeight();
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping FcLayer::calculateOutputLayout(const TcNode&) const
{
  validateInit();
  return deduceInfo(inputLayouts).outputLayout;
}

int FcLayer::getDimSummedOver() const
{
  validateInit();
  return info.sumDim;
}

int FcLayer::getDimDuplicated() const
{
  validateInit();
  always_assert(info.dimsToDupInStable.size() == 1);
  return info.dimsToDupInStable[0];
}

// With a single output feature nothing is duplicated, so neither a clear nor a duplication is
// needed.
bool FcLayer::requiresClear() const
{
  return inputTtShapes.at(0).getDim(getDimDuplicated()).getAreUnusedSlotsUnknown() &&
         outputSize > 1;
}

bool FcLayer::requiresDuplicate() const
{
  return !inputTtShapes.at(0).getDim(getDimDuplicated()).isFullyDuplicated() &&
         outputSize > 1;
}

void FcLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  const FcNode& fc = dynamic_cast<const FcNode&>(node);
  // The weight scale maps the input scale to the output scale. For example, input scale 2 and
  // output scale 8 give 4, so x*w comes out at scale 8, the scale the bias is encoded at.
  const double weightScale =
    node.getOutputScaleFactor() / node.getInputScaleFactors().at(0);
  weightScales.push_back(weightScale);
  if (fc.useBias)
    weightScales.push_back(node.getOutputScaleFactor());
  DoubleTensor w;
  std::optional<DoubleTensor> b;
  // On a debug-empty context no plain values are read; initWeights builds placeholder tensors of
  // the right shapes.
  if (he.getTraits().getIsDebugEmpty()) {
    if (fc.useBias)
      b = DoubleTensor();
    initWeights(w, b);
    return;
  }
  w = node.getPlainWeights().at(0);
  w.assertShapeEquals({inputSize, outputSize});
  w.multiplyScalar(weightScale);
  BinaryBroadcastingUtils::applyPermOnOther(w, info.permToApplyOnOther);
  if (fc.useBias) {
    b = node.getPlainWeights().at(1);
    b->assertShapeEquals({outputSize});
    // A leading size-1 dimension gives the bias the weights' two-dimensional shape, so the same
    // permutation applies to it.
    b->addDim(0, 1);
    b->multiplyScalar(node.getOutputScaleFactor());
    BinaryBroadcastingUtils::applyPermOnOther(*b, info.permToApplyOnOther);
  }
  initWeights(w, b);
}

void FcLayer::initWeights(DoubleTensor& weightsVals,
                          std::optional<DoubleTensor>& biasVals)
{
  TimerSectionGuard timer("FcLayer::initWeights");
  markInitWeights();
  const TTShape base = inputTtShapes.at(0).getIncompleteTileSizesAndInterleaved();
  // The bias, which is added after the sum, is also duplicated over the summed dimension.
  const TTShape weightShape = base.getWithDuplicatedDims(info.dimsToDupInOther);
  std::vector<int> biasDups = info.dimsToDupInOther;
  biasDups.push_back(info.sumDim);
  const TTShape biasShape = base.getWithDuplicatedDims(biasDups);
  // The bias is encoded one level below the weights because the multiplication consumes a level
  // before the bias is added.
  const int ci = getMultipliedWeightCiForInput0(requiresClear());
  if (he.getTraits().getIsDebugEmpty()) {
    weightsVals = DoubleTensor(std::vector<int>{inputSize, outputSize});
    BinaryBroadcastingUtils::applyPermOnOther(weightsVals,
                                              info.permToApplyOnOther);
    if (biasVals.has_value()) {
      biasVals = DoubleTensor(std::vector<int>{1, outputSize});
      BinaryBroadcastingUtils::applyPermOnOther(*biasVals,
                                                info.permToApplyOnOther);
    }
  }
  weights() = buildWeight(weightShape, weightsVals, ci, 0);
  if (biasVals.has_value())
    bias() = buildWeight(biasShape, *biasVals, levelBelow(ci), 1);
  if (getMode() == ModelMode::TRANSFORMER_MODE) {
    always_assert(biasVals.has_value());
    weightLayouts = {TensorDimensionMapping({0, 1, std::nullopt}),
                     TensorDimensionMapping({std::nullopt, 0, std::nullopt})};
    return;
  }
  // The layouts that decode the weights back into their plain shapes.
  std::vector<std::optional<int>> wl(base.getNumDims());
  wl.at(info.sumDim) = 0;
  wl.at(getDimDuplicated()) = 1;
  std::vector<std::optional<int>> bl(base.getNumDims());
  bl.at(getDimDuplicated()) = 0;
  weightLayouts = {TensorDimensionMapping(wl)};
  if (biasVals.has_value())
    weightLayouts.push_back(TensorDimensionMapping(bl));
}

void FcLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("FcLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs.at(0);
  // A general-mapping input is first merged from packed dimension 2 into 0, and its unknown slots
  // are cleared.
  if (getMode() == ModelMode::TRANSFORMER_MODE &&
      inputLayouts.at(0).isGeneralMapping()) {
    TTRemapOps::specialMergeDimensions(output, 2, 0);
    output.clearUnknowns();
  }
  if (requiresClear())
    output.clearUnknowns();
  if (requiresDuplicate())
    output.duplicateOverDim(getDimDuplicated());
  // Each weight is woken only around its use and put back to sleep afterwards, so lazily loaded
  // weights are held only while they are needed.
  wakeupWeights(weights());
  weights()->multiplyAndSumTo(output, getDimSummedOver());
  sleepWeights(weights());
  if (bias() != nullptr) {
    wakeupWeights(bias());
    bias()->addTo(output);
    sleepWeights(bias());
  }
}

void FcLayer::backward(
  const CTileTensor& outputGradient,
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard timer("FcLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 1);
  // The gradient code below assumes weights whose original size is 1 in every dimension except the
  // summed one.
  const std::vector<int> sizes = weights()->getShape().getOriginalSizes();
  for (int dim = 0; dim < static_cast<int>(sizes.size()); ++dim)
    if (dim != getDimSummedOver())
      always_assert(weights()->getShape().getOriginalSizes().at(dim) == 1);
  const TcNode& node = getTcNode();
  const double inScale = node.getInputScaleFactors().at(0);
  const double outScale = node.getOutputScaleFactor();

  CTileTensor wg = *inputs[0];
  wg.multiplyAndSum(outputGradient, 2);
  wg.clearUnknowns();
  wg.duplicateOverDim(2);
  // Dividing the weight scale (out/in) by out*in leaves 1 over in squared; for example, scales 2
  // and 8 give 4/16 = 0.25.
  wg.multiplyScalar(weightScales.at(0) / (outScale * inScale));
  updateGradient(0, wg);

  if (bias() != nullptr) {
    CTileTensor bg = outputGradient;
    bg.sumOverDim(2);
    bg.clearUnknowns();
    bg.duplicateOverDim(2);
    updateGradient(1, bg);
  }

  auto ig = std::make_shared<CTileTensor>(outputGradient);
  wakeupWeights(weights());
  weights()->multiplyTo(*ig);
  sleepWeights(weights());
  // With scales 2 and 8 and weight scale 4, the factor is 2/(8*4) = 1/16.
  ig->multiplyScalar(inScale / (outScale * weightScales.at(0)));
  inputGradients.push_back(ig);
}

std::streamoff FcLayer::save(std::ostream& out) const
{
  // load reads the same fields in the same order; both return the byte count as the difference of
  // stream positions.
  const std::streamoff start = out.tellp();
  HeLayer::save(out);
  info.save(out);
  BinIoUtils::writeDimInt(out, inputSize);
  BinIoUtils::writeDimInt(out, outputSize);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff FcLayer::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  HeLayer::load(in);
  info.load(in);
  inputSize = BinIoUtils::readDimInt(in);
  outputSize = BinIoUtils::readDimInt(in);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace tilecrypt
