// The interleaved dense and mean-pooling layers on the mockup context
// against the plain nodes: the weight-row mapping of both channel orders,
// one and several outputs, flattening on both summed-dimension patterns;
// window sums with zero, physical and non-physical padding, internal
// strides and flattening; the pooling then dense chain on SEAL CKKS; save
// and load.

#include <gtest/gtest.h>

#include <sstream>

#include "HeLayerTestUtils.h"
#include "ai/nn/layers/he/InterleavedFcLayer.h"
#include "ai/nn/layers/he/InterleavedMeanPoolingLayer.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assert.h"
#include "math/TTEncoder.h"

namespace tilecrypt {
namespace {

// Each test builds a small node graph on a TensorCircuit, packs a random plain image into a
// ciphertext with a chosen packed layout, and hands the graph to an interleaved HE layer. ImageNet
// makes the input node and packed image, and DenseNodes and PoolNet add the flatten, dense or
// pooling nodes after it. Each layer is built from its node index, then init reads the node and
// forwardWrapper runs it. expectClose compares the decrypted result with the node's own plain
// computation. The dense test repeats the run on an empty context to check that weight shapes and
// chain indexes match. BATCH is the batch size used for every packed image.
constexpr int BATCH = 2;

/// An image node whose output is packed as given; the image is
/// [batch, X, Y, C] with channels last, [batch, C, X, Y] otherwise.
struct ImageNet : LayerTestNet
{
  // The input node, the plain image including its batch dim, and that image packed into tiles.
  std::shared_ptr<TcNode> in;
  DoubleTensor x;
  std::shared_ptr<const CTileTensor> cx;

  using LayerTestNet::LayerTestNet;

  /// layout: packed-to-original list of order 5; tiles and interleaved
  /// flags per packed dim.
  void buildImage(bool channelsLast, int xs, int ys, int cs,
                  const TensorDimensionMapping& layout,
                  const std::vector<int>& tiles,
                  const std::vector<int>& interleaved, std::mt19937& rng,
                  int chainIndex = -1)
  {
    // The layer context and the circuit both read channelsLast, so they are set together.
    nnContext.config.channelsLast = channelsLast;
    circuit.config.channelsLast = channelsLast;
    // Dim 0 of the node shape is the batch placeholder 0; the real data uses BATCH in full[0].
    const std::vector<int> dims = channelsLast
                                    ? std::vector<int>{0, xs, ys, cs}
                                    : std::vector<int>{0, cs, xs, ys};
    in = circuit.addNode(INPUT_NODE, {});
    in->inputShapes = {NnDataShape(dims, channelsLast, false)};
    in->outputShape = in->inputShapes[0];
    std::vector<int> full = dims;
    full[0] = BATCH;
    x = randomTensor(full, rng);
    // Each packed dim that holds exactly one original dim gets that dim's size as its original
    // size; the rest stay 1. For example, channels last with X=2, Y=3, C=4 mapped to packed 0, 1,
    // 2 and batch to 4 gives {2, 3, 4, 1, 2}.
    TTShape shape(tiles);
    std::vector<int> orig(tiles.size(), 1);
    for (int p = 0; p < layout.getOrder(); ++p)
      for (int o = 0; o < 4; ++o)
        if (layout.origToPackedDims(o) == std::vector<int>{p})
          orig[p] = full[o];
    shape.setOriginalSizes(orig);
    for (int d : interleaved)
      shape.getDim(d).setInterleaved(true);
    cx = std::make_shared<CTileTensor>(
      TensorCircuitUtils::packLogicalTensor(*he, x, shape, layout, chainIndex));
    // Records the layout and tile shape on the input node so the nodes after it can read them.
    setOutputMetadata(*in, layout, *cx);
  }
};

// ---- Interleaved dense --------------------------------------------------------

/// from -> flatten (the layout kept) -> interleaved dense node, with
/// from's output metadata taken from fromOutput.
struct DenseNodes
{
  std::shared_ptr<TcNode> flat;
  std::shared_ptr<FcNode> fc;

  DenseNodes(TensorCircuit& circuit, const std::shared_ptr<TcNode>& from,
             const TensorDimensionMapping& fromLayout,
             const CTileTensor& fromOutput, int units, bool bias,
             bool flatten, std::mt19937& rng)
  {
    // The source node keeps its own scale factor, so a pooling node passes its window-area scale
    // on to the dense node.
    setOutputMetadata(*from, fromLayout, fromOutput,
                      from->getOutputScaleFactor());
    flat = circuit.addNode(FLATTEN_NODE, {from});
    const NnDataShape& image = from->outputShape;
    flat->inputShapes = {image};
    // The flat size is X*Y*C, for example 2*3*4 = 24 inputs for each dense unit.
    flat->outputShape = NnDataShape(
      {0, image.getDimSize(1) * image.getDimSize(2) * image.getDimSize(3)},
      image.getChannelsLast(), false);
    // The flatten node reports the image's tile shape and layout unchanged, so the dense layer
    // still sees the packed image; the refusal test edits this metadata.
    setOutputMetadata(*flat, fromLayout, fromOutput,
                      from->getOutputScaleFactor());
    fc = std::dynamic_pointer_cast<FcNode>(
      circuit.addNode(FULLY_CONNECTED_NODE, {flat}));
    fc->name = "dense";
    fc->numUnits = units;
    fc->useBias = bias;
    fc->interleaved = true;
    fc->performFlatten = flatten;
    fc->inputShapes = {flat->outputShape};
    // The dense input scale is the source's output scale.
    fc->inputScaleFactors = {from->getOutputScaleFactor()};
    fc->outputMetadata.scaleFactor = 1;
    // Runs before the weight shapes are read and the weights are set.
    fc->stepValidateAndInitPlainInfo();
    fc->setPlainWeight(0, randomTensor(fc->getPlainWeightShapes().at(0), rng));
    // Weight index 1 is the bias, with one value per unit.
    if (bias)
      fc->setPlainWeight(1, randomTensor({units}, rng));
  }

  /// The plain image flattened row-major, through the plain dense node.
  DoubleTensor expected(const DoubleTensor& image) const
  {
    DoubleTensor flatImage = image;
    // Gives the plain reference the [BATCH, X*Y*C] input that the plain dense node expects.
    flatImage.reshapeLastOrder({BATCH, flat->outputShape.getDimSize(1)},
                               false);
    return fc->tcComputeForwardPlain({flatImage});
  }
};

// One dense scenario: channel order, where each original dim is packed, unit count, bias and
// whether the layer flattens.
struct DenseCase
{
  std::string title;
  bool channelsLast;
  /// Packed dims of original dims 0..3 (batch first).
  std::vector<int> packedOfOrig;
  int units;
  bool bias;
  bool flatten;
};

TEST(InterleavedLayersTest, DenseMatchesPlainDenseOnFlattenedImage)
{
  // X = 2, Y = 3, C = 4. Channels last: weight row c + 4 (y + 3 x);
  // channels first: y + 3 (x + 2 c).
  const std::vector<DenseCase> cases = {
    {"channels last, 3 outputs", true, {4, 0, 1, 2}, 3, true, false},
    {"channels first, 3 outputs", false, {4, 2, 0, 1}, 3, true, false},
    {"channels last, 1 output, no bias", true, {4, 0, 1, 2}, 1, false, false},
    {"flatten, summed dims 0-2", false, {4, 2, 0, 1}, 3, true, true},
    {"flatten, summed dims 1-3", true, {4, 1, 2, 3}, 4, true, true},
  };
  std::mt19937 rng(21);
  for (const DenseCase& c : cases) {
    SCOPED_TRACE(c.title);
    // Inverts packedOfOrig into a packed-to-original list. Packed dim 3 (or 0 in the last case) is
    // left unmapped.
    std::vector<std::optional<int>> list(5);
    for (int o = 0; o < 4; ++o)
      list[c.packedOfOrig[o]] = o;
    const TensorDimensionMapping layout(list);
    std::vector<int> tiles(5, 2), interleaved;
    // With every tile 2, the single unmapped dim is the one found here. It is widened to 4 and is
    // the dim the layer should duplicate along.
    const int free = layout.getUnmappedPackedDimWithLargestTile(TTShape(tiles));
    tiles[free] = 4;
    // X is original dim 1 with channels last and original dim 2 with channels first; likewise for
    // Y. Only X and Y are interleaved.
    const int xDim = c.packedOfOrig[c.channelsLast ? 1 : 2];
    const int yDim = c.packedOfOrig[c.channelsLast ? 2 : 3];
    interleaved = {xDim, yDim};
    ImageNet t(makeLayerTestContext(false));
    t.buildImage(c.channelsLast, 2, 3, 4, layout, tiles, interleaved, rng, 9);
    const DenseNodes n(t.circuit, t.in, layout, *t.cx, c.units, c.bias,
                       c.flatten, rng);
    InterleavedFcLayer layer(*t.he, t.nnContext, n.fc->index);
    layer.init(*n.fc);
    EXPECT_EQ(layer.getDimDuplicated(), free);
    // Duplication is needed only when there is more than one output unit.
    EXPECT_EQ(layer.requiresDuplicate(), c.units > 1);
    EXPECT_EQ(layer.getWeightTensors().at(1) != nullptr, c.bias);
    CTileTensor out(*t.he);
    layer.forwardWrapper({t.cx}, out);
    // Flattening leaves 3 packed dims; otherwise all 5 remain.
    EXPECT_EQ(out.getShape().getNumDims(), c.flatten ? 3 : 5);
    expectClose(out, layer, *n.fc, n.expected(t.x));

    // The empty context builds weights of the same shapes and chain indexes.
    ImageNet e(makeLayerTestContext(true));
    // A different seed changes only the values, and just shapes and chain indexes are compared.
    std::mt19937 same(0);
    e.buildImage(c.channelsLast, 2, 3, 4, layout, tiles, interleaved, same, 9);
    const DenseNodes en(e.circuit, e.in, layout, *e.cx, c.units, c.bias,
                        c.flatten, same);
    InterleavedFcLayer empty(*e.he, e.nnContext, en.fc->index);
    empty.init(*en.fc);
    EXPECT_EQ(empty.getWeightTensors().at(0)->getShape(),
              layer.getWeightTensors().at(0)->getShape());
    CTileTensor eout(*e.he);
    empty.forwardWrapper({e.cx}, eout);
    EXPECT_EQ(eout.getChainIndex(), out.getChainIndex());
  }
}

TEST(InterleavedLayersTest, DenseRefusals)
{
  std::mt19937 rng(22);
  // Pairs are {packed, original}. With channels last this packs X, Y and C into dims 0, 1, 2 and
  // the batch into dim 4.
  const TensorDimensionMapping layout = layoutOf(5, {{0, 1}, {1, 2}, {2, 3}, {4, 0}});
  // Fed by the input node: refused.
  {
    ImageNet t(makeLayerTestContext(false));
    // The dense node here is wired directly to the input node, and init rejects it before any of
    // its fields are read.
    t.buildImage(true, 2, 3, 4, layout, {2, 2, 2, 4, 2}, {0, 1}, rng);
    auto fc = std::dynamic_pointer_cast<FcNode>(
      t.circuit.addNode(FULLY_CONNECTED_NODE, {t.in}));
    InterleavedFcLayer layer(*t.he, t.nnContext, fc->index);
    try {
      layer.init(*fc);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Interleaved Fully-Connected layer cannot be a "
                             "first layer of an NN");
    }
  }
  // X*Y*C differs from the dense input size.
  {
    ImageNet t(makeLayerTestContext(false));
    t.buildImage(true, 2, 3, 4, layout, {2, 2, 2, 4, 2}, {0, 1}, rng);
    const DenseNodes n(t.circuit, t.in, layout, *t.cx, 2, true, false, rng);
    TTShape wrong = t.cx->getShape();
    // Packed dim 2 is C. Shrinking it from 4 to 3 makes X*Y*C = 2*3*3 = 18 against the 24 inputs
    // the node was built for.
    wrong.getDim(2).setOriginalSize(3);
    n.flat->outputMetadata.ttShape = wrong;
    InterleavedFcLayer layer(*t.he, t.nnContext, n.fc->index);
    try {
      layer.init(*n.fc);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(
                  "Interleaved FC input shape original sizes X*Y*C should "
                  "equal 24 but equal 18"),
                std::string::npos)
        << e.what();
    }
  }
}

// ---- Mean pooling ---------------------------------------------------------------

struct PoolCase
{
  std::string title;
  // size is the image height and width; kernel and stride apply to both.
  int size, kernel, stride;
  Padding2d padding;
  std::vector<int> tiles;
  std::string mode;
  /// Packed dims of the output layout.
  int outOrder;
};

/// image [batch, C, H, W] as [C, H, W, -, B] -> average pooling.
struct PoolNet : ImageNet
{
  std::shared_ptr<AveragePoolingNode> pool;

  using ImageNet::ImageNet;

  // Builds a channels-first image with 2 channels whose H and W packed dims are interleaved, then
  // an explicit-padding average pooling node on it.
  void build(const PoolCase& c, std::mt19937& rng, int chainIndex = 9)
  {
    circuit.config.mode = c.mode;
    buildImage(false, c.size, c.size, 2,
               layoutOf(5, {{0, 1}, {1, 2}, {2, 3}, {4, 0}}), c.tiles, {1, 2},
               rng, chainIndex);
    pool = std::dynamic_pointer_cast<AveragePoolingNode>(
      circuit.addNode(AVERAGE_POOLING_NODE, {in}));
    pool->name = "pool";
    pool->kernelRows = pool->kernelCols = c.kernel;
    pool->strideRows = pool->strideCols = c.stride;
    pool->padding = c.padding;
    pool->paddingMode = PADDING_EXPLICIT;
    pool->inputShapes = {in->outputShape};
    pool->inputScaleFactors = {1};
    pool->stepValidateAndInitPlainInfo();
    pool->setInputScaleFactor(1, 0);
  }
};

TEST(InterleavedLayersTest, MeanPoolingIsTheWindowSum)
{
  const std::vector<PoolCase> cases = {
    {"2x2 stride 2", 4, 2, 2, Padding2d(), {2, 4, 4, 1, 2}, "", 5},
    {"3x3 stride 1, physical padding", 5, 3, 1, Padding2d(1, 1, 1, 1),
     {1, 8, 8, 1, 1}, "", 5},
    {"3x3 stride 1, padding not physical", 8, 3, 1, Padding2d(1, 1, 1, 1),
     {2, 4, 4, 1, 2}, "", 5},
    {"2x2 stride 2 on 3 tiles", 10, 2, 2, Padding2d(), {2, 4, 4, 1, 2}, "", 5},
    {"internal stride", 8, 2, 2, Padding2d(), {1, 8, 8, 1, 1},
     "conv_internal_stride", 7},
    {"internal stride, flattening", 8, 2, 2, Padding2d(), {1, 8, 8, 1, 1},
     "conv_internal_stride_flattening", 6},
  };
  std::mt19937 rng(23);
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.title);
    PoolNet t(makeLayerTestContext(false));
    t.build(c, rng);
    InterleavedMeanPoolingLayer layer(*t.he, t.nnContext, t.pool->index);
    layer.init(*t.pool);
    EXPECT_EQ(layer.getOutputLayout().getOrder(), c.outOrder);
    // Only the internal-stride modes add packed dims, giving 7 or 6 in place of 5.
    EXPECT_EQ(layer.getConvInfo().hasInternalStrides(), c.outOrder > 5);
    // With zero padding there is nothing to place physically.
    if (c.padding.allZero())
      EXPECT_FALSE(layer.getPhysicalPadding());
    CTileTensor out(*t.he);
    // A throwing case is recorded as a failure and the loop moves on, so the later cases still
    // run.
    try {
      layer.forwardWrapper({t.cx}, out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(out.getShape().getNumDims(), c.outOrder);
    // The node's output scale is the window area: the plain average times
    // the area is the window sum.
    EXPECT_EQ(t.pool->getOutputScaleFactor(), c.kernel * c.kernel);
    // The padding cases include the padded positions in the comparison through the plain node's
    // own rule.
    expectClose(out, layer, *t.pool, t.pool->tcComputeForwardPlain({t.x}));
  }
}

TEST(InterleavedLayersTest, SaveAndLoadRunTheSame)
{
  std::mt19937 rng(24);
  PoolNet t(makeLayerTestContext(false));
  // A 5x5 image with a 3x3 window, stride 1 and padding 1 gives a 5x5 output, which the
  // single-unit dense layer then reads.
  t.build({"pool", 5, 3, 1, Padding2d(1, 1, 1, 1), {1, 8, 8, 1, 1}, "", 5},
          rng);
  InterleavedMeanPoolingLayer pool(*t.he, t.nnContext, t.pool->index);
  pool.init(*t.pool);
  CTileTensor pooled(*t.he);
  pool.forwardWrapper({t.cx}, pooled);
  const DenseNodes n(t.circuit, t.pool, pool.getOutputLayout(), pooled, 1,
                     true, false, rng);
  InterleavedFcLayer dense(*t.he, t.nnContext, n.fc->index);
  dense.init(*n.fc);

  const TTEncoder enc(*t.he);
  // Serialises the initialised layer into a fresh one that was never initialised, runs both on the
  // same input and requires exactly equal decrypted values.
  const auto sameRun = [&](HeLayer& original, HeLayer& loaded,
                           std::shared_ptr<const CTileTensor> input) {
    std::stringstream saved;
    original.save(saved);
    loaded.load(saved);
    CTileTensor a(*t.he), b(*t.he);
    original.forwardWrapper({input}, a);
    loaded.forwardWrapper({input}, b);
    EXPECT_EQ(enc.decryptDecodeDouble(a).getFlattened(true),
              enc.decryptDecodeDouble(b).getFlattened(true));
  };
  InterleavedMeanPoolingLayer pool2(*t.he, t.nnContext, t.pool->index);
  sameRun(pool, pool2, t.cx);
  // The physical-padding choice must survive the round trip as well as the output values.
  EXPECT_EQ(pool2.getPhysicalPadding(), pool.getPhysicalPadding());
  InterleavedFcLayer dense2(*t.he, t.nnContext, n.fc->index);
  sameRun(dense, dense2, std::make_shared<const CTileTensor>(pooled));
  EXPECT_EQ(dense2.getDimDuplicated(), dense.getDimDuplicated());
  // A shallow clone holds no weights.
  EXPECT_EQ(dense.shallowClone()->getWeightTensors().at(0), nullptr);
}

/// image -> average pooling -> flatten -> interleaved dense, against the
/// plain nodes.
void checkPoolThenDense(std::shared_ptr<HeContext> he,
                        const std::vector<int>& tiles, double tolerance)
{
  // An 8x8 image with 2 channels and a 2x2 window at stride 2 pools to 4x4, so the dense layer has
  // 2*4*4 = 32 inputs and 3 units.
  std::mt19937 rng(25);
  PoolNet t(std::move(he));
  t.build({"chain", 8, 2, 2, Padding2d(), tiles, "", 5}, rng, -1);
  InterleavedMeanPoolingLayer pool(*t.he, t.nnContext, t.pool->index);
  pool.init(*t.pool);
  CTileTensor pooled(*t.he);
  pool.forwardWrapper({t.cx}, pooled);
  // The dense node reads the pooling layer's actual output layout and tile shape, and the pooling
  // scale of 4 as its input scale.
  const DenseNodes n(t.circuit, t.pool, pool.getOutputLayout(), pooled, 3,
                     true, false, rng);
  InterleavedFcLayer dense(*t.he, t.nnContext, n.fc->index);
  dense.init(*n.fc);
  CTileTensor out(*t.he);
  dense.forwardWrapper({std::make_shared<const CTileTensor>(pooled)}, out);
  expectClose(out, dense, *n.fc,
              n.expected(t.pool->tcComputeForwardPlain({t.x})), tolerance);
}

TEST(InterleavedLayersTest, PoolThenDenseMatchesPlain)
{
  // H and W of size 8 span two tiles of 4 each, and the spare packed dim 3 has room 4 for
  // duplication.
  checkPoolThenDense(makeLayerTestContext(false), {1, 4, 4, 4, 1}, 1e-6);
}

TEST(InterleavedLayersTest, PoolThenDenseOnSealCkksMatchesPlain)
{
  auto he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(8192, 4, 40, 10));
  // The tolerance is wider here because CKKS results are approximate.
  checkPoolThenDense(he, {2, 8, 8, 32, 2}, 1e-4);
}

} // namespace
} // namespace tilecrypt
