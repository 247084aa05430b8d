// The product and the difference with a constant tensor on the mockup
// context against the plain nodes: broadcasting either way, the constant on
// either side of the difference, backward of the product, save and load.

#include <gtest/gtest.h>

#include <sstream>

#include "HeLayerTestUtils.h"
#include "ai/nn/layers/he/ConstantOperandLayers.h"
#include "ai/nn/layers/he/ReduceLayer.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/TTEncoder.h"

namespace tilecrypt {
namespace {

// ConstantNet wires an input node to one product or difference node whose constant holds random
// values of a given shape. It keeps the plain input x for the plain reference and the packed input
// cx for the layer.
struct ConstantNet : LayerTestNet
{
  std::shared_ptr<TcNode> in;
  std::shared_ptr<TcNode> node;
  DoubleTensor x;
  std::shared_ptr<const CTileTensor> cx;

  // entries maps each packed dim to an original dim. inScale multiplies the packed copy of x and
  // is the node's input scale. outScale is used only as the product's output scale. emptyContext
  // picks the empty context instead of the mockup.
  ConstantNet(NodeType type, const std::vector<int>& shape,
              const std::vector<std::pair<int, int>>& entries,
              const std::vector<int>& constantShape, bool weightsOnLeft,
              std::mt19937& rng, double inScale = 1, double outScale = 1,
              bool emptyContext = false)
    : LayerTestNet(makeLayerTestContext(emptyContext))
  {
    // The three tile sizes multiply to 64 slots, and layoutOf(3, entries) places the input's dims
    // among those three packed dims.
    const std::vector<int> tiles = {4, 4, 4};
    in = circuit.addNode(INPUT_NODE, {});
    in->inputShapes = {NnDataShape(shape, false, true)};
    in->outputShape = in->inputShapes[0];
    const TensorDimensionMapping layout = layoutOf(3, entries);
    TTShape tt(tiles);
    // A packed dim with no original dim keeps original size 1. For example, shape {2, 4} with id2
    // gives sizes {2, 4, 1}.
    std::vector<int> sizes(tiles.size(), 1);
    for (const auto& [packed, orig] : entries)
      sizes.at(packed) = shape.at(orig);
    tt.setOriginalSizes(sizes);
    // x stays unscaled because the plain nodes are fed x itself, while the encrypted copy carries
    // the scale inScale.
    x = randomTensor(shape, rng);
    DoubleTensor scaled = x;
    scaled.multiplyScalar(inScale);
    cx = std::make_shared<CTileTensor>(
      TensorCircuitUtils::packLogicalTensor(*he, scaled, tt, layout, 9));
    // The input node's output metadata records the layout, the packed tensor and the scale, and
    // the constant node is built on that node.
    setOutputMetadata(*in, layout, *cx, inScale);
    node = circuit.addNode(type, {in});
    node->name = "constant";
    node->inputShapes = {in->outputShape};
    // The declared constant shape is set before the values, and the empty-context test later
    // clears the values while keeping this shape.
    node->setPlainWeightShape(0, constantShape);
    node->setPlainWeight(0, randomTensor(constantShape, rng));
    // A reference dynamic_cast throws std::bad_cast for a node that is not an
    // ElementwiseBroadcastingUnaryNode, so this line requires both node types to be of that class.
    dynamic_cast<ElementwiseBroadcastingUnaryNode&>(*node).weightIsLeftOperand =
      weightsOnLeft;
    node->inputScaleFactors = {inScale};
    // Only the product gets outScale; the difference keeps the input scale as its output scale.
    node->outputMetadata.scaleFactor = type == MUL_UNARY_NODE ? outScale : inScale;
    // This runs after the shapes, constant and scales are set, so it sees the complete node.
    node->stepValidateAndInitPlainInfo();
  }

  // Any node type other than MUL_UNARY_NODE yields a SubUnaryLayer.
  std::unique_ptr<ConstantOperandLayer> makeLayer() const
  {
    if (node->getType() == MUL_UNARY_NODE)
      return std::make_unique<MulUnaryLayer>(*he, nnContext, node->index);
    return std::make_unique<SubUnaryLayer>(*he, nnContext, node->index);
  }
};

// A Case holds one broadcasting configuration and the result the layer is expected to report for
// it.
struct Case
{
  std::string title;
  NodeType type;
  std::vector<int> input;
  std::vector<std::pair<int, int>> layout;
  std::vector<int> constant;
  bool weightsOnLeft;
  // dupInStable is the list the layer's getDimsDuplicated is expected to return.
  std::vector<int> dupInStable;
};

// id2 maps packed dim 0 to original dim 0 and packed dim 1 to original dim 1.
const std::vector<std::pair<int, int>> id2 = {{0, 0}, {1, 1}};

// In the cases with input {2, 1} and constant {1, 4}, dim 1 broadcasts from 1 to 4, and these are
// the only cases that expect {1} as the duplicated dims.
std::vector<Case> cases()
{
  return {
    {"mul (n,8) x (8)", MUL_UNARY_NODE, {2, 4}, id2, {4}, true, {}},
    {"mul (n,1) x (1,4)", MUL_UNARY_NODE, {2, 1}, id2, {1, 4}, true, {1}},
    {"mul (2,3,4) x (3,1)", MUL_UNARY_NODE, {2, 3, 4},
     {{0, 0}, {1, 1}, {2, 2}}, {3, 1}, true, {}},
    {"sub (n,8) - (8), constant left", SUB_UNARY_NODE, {2, 4}, id2, {4}, true,
     {}},
    {"sub (n,8) - (8), constant right", SUB_UNARY_NODE, {2, 4}, id2, {4},
     false, {}},
    {"sub (n,1) - (1,4), constant left", SUB_UNARY_NODE, {2, 1}, id2, {1, 4},
     true, {1}},
    {"sub (n,1) - (1,4), constant right", SUB_UNARY_NODE, {2, 1}, id2, {1, 4},
     false, {1}},
  };
}

TEST(ConstantOperandLayersTest, ForwardMatchesPlain)
{
  std::mt19937 rng(81);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.title);
    // Input scale 1 and output scale 2, so each product case also checks a change of scale.
    ConstantNet t(c.type, c.input, c.layout, c.constant, c.weightsOnLeft, rng,
                  1, 2);
    auto layer = t.makeLayer();
    layer->init(*t.node);
    EXPECT_EQ(layer->getDimsDuplicated(), c.dupInStable);
    // Each layer is expected to have exactly one weight layout and one weight scale, for its
    // single constant.
    EXPECT_EQ(layer->getWeightLayouts().size(), 1u);
    EXPECT_EQ(layer->getWeightScales().size(), 1u);
    CTileTensor out(*t.he);
    layer->forwardWrapper({t.cx}, out);
    // The encrypted result is compared with the plain node's forward output on the unscaled x.
    expectClose(out, *layer, *t.node, t.node->tcComputeForwardPlain({t.x}));
  }
}

TEST(ConstantOperandLayersTest, EmptyContextUsesTheDeclaredShape)
{
  // A node that holds no constant values: on the empty context the layers
  // lay out zeros of the declared shape and plan as on the mockup context.
  std::mt19937 rng(85);
  // SCOPED_TRACE prints the node type when a check inside this iteration fails.
  for (NodeType type : {MUL_UNARY_NODE, SUB_UNARY_NODE}) {
    SCOPED_TRACE(type);
    // The mockup net with real constant values gives the reference output, and its scales and plan
    // are what the empty-context layer must reproduce.
    ConstantNet m(type, {2, 1}, id2, {1, 4}, true, rng, 1, 2);
    auto real = m.makeLayer();
    real->init(*m.node);
    CTileTensor expected(*m.he);
    real->forwardWrapper({m.cx}, expected);

    // The same configuration built on the empty context; the last argument selects it.
    ConstantNet e(type, {2, 1}, id2, {1, 4}, true, rng, 1, 2, true);
    // An empty DoubleTensor replaces the values, so only the shape declared in the constructor is
    // left.
    e.node->setPlainWeight(0, DoubleTensor());
    auto layer = e.makeLayer();
    layer->init(*e.node);
    EXPECT_EQ(layer->getWeightScales(), real->getWeightScales());
    EXPECT_EQ(layer->getDimsDuplicated(), std::vector<int>{1});
    CTileTensor out(*e.he);
    layer->forwardWrapper({e.cx}, out);
    // Only shape and chain index are compared, because the two outputs come from different
    // contexts.
    EXPECT_EQ(out.getShape(), expected.getShape());
    EXPECT_EQ(out.getChainIndex(), expected.getChainIndex());
  }
}

TEST(ConstantOperandLayersTest, ProductBackwardMatchesPlain)
{
  std::mt19937 rng(82);
  for (const Case& c : cases()) {
    if (c.type != MUL_UNARY_NODE)
      continue;
    SCOPED_TRACE(c.title);
    // weightsOnLeft is fixed to true here. Input scale 2 and output scale 4 make every gradient
    // carry a scale other than 1.
    ConstantNet t(c.type, c.input, c.layout, c.constant, true, rng, 2, 4);
    MulUnaryLayer layer(*t.he, t.nnContext, t.node->index);
    layer.init(*t.node);
    CTileTensor out(*t.he);
    layer.forwardWrapper({t.cx}, out);
    // The node's output metadata is set from the forward result at scale 4, the same scale used to
    // pack the gradient.
    setOutputMetadata(*t.node, layer.getOutputLayout(), out, 4);
    const DoubleTensor g = randomTensor(t.node->outputShape.getDimSizes(), rng);
    // The gradient takes the forward output's tile shape, with its unknown flags cleared.
    TTShape gShape = out.getShape();
    gShape.clearUnknowns();
    DoubleTensor scaledG = g;
    // The packed gradient is scaled by 4 to match the output scale, while g itself stays unscaled
    // for the plain backward.
    scaledG.multiplyScalar(4);
    const CTileTensor cg = TensorCircuitUtils::packLogicalTensor(
      *t.he, scaledG, gShape, layer.getOutputLayout(), -1);
    // Gradients are reset first, so plainGradients afterwards holds only the weight gradient of
    // this backward call.
    t.node->resetPlainGradients();
    const std::vector<DoubleTensor> expected =
      t.node->tcComputeBackwardPlain(g, {t.x});
    std::vector<std::shared_ptr<CTileTensor>> grads;
    layer.backwardWrapper(cg, {t.cx}, grads);
    ASSERT_EQ(grads.size(), 1u);
    // The input gradient is read back at scale 2, the input's scale, using the input node's
    // layout.
    EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(
      *grads[0], t.in->outputMetadata.tensorDimensionMapping, 2,
      expected.at(0), 1e-6, false));
    // The weight gradient is decoded with the layer's own weight layout and scale, then compared
    // element by element with the plain weight gradient.
    const DoubleTensor weightGrad = TensorCircuitUtils::extractLogicalTensor(
      *layer.getGradients().at(0), layer.getWeightLayouts().at(0),
      layer.getWeightScales().at(0));
    const std::vector<double> got = weightGrad.getFlattened(true);
    const std::vector<double> want =
      t.node->plainGradients.at(0).getFlattened(true);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k)
      EXPECT_NEAR(got[k], want[k], 1e-6);
  }
}

TEST(ConstantOperandLayersTest, SaveAndLoadRunTheSame)
{
  std::mt19937 rng(83);
  for (NodeType type : {MUL_UNARY_NODE, SUB_UNARY_NODE}) {
    SCOPED_TRACE(type);
    // A single product and difference configuration with the constant on the right and all scales
    // 1.
    ConstantNet t(type, {2, 4}, id2, {4}, false, rng);
    auto layer = t.makeLayer();
    layer->init(*t.node);
    std::stringstream saved;
    layer->save(saved);
    // The second layer is never initialized, so every value it uses must come from the saved
    // stream.
    auto loaded = t.makeLayer();
    loaded->load(saved);
    EXPECT_EQ(loaded->getWeightLayouts(), layer->getWeightLayouts());
    EXPECT_EQ(loaded->getWeightScales(), layer->getWeightScales());
    CTileTensor a(*t.he), b(*t.he);
    layer->forwardWrapper({t.cx}, a);
    loaded->forwardWrapper({t.cx}, b);
    const TTEncoder enc(*t.he);
    // Equality is exact: both layers run the same input, and the decrypted outputs must match
    // exactly.
    EXPECT_EQ(enc.decryptDecodeDouble(a).getFlattened(true),
              enc.decryptDecodeDouble(b).getFlattened(true));
    // The loaded layer decrypts its constant back into a node.
    auto copy = t.node->cloneWithoutWeights();
    EXPECT_NO_THROW(loaded->decryptDecode(*copy));
    if (type == MUL_UNARY_NODE) {
      // ... and the loaded product trains as the original does.
      std::vector<std::shared_ptr<CTileTensor>> ga, gb;
      // The forward output a serves as the gradient for both layers, and each layer's input
      // gradient list must decrypt to the same values.
      layer->backwardWrapper(a, {t.cx}, ga);
      loaded->backwardWrapper(a, {t.cx}, gb);
      ASSERT_EQ(gb.size(), 1u);
      EXPECT_EQ(enc.decryptDecodeDouble(*ga[0]).getFlattened(true),
                enc.decryptDecodeDouble(*gb[0]).getFlattened(true));
    }
  }
}

TEST(ConstantOperandLayersTest, ProductDifferenceMeanChainOnSealCkksMatchesPlain)
{
  // x (2, 4, 8) times a constant (8), minus a constant (4, 8), mean over the
  // last axis; each layer fed by the previous one's output.
  auto he = std::make_shared<SealCkksContext>();
  // An insecure parameter set keeps the real SEAL CKKS test small.
  he->init(HeConfigRequirement::insecure(8192, 4, 40, 10));
  std::mt19937 rng(84);
  LayerTestNet t(he);
  auto in = t.circuit.addNode(INPUT_NODE, {});
  const std::vector<int> shape = {2, 4, 8};
  in->inputShapes = {NnDataShape(shape, false, true)};
  in->outputShape = in->inputShapes[0];
  const TensorDimensionMapping layout = layoutOf(3, {{0, 0}, {1, 1}, {2, 2}});
  // The tile sizes are larger than the tensor's dims {2, 4, 8}; setOriginalSizes records the real
  // sizes, so the remaining slots in each tile are unused.
  TTShape tt({8, 32, 32});
  tt.setOriginalSizes(shape);
  const DoubleTensor x = randomTensor(shape, rng);
  auto cx = std::make_shared<const CTileTensor>(
    TensorCircuitUtils::packLogicalTensor(*he, x, tt, layout, -1));
  setOutputMetadata(*in, layout, *cx);

  // Each constant node built by this lambda takes its constant on the right and uses scale 1 in
  // and out.
  const auto addConstantNode = [&](NodeType type,
                                   const std::shared_ptr<TcNode>& from,
                                   const std::vector<int>& constantShape) {
    auto node = t.circuit.addNode(type, {from});
    node->name = type == MUL_UNARY_NODE ? "mul" : "sub";
    node->inputShapes = {from->outputShape};
    node->setPlainWeightShape(0, constantShape);
    node->setPlainWeight(0, randomTensor(constantShape, rng));
    dynamic_cast<ElementwiseBroadcastingUnaryNode&>(*node).weightIsLeftOperand =
      false;
    node->inputScaleFactors = {1};
    node->outputMetadata.scaleFactor = 1;
    node->stepValidateAndInitPlainInfo();
    return node;
  };
  // The constant {8} broadcasts along the last axis of (2, 4, 8).
  auto mul = addConstantNode(MUL_UNARY_NODE, in, {8});
  MulUnaryLayer product(*he, t.nnContext, mul->index);
  product.init(*mul);
  CTileTensor y(*he);
  product.forwardWrapper({cx}, y);
  // The product's output metadata comes from the layer's own output, so the difference node is
  // planned on the packed layout the product actually produced.
  setOutputMetadata(*mul, product.getOutputLayout(), y);

  // The constant {4, 8} broadcasts over the leading batch dim of 2.
  auto sub = addConstantNode(SUB_UNARY_NODE, mul, {4, 8});
  SubUnaryLayer difference(*he, t.nnContext, sub->index);
  difference.init(*sub);
  CTileTensor z(*he);
  difference.forwardWrapper({std::make_shared<const CTileTensor>(y)}, z);
  setOutputMetadata(*sub, difference.getOutputLayout(), z);

  auto mean = t.circuit.addNode(REDUCE_MEAN_NODE, {sub});
  mean->name = "mean";
  mean->inputShapes = {sub->outputShape};
  mean->inputScaleFactors = {1};
  auto& r = dynamic_cast<ReduceNode&>(*mean);
  // Axis 2 with keepDims false averages the 8 entries of each row, giving shape (2, 4).
  r.axis = 2;
  r.keepDims = false;
  mean->stepValidateAndInitPlainInfo();
  mean->setInputScaleFactor(1, 0);
  ReduceMeanLayer meanLayer(*he, t.nnContext, mean->index);
  meanLayer.init(*mean);
  CTileTensor out(*he);
  meanLayer.forwardWrapper({std::make_shared<const CTileTensor>(z)}, out);

  // The plain reference runs the three nodes in the same order on the unscaled x.
  const DoubleTensor expected = mean->tcComputeForwardPlain(
    {sub->tcComputeForwardPlain({mul->tcComputeForwardPlain({x})})});
  // Tolerance 1e-5 allows for the approximation error of the real CKKS scheme.
  expectClose(out, meanLayer, *mean, expected, 1e-5);
}

} // namespace
} // namespace tilecrypt
