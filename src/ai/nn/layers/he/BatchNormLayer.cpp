/*
 * Folds inference-time batch normalisation into one per-feature multiplication and one per-feature
 * addition on an encrypted input. init reads the feature count from the node's axis, then
 * loadWeightsFromPlain encodes the multiplier, which is skipped when per-feature scales propagate,
 * and the additive constant. Both weights are built by buildWeightFromVals, which lays the
 * per-feature values along the packed feature dimension and duplicates every other dimension.
 * forward multiplies and rescales, then adds, waking each weight only for its own step.
 */
#include "ai/nn/layers/he/BatchNormLayer.h"

#include <cmath>

#include "ai/tc/nodes/BatchNormNode.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

BatchNormLayer::BatchNormLayer(const HeContext& he,
                               const NeuralNetContext& nnContext,
                               int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {"valsToMult", "valsToAdd"}),
    node(dynamic_cast<const BatchNormNode&>(getTcNode()))
{
  type = BATCH_NORM_NODE;
}

BatchNormLayer::~BatchNormLayer() = default;

std::shared_ptr<HeLayer> BatchNormLayer::shallowClone() const
{
  return std::make_shared<BatchNormLayer>(*this);
}

void BatchNormLayer::init(const TcNode& n)
{
  initCommonInfo(n, true);
  // numFeatures must be set before loadWeightsFromPlain, because buildWeightFromVals sizes its
  // tensor from it.
  numFeatures = n.inputShapes.at(0).getDimSize(node.axis);
  validateInputShapesInInit();
  loadWeightsFromPlain(n);
}

TensorDimensionMapping BatchNormLayer::calculateOutputLayout(
  const TcNode&) const
{
  validateInit();
  return inputLayouts.at(0);
}

std::shared_ptr<TileTensor> BatchNormLayer::buildWeightFromVals(
  const std::vector<double>& vals,
  int chainIndex,
  int weightIndex) const
{
  validateInit();
  // The feature axis is mapped to its packed dimension f. Every other dimension is duplicated, so
  // one feature value covers all its slots.
  const int f = inputLayouts.at(0).origToPackedDim(node.axis);
  const TTShape base = inputTtShapes.at(0).getIncompleteTileSizesAndInterleaved();
  std::vector<int> dups;
  for (int d = 0; d < base.getNumDims(); ++d)
    if (d != f)
      dups.push_back(d);
  TTShape shape = base.getWithDuplicatedDims(dups);
  shape.getDim(f).setOriginalSize(numFeatures, false);
  // For example, three packed dimensions with f=1 and 3 features give sizes [1, 3, 1].
  const std::vector<int> sizes = shape.getOriginalSizes();
  // Every other dimension has size 1: element i is feature i.
  std::vector<double> flat(numFeatures);
  for (int i = 0; i < numFeatures; ++i)
    flat[i] = vals.at(i);
  DoubleTensor tensor;
  tensor.init(sizes, flat, false);
  return buildWeight(shape, tensor, chainIndex, weightIndex);
}

void BatchNormLayer::loadWeightsFromPlain(const TcNode& n)
{
  validateInit();
  markInitWeights();
  const BatchNormNode& bn = dynamic_cast<const BatchNormNode&>(n);
  // Refuses (naming the layer and the feature) a variance plus epsilon that
  // is not above 0, which would give NaN or infinite constants.
  const std::vector<double> factors = bn.calcPlainMultFactor();
  // The factors are always computed, and so always checked. They are encoded only when no
  // per-feature scales propagate, and in that case the node must carry no per-feature scale
  // factors.
  if (getTcNode().perFeatureScalesPropagation == NO_PROPAGATION) {
    initValsToMult(factors);
    always_assert(getTcNode().getInputPerFeatureScaleFactors().empty());
    always_assert(getTcNode().getOutputPerFeatureScaleFactors().empty());
  }
  updateValsToAdd(n);
}

void BatchNormLayer::initValsToMult(const std::vector<double>& vals)
{
  validateInitWeights();
  always_assert(getTcNode().perFeatureScalesPropagation == NO_PROPAGATION);
  const int c = inputChainIndexes.at(0);
  valsToMult() =
    buildWeightFromVals(vals, c < 0 ? c : getAdjustedWeightCi(c, true), 0);
}

void BatchNormLayer::updateValsToAdd(const TcNode& n)
{
  validateInitWeights();
  const BatchNormNode& bn = dynamic_cast<const BatchNormNode&>(n);
  auto values = [&bn](const char* name) {
    return bn.getPlainWeights().at(bn.getWeightIndexByName(name)).getFlattened(
      true);
  };
  const std::vector<double> means = values("means");
  const std::vector<double> vars = values("vars");
  const std::vector<double> scales = values("scales");
  const std::vector<double> biases = values("biases");
  const TcNode& own = getTcNode();
  const double inScale = own.getInputScaleFactors().at(0);
  std::vector<double> list(numFeatures);
  for (int f = 0; f < numFeatures; ++f) {
    // The additive constant is bias - mean*scale/sqrt(var+eps), times the input scale. For
    // example, bias 1, mean 2, scale 3, var 3 and eps 1 give 1 - 6/2 = -2, and an input scale of
    // 10 makes it -20.
    double v = biases.at(f) - means.at(f) * scales.at(f) /
                                std::sqrt(vars.at(f) + node.epsilon);
    v *= inScale;
    // When perFeatureScalesPropagation is 0, each constant also takes its feature's output scale
    // factor.
    if (own.perFeatureScalesPropagation == 0)
      v *= own.getOutputPerFeatureScaleFactors().at(f);
    list[f] = v;
  }
  const int c = inputChainIndexes.at(0);
  int ci = c;
  // When the multiplication runs, the constant is added after a rescale, so it is encoded one
  // chain index below the multiplier. A negative c is kept as it is.
  if (own.perFeatureScalesPropagation == NO_PROPAGATION && c >= 0)
    ci = getAdjustedWeightCi(c, true) - 1;
  valsToAdd() = buildWeightFromVals(list, ci, 1);
}

void BatchNormLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("BatchNormLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs.at(0);
  // The multiplier is used only without propagation. Its raw product is relinearised and rescaled
  // before the constant is added.
  if (getTcNode().perFeatureScalesPropagation == NO_PROPAGATION) {
    wakeupWeights(valsToMult());
    valsToMult()->multiplyToRaw(output);
    sleepWeights(valsToMult());
    output.relinearizeAndRescale();
  }
  wakeupWeights(valsToAdd());
  valsToAdd()->addTo(output);
  sleepWeights(valsToAdd());
}

std::streamoff BatchNormLayer::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  HeLayer::save(out);
  // Only numFeatures follows the HeLayer record. load reads it back in the same order.
  BinIoUtils::writeDimInt(out, numFeatures);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff BatchNormLayer::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  HeLayer::load(in);
  numFeatures = BinIoUtils::readDimInt(in);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace tilecrypt
