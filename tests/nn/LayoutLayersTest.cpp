// The layers that change only the layout (transpose, squeeze, unsqueeze) on
// the mockup context: the ciphertexts pass through, the reported layout is
// the expected one and it reads back as the plain node's result.

#include <gtest/gtest.h>

#include <sstream>

#include "HeLayerTestUtils.h"
#include "ai/nn/layers/he/SqueezeLayer.h"
#include "ai/nn/layers/he/TransposeLayer.h"
#include "ai/nn/layers/he/UnsqueezeLayer.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "hebase/utils/Assert.h"
#include "math/TTEncoder.h"

namespace tilecrypt {
namespace {

struct UnaryNet : LayerTestNet
{
  std::shared_ptr<TcNode> in;
  std::shared_ptr<TcNode> node;
  DoubleTensor x;
  std::vector<std::shared_ptr<const CTileTensor>> cxs;

  UnaryNet(const std::vector<int>& shape,
           const std::vector<std::pair<int, int>>& layout,
           std::mt19937& rng,
           const std::vector<int>& tiles = {4, 4, 4})
    : LayerTestNet(makeLayerTestContext(false))
  {
    in = circuit.addNode(INPUT_NODE, {});
    in->inputShapes = {NnDataShape(shape, false, true)};
    in->outputShape = in->inputShapes[0];
    const TensorDimensionMapping l =
      layoutOf(static_cast<int>(tiles.size()), layout);
    TTShape tt(tiles);
    std::vector<int> sizes(tiles.size(), 1);
    for (const auto& [packed, orig] : layout)
      sizes.at(packed) = shape.at(orig);
    tt.setOriginalSizes(sizes);
    x = randomTensor(shape, rng);
    cxs.push_back(std::make_shared<CTileTensor>(
      TensorCircuitUtils::packLogicalTensor(*he, x, tt, l, -1)));
    setOutputMetadata(*in, l, *cxs.back());
  }

  void addNode(NodeType type)
  {
    node = circuit.addNode(type, {in});
    node->name = "layout";
    node->inputShapes = {in->outputShape};
    node->inputScaleFactors = {1};
  }
};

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
  std::vector<int> expectedLayout; // packed to original, -1 for none
  std::vector<int> expectedPackedPerm = {};
  std::vector<int> tiles = {4, 4, 4};
};

void setArgs(TcNode& node, const std::vector<int>& args)
{
  if (auto* t = dynamic_cast<TransposeNode*>(&node))
    t->perm = args;
  else if (auto* s = dynamic_cast<SqueezeNode*>(&node))
    s->axes = args;
  else
    dynamic_cast<UnsqueezeNode&>(node).axes = args;
}

TEST(LayoutLayersTest, PassCiphertextsAndReportTheLayout)
{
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
    t.node->stepValidateAndInitPlainInfo();
    auto layer = makeLayer(t);
    layer->init(*t.node);
    EXPECT_EQ(layer->getOutputLayout(),
              TensorDimensionMapping::createFromPerm(c.expectedLayout));
    if (c.type == TRANSPOSE_NODE)
      EXPECT_EQ(dynamic_cast<TransposeLayer&>(*layer).getPackedPerm(),
                c.expectedPackedPerm);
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
  UnaryNet t({2, 4}, {{0, 0}, {1, 1}}, rng, {2, 2, 4, 4});
  t.addNode(UNSQUEEZE_NODE);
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
  auto earlier = std::make_shared<CTileTensor>(*t.cxs[0]);
  std::vector<std::shared_ptr<CTileTensor>> grads = {earlier};
  layer.backward(cg, t.cxs, grads);
  ASSERT_EQ(grads.size(), 2u);
  EXPECT_EQ(grads[0], earlier);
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
  EXPECT_THROW(squeeze.backward(cg, s.cxs, grads), std::runtime_error);
}

TEST(LayoutLayersTest, SaveAndLoadRunTheSame)
{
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
      bytes[bytes.size() - 4] = '\x07';
      std::istringstream corrupt(bytes);
      EXPECT_THROW(tl.load(corrupt), std::runtime_error);
      EXPECT_EQ(tl.getPerm(), c.args);
    }
  }
}

} // namespace
} // namespace tilecrypt
