/*
 * Runs a first-layer convolution on input packed by the encoder, in one of two modes chosen by the
 * tile sizes of input dims 0 and 1. init checks that the node comes first in the network, sets the
 * common info and checks the input shape against getInputShapeForEncoding. It then scales the
 * plain filters and the optional bias and lays them out for the mode in use. Finally it encodes
 * them as weights 0 and 1. forward either multiplies and sums over the window dimension, or calls
 * the tile-tensor convolution and reorders the output tiles. In both modes the output columns
 * follow outputColumn, and the output layout is XB.
 */
#include "ai/nn/layers/he/ConvolutionLayer.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ai/HeProfile.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/TTConvolution.h"

namespace tilecrypt {

namespace {

/// Moves the tiles of a one-pixel-per-tile convolution output, whose tile
/// for window position p and filter f sits at p * filters + f along dim 1,
/// to the column ConvolutionLayer::outputColumn gives them. Tiles only move:
/// no operation on ciphertexts.
void orderOutputTiles(CTileTensor& out,
                      int positions,
                      int filters,
                      bool channelsLast)
{
  // Nothing moves when channels come last, because p * filters + f is already the position-major
  // column. It also returns when either count is 1, because then both orders give the same index.
  if (channelsLast || positions == 1 || filters == 1)
    return;
  // The output must be one tile along dim 0 and positions × filters tiles along dim 1; any other
  // tiling fails these asserts.
  const std::vector<int> ext = out.getShape().getExternalSizes();
  always_assert(ext.size() == 3 && ext.at(0) == 1);
  always_assert(ext.at(1) == positions * filters);
  const int n = ext.at(1);
  std::vector<CTile> moved;
  moved.reserve(n);
  // Each block of n consecutive flat indexes is handled on its own, one block per tile of dim 2.
  for (int base = 0; base < n * ext.at(2); base += n) {
    moved.clear();
    // All n tiles of the block are moved out to a buffer first, so writing a tile into its new
    // place cannot overwrite one that has not moved yet. Example: with 2 positions and 3 filters,
    // the tile at index 3 (p = 1, f = 0) goes to column 0 × 2 + 1 = 1.
    for (int i = 0; i < n; ++i)
      moved.push_back(std::move(out.getTileByFlatIndexImpl(base + i)));
    for (int p = 0; p < positions; ++p)
      for (int f = 0; f < filters; ++f)
        out.getTileByFlatIndexImpl(
          base + ConvolutionLayer::outputColumn(p, f, positions, filters,
                                                false)) =
          std::move(moved.at(p * filters + f));
  }
}

} // namespace

// The reference is bound through dynamic_cast, so any node that is not a ConvolutionNode throws
// std::bad_cast.
ConvolutionLayer::ConvolutionLayer(const HeContext& he,
                                   const NeuralNetContext& nnContext,
                                   int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {"Filters", "Bias"}),
    convNode(dynamic_cast<const ConvolutionNode&>(getTcNode()))
{
  type = CONV_2D_NODE;
}

ConvolutionLayer::~ConvolutionLayer() = default;

std::shared_ptr<HeLayer> ConvolutionLayer::shallowClone() const
{
  return std::make_shared<ConvolutionLayer>(*this);
}

bool ConvolutionLayer::isBatchPackingMode() const
{
  validateInit();
  const TTShape& s = inputTtShapes.at(0);
  // Batch mode means tile size 1 in both dims 0 and 1, so each tile holds one pixel for the whole
  // batch.
  return s.getDim(0).getTileSize() == 1 && s.getDim(1).getTileSize() == 1;
}

int ConvolutionLayer::outputColumn(int position,
                                   int filter,
                                   int numPositions,
                                   int numFilters,
                                   bool channelsLast)
{
  // Example with 4 positions and 3 filters, at position 1 and filter 2: channels last gives 1 × 3
  // + 2 = 5, otherwise 2 × 4 + 1 = 9.
  return channelsLast ? position * numFilters + filter
                      : filter * numPositions + position;
}

int ConvolutionLayer::numPositions() const
{
  return convNode.outputShape.getHeight() * convNode.outputShape.getWidth();
}

void ConvolutionLayer::init(const TcNode& node)
{
  // This must run before initCommonInfo, so a misplaced node is rejected before any state is set.
  if (!node.isFirstNode())
    throw std::invalid_argument("Convolution layer of image to column packing "
                                "must be the first layer of the NN");
  initCommonInfo(node, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping ConvolutionLayer::calculateOutputLayout(
  const TcNode&) const
{
  validateInit();
  const TensorDimensionMapping& expected =
    getNnContext().getConfig().getChannelsLast()
      ? TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST
      : TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C;
  // The expected input layout depends on the config's channel order; any other layout throws.
  if (!(inputLayouts.at(0) == expected))
    throw std::invalid_argument("Convolution layer of image to column packing "
                                "must have an input in XYB__C dimension "
                                "mapping");
  return TensorDimensionMapping::TENSOR_DIM_MAPPING_XB;
}

TTShape ConvolutionLayer::getInputShapeForEncoding(int index) const
{
  always_assert(index == 0);
  // The original sizes depend on the mode. In image-to-column mode, dim 0 is the window and dim 1
  // is positions × filters; a 3×3 kernel with a 26×26 output and 5 filters gives 9 and 676 × 5 =
  // 3380. In batch mode they are the image height and width.
  TTShape res = inputTtShapes.at(0).getIncompleteTileSizesAndInterleaved();
  const NnDataShape& in = convNode.inputShapes.at(0);
  if (isBatchPackingMode()) {
    res.getDim(0).setOriginalSize(in.getHeight());
    res.getDim(1).setOriginalSize(in.getWidth());
  } else {
    res.getDim(0).setOriginalSize(convNode.kernelRows * convNode.kernelCols);
    res.getDim(1).setOriginalSize(numPositions() * convNode.numFilters);
  }
  // The batch dim gets a size only when the model fixes one; otherwise it keeps what the
  // incomplete shape gave.
  if (in.getModelSpecifiedFixedBatchSize())
    res.getDim(2).setOriginalSize(in.getDimSize(0));
  return res;
}

void ConvolutionLayer::validateInputShapesInInit()
{
  // Incomplete shapes are filled first, so the comparisons below see final tile sizes.
  handleIncompleteInputShapes();
  const TTShape expected = getInputShapeForEncoding(0);
  const TTShape& shape = inputTtShapes.at(0);
  if (shape.getNumDims() != 3)
    shape.reportError("Convolution input shape must be 3D", -1);
  // A single tile must use every slot of the ciphertext.
  if (shape.getNumSlotsInTile() != he.slotCount())
    shape.reportError("Convolution input shape must have " +
                        std::to_string(he.slotCount()) + " slots",
                      -1);
  // Dims 0 and 1 must match the expected shape exactly.
  for (int d : {0, 1})
    if (shape.getDim(d) != expected.getDim(d))
      shape.reportError("Convolution input shape does not equal expected at "
                        "dim " +
                          std::to_string(d),
                        expected);
  if (convNode.inputShapes.at(0).getModelSpecifiedFixedBatchSize()) {
    if (shape.getDim(2) != expected.getDim(2))
      shape.reportError("Convolution input shape does not equal expected at "
                        "dim 2",
                        expected);
  } else if (shape.getDim(2).getNumDuplicated() > 1) {
    shape.reportError(
      "Convolution input shape should have no duplicated values at dim 2", 2);
  }
}

void ConvolutionLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  const ConvolutionNode& conv = dynamic_cast<const ConvolutionNode&>(node);
  DoubleTensor w = conv.getPlainWeights().at(0);
  // The plain filters have one input channel: [rows, cols, 1, filters].
  w.assertShapeEquals({conv.kernelRows, conv.kernelCols, 1, conv.numFilters});
  // The filters multiply the input, so they carry the ratio of output to input scale, and the
  // product comes out at the output scale.
  w.multiplyScalar(conv.getOutputScaleFactor() /
                   conv.getInputScaleFactors().at(0));
  // Per-feature input scale factors are not supported and fail this assert.
  always_assert(getTcNode().getInputPerFeatureScaleFactors().empty());
  const std::vector<double>& outFactors =
    getTcNode().getOutputPerFeatureScaleFactors();
  // Per-feature output factors apply per filter, along dim 3.
  if (!outFactors.empty())
    w.multiplyScalarsDimWise(3, outFactors);
  // Removing the channel dim of size 1 leaves [rows, cols, filters], the order that w.at(r, s, k)
  // reads later.
  w.reshape({conv.kernelRows, conv.kernelCols, conv.numFilters}, false, true);
  std::optional<DoubleTensor> b;
  if (conv.useBias) {
    b = conv.getPlainWeights().at(1);
    b->assertShapeEquals({1, conv.numFilters});
    // The bias is added to the output, not multiplied, so it takes only the output scale.
    b->multiplyScalar(conv.getOutputScaleFactor());
    if (!outFactors.empty())
      b->multiplyScalarsDimWise(1, outFactors);
    // The bias goes from [1, filters] to [1, 1, filters], matching b->at(0, 0, k) below.
    b->addDim(0, 1);
  }
  initFilters(w, b);
}

std::pair<TTShape, TTShape> ConvolutionLayer::buildFiltersAndBiasesShapes()
  const
{
  const std::vector<int> t = inputTtShapes.at(0).getTileSizes();
  const auto open = [](int tile) { return TTDim(-1, tile); };
  const auto dup = [](int tile) { return TTDim(1, tile, tile); };
  // In batch mode the filters and the bias share one 4-dim shape: three dims of tile size 1, then
  // the batch dim.
  if (isBatchPackingMode()) {
    TTShape s;
    for (const TTDim& d : {open(1), open(1), open(1), dup(t.at(2))})
      s.addDim(d);
    return {s, s};
  }
  TTShape f;
  for (const TTDim& d : {open(t.at(0)), open(t.at(1)), dup(t.at(2))})
    f.addDim(d);
  // In image-to-column mode the bias shape differs from the filters only in dim 0, which switches
  // to the dup form with tile size t[0].
  TTShape b = f;
  b.getDim(0) = dup(t.at(0));
  return {f, b};
}

std::pair<DoubleTensor, std::optional<DoubleTensor>>
ConvolutionLayer::buildFiltersAndBiasesTensors(
  const DoubleTensor& w,
  const std::optional<DoubleTensor>& b) const
{
  const int fr = convNode.kernelRows, fc = convNode.kernelCols,
            nf = convNode.numFilters;
  if (isBatchPackingMode()) {
    // Batch mode keeps the plain order and only appends a size-1 dim 3: [rows, cols, filters, 1],
    // and the bias becomes [1, 1, filters, 1].
    DoubleTensor f = w;
    f.addDim(3, 1);
    std::optional<DoubleTensor> bias = b;
    if (bias.has_value())
      bias->addDim(3, 1);
    return {f, bias};
  }
  const int p = numPositions();
  // Each column c holds filter k as a flat window, repeated for every position, so the
  // element-wise product with the input's window columns followed by the sum over dim 0 yields the
  // convolution.
  DoubleTensor f(std::vector<int>{fr * fc, p * nf, 1});
  std::optional<DoubleTensor> bias;
  if (b.has_value())
    bias = DoubleTensor(std::vector<int>{1, p * nf, 1});
  const bool channelsLast = convNode.outputShape.getChannelsLast();
  for (int k = 0; k < nf; ++k)
    for (int pos = 0; pos < p; ++pos) {
      // The kernel is flattened row-major: for a 3×3 kernel, w.at(1, 2, k) goes to row 1 × 3 + 2 =
      // 5.
      const int c = outputColumn(pos, k, p, nf, channelsLast);
      for (int r = 0; r < fr; ++r)
        for (int s = 0; s < fc; ++s)
          f.at(r * fc + s, c, 0) = w.at(r, s, k);
      if (bias.has_value())
        bias->at(0, c, 0) = b->at(0, 0, k);
    }
  return {f, bias};
}

void ConvolutionLayer::initFilters(const DoubleTensor& w,
                                   const std::optional<DoubleTensor>& b)
{
  TimerSectionGuard timer("ConvolutionLayer::initFilters");
  markInitWeights();
  const auto [fShape, bShape] = buildFiltersAndBiasesShapes();
  const auto [fTensor, bTensor] = buildFiltersAndBiasesTensors(w, b);
  const int c = inputChainIndexes.at(0);
  // The filters are built for a multiplication at the adjusted chain index. The bias is built one
  // index lower, and it is added after the product; a negative index is passed through unchanged.
  const int ci = c < 0 ? c : getAdjustedWeightCi(c, true);
  filters() = buildWeight(fShape, fTensor, ci, 0);
  if (bTensor.has_value())
    biases() = buildWeight(bShape, *bTensor, ci < 0 ? ci : ci - 1, 1);
}

void ConvolutionLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& out) const
{
  TimerSectionGuard timer("ConvolutionLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  wakeupWeights(filters());
  // In batch mode the bias is passed into the convolution, so it must be awake before the call.
  if (isBatchPackingMode()) {
    if (biases())
      wakeupWeights(biases());
    out = TTConvolution::getConvolution(*inputs.at(0), *filters(),
                                        biases().get(), convNode.strideRows,
                                        convNode.strideCols);
    // The convolution's tile order is rearranged into the outputColumn order that image-to-column
    // mode produces directly.
    orderOutputTiles(out, numPositions(), convNode.numFilters,
                     convNode.outputShape.getChannelsLast());
    sleepWeights(filters());
  } else {
    out = *inputs.at(0);
    // The window dim 0 is multiplied element-wise and summed, leaving one value per position and
    // filter column.
    filters()->multiplyAndSumTo(out, 0);
    sleepWeights(filters());
    if (biases()) {
      wakeupWeights(biases());
      biases()->addTo(out);
    }
  }
  // The bias is put to sleep here for both modes, after its last use.
  if (biases())
    sleepWeights(biases());
}

std::pair<int64_t, int64_t> ConvolutionLayer::getEstimatedMemoryUsageBytes()
  const
{
  // The list always holds both entries, including a null bias when the node has none.
  return getEstimatedMemoryUsageBytesForList({filters(), biases()},
                                             isBatchPackingMode());
}

} // namespace tilecrypt
