// The element-wise layers between two encrypted inputs (product and
// difference) on the mockup context against the plain nodes: numpy
// broadcasting with either input as the other operand, scale ratios,
// backward, and save and load.

#include <gtest/gtest.h>

#include <sstream>

#include "HeLayerTestUtils.h"
#include "ai/nn/layers/he/ElementWiseBinaryLayers.h"
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "hebase/utils/Assert.h"
#include "math/TTEncoder.h"

namespace tilecrypt {
namespace {

/// An encrypted operand: plain shape, packed-to-original entries, tiles and
/// scale (64 slots).
struct Input
{
  // Plain shape of the operand, which the node broadcasts against the other operand's shape; for
  // example, {1, 8} against {2, 8}.
  std::vector<int> shape;
  // Pairs of (packed dim, original dim). Packed dims left out of the list hold no original dim and
  // get original size 1 below.
  std::vector<std::pair<int, int>> layout;
  // Factor the encrypted values carry. They are packed as x * scale while the plain reference
  // keeps x, and the node receives the same factor as its input scale.
  double scale = 1;
  // Tile size of each packed dim. The default 4 * 4 * 4 fills the context's 64 slots, and so does
  // {2, 8, 4} in the cases below.
  std::vector<int> tiles = {4, 4, 4};
};

// Builds two input nodes feeding one binary node, and keeps the random plain inputs and their
// encrypted packings side by side.
struct TwoInputNet : LayerTestNet
{
  // Entry i of ins, xs and cxs all belong to operand i: the input node, its unscaled plain tensor
  // and its scaled ciphertext.
  std::vector<std::shared_ptr<TcNode>> ins;
  std::vector<DoubleTensor> xs;
  std::vector<std::shared_ptr<const CTileTensor>> cxs;
  // The binary node under test; makeLayer passes its index to the layer.
  std::shared_ptr<TcNode> node;

  TwoInputNet(NodeType type, const Input& a, const Input& b,
              std::mt19937& rng)
    : LayerTestNet(makeLayerTestContext(false))
  {
    // Operand a becomes input 0 and b becomes input 1, which fixes the two values getIndexOfOther
    // may return.
    for (const Input* o : {&a, &b}) {
      auto in = circuit.addNode(INPUT_NODE, {});
      in->inputShapes = {NnDataShape(o->shape, false, true)};
      in->outputShape = in->inputShapes[0];
      const TensorDimensionMapping layout =
        layoutOf(static_cast<int>(o->tiles.size()), o->layout);
      TTShape shape(o->tiles);
      // Original size of each packed dim. For example, shape {1, 4} with layout {{1,0},{2,1}} over
      // tiles {4,4,4} gives sizes {1, 1, 4}.
      std::vector<int> sizes(o->tiles.size(), 1);
      for (const auto& [packed, orig] : o->layout)
        sizes.at(packed) = o->shape.at(orig);
      shape.setOriginalSizes(sizes);
      xs.push_back(randomTensor(o->shape, rng));
      // Only the packed copy is scaled, so xs stays comparable with the plain node's computation.
      DoubleTensor scaled = xs.back();
      scaled.multiplyScalar(o->scale);
      cxs.push_back(std::make_shared<CTileTensor>(
        TensorCircuitUtils::packLogicalTensor(*he, scaled, shape, layout, -1)));
      // The input node advertises the layout, tile shape, chain index and scale of the ciphertext
      // just packed.
      setOutputMetadata(*in, layout, *cxs.back(), o->scale);
      ins.push_back(in);
    }
    node = circuit.addNode(type, {ins[0], ins[1]});
    node->name = "elementwise";
    // Input shapes and scale factors are copied from the two operands in the same order as the
    // node's inputs.
    node->inputShapes = {ins[0]->outputShape, ins[1]->outputShape};
    node->inputScaleFactors = {a.scale, b.scale};
    node->stepValidateAndInitPlainInfo();
    // A dynamic_cast to a reference throws std::bad_cast if the node is not a BinaryOpNode.
    dynamic_cast<BinaryOpNode&>(*node).handleInputScaleFactors();
  }

  // Any node type other than MUL_BINARY_NODE gets a SubBinaryLayer.
  std::unique_ptr<BinaryOpLayer> makeLayer() const
  {
    if (node->getType() == MUL_BINARY_NODE)
      return std::make_unique<MulBinaryLayer>(*he, nnContext, node->index);
    return std::make_unique<SubBinaryLayer>(*he, nnContext, node->index);
  }
};

struct Case
{
  std::string title;
  NodeType type;
  Input a, b;
  // The input, 0 or 1, that the layer is expected to treat as the other operand.
  int indexOfOther;
};

// Identity layouts: packed dim i holds original dim i.
const std::vector<std::pair<int, int>> id2 = {{0, 0}, {1, 1}};
const std::vector<std::pair<int, int>> id3 = {{0, 0}, {1, 1}, {2, 2}};

std::vector<Case> cases()
{
  // Every case fits 64 slots. The scaled cases place a {1, 4} operand on packed dims 1 and 2,
  // leaving packed dim 0 at size 1.
  return {
    {"mul same shape", MUL_BINARY_NODE, {{2, 3, 4}, id3}, {{2, 3, 4}, id3}, 1},
    {"mul (n,8) x (8)", MUL_BINARY_NODE, {{2, 8}, id2, 1, {2, 8, 4}},
     {{1, 8}, id2, 1, {2, 8, 4}}, 1},
    {"mul (1,8) x (n,8), other first", MUL_BINARY_NODE,
     {{1, 8}, id2, 1, {2, 8, 4}}, {{2, 8}, id2, 1, {2, 8, 4}}, 0},
    {"mul (n,4) x (n,1)", MUL_BINARY_NODE, {{2, 4}, id2}, {{2, 1}, id2}, 1},
    {"mul scaled inputs", MUL_BINARY_NODE, {{2, 3, 4}, id3, 2.0},
     {{1, 4}, {{1, 0}, {2, 1}}, 0.5}, 1},
    {"sub same shape, other second", SUB_BINARY_NODE, {{2, 3, 4}, id3},
     {{2, 3, 4}, id3}, 1},
    {"sub (n,1) - (1,4), other first", SUB_BINARY_NODE, {{2, 1}, id2},
     {{1, 4}, id2}, 0},
    {"sub (1,4) - (n,4), other first", SUB_BINARY_NODE, {{1, 4}, id2},
     {{2, 4}, id2}, 0},
    {"sub (n,4) - (1,4), other second", SUB_BINARY_NODE, {{2, 4}, id2},
     {{1, 4}, id2}, 1},
    {"sub scaled other", SUB_BINARY_NODE, {{2, 3, 4}, id3},
     {{1, 4}, {{1, 0}, {2, 1}}, 2.0}, 1},
  };
}

// For each case, checks the layer's choice of other input, that a product consumes one chain level
// and a difference none, and the decrypted output against the plain node in the node's output
// scale.
TEST(ElementWiseLayersTest, ForwardMatchesPlain)
{
  std::mt19937 rng(61);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.title);
    TwoInputNet t(c.type, c.a, c.b, rng);
    auto layer = t.makeLayer();
    layer->init(*t.node);
    EXPECT_EQ(layer->getIndexOfOther(), c.indexOfOther);
    EXPECT_EQ(layer->getConsumedDepth(), c.type == MUL_BINARY_NODE ? 1 : 0);
    CTileTensor out(*t.he);
    layer->forwardWrapper(t.cxs, out);
    expectClose(out, *layer, *t.node, t.node->tcComputeForwardPlain(t.xs));
  }
}

TEST(ElementWiseLayersTest, BackwardMatchesPlain)
{
  std::mt19937 rng(62);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.title);
    TwoInputNet t(c.type, c.a, c.b, rng);
    auto layer = t.makeLayer();
    layer->init(*t.node);
    CTileTensor out(*t.he);
    layer->forwardWrapper(t.cxs, out);
    // Before backward runs, the node's metadata is made to describe the forward output, in the
    // layer's output layout and the node's output scale.
    setOutputMetadata(*t.node, layer->getOutputLayout(), out,
                      t.node->getOutputScaleFactor());
    // Random plain gradient of the output. Its encrypted copy is multiplied by the output scale,
    // just as the inputs are multiplied by theirs.
    const DoubleTensor g = randomTensor(t.node->outputShape.getDimSizes(), rng);
    TTShape gradShape = out.getShape();
    // The gradient is packed fresh, so every dim of its shape is marked as having no unknown
    // unused slots, unlike the forward output shape it copies.
    for (int d = 0; d < gradShape.getNumDims(); ++d)
      gradShape.getDim(d).setAreUnusedSlotsUnknown(false);
    DoubleTensor scaledG = g;
    scaledG.multiplyScalar(t.node->getOutputScaleFactor());
    const CTileTensor cg = TensorCircuitUtils::packLogicalTensor(
      *t.he, scaledG, gradShape, layer->getOutputLayout(), -1);
    // Three entries are passed on purpose; the assertion below checks that backward leaves exactly
    // one gradient per input.
    std::vector<std::shared_ptr<CTileTensor>> grads(3);
    layer->backward(cg, t.cxs, grads);
    ASSERT_EQ(grads.size(), 2u);
    const std::vector<DoubleTensor> expected =
      t.node->tcComputeBackwardPlain(g, t.xs);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      ASSERT_NE(grads[i], nullptr);
      // Each gradient is compared in its own input's layout and input scale against the plain
      // node's gradient for that input.
      EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(
        *grads[i], t.ins[i]->outputMetadata.tensorDimensionMapping,
        t.node->getInputScaleFactors().at(i), expected[i], 1e-6, false));
    }
  }
}

// Operand b swaps original dims 0 and 1 across packed dims 0 and 1, so the layer must reorder it.
// Forward still matches plain, but backward throws assert_error and leaves the gradient list
// empty.
TEST(ElementWiseLayersTest, BackwardRefusesAReorderedOther)
{
  std::mt19937 rng(63);
  for (NodeType type : {MUL_BINARY_NODE, SUB_BINARY_NODE}) {
    SCOPED_TRACE(type);
    TwoInputNet t(type, {{2, 3, 4}, id3},
                  {{2, 3, 4}, {{0, 1}, {1, 0}, {2, 2}}}, rng);
    auto layer = t.makeLayer();
    layer->init(*t.node);
    ASSERT_TRUE(layer->shouldReorderDimsAndModifyTileLayoutOfOther());
    CTileTensor out(*t.he);
    layer->forwardWrapper(t.cxs, out);
    expectClose(out, *layer, *t.node, t.node->tcComputeForwardPlain(t.xs));
    std::vector<std::shared_ptr<CTileTensor>> grads;
    EXPECT_THROW(layer->backward(out, t.cxs, grads), assert_error);
    EXPECT_TRUE(grads.empty());
  }
}

// A layer is saved after init, and a fresh layer is loaded from the stream without init. Both must
// give identical decrypted outputs on the same inputs.
TEST(ElementWiseLayersTest, SaveAndLoadRunTheSame)
{
  std::mt19937 rng(64);
  for (NodeType type : {MUL_BINARY_NODE, SUB_BINARY_NODE}) {
    SCOPED_TRACE(type);
    TwoInputNet t(type, {{2, 3, 4}, id3}, {{1, 4}, {{1, 0}, {2, 1}}}, rng);
    auto layer = t.makeLayer();
    layer->init(*t.node);
    std::stringstream saved;
    layer->save(saved);
    auto loaded = t.makeLayer();
    loaded->load(saved);
    EXPECT_EQ(loaded->getType(), type);
    CTileTensor a(*t.he), b(*t.he);
    layer->forwardWrapper(t.cxs, a);
    loaded->forwardWrapper(t.cxs, b);
    const TTEncoder enc(*t.he);
    // Exact equality rather than a tolerance: both layers run on the same ciphertexts.
    EXPECT_EQ(enc.decryptDecodeDouble(a).getFlattened(true),
              enc.decryptDecodeDouble(b).getFlattened(true));
  }
}

} // namespace
} // namespace tilecrypt
