// The interleaved convolution layer on the mockup context against the plain
// convolution node: kernels, strides, padding, groups and biases; its
// layout rules and convolution info; chain indexes against the empty
// context; save and load.

#include <gtest/gtest.h>

#include <sstream>

#include "HeLayerTestUtils.h"
#include "ai/nn/layers/he/ActivationLayer.h"
#include "ai/nn/layers/he/ConvolutionLayer.h"
#include "ai/nn/layers/he/FlattenLayer.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "ai/tc/nodes/PolyNode.h"
#include "hebase/seal/SealCkksContext.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "hebase/utils/Assert.h"
#include "math/TTConvFilters.h"
#include "math/TTEncoder.h"

namespace tilecrypt {
namespace {

// A ConvCase holds one convolution setup: the image size, kernel, stride, padding, filter and
// group counts, and whether a bias is used.
struct ConvCase
{
  std::string title;
  int channels, rows, cols;
  int kernel, stride;
  Padding2d padding;
  int filters, groups;
  bool bias;
  /// Tile sizes of channels, rows, columns, filters, batch (product 64).
  std::vector<int> tiles;
};

/// An image [batch, channels, rows, cols] laid out as [C, H, W, -, B] with
/// interleaved rows and columns, through a convolution node.
struct ConvNet : LayerTestNet
{
  // BATCH is the number of images actually packed; the declared input shape leaves the batch size
  // as 0.
  static constexpr int BATCH = 2;
  std::shared_ptr<TcNode> in;
  std::shared_ptr<ConvolutionNode> conv;
  DoubleTensor x;
  std::shared_ptr<const CTileTensor> cx;

  /// Packed dim -> original dim (batch 0, channels 1, rows 2, columns 3);
  /// the tile sizes of the case follow this order.
  std::vector<std::pair<int, int>> layoutEntries = {
    {0, 1}, {1, 2}, {2, 3}, {4, 0}};

  using LayerTestNet::LayerTestNet;

  // build packs x at the given chain index and adds a convolution node with explicit padding,
  // scale 1 in and out, and random weights.
  void build(const ConvCase& c, std::mt19937& rng, int chainIndex)
  {
    in = circuit.addNode(INPUT_NODE, {});
    in->inputShapes = {NnDataShape({0, c.channels, c.rows, c.cols}, false,
                                   false)};
    in->outputShape = in->inputShapes[0];
    // order equals the number of tile sizes. Packed dim 3 has no original dim, and the case's
    // fourth tile size is the one for filters.
    const int order = static_cast<int>(c.tiles.size());
    const TensorDimensionMapping layout = layoutOf(order, layoutEntries);
    const std::vector<int> origSizes = {BATCH, c.channels, c.rows, c.cols};
    // Each packed dim gets its original size, with 1 where nothing is mapped. For the 1x1 case,
    // {BATCH, 2, 4, 4} becomes sizes {2, 4, 4, 1, 2}.
    std::vector<int> sizes(order, 1);
    for (const auto& [packed, orig] : layoutEntries)
      sizes.at(packed) = origSizes.at(orig);
    TTShape shape(c.tiles);
    shape.setOriginalSizes(sizes);
    // Only the dims that hold rows and columns (original dims 2 and 3) are marked interleaved.
    for (const auto& [packed, orig] : layoutEntries)
      if (orig >= 2)
        shape.getDim(packed).setInterleaved(true);
    x = randomTensor({BATCH, c.channels, c.rows, c.cols}, rng);
    cx = std::make_shared<CTileTensor>(
      TensorCircuitUtils::packLogicalTensor(*he, x, shape, layout, chainIndex));
    setOutputMetadata(*in, layout, *cx);

    // dynamic_pointer_cast gives null if the added node is not a ConvolutionNode.
    conv = std::dynamic_pointer_cast<ConvolutionNode>(
      circuit.addNode(CONV_2D_NODE, {in}));
    conv->name = "conv";
    conv->kernelRows = conv->kernelCols = c.kernel;
    conv->strideRows = conv->strideCols = c.stride;
    conv->padding = c.padding;
    conv->paddingMode = PADDING_EXPLICIT;
    conv->numFilters = c.filters;
    conv->numGroups = c.groups;
    conv->useBias = c.bias;
    conv->inputShapes = {in->outputShape};
    conv->outputShape = in->outputShape;
    conv->inputScaleFactors = {1};
    conv->outputMetadata.scaleFactor = 1;
    // Validation runs before the weights are set, because the filter shape is read back from
    // getPlainWeightShapes.
    conv->stepValidateAndInitPlainInfo();
    conv->setPlainWeight(0, randomTensor(conv->getPlainWeightShapes().at(0), rng));
    // The bias has shape {1, filters}, one value per filter.
    if (c.bias)
      conv->setPlainWeight(1, randomTensor({1, c.filters}, rng));
  }
};

std::vector<ConvCase> convCases()
{
  // The shared tile sizes multiply to 2*4*4*2*1 = 64 slots, and every other tile list in these
  // cases also multiplies to 64.
  const std::vector<int> t = {2, 4, 4, 2, 1};
  // In "4 channels over 2 tiles", 4 channels in a tile of size 2 use two tiles of the
  // non-interleaved channel dim. In "padding in unused slots", a 5-wide image in a tile of 8
  // leaves 3 free slots per row.
  return {
    {"1x1 kernel", 2, 4, 4, 1, 1, Padding2d(), 2, 1, true, t},
    {"2x2 kernel stride 2", 2, 6, 6, 2, 2, Padding2d(), 2, 1, false, t},
    {"3x3 kernel, padding", 2, 5, 5, 3, 1, Padding2d(1, 1, 1, 1), 2, 1, true,
     t},
    {"3x3 kernel stride 3", 1, 7, 7, 3, 3, Padding2d(), 2, 1, true,
     {1, 4, 4, 2, 2}},
    {"4x4 kernel stride 2, padding", 1, 8, 8, 4, 2, Padding2d(1, 1, 1, 1), 1,
     1, true, {1, 4, 4, 2, 2}},
    {"5x5 kernel", 1, 6, 6, 5, 1, Padding2d(), 2, 1, false, {1, 4, 4, 2, 2}},
    {"5x5 kernel, padding in unused slots", 1, 5, 5, 5, 1,
     Padding2d(2, 2, 2, 2), 2, 1, true, {1, 8, 8, 1, 1}},
    {"groups = channels", 2, 5, 5, 3, 1, Padding2d(), 2, 2, false, t},
    {"groups = channels, stride 2, padding", 2, 6, 6, 3, 2,
     Padding2d(1, 1, 1, 1), 2, 2, false, t},
    {"groups = channels, bias", 2, 5, 5, 3, 1, Padding2d(), 2, 2, true, t},
    {"groups = channels, stride 2, padding, bias", 2, 6, 6, 3, 2,
     Padding2d(1, 1, 1, 1), 2, 2, true, t},
    {"groups = channels, bias, batch in the slots", 2, 4, 4, 3, 1,
     Padding2d(1, 1, 1, 1), 2, 2, true, {2, 4, 4, 1, 2}},
    // Channels spread over two tiles of a dim that is not interleaved.
    {"4 channels over 2 tiles", 4, 5, 5, 3, 1, Padding2d(), 2, 1, true, t},
    {"groups = 4 channels over 2 tiles, bias", 4, 5, 5, 3, 1, Padding2d(), 4,
     4, true, t},
  };
}

TEST(ConvolutionLayersTest, InterleavedForwardMatchesPlain)
{
  std::mt19937 rng(12);
  for (const ConvCase& c : convCases()) {
    SCOPED_TRACE(c.title);
    ConvNet t(makeLayerTestContext(false));
    t.build(c, rng, 9);
    InterleavedConvolutionLayer layer(*t.he, t.nnContext, t.conv->index);
    layer.init(*t.conv);
    CTileTensor out(*t.he);
    // A case that throws is recorded as a failure and skipped, so the remaining cases still run.
    try {
      layer.forwardWrapper({t.cx}, out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    expectClose(out, layer, *t.conv, t.conv->tcComputeForwardPlain({t.x}));

    // The empty context plans the same chain indexes.
    ConvNet e(makeLayerTestContext(true));
    // A fresh generator with a fixed seed is enough here, because only the chain indexes are
    // compared against the mockup layer.
    std::mt19937 same(0);
    e.build(c, same, 9);
    InterleavedConvolutionLayer empty(*e.he, e.nnContext, e.conv->index);
    empty.init(*e.conv);
    CTileTensor eout(*e.he);
    empty.forwardWrapper({e.cx}, eout);
    EXPECT_EQ(eout.getChainIndex(), out.getChainIndex());
    EXPECT_EQ(empty.getReduceInputChainIndex(), layer.getReduceInputChainIndex());
  }
}


TEST(ConvolutionLayersTest, LayoutPlanning)
{
  // dim builds an interleaved TTDim and sets an external size only when ext is positive.
  const auto dim = [](int orig, int tile, int ext = -1) {
    TTDim d(orig, tile);
    d.setInterleaved(true);
    if (ext > 0)
      d.setInterleavedExternalSize(ext);
    return d;
  };
  using L = InterleavedConvolutionLayer;
  // Required and acceptable external sizes.
  EXPECT_EQ(L::getRequiredExternalSize(dim(10, 4), 2, 5), 4);
  // With the same dim and stride, changing the last argument from 5 to 1 lowers the required
  // external size from 4 to 3. isCurrExternalSizeOk is false for the first of these calls and true
  // for the second.
  EXPECT_EQ(L::getRequiredExternalSize(dim(10, 4), 2, 1), 3);
  EXPECT_EQ(L::getRequiredExternalSize(TTDim(3, 1), 2, 2), 3);
  EXPECT_FALSE(L::isCurrExternalSizeOk(dim(10, 4), 2, 5));
  EXPECT_TRUE(L::isCurrExternalSizeOk(dim(10, 4), 2, 1));
  // In the default mode this returns the required size 4; in "conv_internal_stride" mode it
  // returns -1 for the same arguments.
  EXPECT_EQ(L::getModifiedInterleavedExternalSize("", dim(10, 4), 2, 5), 4);
  EXPECT_EQ(L::getModifiedInterleavedExternalSize("conv_internal_stride",
                                                  dim(10, 4), 2, 5),
            -1);
  // Strides split between the tiles and the slots of a tile.
  EXPECT_EQ(L::calculateStrideInfo("conv_internal_stride", dim(16, 4), 8, 2),
            std::make_pair(4, 2));
  // In "conv_internal_stride" mode, the third argument 8 gives the pair (4, 2) and 4 gives (4, 1).
  // In the default mode, 8 gives (8, 1).
  EXPECT_EQ(L::calculateStrideInfo("conv_internal_stride", dim(16, 4), 4, 2),
            std::make_pair(4, 1));
  EXPECT_EQ(L::calculateStrideInfo("", dim(16, 4), 8, 2), std::make_pair(8, 1));
  // assert_error is thrown both for the third argument 3 and for a dim that was never marked
  // interleaved.
  EXPECT_THROW(L::calculateStrideInfo("conv_internal_stride", dim(16, 4), 3, 2),
               assert_error);
  EXPECT_THROW(
    L::calculateStrideInfo("conv_internal_stride", TTDim(16, 4), 2, 2),
    assert_error);

  // The convolution info record: 20 bytes without external sizes.
  ConvInfo info;
  // Internal strides of 1 count as no internal strides.
  info.strideRows = info.strideCols = 2;
  info.internalStrideRows = info.internalStrideCols = 1;
  EXPECT_FALSE(info.hasInternalStrides());
  std::stringstream saved;
  // save returns the number of bytes written: 20 with no external sizes, and 20 + 12 with three of
  // them, so 4 bytes per entry.
  EXPECT_EQ(info.save(saved), 20);
  info.externalSizes = {-1, 4, -1};
  // A single internal stride of 2 is enough for hasInternalStrides to be true after loading.
  info.internalStrideCols = 2;
  std::stringstream saved2;
  info.save(saved2);
  ConvInfo loaded;
  EXPECT_EQ(loaded.load(saved2), 20 + 12);
  EXPECT_EQ(loaded.externalSizes, info.externalSizes);
  EXPECT_TRUE(loaded.hasInternalStrides());

  // Runs of unmapped dims merge into one.
  const std::optional<int> n;
  // Of the eight packed dims, the run of three unmapped dims near the end becomes one, leaving
  // six. The single unmapped dim at index 1 stays as it is.
  const TensorDimensionMapping layout(
    std::vector<std::optional<int>>{2, n, 1, 3, n, n, n, 0});
  EXPECT_EQ(L::getFlattenedTensorLayout(layout).getPackedToOrigMapping(),
            (std::vector<std::optional<int>>{2, n, 1, 3, n, 0}));
}

TEST(ConvolutionLayersTest, InterleavedConvInfoAndChainIndexPlan)
{
  // An image whose strided rows need a larger external size; padding that
  // is not physical on the first layer lowers the input one level, unless
  // automatic bootstrapping (from 3 up, to 7) plans otherwise: filters
  // below the profile's base chain index are raised one level, and an input
  // just above the minimal index for bootstrapping is not lowered (that
  // would bootstrap it in the convolution) but meets filters one level up.
  std::mt19937 rng(13);
  // A PlanCase holds the expected plan: whether external sizes are needed, whether the input chain
  // index is lowered, and the chain indexes of filters and biases. inputCi and baseChainIndex are
  // optional inputs.
  struct PlanCase
  {
    ConvCase conv;
    bool external;
    bool reduce;
    int filtersCi, biasesCi;
    bool autoBootstrap = false;
    int inputCi = 9;
    int baseChainIndex = -1;
  };
  const ConvCase notPhysical = {"padding not physical", 2, 8, 8, 3, 1,
                                Padding2d(1, 1, 1, 1), 2, 1, true,
                                {2, 4, 4, 2, 1}};
  // Traced expectations at input 9: without padding the filters sit at 9 and the biases at 8.
  // Non-physical padding lowers the input and puts the biases at 7. Ten rows at stride 2 in tiles
  // of 4 need external sizes, with filters at 8. With automatic bootstrapping, input 4 gives
  // filters 5 and biases 3, and base index 10 gives filters 10 and biases 8.
  const std::vector<PlanCase> cases = {
    {{"no padding", 1, 4, 4, 3, 1, Padding2d(), 2, 1, true, {1, 4, 4, 2, 2}},
     false, false, 9, 8},
    {notPhysical, false, true, 9, 7},
    {{"stride 2 on 3 tiles", 1, 10, 10, 2, 2, Padding2d(), 2, 1, true,
      {1, 4, 4, 2, 2}},
     true, false, 8, 7},
    {notPhysical, false, true, 9, 7, true},
    {notPhysical, false, false, 5, 3, true, 4},
    {notPhysical, false, false, 10, 8, true, 9, 10},
  };
  for (const PlanCase& p : cases) {
    SCOPED_TRACE(p.conv.title + (p.autoBootstrap ? ", automatic bootstrapping"
                                                 : "") +
                 ", input at " + std::to_string(p.inputCi));
    HeProfile profile;
    profile.baseChainIndex = p.baseChainIndex;
    // The profile carries the base chain index, and the context turns on automatic bootstrapping
    // only for the cases that ask for it.
    ConvNet t(makeLayerTestContext(false, p.autoBootstrap), profile);
    t.build(p.conv, rng, p.inputCi);
    InterleavedConvolutionLayer layer(*t.he, t.nnContext, t.conv->index);
    layer.init(*t.conv);
    EXPECT_EQ(!layer.getConvInfo().externalSizes.empty(), p.external);
    EXPECT_EQ(layer.getReduceInputChainIndex(), p.reduce);
    EXPECT_EQ(layer.getConvFilters()->getFilters()->getChainIndex(),
              p.filtersCi);
    EXPECT_EQ(layer.getConvFilters()->getBiases()->getChainIndex(),
              p.biasesCi);
    CTileTensor out(*t.he);
    layer.forwardWrapper({t.cx}, out);
    expectClose(out, layer, *t.conv, t.conv->tcComputeForwardPlain({t.x}));

    // The empty context plans the same.
    ConvNet e(makeLayerTestContext(true, p.autoBootstrap), profile);
    std::mt19937 same(0);
    e.build(p.conv, same, p.inputCi);
    InterleavedConvolutionLayer empty(*e.he, e.nnContext, e.conv->index);
    empty.init(*e.conv);
    // The empty context must make the same decision on lowering the input and put the filters at
    // the same chain index.
    EXPECT_EQ(empty.getReduceInputChainIndex(), p.reduce);
    EXPECT_EQ(empty.getConvFilters()->getFilters()->getChainIndex(),
              p.filtersCi);
  }
}

TEST(ConvolutionLayersTest, InterleavedSaveAndLoadRunTheSame)
{
  std::mt19937 rng(14);
  ConvNet t(makeLayerTestContext(false));
  // A padded 3x3 case whose tile sizes multiply to 2*4*4*2*1 = 64.
  t.build({"3x3 padding", 2, 5, 5, 3, 1, Padding2d(1, 1, 1, 1), 2, 1, true,
           {2, 4, 4, 2, 1}},
          rng, 9);
  InterleavedConvolutionLayer layer(*t.he, t.nnContext, t.conv->index);
  layer.init(*t.conv);
  std::stringstream saved;
  layer.save(saved);
  // Loaded without init: the filters come back encoded.
  InterleavedConvolutionLayer loaded(*t.he, t.nnContext, t.conv->index);
  loaded.load(saved);
  // The used tiles, the input-lowering decision and the physical padding must all survive the save
  // and load.
  EXPECT_EQ(loaded.getUsedTiles(), layer.getUsedTiles());
  EXPECT_EQ(loaded.getReduceInputChainIndex(), layer.getReduceInputChainIndex());
  EXPECT_EQ(loaded.getPhysicalPadding(), layer.getPhysicalPadding());
  CTileTensor a(*t.he), b(*t.he);
  layer.forwardWrapper({t.cx}, a);
  loaded.forwardWrapper({t.cx}, b);
  const TTEncoder enc(*t.he);
  EXPECT_EQ(enc.decryptDecodeDouble(a).getFlattened(true),
            enc.decryptDecodeDouble(b).getFlattened(true));
  // A shallow clone has no filters.
  const auto clone = std::dynamic_pointer_cast<InterleavedConvolutionLayer>(
    layer.shallowClone());
  // shallowClone is expected to return a layer without conv filters.
  EXPECT_EQ(clone->getConvFilters(), nullptr);
}


/// Convolution, square and flatten, each layer fed by the previous one's
/// output, against the plain nodes.
void checkConvSquareFlatten(std::shared_ptr<HeContext> he,
                            const std::vector<int>& tiles,
                            double tolerance)
{
  // The input is packed at chain index -1. Each layer's output metadata is set from its own result
  // before the next node is added, so each node is planned on the layout it actually receives.
  std::mt19937 rng(15);
  ConvNet t(std::move(he));
  t.build({"chain", 2, 6, 6, 3, 1, Padding2d(1, 1, 1, 1), 2, 1, true, tiles},
          rng, -1);
  InterleavedConvolutionLayer conv(*t.he, t.nnContext, t.conv->index);
  conv.init(*t.conv);
  CTileTensor y(*t.he);
  conv.forwardWrapper({t.cx}, y);
  setOutputMetadata(*t.conv, conv.getOutputLayout(), y);

  auto sq = std::dynamic_pointer_cast<PolyNode>(
    t.circuit.addNode(POLY_NODE, {t.conv}));
  sq->activationType = PolyNode::squareActivation;
  sq->inputShapes = {t.conv->outputShape};
  sq->outputShape = t.conv->outputShape;
  sq->inputScaleFactors = {1};
  sq->setInputScaleFactor(1, 0);
  ActivationLayer act(*t.he, t.nnContext, sq->index);
  act.init(*sq);
  CTileTensor z(*t.he);
  act.forwardWrapper({std::make_shared<const CTileTensor>(y)}, z);
  // The square changes the scale, so the output metadata records the scale reported by the poly
  // node.
  setOutputMetadata(*sq, act.getOutputLayout(), z, sq->getOutputScaleFactor());

  auto flat = t.circuit.addNode(FLATTEN_NODE, {sq});
  flat->inputShapes = {sq->outputShape};
  // Flatten takes the square's output scale both as its input and as its output scale.
  flat->inputScaleFactors = {sq->getOutputScaleFactor()};
  flat->outputMetadata.scaleFactor = sq->getOutputScaleFactor();
  flat->stepValidateAndInitPlainInfo();
  FlattenLayer flatten(*t.he, t.nnContext, flat->index);
  flatten.init(*flat);
  CTileTensor out(*t.he);
  flatten.forwardWrapper({std::make_shared<const CTileTensor>(z)}, out);

  const DoubleTensor expected = flat->tcComputeForwardPlain(
    {sq->tcComputeForwardPlain({t.conv->tcComputeForwardPlain({t.x})})});
  // The caller picks the tolerance: 1e-6 on the mockup and 1e-4 on SEAL CKKS.
  expectClose(out, flatten, *flat, expected, tolerance);
}

TEST(ConvolutionLayersTest, ConvSquareFlattenChainMatchesPlain)
{
  checkConvSquareFlatten(makeLayerTestContext(false), {2, 4, 4, 2, 1}, 1e-6);
}

TEST(ConvolutionLayersTest, ConvSquareFlattenChainOnSealCkksMatchesPlain)
{
  auto he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(8192, 8, 40, 10));
  // These larger tiles multiply to 2*16*16*4*4 = 8192 slots.
  checkConvSquareFlatten(he, {2, 16, 16, 4, 4}, 1e-4);
}


/// The first convolution of an image [b, 4, 4, 1] (channels last), its
/// input packed for the image-to-column mode: either as [window, positions x
/// filters, batch], position-major and filter-minor, or one pixel per tile
/// with the batch in the slots (batch packing); or interleaved as
/// [C, H, W, -, B] for the interleaved convolution of the same node.
enum class Packing
{
  IMAGE_TO_COLUMN,
  BATCH,
  INTERLEAVED
};

// ImageToColumnNet builds one channels-last convolution with 2 filters and no padding on 4x4
// single-channel images. pack can repack the same x into another packing without rebuilding the
// node.
struct ImageToColumnNet : LayerTestNet
{
  static constexpr int BATCH = 2;
  static constexpr int SIZE = 4;
  std::shared_ptr<TcNode> in;
  std::shared_ptr<ConvolutionNode> conv;
  DoubleTensor x;
  std::shared_ptr<const CTileTensor> cx;

  using LayerTestNet::LayerTestNet;

  void build(int kernel, int stride, bool bias, std::mt19937& rng,
             Packing packing = Packing::IMAGE_TO_COLUMN)
  {
    const int filters = 2;
    // channelsLast is set before the nodes are added, so the input and convolution nodes are built
    // for channels-last data.
    circuit.config.channelsLast = true;
    in = circuit.addNode(INPUT_NODE, {});
    in->inputShapes = {NnDataShape({0, SIZE, SIZE, 1}, true, false)};
    in->outputShape = in->inputShapes[0];
    conv = std::dynamic_pointer_cast<ConvolutionNode>(
      circuit.addNode(CONV_2D_NODE, {in}));
    conv->name = "conv";
    conv->kernelRows = conv->kernelCols = kernel;
    conv->strideRows = conv->strideCols = stride;
    conv->paddingMode = PADDING_EXPLICIT;
    conv->numFilters = filters;
    conv->useBias = bias;
    conv->inputShapes = {in->outputShape};
    conv->outputShape = in->outputShape;
    conv->inputScaleFactors = {1};
    conv->outputMetadata.scaleFactor = 1;
    conv->stepValidateAndInitPlainInfo();
    conv->setPlainWeight(0, randomTensor(conv->getPlainWeightShapes().at(0), rng));
    if (bias)
      conv->setPlainWeight(1, randomTensor({1, filters}, rng));
    x = randomTensor({BATCH, SIZE, SIZE, 1}, rng);
    // x is drawn after the weights, so the weights and images depend on the order of draws from
    // rng.
    pack(packing);
  }

  /// Encrypts x in the packing and makes it the input node's output.
  void pack(Packing packing)
  {
    const int kernel = conv->kernelRows, stride = conv->strideRows;
    const int filters = conv->numFilters;
    auto c = std::make_shared<CTileTensor>(*he);
    // The channels-last mapping is used for both image-to-column packings; the interleaved packing
    // replaces it with its own.
    TensorDimensionMapping layout =
      TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST;
    if (packing == Packing::IMAGE_TO_COLUMN) {
      const int out = conv->outputShape.getHeight();
      // With kernel 3 and stride 1 the output is 2x2, so window is 9 and columns is 2*2*2 = 8.
      // With kernel 2 and stride 2 the output is also 2x2, with window 4 and columns 8.
      const int window = kernel * kernel, columns = out * out * filters;
      DoubleTensor packed(std::vector<int>{window, columns, BATCH});
      // Each window pixel of an output position is written once per filter. For example, at kernel
      // 3 and stride 1, column 5 (position 2 = (1, 0), filter 1) at window entry r*3+col holds
      // x(b, 1+r, col).
      for (int b = 0; b < BATCH; ++b)
        for (int oh = 0; oh < out; ++oh)
          for (int ow = 0; ow < out; ++ow)
            for (int f = 0; f < filters; ++f)
              for (int r = 0; r < kernel; ++r)
                for (int col = 0; col < kernel; ++col)
                  packed.at(r * kernel + col, (oh * out + ow) * filters + f,
                            b) = x.at(b, oh * stride + r, ow * stride + col, 0);
      // The window dim fits in a tile of 16, and 8 columns in tiles of 4 make two tiles.
      TTShape shape({16, 4, 1});
      shape.setOriginalSizes({window, columns, BATCH});
      TTEncoder(*he).encodeEncrypt(*c, shape, packed);
    } else if (packing == Packing::BATCH) {
      DoubleTensor packed(std::vector<int>{SIZE, SIZE, BATCH});
      for (int b = 0; b < BATCH; ++b)
        for (int i = 0; i < SIZE; ++i)
          for (int j = 0; j < SIZE; ++j)
            packed.at(i, j, b) = x.at(b, i, j, 0);
      // One tile per pixel: the first two tile dims have size 1, and the batch fills the slots.
      TTShape shape({1, 1, he->slotCount()});
      shape.setOriginalSizes({SIZE, SIZE, BATCH});
      TTEncoder(*he).encodeEncrypt(*c, shape, packed);
    } else {
      // Packed dim 0 holds the single channel (original dim 3), dims 1 and 2 hold the interleaved
      // rows and columns, dim 3 is left for filters, and dim 4 holds the batch.
      layout = layoutOf(5, {{0, 3}, {1, 1}, {2, 2}, {4, 0}});
      TTShape shape({1, 4, 4, 2, 2});
      shape.setOriginalSizes({1, SIZE, SIZE, 1, BATCH});
      shape.getDim(1).setInterleaved(true);
      shape.getDim(2).setInterleaved(true);
      *c = TensorCircuitUtils::packLogicalTensor(*he, x, shape, layout, -1);
    }
    cx = c;
    setOutputMetadata(*in, layout, *cx);
  }

  /// The plain output [b, h, w, filters] as [b, positions x filters].
  static DoubleTensor asColumns(const DoubleTensor& y)
  {
    // The column order matches the IMAGE_TO_COLUMN packing, position-major and filter-minor. For a
    // 2x2 output with 2 filters, (b, 1, 0, 1) goes to column (1*2+0)*2+1 = 5.
    const int h = y.getDimSize(1), w = y.getDimSize(2), f = y.getDimSize(3);
    DoubleTensor res(std::vector<int>{BATCH, h * w * f});
    for (int b = 0; b < BATCH; ++b)
      for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j)
          for (int k = 0; k < f; ++k)
            res.at(b, (i * w + j) * f + k) = y.at(b, i, j, k);
    return res;
  }

  DoubleTensor expected() const
  {
    return asColumns(conv->tcComputeForwardPlain({x}));
  }
};

TEST(ConvolutionLayersTest, ImageToColumnMatchesPlain)
{
  std::mt19937 rng(16);
  for (Packing packing : {Packing::IMAGE_TO_COLUMN, Packing::BATCH})
    for (const auto& [kernel, stride, bias] :
         std::vector<std::tuple<int, int, bool>>{{3, 1, true},
                                                 {2, 2, false}}) {
      SCOPED_TRACE(std::to_string(kernel) +
                   (packing == Packing::BATCH ? " batch packing" : ""));
      ImageToColumnNet t(makeLayerTestContext(false));
      t.build(kernel, stride, bias, rng, packing);
      ConvolutionLayer layer(*t.he, t.nnContext, t.conv->index);
      layer.init(*t.conv);
      // Batch packing mode is expected exactly when the input was packed one pixel per tile.
      EXPECT_EQ(layer.isBatchPackingMode(), packing == Packing::BATCH);
      // Weight tensor 1 is the bias, present exactly when the case asks for one.
      EXPECT_EQ(layer.getWeightTensors().at(1) != nullptr, bias);
      CTileTensor out(*t.he);
      layer.forwardWrapper({t.cx}, out);
      EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(
        out, layer.getOutputLayout(), 1, t.expected(), 1e-6, false));

      // Saved and loaded, it runs the same.
      std::stringstream saved;
      layer.save(saved);
      ConvolutionLayer loaded(*t.he, t.nnContext, t.conv->index);
      loaded.load(saved);
      CTileTensor again(*t.he);
      loaded.forwardWrapper({t.cx}, again);
      const TTEncoder enc(*t.he);
      EXPECT_EQ(enc.decryptDecodeDouble(again).getFlattened(true),
                enc.decryptDecodeDouble(out).getFlattened(true));
    }

  // Only as the first layer.
  ImageToColumnNet t(makeLayerTestContext(false));
  // A second convolution fed by the first one; its init must throw, because the image-to-column
  // layer accepts only the first layer.
  t.build(3, 1, true, rng);
  auto second = std::dynamic_pointer_cast<ConvolutionNode>(
    t.circuit.addNode(CONV_2D_NODE, {t.conv}));
  ConvolutionLayer notFirst(*t.he, t.nnContext, second->index);
  EXPECT_THROW(notFirst.init(*second), std::invalid_argument);
}


TEST(ConvolutionLayersTest, InterleavedAndImageToColumnGiveTheSameValues)
{
  // One convolution node, run by the interleaved layer on an interleaved
  // input and by the image-to-column layer on each of its packings.
  std::mt19937 rng(18);
  for (Packing packing : {Packing::IMAGE_TO_COLUMN, Packing::BATCH}) {
    SCOPED_TRACE(packing == Packing::BATCH ? "batch packing" : "columns");
    ImageToColumnNet t(makeLayerTestContext(false));
    // The net starts in the interleaved packing, and later the same x is repacked by pack without
    // rebuilding, so both layers use the same node and the same weights.
    t.build(3, 1, true, rng, Packing::INTERLEAVED);
    InterleavedConvolutionLayer interleaved(*t.he, t.nnContext,
                                            t.conv->index);
    interleaved.init(*t.conv);
    CTileTensor a(*t.he);
    interleaved.forwardWrapper({t.cx}, a);
    // The interleaved output is decoded and reordered into columns, so both results can be
    // compared entry by entry.
    const DoubleTensor fromInterleaved =
      ImageToColumnNet::asColumns(TensorCircuitUtils::extractLogicalTensor(
        a, interleaved.getOutputLayout(), 1));

    t.pack(packing);
    ConvolutionLayer columns(*t.he, t.nnContext, t.conv->index);
    columns.init(*t.conv);
    CTileTensor b(*t.he);
    columns.forwardWrapper({t.cx}, b);
    const DoubleTensor fromColumns = TensorCircuitUtils::extractLogicalTensor(
      b, columns.getOutputLayout(), 1);

    ASSERT_EQ(fromColumns.getShape(), fromInterleaved.getShape());
    const std::vector<double> u = fromInterleaved.getFlattened(true);
    const std::vector<double> v = fromColumns.getFlattened(true);
    // The two layers are checked against each other at 1e-9, and the column layer is then checked
    // against the plain convolution at 1e-6.
    for (size_t k = 0; k < u.size(); ++k)
      EXPECT_NEAR(u[k], v[k], 1e-9) << k;
    EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(
      b, columns.getOutputLayout(), 1, t.expected(), 1e-6, false));
  }
}


TEST(ConvolutionLayersTest, InternalStrideModeMatchesPlain)
{
  // One tile of 8 along each image dim: stride 2 (and 4) is taken inside the
  // tiles, and the output gains a dim after each image dim.
  std::mt19937 rng(17);
  for (int stride : {2, 4}) {
    SCOPED_TRACE(stride);
    ConvNet t(makeLayerTestContext(false));
    // The mode is set before build, so the layer init sees it.
    t.circuit.config.mode = "conv_internal_stride";
    // One channel of 8x8 in tiles of 8 along rows and columns, so each image dim fits in a single
    // tile.
    t.build({"internal stride", 1, 8, 8, 2, stride, Padding2d(), 2, 1, true,
             {1, 8, 8, 1, 1}},
            rng, 9);
    InterleavedConvolutionLayer layer(*t.he, t.nnContext, t.conv->index);
    layer.init(*t.conv);
    EXPECT_TRUE(layer.getConvInfo().hasInternalStrides());
    // Five packed dims plus one after each of the two image dims gives 7.
    EXPECT_EQ(layer.getOutputLayout().getOrder(), 7);
    CTileTensor out(*t.he);
    layer.forwardWrapper({t.cx}, out);
    expectClose(out, layer, *t.conv, t.conv->tcComputeForwardPlain({t.x}));
  }

  // The flattening mode on the input layout [H, -, W, C, B]: the filters go
  // to the free dim after the rows, and the free dims the internal strides
  // add are merged with their neighbours, giving [H, -, C, W, -, B].
  const std::optional<int> none;
  for (int stride : {2, 4}) {
    SCOPED_TRACE("flattening, stride " + std::to_string(stride));
    ConvNet t(makeLayerTestContext(false));
    t.circuit.config.mode = "conv_internal_stride_flattening";
    // Packed dim 0 holds the rows, 2 the columns, 3 the channels and 4 the batch, and dim 1 is
    // left free.
    t.layoutEntries = {{0, 2}, {2, 3}, {3, 1}, {4, 0}};
    // The tiles give rows a tile of 8, the free dim 2, the columns 2 (four tiles for 8 columns),
    // the channels 2, and the batch 1.
    t.build({"internal stride, flattened", 2, 8, 8, 2, stride, Padding2d(),
             2, 1, true, {8, 2, 2, 2, 1}},
            rng, 9);
    InterleavedConvolutionLayer layer(*t.he, t.nnContext, t.conv->index);
    layer.init(*t.conv);
    EXPECT_TRUE(layer.getConvInfo().hasInternalStrides());
    EXPECT_EQ(layer.getOutputLayout().getPackedToOrigMapping(),
              (std::vector<std::optional<int>>{2, none, 1, 3, none, 0}));
    CTileTensor out(*t.he);
    layer.forwardWrapper({t.cx}, out);
    // Six dims, matching the length of the merged output mapping.
    EXPECT_EQ(out.getShape().getNumDims(), 6);
    expectClose(out, layer, *t.conv, t.conv->tcComputeForwardPlain({t.x}));
  }
}

} // namespace
} // namespace tilecrypt
