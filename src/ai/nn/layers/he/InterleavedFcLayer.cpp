/*
 * Runs a fully connected layer on a 4-D input packed in an interleaved tile layout. init checks
 * the input shape and records which packed dimensions hold X, Y, channels and batch.
 * loadWeightsFromPlain then reshapes and reorders the plain weight matrix so the output neurons
 * lie along one packed dimension, and initWeights packs the weights and the bias. forward clears
 * and duplicates the input along that dimension as needed, multiplies it by the weights, sums over
 * X, Y and C, adds the bias and may flatten. The dimension fields set during init are the ones
 * save and load persist, in the same fixed order.
 */
#include "ai/nn/layers/he/InterleavedFcLayer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "ai/nn/NeuralNetContext.h"
#include "ai/tc/nodes/FcNode.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"

namespace tilecrypt {

InterleavedFcLayer::InterleavedFcLayer(const HeContext& he,
                                       const NeuralNetContext& nnContext,
                                       int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {"Weights", "Bias"})
{
  type = FULLY_CONNECTED_NODE;
}

InterleavedFcLayer::~InterleavedFcLayer() = default;

std::shared_ptr<HeLayer> InterleavedFcLayer::shallowClone() const
{
  return std::make_shared<InterleavedFcLayer>(*this);
}

bool InterleavedFcLayer::performsFlatten() const
{
  // The dynamic_cast to a reference throws std::bad_cast if the layer's node is not an FcNode.
  return dynamic_cast<const FcNode&>(getTcNode()).performFlatten;
}

// ---- Structure ----------------------------------------------------------------

void InterleavedFcLayer::init(const TcNode& node)
{
  if (node.isFirstNode())
    throw std::invalid_argument(
      "Interleaved Fully-Connected layer cannot be a first layer of an NN");
  initCommonInfo(node, true);
  // inputSize is the flattened feature count of the plain input and outputSize is the neuron
  // count; validateInputShapesInInit checks inputSize against X*Y*C.
  inputSize = node.inputShapes.at(0).getHeight();
  outputSize = node.outputShape.getHeight();
  validateInputShapesInInit();
  // Weights are loaded at once, so the dimension fields must already have been set by the
  // validation above.
  loadWeightsFromPlain(node);
}

void InterleavedFcLayer::validateInputShapesInInit()
{
  validateInit();
  const TTShape& inputShape = inputTtShapes.at(0);
  const TensorDimensionMapping& layout = inputLayouts.at(0);
  always_assert(!inputShape.isIncomplete());
  always_assert(inputLayouts.at(0).getOrder() == inputShape.getNumDims());
  always_assert(inputLayouts.at(0).getOrigOrder() == 4);
  const bool channelsLast = getNnContext().getConfig().getChannelsLast();
  // The original order is (batch, X, Y, C) when channels are last, and (batch, C, X, Y) otherwise;
  // each index is mapped to its packed dimension.
  const int x = layout.origToPackedDim(channelsLast ? 1 : 2);
  const int y = layout.origToPackedDim(channelsLast ? 2 : 3);
  const int c = layout.origToPackedDim(channelsLast ? 3 : 1);
  const int b = layout.origToPackedDim(0);
  const int xs = inputShape.getDim(x).getOriginalSize();
  const int ys = inputShape.getDim(y).getOriginalSize();
  const int cs = inputShape.getDim(c).getOriginalSize();
  // The product is taken in unsigned arithmetic so an oversized shape wraps instead of overflowing
  // a signed int; for example 8*8*16 = 1024 must equal inputSize.
  const int32_t product = static_cast<int32_t>(
    static_cast<uint32_t>(xs) * static_cast<uint32_t>(ys) *
    static_cast<uint32_t>(cs));
  if (product != inputSize)
    inputShape.reportError(
      "Interleaved FC input shape original sizes X*Y*C should equal " +
        std::to_string(inputSize) + " but equal " + std::to_string(product),
      -1);
  const NnDataShape& plain = inputShapes.at(0);
  // With a fixed batch size, the packed batch size must match the model's; otherwise the batch
  // dimension must not be duplicated.
  if (plain.getModelSpecifiedFixedBatchSize()) {
    if (inputShape.getDim(b).getOriginalSize() != plain.getDimSize(0))
      inputShape.reportError(
        "Interleaved FC input shape should have batch size of " +
          std::to_string(plain.getDimSize(0)),
        b);
  } else if (inputShape.getDim(b).getNumDuplicated() > 1) {
    inputShape.reportError(
      "Interleaved FC input shape should have no duplicated values", b);
  }
  // The other methods read these fields instead of recomputing the mapping.
  xDim = x;
  yDim = y;
  cDim = c;
  batchDim = b;
  xSize = xs;
  ySize = ys;
  cSize = cs;
}

int InterleavedFcLayer::getDimDuplicated() const
{
  validateInit();
  // The neurons are laid out along the unmapped packed dimension with the largest tile.
  return inputLayouts.at(0).getUnmappedPackedDimWithLargestTile(
    inputTtShapes.at(0));
}

std::vector<int> InterleavedFcLayer::getSummedDims() const
{
  validateInit();
  return {xDim, yDim, cDim};
}

bool InterleavedFcLayer::requiresClear() const
{
  validateInit();
  // With a single output (outputSize 1), neither clearing nor duplication is done.
  return inputTtShapes.at(0).getDim(getDimDuplicated())
           .getAreUnusedSlotsUnknown() &&
         outputSize > 1;
}

bool InterleavedFcLayer::requiresDuplicate() const
{
  validateInit();
  return !inputTtShapes.at(0).getDim(getDimDuplicated()).isFullyDuplicated() &&
         outputSize > 1;
}

std::vector<int> InterleavedFcLayer::getFlattenedDims() const
{
  validateInit();
  if (!performsFlatten())
    return {};
  std::vector<int> res = getSummedDims();
  std::sort(res.begin(), res.end());
  // Flattening needs the three summed dimensions to be consecutive packed dimensions, either 0-2
  // or 1-3.
  always_assert((res == std::vector<int>{0, 1, 2}) ||
                (res == std::vector<int>{1, 2, 3}));
  return res;
}

TensorDimensionMapping InterleavedFcLayer::calculateOutputLayout(
  const TcNode& node) const
{
  validateInit();
  always_assert(inputLayouts.size() == 1);
  always_assert(inputLayouts.at(0).getOrigOrder() == 4);
  const int resDim = getDimDuplicated();
  const FcNode& fc = dynamic_cast<const FcNode&>(node);
  std::vector<std::optional<int>> list;
  // Five packed dims collapse to three: for resDim 3, dims 0-2 merge into packed 0 (left
  // unmapped), the neurons become packed 1 and the batch becomes packed 2; for resDim 0, the
  // neurons stay at 0 and dims 1-3 merge into packed 1.
  if (fc.performFlatten) {
    always_assert(inputLayouts.at(0).getOrder() == 5);
    always_assert(resDim == 0 || resDim == 3);
    list.resize(3);
    list.at(2) = 0;
    list.at(resDim == 0 ? 0 : 1) = 1;
  } else {
    // Without flattening, the packed order is kept: batch maps to original 0, the neuron dimension
    // maps to original 1, and the other dims are unmapped.
    list.resize(inputLayouts.at(0).getOrder());
    list.at(inputLayouts.at(0).origToPackedDim(0)) = 0;
    list.at(resDim) = 1;
  }
  TensorDimensionMapping res(list);
  always_assert(res.getOrigOrder() == node.outputShape.getOrder());
  return res;
}

// ---- Weights --------------------------------------------------------------------

std::pair<TTShape, TTShape> InterleavedFcLayer::buildWeightsAndBiasShapes()
  const
{
  validateInit();
  TTShape w = inputTtShapes.at(0);
  // The weight shape starts from the input shape with its unknown-slot marks cleared. The neuron
  // dimension holds outputSize undistributed values, and the batch is cut to size 1 and duplicated
  // so one weight layout serves every sample.
  w.clearUnknowns();
  TTDim& neurons = w.getDim(getDimDuplicated());
  neurons.setNumDuplicated(1);
  neurons.setOriginalSize(outputSize, false);
  w.getDim(batchDim).setOriginalSize(1, false);
  w.getDim(batchDim).duplicate(-1);
  TTShape b = w;
  // The bias also collapses X, Y and C, because it is added only after those dimensions have been
  // summed.
  for (int d : {xDim, yDim, cDim}) {
    b.getDim(d).setOriginalSize(1, false);
    b.getDim(d).duplicate(-1);
  }
  return {w, b};
}

void InterleavedFcLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  const FcNode& fc = dynamic_cast<const FcNode&>(node);
  DoubleTensor w;
  std::optional<DoubleTensor> b;
  if (he.getTraits().getIsDebugEmpty()) {
    if (fc.useBias)
      b = DoubleTensor();
    initWeights(w, b);
    return;
  }
  const bool channelsLast = getNnContext().getConfig().getChannelsLast();
  const int order = inputLayouts.at(0).getOrder();
  const int dup = getDimDuplicated();
  w = fc.getPlainWeights().at(fc.getWeightIndexByName("weights"));
  w.assertShapeEquals({inputSize, outputSize});
  // The plain matrix is inputSize x outputSize and is rescaled by the ratio of output to input
  // scale factors.
  w.multiplyScalar(fc.getOutputScaleFactor() / fc.getInputScaleFactor());
  if (channelsLast)
    w.reshape({cSize, ySize, xSize, outputSize}, false, true);
  else
    w.reshape({ySize, xSize, cSize, outputSize}, false, true);
  // map gives, for each packed dimension, its source axis in the reshaped 4-D tensor; unset
  // entries are left for fillPerm.
  std::vector<int> map(order, -1);
  map.at(xDim) = channelsLast ? 2 : 1;
  map.at(yDim) = channelsLast ? 1 : 0;
  map.at(cDim) = channelsLast ? 0 : 2;
  map.at(dup) = 3;
  MathUtils::fillPerm(map);
  w.changeOrder(order);
  w.reorderDims(map);
  const std::vector<double>& inFactors = fc.getInputPerFeatureScaleFactors();
  if (!inFactors.empty())
    w.multiplyScalarsDimWise(cDim, MathUtils::getInverse(inFactors));
  always_assert(getTcNode().getOutputPerFeatureScaleFactors().empty());
  if (fc.useBias) {
    b = fc.getPlainWeights().at(fc.getWeightIndexByName("bias"));
    b->assertShapeEquals({outputSize});
    b->multiplyScalar(fc.getOutputScaleFactor());
    std::vector<int> bmap(order, -1);
    bmap.at(dup) = 0;
    MathUtils::fillPerm(bmap);
    b->changeOrder(order);
    b->reorderDims(bmap);
  }
  initWeights(w, b);
}

void InterleavedFcLayer::initWeights(DoubleTensor& weightsVals,
                                     std::optional<DoubleTensor>& biasVals)
{
  TimerSectionGuard timer("InterleavedFcLayer::initWeights");
  markInitWeights();
  const auto [weightShape, biasShape] = buildWeightsAndBiasShapes();
  // The weight chain index depends on whether the input is cleared first; the bias goes one level
  // below, since it is added after the rescale.
  const int ci = getMultipliedWeightCiForInput0(requiresClear());
  // In debug-empty mode the tensors are built only with the expected dims.
  if (he.getTraits().getIsDebugEmpty()) {
    const int order = inputLayouts.at(0).getOrder();
    std::vector<int> dims(order, 1);
    dims.at(xDim) = xSize;
    dims.at(yDim) = ySize;
    dims.at(cDim) = cSize;
    dims.at(getDimDuplicated()) = outputSize;
    weightsVals = DoubleTensor(dims);
    if (biasVals.has_value()) {
      std::vector<int> bdims(order, 1);
      bdims.at(getDimDuplicated()) = outputSize;
      biasVals = DoubleTensor(bdims);
    }
  }
  weightTensors.at(0) = buildWeight(weightShape, weightsVals, ci, 0);
  // The bias is reset first so that a bias from an earlier call does not remain when useBias is
  // false.
  weightTensors.at(1).reset();
  if (biasVals.has_value())
    weightTensors.at(1) = buildWeight(biasShape, *biasVals, levelBelow(ci), 1);
}

// ---- Running ----------------------------------------------------------------------

void InterleavedFcLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("InterleavedFcLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs.at(0);
  // Clearing comes before duplication so that unknown slots are not copied into the duplicated
  // neuron positions.
  if (requiresClear())
    output.clearUnknowns();
  if (requiresDuplicate())
    output.duplicateOverDim(getDimDuplicated());
  wakeupWeights(weights());
  weights()->multiplyToRaw(output);
  sleepWeights(weights());
  const std::vector<int> summed = getSummedDims();
  // Sums across tiles are taken before the single relinearize and rescale, and in-tile sums after
  // them, so each output is rescaled once.
  for (int d : summed)
    output.sumTilesOverDim(d);
  output.relinearize();
  output.rescale();
  for (int d : summed)
    output.sumInTilesOverDim(d);
  if (bias() != nullptr) {
    wakeupWeights(bias());
    bias()->addTo(output);
    sleepWeights(bias());
  }
  if (performsFlatten()) {
    const std::vector<int> f = getFlattenedDims();
    // Flattens from the first summed dimension up to one past the last.
    output.flatten(f.front(), f.back() + 1);
  }
}

// ---- Persistence -------------------------------------------------------------------

std::streamoff InterleavedFcLayer::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  HeLayer::save(out);
  // load reads these nine ints back in exactly this order.
  for (int v : {inputSize, outputSize, xDim, yDim, cDim, batchDim, xSize,
                ySize, cSize})
    BinIoUtils::writeDimInt(out, v);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff InterleavedFcLayer::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  HeLayer::load(in);
  int v[9];
  for (int& x : v)
    x = BinIoUtils::readDimInt(in);
  inputSize = v[0];
  outputSize = v[1];
  xDim = v[2];
  yDim = v[3];
  cDim = v[4];
  batchDim = v[5];
  xSize = v[6];
  ySize = v[7];
  cSize = v[8];
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace tilecrypt
