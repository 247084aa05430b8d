// The constant-addition and flatten layers on the mockup context against
// the plain nodes: broadcasting of the constant or the input, cleared
// unknown slots, backward, the perform-flatten flag, save and load.

#include <gtest/gtest.h>

#include <sstream>

#include "HeLayerTestUtils.h"
#include "ai/nn/layers/he/AddUnaryLayer.h"
#include "ai/nn/layers/he/FlattenLayer.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "math/TTEncoder.h"

namespace tilecrypt {
namespace {

// One input node feeds one unary node, with x as the plain input and cx as its packing; addInput
// must come before addConstant or a flatten build, because both read `in`.
struct UnaryNet : LayerTestNet
{
  std::shared_ptr<TcNode> in;
  std::shared_ptr<TcNode> node;
  DoubleTensor x;
  std::shared_ptr<const CTileTensor> cx;

  using LayerTestNet::LayerTestNet;

  /// An input of plain shape `shape` (fixed batch unless `batchFree`, then
  /// the batch is shape[0] in the tensor but 0 in the node) in a layout of
  /// the given entries over tile sizes `tiles`.
  void addInput(const std::vector<int>& shape,
                const std::vector<std::pair<int, int>>& entries,
                const std::vector<int>& tiles,
                std::mt19937& rng,
                bool batchFree = false,
                int unknownDim = -1,
                int chainIndex = -1)
  {
    in = circuit.addNode(INPUT_NODE, {});
    // With batchFree the node's batch is 0 and the shape is not marked fixed, while the tensor
    // keeps shape[0] as its concrete batch.
    std::vector<int> nodeShape = shape;
    if (batchFree)
      nodeShape[0] = 0;
    in->inputShapes = {NnDataShape(nodeShape, false, !batchFree)};
    in->outputShape = in->inputShapes[0];
    const TensorDimensionMapping layout =
      layoutOf(static_cast<int>(tiles.size()), entries);
    TTShape tt(tiles);
    std::vector<int> sizes(tiles.size(), 1);
    for (const auto& [packed, orig] : entries)
      sizes.at(packed) = shape.at(orig);
    tt.setOriginalSizes(sizes);
    x = randomTensor(shape, rng);
    auto c = std::make_shared<CTileTensor>(
      TensorCircuitUtils::packLogicalTensor(*he, x, tt, layout, chainIndex));
    // Marks the unused slots of that packed dim as unknown, which makes the constant-addition
    // layer clear its input first.
    if (unknownDim >= 0)
      c->setDimUnknown(unknownDim);
    cx = c;
    setOutputMetadata(*in, layout, *cx);
  }

  // The constant is weight 0 of an ADD_UNARY_NODE, with input and output scales both 1.
  void addConstant(const DoubleTensor& constant)
  {
    node = circuit.addNode(ADD_UNARY_NODE, {in});
    node->name = "add";
    node->inputShapes = {in->outputShape};
    node->setPlainWeightShape(0, constant.getShape());
    node->setPlainWeight(0, constant);
    node->inputScaleFactors = {1};
    node->outputMetadata.scaleFactor = 1;
    node->stepValidateAndInitPlainInfo();
  }
};

struct ConstantCase
{
  std::string title;
  std::vector<int> input;
  std::vector<std::pair<int, int>> layout;
  std::vector<int> constant;
  std::vector<int> perm;         // after fillPerm
  std::vector<int> dupInStable;
  bool batchFree = false;
  int unknownDim = -1;
};

TEST(ConstantAndFlattenLayersTest, ConstantAdditionMatchesPlain)
{
  const std::vector<int> tiles = {4, 4, 4};
  // Perm gives, for each packed dim, the constant's dim placed there, and the unplaced positions
  // are then filled in order. For [2,3,4] + [3,1] the constant sits on packed dims 1 and 2, giving
  // {-1,0,1} and then {2,0,1}. In [1,3] + [4,3] the input's size 1 meets the constant's 4 on
  // packed dim 0, so the input is duplicated there.
  const std::vector<ConstantCase> cases = {
    {"[2,3] + [3]", {2, 3}, {{0, 0}, {1, 1}}, {3}, {1, 0, 2}, {}},
    {"[2,3] + [3], features first", {2, 3}, {{0, 1}, {1, 0}}, {3}, {0, 1, 2},
     {}},
    {"[1,3] + [4,3]", {1, 3}, {{0, 0}, {1, 1}}, {4, 3}, {0, 1, 2}, {0}},
    {"[1,3] + [4,3], unknown slots", {1, 3}, {{0, 0}, {1, 1}}, {4, 3},
     {0, 1, 2}, {0}, false, 0},
    {"[2,3,4] + [3,1]", {2, 3, 4}, {{0, 0}, {1, 1}, {2, 2}}, {3, 1},
     {2, 0, 1}, {}},
    {"batch free [b,5] + [5]", {3, 5}, {{0, 1}, {2, 0}}, {5}, {0, 1, 2}, {},
     true},
  };
  std::mt19937 rng(7);
  for (const ConstantCase& c : cases) {
    SCOPED_TRACE(c.title);
    UnaryNet t(makeLayerTestContext(false));
    // The input is packed at chain index 9.
    t.addInput(c.input, c.layout, tiles, rng, c.batchFree, c.unknownDim, 9);
    t.addConstant(randomTensor(c.constant, rng));
    AddUnaryLayer layer(*t.he, t.nnContext, t.node->index);
    layer.init(*t.node);
    EXPECT_EQ(layer.getInfo().permToApplyOnOther, c.perm);
    EXPECT_EQ(layer.getDimsDuplicated(), c.dupInStable);
    // Clearing is required exactly when a dim holds unknown slots.
    EXPECT_EQ(layer.requiresClear(), c.unknownDim >= 0);
    // Encoded one level lower when the input is cleared first.
    EXPECT_EQ(layer.getWeightTensors().at(0)->getChainIndex(),
              c.unknownDim >= 0 ? 8 : 9);
    CTileTensor out(*t.he);
    layer.forwardWrapper({t.cx}, out);
    // The result is checked against the plain node's forward on the same values.
    expectClose(out, layer, *t.node, t.node->tcComputeForwardPlain({t.x}));

    // The empty context encodes at the same chain index.
    UnaryNet e(makeLayerTestContext(true));
    e.addInput(c.input, c.layout, tiles, rng, c.batchFree, c.unknownDim, 9);
    // The second net takes the first net's constant, so both layers encode the same weight.
    e.addConstant(t.node->getPlainWeights().at(0));
    AddUnaryLayer empty(*e.he, e.nnContext, e.node->index);
    empty.init(*e.node);
    EXPECT_EQ(empty.getWeightTensors().at(0)->getChainIndex(),
              layer.getWeightTensors().at(0)->getChainIndex());
  }
}

TEST(ConstantAndFlattenLayersTest, ConstantAdditionBackwardMatchesPlain)
{
  std::mt19937 rng(8);
  UnaryNet t(makeLayerTestContext(false));
  t.addInput({2, 3, 4}, {{0, 0}, {1, 1}, {2, 2}}, {4, 4, 4}, rng);
  t.addConstant(randomTensor({3, 1}, rng));
  AddUnaryLayer layer(*t.he, t.nnContext, t.node->index);
  layer.init(*t.node);
  CTileTensor out(*t.he);
  layer.forwardWrapper({t.cx}, out);
  const DoubleTensor g = randomTensor({2, 3, 4}, rng);
  TTShape gShape = out.getShape();
  // The gradient is packed like the output, but with every slot known.
  gShape.clearUnknowns();
  const CTileTensor cg = TensorCircuitUtils::packLogicalTensor(
    *t.he, g, gShape, layer.getOutputLayout(), -1);
  // Plain gradients are reset first, so the expected weight gradient comes from this backward call
  // alone.
  t.node->resetPlainGradients();
  const std::vector<DoubleTensor> expected =
    t.node->tcComputeBackwardPlain(g, {t.x});
  // The wrapper compares the weight gradient with the plain one.
  layer.setExpectedWeightsGradients(t.node->plainGradients);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  // backwardWrapper fills one input gradient and leaves the weight gradient in getGradients.
  layer.backwardWrapper(cg, {t.cx}, grads);
  ASSERT_EQ(grads.size(), 1u);
  EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(
    *grads[0], t.in->outputMetadata.tensorDimensionMapping, 1, expected.at(0),
    1e-6, false));
  // The weight gradient is read in the weight's own layout and compared value by value with the
  // plain one.
  const DoubleTensor weightGrad = TensorCircuitUtils::extractLogicalTensor(
    *layer.getGradients().at(0), layer.getWeightLayouts().at(0), 1);
  const std::vector<double> got = weightGrad.getFlattened(true);
  const std::vector<double> want =
    t.node->plainGradients.at(0).getFlattened(true);
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k)
    EXPECT_NEAR(got[k], want[k], 1e-6);
}

/// An image [batch, 3, 2, 2] (channels first) on packed dims 0 to 2, the
/// batch on packed dim 3, through a flatten node.
struct FlattenNet : UnaryNet
{
  using UnaryNet::UnaryNet;

  void build(bool performFlatten, std::mt19937& rng)
  {
    // The node's batch is free, while the tensor has a batch of 3 on packed dim 3, over tiles
    // [4,2,2,4].
    addInput({3, 3, 2, 2}, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, {4, 2, 2, 4}, rng,
             true);
    node = circuit.addNode(FLATTEN_NODE, {in});
    node->name = "flatten";
    node->inputShapes = {in->outputShape};
    node->inputScaleFactors = {1};
    node->outputMetadata.scaleFactor = 1;
    node->stepValidateAndInitPlainInfo();
    // The flag is set after validation, on the node that is already initialised.
    dynamic_cast<FlattenNode&>(*node).performFlatten = performFlatten;
  }
};

TEST(ConstantAndFlattenLayersTest, FlattenMatchesPlain)
{
  for (bool perform : {true, false}) {
    SCOPED_TRACE(perform);
    std::mt19937 rng(9);
    FlattenNet t(makeLayerTestContext(false));
    t.build(perform, rng);
    FlattenLayer layer(*t.he, t.nnContext, t.node->index);
    layer.init(*t.node);
    CTileTensor out(*t.he);
    layer.forwardWrapper({t.cx}, out);
    if (perform) {
      // Batch and features only, where the batch and channels were.
      EXPECT_EQ(layer.getOutputLayout(), layoutOf(4, {{0, 1}, {3, 0}}));
      expectClose(out, layer, *t.node, t.node->tcComputeForwardPlain({t.x}));
    } else {
      // Without flattening, the layout passes through unchanged and the decrypted values equal the
      // input's.
      EXPECT_EQ(layer.getOutputLayout(),
                t.in->outputMetadata.tensorDimensionMapping);
      const TTEncoder enc(*t.he);
      EXPECT_EQ(enc.decryptDecodeDouble(out).getFlattened(true),
                enc.decryptDecodeDouble(*t.cx).getFlattened(true));
    }
  }
}

TEST(ConstantAndFlattenLayersTest, SaveAndLoadRunTheSame)
{
  std::mt19937 rng(10);
  UnaryNet t(makeLayerTestContext(false));
  t.addInput({2, 3}, {{0, 0}, {1, 1}}, {4, 4, 4}, rng);
  t.addConstant(randomTensor({3}, rng));
  AddUnaryLayer add(*t.he, t.nnContext, t.node->index);
  add.init(*t.node);
  FlattenNet f(makeLayerTestContext(false));
  f.build(true, rng);
  FlattenLayer flatten(*f.he, f.nnContext, f.node->index);
  flatten.init(*f.node);

  // Saves a layer, loads it into a fresh layer built for the same node, and requires both to give
  // identical decrypted outputs on the same input.
  const auto check = [](HeLayer& layer, HeLayer& loaded,
                        std::shared_ptr<const CTileTensor> x,
                        const HeContext& he) {
    std::stringstream saved;
    layer.save(saved);
    loaded.load(saved);
    CTileTensor a(he), b(he);
    layer.forwardWrapper({x}, a);
    loaded.forwardWrapper({x}, b);
    const TTEncoder enc(he);
    EXPECT_EQ(enc.decryptDecodeDouble(a).getFlattened(true),
              enc.decryptDecodeDouble(b).getFlattened(true));
  };
  AddUnaryLayer addLoaded(*t.he, t.nnContext, t.node->index);
  check(add, addLoaded, t.cx, *t.he);
  FlattenLayer flattenLoaded(*f.he, f.nnContext, f.node->index);
  check(flatten, flattenLoaded, f.cx, *f.he);

  // The loaded constant-addition layer decodes its constant.
  AddUnaryNode decoded;
  // decryptDecode writes the decoded constant into the node's weight 0, which must match the
  // original within 1e-6.
  addLoaded.decryptDecode(decoded);
  const std::vector<double> got =
    decoded.getPlainWeights().at(0).getFlattened(true);
  const std::vector<double> want = t.node->getPlainWeights().at(0).getFlattened(true);
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k)
    EXPECT_NEAR(got[k], want[k], 1e-6);
}

} // namespace
} // namespace tilecrypt
