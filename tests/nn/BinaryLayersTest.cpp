// The two-input encrypted layers (addition, concatenation) on the mockup
// context against the plain nodes: re-layout, rescaling and duplication of
// the operands, automatic bootstrapping ahead of the operation, backward,
// save and load.

#include <gtest/gtest.h>

#include <sstream>

#include "HeLayerTestUtils.h"
#include "ai/ModelMode.h"
#include "ai/nn/layers/he/AddBinaryLayer.h"
#include "ai/nn/layers/he/ConcatLayer.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "ai/tc/nodes/InputNode.h"
#include "hebase/utils/Assert.h"
#include "math/TTEncoder.h"

namespace tilecrypt {
namespace {

/// One encrypted operand: its plain shape (batch fixed), its packed-to-
/// original layout entries and its tile sizes (64 slots).
struct Operand
{
  // Entries are (packed dim, original dim) pairs, and packed dims without an entry get original
  // size 1.
  std::vector<int> shape;
  std::vector<std::pair<int, int>> layout;
  std::vector<int> tiles = {4, 4, 4};
  // The plain values are multiplied by this before packing, and the node receives it as that
  // input's scale factor.
  double scale = 1;
  // Passed as is to packLogicalTensor; the bootstrapping test sets 3.
  int chainIndex = -1;
};

// Two input nodes feed one binary node; xs holds the plain inputs and cxs their encrypted
// packings, both in the order the operands were added.
struct BinaryNet : LayerTestNet
{
  std::vector<std::shared_ptr<TcNode>> ins;
  std::vector<DoubleTensor> xs;
  std::vector<std::shared_ptr<const CTileTensor>> cxs;
  std::shared_ptr<TcNode> node;

  explicit BinaryNet(std::shared_ptr<HeContext> he, bool transformer = false)
    : LayerTestNet(std::move(he))
  {
    // Transformer mode is set in the circuit config before any node is added.
    if (transformer)
      circuit.config.mode = ModelMode::TRANSFORMER_MODE;
  }

  void addOperand(const Operand& o, std::mt19937& rng)
  {
    auto in = circuit.addNode(INPUT_NODE, {});
    in->inputShapes = {NnDataShape(o.shape, false, true)};
    in->outputShape = in->inputShapes[0];
    const TensorDimensionMapping layout =
      layoutOf(static_cast<int>(o.tiles.size()), o.layout);
    TTShape shape(o.tiles);
    // For example, shape [1,4] with entries {1,0} and {2,1} over three packed dims gives original
    // sizes [1,1,4].
    std::vector<int> sizes(o.tiles.size(), 1);
    for (const auto& [packed, orig] : o.layout)
      sizes.at(packed) = o.shape.at(orig);
    shape.setOriginalSizes(sizes);
    // xs keeps the unscaled values, so the plain forward works on true values while the ciphertext
    // holds them times the scale.
    xs.push_back(randomTensor(o.shape, rng));
    DoubleTensor scaled = xs.back();
    scaled.multiplyScalar(o.scale);
    cxs.push_back(std::make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(
      *he, scaled, shape, layout, o.chainIndex)));
    // The input node's metadata carries the layout and scale that the layer reads when it is
    // initialised.
    setOutputMetadata(*in, layout, *cxs.back(), o.scale);
    ins.push_back(in);
  }

  // Operand a becomes input 0 and b becomes input 1; axis is used only by concatenation.
  void addBinary(NodeType type, const Operand& a, const Operand& b,
                 std::mt19937& rng, int axis = 0)
  {
    addOperand(a, rng);
    addOperand(b, rng);
    node = circuit.addNode(type, {ins[0], ins[1]});
    node->name = "binary";
    node->inputShapes = {ins[0]->outputShape, ins[1]->outputShape};
    if (type == CONCAT_NODE)
      dynamic_cast<ConcatNode&>(*node).axis = axis;
    node->inputScaleFactors = {a.scale, b.scale};
    // Validation runs once the input shapes, scales and axis are set on the node, and before the
    // scale factors are handled.
    node->stepValidateAndInitPlainInfo();
    dynamic_cast<BinaryOpNode&>(*node).handleInputScaleFactors();
  }

  DoubleTensor plainForward() const { return node->tcComputeForwardPlain(xs); }

  /// Sets the node's output metadata from a result of the layer.
  void setOutput(const HeLayer& layer, const CTileTensor& out)
  {
    setOutputMetadata(*node, layer.getOutputLayout(), out,
                      node->getOutputScaleFactor());
  }
};

// Each layer finds its node by index in the shared network context, so a second layer made from
// the same net describes the same node.
std::unique_ptr<BinaryOpLayer> makeLayer(const BinaryNet& t, NodeType type)
{
  if (type == CONCAT_NODE)
    return std::make_unique<ConcatLayer>(*t.he, t.nnContext, t.node->index);
  return std::make_unique<AddBinaryLayer>(*t.he, t.nnContext, t.node->index);
}

struct BinaryCase
{
  std::string title;
  NodeType type;
  Operand a, b;
  int axis = 0;
  bool transformer = false;
  // relayout and explicitMult are the expected answers to the layer's two queries about how it
  // treats the other operand.
  bool relayout = false;
  bool explicitMult = false;
};

TEST(BinaryLayersTest, ForwardMatchesPlain)
{
  const std::vector<std::pair<int, int>> id3 = {{0, 0}, {1, 1}, {2, 2}};
  const std::vector<std::pair<int, int>> swapped = {{0, 1}, {1, 0}, {2, 2}};
  // Transposed layouts of the other operand call for a re-layout. A scale of 2 on an unchanged
  // layout calls for an explicit multiplication, while the 0.5 cases that re-layout do not.
  std::vector<BinaryCase> cases = {
    {"same layout", ADD_BINARY_NODE, {{2, 3, 4}, id3}, {{2, 3, 4}, id3}},
    {"other scaled", ADD_BINARY_NODE, {{2, 3, 4}, id3},
     {{2, 3, 4}, id3, {4, 4, 4}, 2.0}, 0, false, false, true},
    {"other transposed", ADD_BINARY_NODE, {{2, 3, 4}, id3},
     {{2, 3, 4}, swapped}, 0, false, true},
    {"other transposed and scaled", ADD_BINARY_NODE, {{2, 3, 4}, id3},
     {{2, 3, 4}, swapped, {4, 4, 4}, 0.5}, 0, false, true},
    {"[2,3,4] + [1,4]", ADD_BINARY_NODE, {{2, 3, 4}, id3},
     {{1, 4}, {{1, 0}, {2, 1}}}},
    {"[1,4] + [2,3,4]", ADD_BINARY_NODE, {{1, 4}, {{1, 0}, {2, 1}}},
     {{2, 3, 4}, id3}},
    {"[3,1] + [5,3,4]", ADD_BINARY_NODE, {{3, 1}, {{1, 0}, {2, 1}}},
     {{5, 3, 4}, id3, {2, 4, 8}}},
    {"transformer transpose", ADD_BINARY_NODE, {{4, 4}, {{0, 0}, {1, 1}}},
     {{4, 4}, {{0, 1}, {1, 0}}}, 0, true, true},
    {"transformer relayout with ratio", ADD_BINARY_NODE,
     {{4, 4}, {{0, 0}, {1, 1}}}, {{4, 4}, {{0, 1}, {1, 0}}, {4, 4, 4}, 0.5},
     0, true, true},
    {"concat axis 1, other second", CONCAT_NODE, {{2, 5}, {{0, 0}, {1, 1}}},
     {{2, 3}, {{0, 0}, {1, 1}}}, 1},
    {"concat axis 1, other first", CONCAT_NODE, {{2, 3}, {{0, 0}, {1, 1}}},
     {{2, 5}, {{0, 0}, {1, 1}}}, 1},
    {"concat axis 0, other laid out apart", CONCAT_NODE,
     {{3, 2, 4}, id3}, {{2, 2, 4}, swapped}, 0, false, true},
  };
  // A third input shape of [3,1] + [5,3,4] needs its tiles to match.
  cases[6].a.tiles = {2, 4, 8};
  std::mt19937 rng(41);
  for (const BinaryCase& c : cases) {
    SCOPED_TRACE(c.title);
    BinaryNet t(makeLayerTestContext(false), c.transformer);
    t.addBinary(c.type, c.a, c.b, rng, c.axis);
    auto layer = makeLayer(t, c.type);
    layer->init(*t.node);
    EXPECT_EQ(layer->shouldReorderDimsAndModifyTileLayoutOfOther(), c.relayout);
    EXPECT_EQ(layer->shouldExplicitlyMultOther(), c.explicitMult);
    CTileTensor out(*t.he);
    // forwardWrapper takes the encrypted inputs in node order and fills out, which is then checked
    // against the plain forward of the unscaled inputs.
    layer->forwardWrapper(t.cxs, out);
    expectClose(out, *layer, *t.node, t.plainForward());
  }
}


struct BackwardCase
{
  std::string title;
  NodeType type;
  Operand a, b;
  int axis = 0;
};

TEST(BinaryLayersTest, BackwardMatchesPlain)
{
  const std::vector<std::pair<int, int>> id3 = {{0, 0}, {1, 1}, {2, 2}};
  const std::vector<BackwardCase> cases = {
    {"add, same layout", ADD_BINARY_NODE, {{2, 3, 4}, id3}, {{2, 3, 4}, id3}},
    {"add, [2,3,4] + [1,4]", ADD_BINARY_NODE, {{2, 3, 4}, id3},
     {{1, 4}, {{1, 0}, {2, 1}}}},
    {"add, [1,4] + [2,3,4]", ADD_BINARY_NODE, {{1, 4}, {{1, 0}, {2, 1}}},
     {{2, 3, 4}, id3}},
    // The gradient is cut where input 0 ends: on a tile boundary, or inside
    // a tile (either input the stable one).
    {"concat axis 1", CONCAT_NODE, {{2, 4}, {{0, 0}, {1, 1}}},
     {{2, 3}, {{0, 0}, {1, 1}}}, 1},
    {"concat axis 1, cut inside a tile, other first", CONCAT_NODE,
     {{2, 3}, {{0, 0}, {1, 1}}}, {{2, 5}, {{0, 0}, {1, 1}}}, 1},
    {"concat axis 1, cut inside a tile, other second", CONCAT_NODE,
     {{2, 5}, {{0, 0}, {1, 1}}}, {{2, 3}, {{0, 0}, {1, 1}}}, 1},
    {"concat axis 0", CONCAT_NODE, {{4, 2, 4}, id3}, {{2, 2, 4}, id3}, 0},
  };
  std::mt19937 rng(42);
  for (const BackwardCase& c : cases) {
    SCOPED_TRACE(c.title);
    BinaryNet t(makeLayerTestContext(false));
    t.addBinary(c.type, c.a, c.b, rng, c.axis);
    auto layer = makeLayer(t, c.type);
    layer->init(*t.node);
    CTileTensor out(*t.he);
    layer->forwardWrapper(t.cxs, out);
    t.setOutput(*layer, out);
    // The gradient has the node's plain output shape; it is packed into the output's tile shape
    // with every unused slot marked known.
    const DoubleTensor g = randomTensor(t.node->outputShape.getDimSizes(), rng);
    TTShape gradShape = out.getShape();
    for (int d = 0; d < gradShape.getNumDims(); ++d)
      gradShape.getDim(d).setAreUnusedSlotsUnknown(false);
    const CTileTensor cg = TensorCircuitUtils::packLogicalTensor(
      *t.he, g, gradShape, layer->getOutputLayout(), -1);
    // A vector that arrives too long leaves with one entry per input.
    std::vector<std::shared_ptr<CTileTensor>> grads(3);
    // backward resizes grads to one entry per input and fills each entry.
    layer->backward(cg, t.cxs, grads);
    ASSERT_EQ(grads.size(), 2u);
    const std::vector<DoubleTensor> expected =
      t.node->tcComputeBackwardPlain(g, t.xs);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      ASSERT_NE(grads[i], nullptr);
      // Each gradient is read back in its own input's layout at scale 1 and must come within 1e-6
      // of the plain one.
      EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(
        *grads[i], t.ins[i]->outputMetadata.tensorDimensionMapping, 1,
        expected[i], 1e-6, false));
    }
  }

  // Training needs equal input and output scales.
  BinaryNet t(makeLayerTestContext(false));
  // Operand b at scale 2 gives the node unequal scales, so backward stops on an assertion.
  t.addBinary(ADD_BINARY_NODE, {{2, 3, 4}, id3},
              {{2, 3, 4}, id3, {4, 4, 4}, 2.0}, rng);
  AddBinaryLayer layer(*t.he, t.nnContext, t.node->index);
  layer.init(*t.node);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  EXPECT_THROW(layer.backward(*t.cxs[0], t.cxs, grads), assert_error);
}

TEST(BinaryLayersTest, ConcatenationBootstrapsItsOperandsAhead)
{
  // Inputs at the minimal chain index for bootstrapping: the concatenation
  // consumes one level, so both are bootstrapped first; the addition
  // consumes none and leaves them.
  const std::vector<std::pair<int, int>> l2 = {{0, 0}, {1, 1}};
  for (NodeType type : {CONCAT_NODE, ADD_BINARY_NODE}) {
    SCOPED_TRACE(type);
    std::mt19937 rng(43);
    BinaryNet t(makeLayerTestContext(false, true));
    Operand a{{2, 3}, l2}, b{{2, 3}, l2};
    // Both inputs start at chain index 3 on a context built with the second flag set.
    a.chainIndex = b.chainIndex = 3;
    t.addBinary(type, a, b, rng, 1);
    auto layer = makeLayer(t, type);
    layer->init(*t.node);
    CTileTensor out(*t.he);
    layer->forwardWrapper(t.cxs, out);
    // The concatenation's mask then takes one level of the fresh 7.
    EXPECT_EQ(out.getChainIndex(), type == CONCAT_NODE ? 6 : 3);
    expectClose(out, *layer, *t.node, t.plainForward());
  }
}

TEST(BinaryLayersTest, SaveAndLoadRunTheSame)
{
  const std::vector<std::pair<int, int>> id3 = {{0, 0}, {1, 1}, {2, 2}};
  const std::vector<std::pair<int, int>> swapped = {{0, 1}, {1, 0}, {2, 2}};
  for (NodeType type : {ADD_BINARY_NODE, CONCAT_NODE}) {
    SCOPED_TRACE(type);
    std::mt19937 rng(44);
    BinaryNet t(makeLayerTestContext(false));
    // Addition gets equal shapes [3,2,4], and concatenation on axis 0 gets [3,2,4] and [2,2,4]; in
    // both, the other operand is transposed, so a permutation is part of what is saved.
    t.addBinary(type, {{3, 2, 4}, id3},
                {{type == CONCAT_NODE ? 2 : 3, 2, 4}, swapped}, rng, 0);
    auto layer = makeLayer(t, type);
    layer->init(*t.node);
    std::stringstream saved;
    layer->save(saved);
    auto loaded = makeLayer(t, type);
    loaded->load(saved);
    // The loaded layer agrees on which input is the other one and on the permutation it applies,
    // and before it has run it reports no used tiles.
    EXPECT_EQ(loaded->getIndexOfOther(), layer->getIndexOfOther());
    EXPECT_EQ(loaded->getInfo().permToApplyOnOther,
              layer->getInfo().permToApplyOnOther);
    EXPECT_TRUE(loaded->getUsedTiles().empty());
    CTileTensor a(*t.he), b(*t.he);
    layer->forwardWrapper(t.cxs, a);
    loaded->forwardWrapper(t.cxs, b);
    const TTEncoder enc(*t.he);
    // Both layers run on the same ciphertexts and must decrypt to identical values, not merely
    // close ones.
    EXPECT_EQ(enc.decryptDecodeDouble(a).getFlattened(true),
              enc.decryptDecodeDouble(b).getFlattened(true));

    // An index of the other input that is neither 0 nor 1 is refused.
    std::string bytes = saved.str();
    // The corrupt byte is written 4 bytes before the end for addition and 8 for concatenation;
    // overwriting it with 5 must make load throw runtime_error.
    const size_t at = bytes.size() - (type == CONCAT_NODE ? 8 : 4);
    bytes[at] = '\x05';
    std::istringstream corrupt(bytes);
    auto victim = makeLayer(t, type);
    EXPECT_THROW(victim->load(corrupt), std::runtime_error);
  }
}

} // namespace
} // namespace tilecrypt
