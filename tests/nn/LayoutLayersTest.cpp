// The one-input layers on the mockup context. Those that change only the
// layout (transpose, squeeze, unsqueeze): the ciphertexts pass through, the
// reported layout is the expected one and it reads back as the plain node's
// result. The reductions (sum, mean) against the plain nodes, forward and
// backward.

#include <gtest/gtest.h>

#include <sstream>

#include "HeLayerTestUtils.h"
#include "ai/ModelMode.h"
#include "ai/nn/NeuralNetUtils.h"
#include "ai/nn/layers/he/ReduceLayer.h"
#include "ai/nn/layers/he/ReshapeLayer.h"
#include "ai/nn/layers/he/SliceLayer.h"
#include "ai/nn/layers/he/SqueezeLayer.h"
#include "ai/nn/layers/he/TransposeLayer.h"
#include "ai/nn/layers/he/UnsqueezeLayer.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "hebase/utils/Assert.h"
#include "math/TTEncoder.h"

namespace tilecrypt {
namespace {

// A circuit with one input node and one node under test on the mockup context. It holds the plain
// input x and its packed, encrypted form in cxs, which the layers read.
struct UnaryNet : LayerTestNet
{
  std::shared_ptr<TcNode> in;
  std::shared_ptr<TcNode> node;
  DoubleTensor x;
  std::vector<std::shared_ptr<const CTileTensor>> cxs;

  // The layout pairs are (packed dim, original dim). Packed dims that no pair names keep original
  // size 1. For example, shape {2, 4}, layout {{0,0},{1,1}} and tiles {4,4,4} give original sizes
  // {2, 4, 1}. The listed interleaved packed dims are flagged before packing.
  UnaryNet(const std::vector<int>& shape,
           const std::vector<std::pair<int, int>>& layout,
           std::mt19937& rng,
           const std::vector<int>& tiles = {4, 4, 4},
           const std::vector<int>& interleaved = {})
    : LayerTestNet(makeLayerTestContext(false))
  {
    TTShape tt(tiles);
    std::vector<int> sizes(tiles.size(), 1);
    for (const auto& [packed, orig] : layout)
      sizes.at(packed) = shape.at(orig);
    tt.setOriginalSizes(sizes);
    for (int d : interleaved)
      tt.getDim(d).setInterleaved(true);
    addInput(shape, layoutOf(static_cast<int>(tiles.size()), layout), tt,
             rng);
  }

  /// An input in a general layout (an original dim may be split over
  /// several packed dims) with the packed original sizes given.
  UnaryNet(const std::vector<int>& shape,
           const TensorDimensionMapping& layout,
           const std::vector<int>& tiles,
           const std::vector<int>& packedSizes,
           std::mt19937& rng)
    : LayerTestNet(makeLayerTestContext(false))
  {
    TTShape tt(tiles);
    tt.setOriginalSizes(packedSizes);
    addInput(shape, layout, tt, rng);
  }

  // Packs the random plain input in the given layout and records that layout in the input node's
  // output metadata, which the layer under test reads as its input layout.
  void addInput(const std::vector<int>& shape,
                const TensorDimensionMapping& l,
                const TTShape& tt,
                std::mt19937& rng)
  {
    in = circuit.addNode(INPUT_NODE, {});
    in->inputShapes = {NnDataShape(shape, false, true)};
    in->outputShape = in->inputShapes[0];
    x = randomTensor(shape, rng);
    cxs.push_back(std::make_shared<CTileTensor>(
      TensorCircuitUtils::packLogicalTensor(*he, x, tt, l, -1)));
    setOutputMetadata(*in, l, *cxs.back());
  }

  // The node gets the input's output shape and an input scale factor of 1. Its own arguments are
  // set afterwards, before stepValidateAndInitPlainInfo computes its output shape.
  void addNode(NodeType type)
  {
    node = circuit.addNode(type, {in});
    node->name = "layout";
    node->inputShapes = {in->outputShape};
    node->inputScaleFactors = {1};
  }
};

// Picks the HE layer for the node's type. Any type other than transpose or squeeze gets an
// UnsqueezeLayer.
std::unique_ptr<HeLayer> makeLayer(const UnaryNet& t)
{
  switch (t.node->getType()) {
    case TRANSPOSE_NODE:
      return std::make_unique<TransposeLayer>(*t.he, t.nnContext,
                                              t.node->index);
    case SQUEEZE_NODE:
      return std::make_unique<SqueezeLayer>(*t.he, t.nnContext, t.node->index);
    default:
      return std::make_unique<UnsqueezeLayer>(*t.he, t.nnContext,
                                              t.node->index);
  }
}

struct LayoutCase
{
  std::string title;
  NodeType type;
  std::vector<int> shape;
  std::vector<std::pair<int, int>> layout;
  std::vector<int> args;
  // One entry per packed dim, for example {0, -1, 1} means packed 0 holds original 0, packed 1
  // holds nothing and packed 2 holds original 1.
  std::vector<int> expectedLayout; // packed to original, -1 for none
  // Only checked for transpose cases.
  std::vector<int> expectedPackedPerm = {};
  std::vector<int> tiles = {4, 4, 4};
};

void setArgs(TcNode& node, const std::vector<int>& args)
{
  // The arguments go to the perm or axes field of the matching node class. The final reference
  // cast throws std::bad_cast for any other node class.
  if (auto* t = dynamic_cast<TransposeNode*>(&node))
    t->perm = args;
  else if (auto* s = dynamic_cast<SqueezeNode*>(&node))
    s->axes = args;
  else
    dynamic_cast<UnsqueezeNode&>(node).axes = args;
}

TEST(LayoutLayersTest, PassCiphertextsAndReportTheLayout)
{
  // Traces: transpose [1,0] of {2,4} moves original 1 to packed 0 and original 0 to packed 1,
  // giving {1,0,-1}. On layout packed 0←2, 1←0, 2←1, the perm {2,0,1} gives each packed dim the
  // matching new index, so the layout is the identity. Squeeze of axis 1 leaves packed 1 empty and
  // renumbers original 2 as 1. Unsqueeze of axis 1 puts the new dim on free packed 2. With tiles
  // {2,2,4,4}, axes 0 and 2 take free packed 0 and 3.
  const std::vector<LayoutCase> cases = {
    {"transpose [1,0]", TRANSPOSE_NODE, {2, 4}, {{0, 0}, {1, 1}}, {1, 0},
     {1, 0, -1}, {1, 0, 2}},
    {"transpose identity", TRANSPOSE_NODE, {2, 4}, {{0, 0}, {1, 1}}, {0, 1},
     {0, 1, -1}, {0, 1, 2}},
    {"transpose of 3 on a permuted layout", TRANSPOSE_NODE, {2, 3, 4},
     {{0, 2}, {1, 0}, {2, 1}}, {2, 0, 1}, {0, 1, 2}, {2, 0, 1}},
    {"squeeze axis 1", SQUEEZE_NODE, {2, 1, 4}, {{0, 0}, {1, 1}, {2, 2}},
     {1}, {0, -1, 1}},
    {"unsqueeze axis 1", UNSQUEEZE_NODE, {2, 4}, {{0, 0}, {1, 1}}, {1},
     {0, 2, 1}},
    {"unsqueeze axes 0, 2", UNSQUEEZE_NODE, {2, 4}, {{1, 0}, {2, 1}}, {0, 2},
     {0, 1, 3, 2}, {}, {2, 2, 4, 4}},
  };
  std::mt19937 rng(51);
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.title);
    UnaryNet t(c.shape, c.layout, rng, c.tiles);
    t.addNode(c.type);
    setArgs(*t.node, c.args);
    // Plain info first: the layer's init reads the node's validated input and output shapes.
    t.node->stepValidateAndInitPlainInfo();
    auto layer = makeLayer(t);
    layer->init(*t.node);
    EXPECT_EQ(layer->getOutputLayout(),
              TensorDimensionMapping::createFromPerm(c.expectedLayout));
    if (c.type == TRANSPOSE_NODE) {
      EXPECT_EQ(dynamic_cast<TransposeLayer&>(*layer).getPackedPerm(),
                c.expectedPackedPerm);
    }
    // The checks cover three things. The ciphertexts pass unchanged in shape, chain index and
    // decrypted slots. Read in the reported layout, they also match the plain node's own result.
    CTileTensor out(*t.he);
    layer->forwardWrapper(t.cxs, out);
    EXPECT_EQ(out.getShape(), t.cxs[0]->getShape());
    EXPECT_EQ(out.getChainIndex(), t.cxs[0]->getChainIndex());
    const TTEncoder enc(*t.he);
    EXPECT_EQ(enc.decryptDecodeDouble(out).getFlattened(true),
              enc.decryptDecodeDouble(*t.cxs[0]).getFlattened(true));
    expectClose(out, *layer, *t.node, t.node->tcComputeForwardPlain({t.x}));
  }
}

TEST(LayoutLayersTest, RepeatedUnsqueezeAxesRaiseEarlierInsertions)
{
  // Axes [0, 0] on [orig 0, orig 1, none, none]: the second 0 raises the
  // first inserted dimension, giving [orig 2, orig 3, orig 1, orig 0].
  std::mt19937 rng(52);
  // With tiles {2,2,4,4} and the input on packed 0 and 1, packed 2 and 3 are free for the two new
  // dims.
  UnaryNet t({2, 4}, {{0, 0}, {1, 1}}, rng, {2, 2, 4, 4});
  t.addNode(UNSQUEEZE_NODE);
  // The plain info is built with distinct axes, and then the axes are set to {0, 0}, so only the
  // layer sees the repeated axis.
  setArgs(*t.node, {0, 1});
  t.node->stepValidateAndInitPlainInfo();
  setArgs(*t.node, {0, 0});
  UnsqueezeLayer layer(*t.he, t.nnContext, t.node->index);
  layer.init(*t.node);
  EXPECT_EQ(layer.getOutputLayout(),
            TensorDimensionMapping::createFromPerm({2, 3, 1, 0}));

  // No free packed dimension left for a third new dimension.
  UnaryNet full({2, 4}, {{0, 0}, {1, 1}}, rng);
  full.addNode(UNSQUEEZE_NODE);
  setArgs(*full.node, {0, 1});
  full.node->stepValidateAndInitPlainInfo();
  UnsqueezeLayer refused(*full.he, full.nnContext, full.node->index);
  EXPECT_THROW(refused.init(*full.node), assert_error);
}

TEST(LayoutLayersTest, TransposeBackwardPassesTheGradient)
{
  std::mt19937 rng(53);
  UnaryNet t({2, 4}, {{0, 0}, {1, 1}}, rng);
  t.addNode(TRANSPOSE_NODE);
  setArgs(*t.node, {1, 0});
  t.node->stepValidateAndInitPlainInfo();
  TransposeLayer layer(*t.he, t.nnContext, t.node->index);
  layer.init(*t.node);
  CTileTensor out(*t.he);
  layer.forwardWrapper(t.cxs, out);
  setOutputMetadata(*t.node, layer.getOutputLayout(), out);
  const DoubleTensor g = randomTensor(t.node->outputShape.getDimSizes(), rng);
  const CTileTensor cg = TensorCircuitUtils::packLogicalTensor(
    *t.he, g, out.getShape(), layer.getOutputLayout(), -1);
  // A gradient already in the list must stay at index 0. backward appends the input's gradient
  // after it, which gives a size of 2.
  auto earlier = std::make_shared<CTileTensor>(*t.cxs[0]);
  std::vector<std::shared_ptr<CTileTensor>> grads = {earlier};
  layer.backward(cg, t.cxs, grads);
  ASSERT_EQ(grads.size(), 2u);
  EXPECT_EQ(grads[0], earlier);
  // The plain backward gives the expected input gradient, compared in the input's layout at scale
  // 1 within 1e-9.
  const std::vector<DoubleTensor> expected =
    t.node->tcComputeBackwardPlain(g, {t.x});
  EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(
    *grads[1], t.in->outputMetadata.tensorDimensionMapping, 1, expected[0],
    1e-9, false));

  // Squeeze and unsqueeze have no backward pass.
  UnaryNet s({2, 1, 4}, {{0, 0}, {1, 1}, {2, 2}}, rng);
  s.addNode(SQUEEZE_NODE);
  setArgs(*s.node, {1});
  s.node->stepValidateAndInitPlainInfo();
  SqueezeLayer squeeze(*s.he, s.nnContext, s.node->index);
  squeeze.init(*s.node);
  // The squeeze throws whatever gradient and list it is given.
  EXPECT_THROW(squeeze.backward(cg, s.cxs, grads), std::runtime_error);
}

TEST(LayoutLayersTest, TransposeOfAGeneralLayoutReordersItsDims)
{
  // Original dim 1 of (2, 8) split over packed dims 1 and 2.
  const TensorDimensionMapping split =
    TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {1, 2}}, 3);
  std::mt19937 rng(60);
  // Packed original sizes {2, 4, 2}: original 1 of size 8 is stored as 4 on packed 1 times 2 on
  // packed 2.
  UnaryNet t({2, 8}, split, {4, 4, 4}, {2, 4, 2}, rng);
  t.addNode(TRANSPOSE_NODE);
  setArgs(*t.node, {1, 0});
  t.node->stepValidateAndInitPlainInfo();
  TransposeLayer layer(*t.he, t.nnContext, t.node->index);
  layer.init(*t.node);
  // No packed permutation is reported here. The transpose only reorders which packed dims each
  // original dim maps to, giving {{1,2},{0}}.
  EXPECT_TRUE(layer.getPackedPerm().empty());
  EXPECT_EQ(layer.getOutputLayout(),
            TensorDimensionMapping::createOriginalToPackedGeneral(
              {{1, 2}, {0}}, 3));
  CTileTensor out(*t.he);
  layer.forwardWrapper(t.cxs, out);
  EXPECT_EQ(out.getShape(), t.cxs[0]->getShape());
  expectClose(out, layer, *t.node, t.node->tcComputeForwardPlain({t.x}));
  std::vector<std::shared_ptr<CTileTensor>> grads;
  try {
    layer.backward(out, t.cxs, grads);
    ADD_FAILURE() << "backward ran on a general layout";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "not implemented for generalized");
  }
  // The throw happens before any gradient is appended.
  EXPECT_TRUE(grads.empty());
}

TEST(LayoutLayersTest, SaveAndLoadRunTheSame)
{
  // The expected layouts are left empty. These cases only compare the saved layer with the loaded
  // one.
  const std::vector<LayoutCase> cases = {
    {"transpose", TRANSPOSE_NODE, {2, 3, 4}, {{0, 2}, {1, 0}, {2, 1}},
     {2, 0, 1}, {}},
    {"squeeze", SQUEEZE_NODE, {2, 1, 4}, {{0, 0}, {1, 1}, {2, 2}}, {1}, {}},
    {"unsqueeze", UNSQUEEZE_NODE, {2, 4}, {{0, 0}, {1, 1}}, {1}, {}},
  };
  std::mt19937 rng(54);
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.title);
    UnaryNet t(c.shape, c.layout, rng);
    t.addNode(c.type);
    setArgs(*t.node, c.args);
    t.node->stepValidateAndInitPlainInfo();
    auto layer = makeLayer(t);
    layer->init(*t.node);
    std::stringstream saved;
    layer->save(saved);
    auto loaded = makeLayer(t);
    // The loaded layer is never given init, so the layout and permutation it reports come from the
    // record and the circuit node.
    loaded->load(saved);
    EXPECT_EQ(loaded->getOutputLayout(), layer->getOutputLayout());
    CTileTensor a(*t.he), b(*t.he);
    layer->forwardWrapper(t.cxs, a);
    loaded->forwardWrapper(t.cxs, b);
    const TTEncoder enc(*t.he);
    EXPECT_EQ(enc.decryptDecodeDouble(a).getFlattened(true),
              enc.decryptDecodeDouble(b).getFlattened(true));
    if (c.type == TRANSPOSE_NODE) {
      auto& tl = dynamic_cast<TransposeLayer&>(*loaded);
      EXPECT_EQ(tl.getPerm(), c.args);
      EXPECT_EQ(tl.getPackedPerm(),
                dynamic_cast<TransposeLayer&>(*layer).getPackedPerm());
      // A permutation entry out of range is refused, the layer unchanged.
      std::string bytes = saved.str();
      // The byte four from the end is set to 7, and the test treats it as a permutation entry.
      // That is out of range for three dims, and the load must throw without changing the perm
      // already loaded.
      bytes[bytes.size() - 4] = '\x07';
      std::istringstream corrupt(bytes);
      EXPECT_THROW(tl.load(corrupt), std::runtime_error);
      EXPECT_EQ(tl.getPerm(), c.args);
    }
  }
}

} // namespace
} // namespace tilecrypt

namespace tilecrypt {
namespace {

struct ReduceCase
{
  std::string title;
  NodeType type;
  std::vector<int> shape;
  std::vector<std::pair<int, int>> layout;
  std::vector<int> tiles;
  int axis;
  bool keepDims;
  std::vector<int> expectedReducedDims;
};

// Any type other than REDUCE_SUM_NODE gets a mean layer.
std::unique_ptr<ReduceLayer> makeReduceLayer(const UnaryNet& t)
{
  if (t.node->getType() == REDUCE_SUM_NODE)
    return std::make_unique<ReduceSumLayer>(*t.he, t.nnContext, t.node->index);
  return std::make_unique<ReduceMeanLayer>(*t.he, t.nnContext, t.node->index);
}

// The scale factor is set after the plain info is initialised, on input 0.
void addReduce(UnaryNet& t, NodeType type, int axis, bool keepDims,
               double inScale = 1)
{
  t.addNode(type);
  auto& r = dynamic_cast<ReduceNode&>(*t.node);
  r.axis = axis;
  r.keepDims = keepDims;
  t.node->stepValidateAndInitPlainInfo();
  t.node->setInputScaleFactor(inScale, 0);
}

TEST(ReduceLayersTest, ForwardMatchesPlain)
{
  const std::vector<std::pair<int, int>> id3 = {{0, 0}, {1, 1}, {2, 2}};
  // The reduced packed dim is the one that holds the axis. In the last case original 1 sits on
  // packed 2, so {2} is expected. The output order drops one dim unless keepDims is set, for
  // example 3 - 1 = 2 for {2, 3, 4}.
  const std::vector<ReduceCase> cases = {
    {"sum axis 1", REDUCE_SUM_NODE, {2, 3, 4}, id3, {4, 4, 4}, 1, false, {1}},
    {"sum axis 2, keepdims", REDUCE_SUM_NODE, {2, 3, 4}, id3, {4, 4, 4}, 2,
     true, {2}},
    {"mean axis 1", REDUCE_MEAN_NODE, {2, 3, 4}, id3, {4, 4, 4}, 1, false,
     {1}},
    {"mean axis 0, keepdims", REDUCE_MEAN_NODE, {2, 3, 4}, id3, {4, 4, 4}, 0,
     true, {0}},
    {"sum axis on packed 2", REDUCE_SUM_NODE, {2, 3, 4},
     {{0, 0}, {2, 1}, {1, 2}}, {4, 4, 4}, 1, false, {2}},
  };
  std::mt19937 rng(55);
  for (const ReduceCase& c : cases) {
    SCOPED_TRACE(c.title);
    UnaryNet t(c.shape, c.layout, rng, c.tiles);
    addReduce(t, c.type, c.axis, c.keepDims);
    auto layer = makeReduceLayer(t);
    layer->init(*t.node);
    EXPECT_EQ(layer->getReducedDims(), c.expectedReducedDims);
    // The reduced size is the original length of the axis: 3 for axis 1 of {2, 3, 4}.
    EXPECT_EQ(layer->getReducedDimSize(), c.shape.at(c.axis));
    EXPECT_EQ(layer->getOutputLayout().getOrigOrder(),
              static_cast<int>(c.shape.size()) - (c.keepDims ? 0 : 1));
    CTileTensor out(*t.he);
    layer->forwardWrapper(t.cxs, out);
    expectClose(out, *layer, *t.node, t.node->tcComputeForwardPlain({t.x}));
  }
}

TEST(ReduceLayersTest, SplitAxisIsSummedOverBothPackedDims)
{
  // Original dim 2 of (2, 3, 8) split over packed dims 2 and 3: both are
  // summed, in order; the mean then has no backward pass.
  const TensorDimensionMapping split =
    TensorDimensionMapping::createOriginalToPackedGeneral({{0}, {1}, {2, 3}},
                                                          4);
  std::mt19937 rng(61);
  for (NodeType type : {REDUCE_SUM_NODE, REDUCE_MEAN_NODE})
    for (bool keepDims : {false, true}) {
      SCOPED_TRACE(std::to_string(type) + (keepDims ? " keepdims" : ""));
      // Packed original sizes {2, 3, 4, 2}: original 2 of size 8 is stored as 4 on packed 2 times
      // 2 on packed 3. That is why the reduced size is 8 over packed dims {2, 3}.
      UnaryNet t({2, 3, 8}, split, {2, 4, 4, 2}, {2, 3, 4, 2}, rng);
      addReduce(t, type, 2, keepDims);
      auto layer = makeReduceLayer(t);
      layer->init(*t.node);
      EXPECT_EQ(layer->getReducedDims(), (std::vector<int>{2, 3}));
      EXPECT_EQ(layer->getReducedDimSize(), 8);
      EXPECT_EQ(layer->getOutputLayout().getOrigOrder(), keepDims ? 3 : 2);
      CTileTensor out(*t.he);
      layer->forwardWrapper(t.cxs, out);
      expectClose(out, *layer, *t.node, t.node->tcComputeForwardPlain({t.x}));
      if (type == REDUCE_MEAN_NODE) {
        std::vector<std::shared_ptr<CTileTensor>> grads;
        EXPECT_THROW(layer->backward(out, t.cxs, grads), assert_error);
      }
    }
}

TEST(ReduceLayersTest, MeanBackwardMatchesPlain)
{
  // Axis of size 4, input scale s, output scale 4s: the gradient is the
  // output gradient duplicated over the axis times s / (4 * 4s) = 1/16.
  std::mt19937 rng(56);
  for (bool keepDims : {false, true}) {
    SCOPED_TRACE(keepDims);
    UnaryNet t({2, 4, 3}, {{0, 0}, {1, 1}, {2, 2}}, rng);
    addReduce(t, REDUCE_MEAN_NODE, 1, keepDims);
    // The output scale is 4 times the input scale, 4 being the length of the reduced axis.
    EXPECT_DOUBLE_EQ(t.node->getOutputScaleFactor(),
                     4 * t.node->getInputScaleFactor());
    ReduceMeanLayer layer(*t.he, t.nnContext, t.node->index);
    layer.init(*t.node);
    CTileTensor out(*t.he);
    layer.forwardWrapper(t.cxs, out);
    setOutputMetadata(*t.node, layer.getOutputLayout(), out,
                      t.node->getOutputScaleFactor());
    const DoubleTensor g =
      randomTensor(t.node->outputShape.getDimSizes(), rng);
    // The gradient shape copies the forward output's shape, but every dim's unused slots are
    // marked as known before the gradient is packed into it.
    TTShape gradShape = out.getShape();
    for (int d = 0; d < gradShape.getNumDims(); ++d)
      gradShape.getDim(d).setAreUnusedSlotsUnknown(false);
    // The gradient arrives at the output scale 4.
    DoubleTensor scaledG = g;
    scaledG.multiplyScalar(4);
    const CTileTensor cg = TensorCircuitUtils::packLogicalTensor(
      *t.he, scaledG, gradShape, layer.getOutputLayout(), -1);
    std::vector<std::shared_ptr<CTileTensor>> grads;
    layer.backward(cg, t.cxs, grads);
    ASSERT_EQ(grads.size(), 1u);
    const DoubleTensor expected =
      t.node->tcComputeBackwardPlain(g, {t.x}).at(0);
    // The result is compared in the input's layout at scale 1 within 1e-9, which checks the 1/16
    // factor traced above.
    EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(
      *grads[0], t.in->outputMetadata.tensorDimensionMapping, 1, expected,
      1e-9, false));
  }

  // The sum has no backward pass.
  UnaryNet s({2, 4, 3}, {{0, 0}, {1, 1}, {2, 2}}, rng);
  addReduce(s, REDUCE_SUM_NODE, 1, false);
  ReduceSumLayer sum(*s.he, s.nnContext, s.node->index);
  sum.init(*s.node);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  // The throw happens before any gradient is appended, so the list stays empty.
  EXPECT_THROW(sum.backward(*s.cxs[0], s.cxs, grads), std::runtime_error);
  EXPECT_TRUE(grads.empty());
}

TEST(ReduceLayersTest, SaveAndLoadRunTheSame)
{
  std::mt19937 rng(57);
  for (NodeType type : {REDUCE_SUM_NODE, REDUCE_MEAN_NODE}) {
    SCOPED_TRACE(type);
    UnaryNet t({2, 3, 4}, {{0, 0}, {1, 1}, {2, 2}}, rng);
    addReduce(t, type, 1, false);
    auto layer = makeReduceLayer(t);
    layer->init(*t.node);
    std::stringstream saved;
    layer->save(saved);
    auto loaded = makeReduceLayer(t);
    loaded->load(saved);
    EXPECT_EQ(loaded->getReducedDims(), layer->getReducedDims());
    // Axis 1 of {2, 3, 4} has length 3, and it must come back from the record.
    EXPECT_EQ(loaded->getReducedDimSize(), 3);
    CTileTensor a(*t.he), b(*t.he);
    layer->forwardWrapper(t.cxs, a);
    loaded->forwardWrapper(t.cxs, b);
    const TTEncoder enc(*t.he);
    EXPECT_EQ(enc.decryptDecodeDouble(a).getFlattened(true),
              enc.decryptDecodeDouble(b).getFlattened(true));
    // A reduced dimension beyond the layout is refused, the layer unchanged.
    std::string bytes = saved.str();
    // The byte eight from the end is set to 9, and the test treats it as a reduced dim. No dim 9
    // exists in the three-dim layout, so the load must throw and leave the loaded dims as they
    // were.
    bytes[bytes.size() - 8] = '\x09';
    std::istringstream corrupt(bytes);
    EXPECT_THROW(loaded->load(corrupt), std::runtime_error);
    EXPECT_EQ(loaded->getReducedDims(), layer->getReducedDims());
  }
}

} // namespace
} // namespace tilecrypt

namespace tilecrypt {
namespace {

struct SliceCase
{
  std::string title;
  std::vector<int> starts, ends, axes;
  std::vector<int> interleaved;
  // Whether the layer is expected to need the general slice for the input's tile shape.
  bool general;
};

TEST(SliceLayerTest, ForwardMatchesPlain)
{
  // Input (4, 8) on packed dims 0 and 1, tiles 4 x 4 (two tiles along 1).
  const std::vector<SliceCase> cases = {
    {"aligned [0,3) on dim 1", {0}, {3}, {1}, {}, false},
    {"aligned [4,8) on dim 1", {4}, {8}, {1}, {}, false},
    {"not aligned [2,4) on dim 1", {2}, {4}, {1}, {}, true},
    {"not aligned [1,6) across tiles", {1}, {6}, {1}, {}, true},
    {"not aligned on an interleaved dim", {2}, {5}, {1}, {1}, false},
    {"two axes, one aligned", {0, 1}, {2, 3}, {0, 1}, {}, true},
    {"two axes, both aligned", {0, 4}, {3, 7}, {0, 1}, {}, false},
  };
  std::mt19937 rng(58);
  for (const SliceCase& c : cases) {
    SCOPED_TRACE(c.title);
    UnaryNet t({4, 8}, {{0, 0}, {1, 1}}, rng, {4, 4, 4}, c.interleaved);
    t.addNode(SLICE_NODE);
    auto& s = dynamic_cast<SliceNode&>(*t.node);
    s.starts = c.starts;
    s.ends = c.ends;
    s.axes = c.axes;
    t.node->stepValidateAndInitPlainInfo();
    SliceLayer layer(*t.he, t.nnContext, t.node->index);
    layer.init(*t.node);
    // A slice keeps the input's layout, whatever path it takes.
    EXPECT_EQ(layer.getOutputLayout(), t.in->outputMetadata.tensorDimensionMapping);
    EXPECT_EQ(layer.needsGeneralSlice(t.cxs[0]->getShape()), c.general);
    CTileTensor out(*t.he);
    layer.forwardWrapper(t.cxs, out);
    expectClose(out, layer, *t.node, t.node->tcComputeForwardPlain({t.x}));
  }
}

TEST(SliceLayerTest, NoAxesPassTheInputOn)
{
  std::mt19937 rng(59);
  UnaryNet t({4, 8}, {{0, 0}, {1, 1}}, rng);
  t.addNode(SLICE_NODE);
  auto& s = dynamic_cast<SliceNode&>(*t.node);
  s.starts = {0};
  s.ends = {8};
  s.axes = {1};
  t.node->stepValidateAndInitPlainInfo();
  // The plain info is computed from a full slice of dim 1, and then all three lists are emptied.
  // The layer therefore has no axes to cut and must pass the input through unchanged.
  s.starts.clear();
  s.ends.clear();
  s.axes.clear();
  SliceLayer layer(*t.he, t.nnContext, t.node->index);
  layer.init(*t.node);
  CTileTensor out(*t.he);
  layer.forwardWrapper(t.cxs, out);
  EXPECT_EQ(out.getShape(), t.cxs[0]->getShape());
  const TTEncoder enc(*t.he);
  EXPECT_EQ(enc.decryptDecodeDouble(out).getFlattened(true),
            enc.decryptDecodeDouble(*t.cxs[0]).getFlattened(true));
}

} // namespace
} // namespace tilecrypt

namespace tilecrypt {
namespace {

struct ReshapeCase
{
  std::string title;
  std::vector<int> shape;
  std::vector<std::pair<int, int>> layout;
  std::vector<int> newShape;
  std::vector<int> expectedLayout;
};

// The new shape is set before validation, which derives the node's output shape from it.
void addReshape(UnaryNet& t, const std::vector<int>& newShape)
{
  t.addNode(RESHAPE_NODE);
  dynamic_cast<ReshapeNode&>(*t.node).newShape =
    NnDataShape(newShape, false, true);
  t.node->stepValidateAndInitPlainInfo();
}

TEST(ReshapeLayerTest, GeneralRuleMatchesPlain)
{
  // Traces: {2,12} to {2,3,4} puts the new third original dim on packed 2. {2,3,4} to {2,12}
  // leaves packed 2 unmapped. An equal order with new sizes keeps the identity.
  const std::vector<ReshapeCase> cases = {
    {"order 2 to 3", {2, 12}, {{0, 0}, {1, 1}}, {2, 3, 4}, {0, 1, 2}},
    {"order 3 to 2", {2, 3, 4}, {{0, 0}, {1, 1}, {2, 2}}, {2, 12},
     {0, 1, -1}},
    {"same order, new sizes", {2, 3, 4}, {{0, 0}, {1, 1}, {2, 2}},
     {2, 4, 3}, {0, 1, 2}},
  };
  std::mt19937 rng(71);
  for (const ReshapeCase& c : cases) {
    SCOPED_TRACE(c.title);
    // Tiles {2,16,2} give three packed dims, so an output of order 3 has a packed dim for each
    // original dim.
    UnaryNet t(c.shape, c.layout, rng, {2, 16, 2});
    addReshape(t, c.newShape);
    ReshapeLayer layer(*t.he, t.nnContext, t.node->index);
    layer.init(*t.node);
    EXPECT_FALSE(layer.isLayoutOnly());
    EXPECT_EQ(layer.getOutputLayout(),
              TensorDimensionMapping::createFromPerm(c.expectedLayout));
    CTileTensor out(*t.he);
    layer.forwardWrapper(t.cxs, out);
    expectClose(out, layer, *t.node, t.node->tcComputeForwardPlain({t.x}));
  }

  // A new order beyond the packed order finds no free packed dim.
  UnaryNet t({2, 12}, {{0, 0}, {1, 1}}, rng, {2, 32});
  addReshape(t, {2, 3, 4});
  ReshapeLayer layer(*t.he, t.nnContext, t.node->index);
  EXPECT_THROW(layer.init(*t.node), std::runtime_error);
}

TEST(ReshapeLayerTest, TransformerRuleChangesOnlyTheLayout)
{
  // Original 0 on packed 1, original 1 on no packed dim, original 2 over packed 2 then packed 0.
  const TensorDimensionMapping g =
    TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {}, {2, 0}},
                                                          3);
  std::mt19937 rng(72);
  // Merging the last dim from layout P gives G; the data stays.
  UnaryNet t({2, 4, 2}, {{0, 2}, {1, 0}, {2, 1}}, rng);
  // Transformer mode is set before the node is validated and the layer is initialised.
  t.circuit.config.mode = ModelMode::TRANSFORMER_MODE;
  addReshape(t, {2, 1, 8});
  ReshapeLayer layer(*t.he, t.nnContext, t.node->index);
  layer.init(*t.node);
  EXPECT_TRUE(layer.isLayoutOnly());
  EXPECT_EQ(layer.getOutputLayout(), g);
  CTileTensor out(*t.he);
  layer.forwardWrapper(t.cxs, out);
  const TTEncoder enc(*t.he);
  EXPECT_EQ(enc.decryptDecodeDouble(out).getFlattened(true),
            enc.decryptDecodeDouble(*t.cxs[0]).getFlattened(true));

  // Splitting the last dim needs G as input: P is refused.
  UnaryNet s({2, 4, 2}, {{0, 2}, {1, 0}, {2, 1}}, rng);
  s.circuit.config.mode = ModelMode::TRANSFORMER_MODE;
  addReshape(s, {2, 8, 1});
  ReshapeLayer refused(*s.he, s.nnContext, s.node->index);
  EXPECT_THROW(refused.init(*s.node), assert_error);

  // Splitting the last dim of an input in G gives P, and the data read in P
  // is the reshaped tensor.
  UnaryNet gs({2, 1, 8}, g, {4, 4, 4}, {2, 2, 4}, rng);
  gs.circuit.config.mode = ModelMode::TRANSFORMER_MODE;
  addReshape(gs, {2, 4, 2});
  ReshapeLayer split(*gs.he, gs.nnContext, gs.node->index);
  split.init(*gs.node);
  EXPECT_TRUE(split.isLayoutOnly());
  // Splitting 8 back into 4 and 2 gives original 1 packed 2 and original 2 packed 0, which is P
  // again.
  EXPECT_EQ(split.getOutputLayout(),
            TensorDimensionMapping::createFromPerm({2, 0, 1}));
  CTileTensor splitOut(*gs.he);
  split.forwardWrapper(gs.cxs, splitOut);
  EXPECT_EQ(splitOut.getShape(), gs.cxs[0]->getShape());
  expectClose(splitOut, split, *gs.node,
              gs.node->tcComputeForwardPlain({gs.x}));

  // Equal shapes keep the input layout.
  UnaryNet e({2, 4, 2}, {{0, 1}, {1, 0}, {2, 2}}, rng);
  e.circuit.config.mode = ModelMode::TRANSFORMER_MODE;
  addReshape(e, {2, 4, 2});
  ReshapeLayer same(*e.he, e.nnContext, e.node->index);
  same.init(*e.node);
  EXPECT_EQ(same.getOutputLayout(), e.in->outputMetadata.tensorDimensionMapping);
}

TEST(ReshapeLayerTest, SliceAndReshapeSavedAndLoadedRunTheSame)
{
  // Both records are the layer base alone; the node comes from the circuit.
  std::mt19937 rng(73);
  UnaryNet r({2, 12}, {{0, 0}, {1, 1}}, rng, {2, 16, 2});
  addReshape(r, {2, 3, 4});
  UnaryNet s({4, 8}, {{0, 0}, {1, 1}}, rng);
  s.addNode(SLICE_NODE);
  auto& sliceNode = dynamic_cast<SliceNode&>(*s.node);
  sliceNode.starts = {1};
  sliceNode.ends = {6};
  sliceNode.axes = {1};
  s.node->stepValidateAndInitPlainInfo();
  for (UnaryNet* t : {&r, &s}) {
    SCOPED_TRACE(t->node->getType());
    const auto make = [&]() -> std::unique_ptr<HeLayer> {
      if (t == &r)
        return std::make_unique<ReshapeLayer>(*t->he, t->nnContext,
                                              t->node->index);
      return std::make_unique<SliceLayer>(*t->he, t->nnContext,
                                          t->node->index);
    };
    auto layer = make();
    layer->init(*t->node);
    std::stringstream saved;
    layer->save(saved);
    // The loaded layer gets no init, so its layout must come from the record together with the
    // circuit node.
    auto loaded = make();
    loaded->load(saved);
    EXPECT_EQ(loaded->getOutputLayout(), layer->getOutputLayout());
    CTileTensor a(*t->he), b(*t->he);
    layer->forwardWrapper(t->cxs, a);
    loaded->forwardWrapper(t->cxs, b);
    const TTEncoder enc(*t->he);
    EXPECT_EQ(enc.decryptDecodeDouble(a).getFlattened(true),
              enc.decryptDecodeDouble(b).getFlattened(true));
    expectClose(b, *loaded, *t->node,
                t->node->tcComputeForwardPlain({t->x}));
  }
}

TEST(ReshapeLayerTest, FirstUnmappedLocation)
{
  // The index of the first nullopt is returned: here 1, not 3. A list with no nullopt, including
  // an empty one, throws.
  EXPECT_EQ(NeuralNetUtils::getFirstUnmappedLocation(
              {0, std::nullopt, 1, std::nullopt}),
            1);
  EXPECT_THROW(NeuralNetUtils::getFirstUnmappedLocation({}),
               std::runtime_error);
  EXPECT_THROW(NeuralNetUtils::getFirstUnmappedLocation({0, 1}),
               std::runtime_error);
}

} // namespace
} // namespace tilecrypt
