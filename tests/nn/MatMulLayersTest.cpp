// The matrix-product layers on the mockup context against the plain
// nodes and hand-computed products: a constant matrix on either side by
// multiply-and-sum, the diagonal matrix-vector and matrix-matrix products
// of the transformer mode with the matrix-matrix backward, the folding of
// wide matrices; two encrypted operands by multiply-and-sum and by the
// transformer product with its backward; save and load.

#include <gtest/gtest.h>

#include <sstream>

#include "HeLayerTestUtils.h"
#include "ai/ModelMode.h"
#include "ai/nn/layers/he/MatMulBinaryLayer.h"
#include "ai/nn/layers/he/MatMulUnaryLayer.h"
#include "ai/tc/nodes/MatMulBinaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "math/TTEncoder.h"

namespace tilecrypt {
namespace {

/// An encrypted operand: plain shape (batch first, fixed), packed-to-original
/// entries and tiles.
struct Operand
{
  // Plain shape with the batch first. It is both the input node's NnDataShape and the shape of the
  // random values.
  std::vector<int> shape;
  // Pairs of (packed dim, original dim). A packed dim not named here holds only size 1.
  std::vector<std::pair<int, int>> layout;
  // Tile size per packed dim. Its length is the packed order, which can exceed the plain order, as
  // with {2, 4, 4, 2}.
  std::vector<int> tiles;
};

// Identity mapping: packed dim i carries original dim i. With four tile dims the fourth packed dim
// stays at size 1.
const std::vector<std::pair<int, int>> id3 = {{0, 0}, {1, 1}, {2, 2}};
/// The transformer layout: columns on packed 0, rows on 1, batch on 2.
const std::vector<std::pair<int, int>> transposed = {{0, 2}, {1, 1}, {2, 0}};

// The same operand in three forms: its circuit node, its plain values and their encryption.
struct OperandData
{
  std::shared_ptr<TcNode> node;
  DoubleTensor x;
  std::shared_ptr<const CTileTensor> cx;
};

// Registers an input node for the operand and packs a random plain tensor of its shape into tiles.
// Each layout pair sets the original size of its packed dim, and unnamed packed dims keep size 1.
// For {{2, 4, 4}, transposed, {4, 4, 4}} the sizes become {4, 4, 2}: columns 4, rows 4, batch 2.
OperandData addOperand(LayerTestNet& t, const Operand& o, std::mt19937& rng)
{
  OperandData d;
  d.node = t.circuit.addNode(INPUT_NODE, {});
  d.node->inputShapes = {NnDataShape(o.shape, false, true)};
  d.node->outputShape = d.node->inputShapes[0];
  const TensorDimensionMapping layout =
    layoutOf(static_cast<int>(o.tiles.size()), o.layout);
  TTShape shape(o.tiles);
  std::vector<int> sizes(o.tiles.size(), 1);
  // Fills the packed original sizes. For id3 with {2, 3, 4} this gives {2, 3, 4, 1}.
  for (const auto& [packed, orig] : o.layout)
    sizes.at(packed) = o.shape.at(orig);
  shape.setOriginalSizes(sizes);
  d.x = randomTensor(o.shape, rng);
  d.cx = std::make_shared<CTileTensor>(
    TensorCircuitUtils::packLogicalTensor(*t.he, d.x, shape, layout, -1));
  // Stores the layout on the node's output metadata. The layer's init and the gradient checks read
  // it from there.
  setOutputMetadata(*d.node, layout, *d.cx);
  return d;
}

/// The flags a test changes, restored on exit.
struct FlagGuard
{
  // The default member initializer runs before the constructor body, so the old value is captured
  // before it is overwritten.
  TransformerComplexPackedMode saved =
    tilecryptInternalFlags().transformerComplexPackedMode;
  explicit FlagGuard(TransformerComplexPackedMode mode)
  {
    tilecryptInternalFlags().transformerComplexPackedMode = mode;
  }
  // Runs on every exit, including a failed ASSERT, so the next test sees the flag it started with.
  ~FlagGuard() { tilecryptInternalFlags().transformerComplexPackedMode = saved; }
};

struct UnaryNet : LayerTestNet
{
  OperandData in;
  std::shared_ptr<MatMulUnaryNode> node;
  DoubleTensor w;

  // The circuit mode selects the product method. Fit mode is what enables the matrix-matrix method
  // and its backward.
  UnaryNet(std::shared_ptr<HeContext> he, const std::string& mode, bool fit)
    : LayerTestNet(std::move(he))
  {
    circuit.config.mode = mode;
    nnContext.config.fitMode = fit;
  }

  // Builds the input first, then the node, then the weight shape before the weight. Plain
  // validation runs last, once the shapes and weights are all set.
  void build(const Operand& x, const std::vector<int>& wShape, bool left,
             std::mt19937& rng)
  {
    in = addOperand(*this, x, rng);
    node = std::dynamic_pointer_cast<MatMulUnaryNode>(
      circuit.addNode(MATMUL_UNARY_NODE, {in.node}));
    node->name = "matmul";
    // When true, the constant is the left factor. For example, w [2, 3] times each sample [3, 4]
    // gives [2, 2, 4].
    node->weightIsLeftOperand = left;
    node->inputShapes = {in.node->outputShape};
    // Unit scale factors keep the encrypted values on the plain scale used by
    // tcComputeForwardPlain.
    node->inputScaleFactors = {1};
    node->outputMetadata.scaleFactor = 1;
    w = randomTensor(wShape, rng);
    node->setPlainWeightShape(0, wShape);
    node->setPlainWeight(0, w);
    node->stepValidateAndInitPlainInfo();
  }
};

/// x [b, m, k] times w [k, n], by loops.
DoubleTensor product(const DoubleTensor& x, const DoubleTensor& w)
{
  // The inner size k comes from x alone. For x [2, 4, 4] and w [4, 3] the result is [2, 4, 3].
  const int b = x.getDimSize(0), m = x.getDimSize(1), k = x.getDimSize(2);
  const int n = w.getDimSize(w.getOrder() - 1);
  // A three-dimensional w is indexed per sample, as in the encrypted-by-encrypted product;
  // otherwise one w serves every sample.
  const bool batched = w.getOrder() == 3;
  DoubleTensor res(std::vector<int>{b, m, n});
  for (int i = 0; i < b; ++i)
    for (int r = 0; r < m; ++r)
      for (int c = 0; c < n; ++c) {
        double s = 0;
        for (int j = 0; j < k; ++j)
          s += x.at(i, r, j) * (batched ? w.at(i, j, c) : w.at(j, c));
        res.at(i, r, c) = s;
      }
  return res;
}

/// The transpose of the last two dims of [b, r, c].
DoubleTensor transposeLast(const DoubleTensor& x)
{
  // Works on a copy, so the input is untouched; [2, 4, 3] becomes [2, 3, 4].
  DoubleTensor res = x;
  res.transpose(1, 2);
  return res;
}

struct UnaryCase
{
  std::string title;
  std::string mode;
  bool fit;
  Operand x;
  std::vector<int> wShape;
  bool left;
  // The method that init is expected to choose for this case.
  MatMulMethod method;
};

TEST(MatMulLayersTest, ConstantMatrixMatchesPlain)
{
  // Turns complex packing off, so both diagonal cases run the uncomplicated transformer layout.
  const FlagGuard flags(TRANSFORMER_COMPLEX_PACKED_NONE);
  // Constant right gives [2, 3, 4]·[4, 2] = [2, 3, 2]. Constant left gives [2, 3]·[3, 4] per
  // sample = [2, 2, 4]. The transformer cases differ only in fit mode, which decides matrix-vector
  // against matrix-matrix.
  const std::vector<UnaryCase> cases = {
    {"multiply-and-sum, constant right", "", false,
     {{2, 3, 4}, id3, {2, 4, 4, 2}}, {4, 2}, false, MULTIPLY_AND_SUM},
    {"multiply-and-sum, constant left", "", false,
     {{2, 3, 4}, id3, {2, 4, 4, 2}}, {2, 3}, true, MULTIPLY_AND_SUM},
    {"multiply-and-sum in training", "", true,
     {{2, 3, 4}, id3, {2, 4, 4, 2}}, {4, 3}, false, MULTIPLY_AND_SUM},
    {"diagonal matrix-vector", ModelMode::TRANSFORMER_MODE, false,
     {{2, 4, 4}, transposed, {4, 4, 4}}, {4, 3}, false, DIAGONALIZED_MAT_VEC},
    {"diagonal matrix-matrix", ModelMode::TRANSFORMER_MODE, true,
     {{2, 4, 4}, transposed, {4, 4, 4}}, {4, 3}, false, DIAGONALIZED_MAT_MAT},
  };
  std::mt19937 rng(41);
  for (const UnaryCase& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh context and circuit per case, so no case sees another's nodes.
    UnaryNet t(makeLayerTestContext(false), c.mode, c.fit);
    t.build(c.x, c.wShape, c.left, rng);
    MatMulUnaryLayer layer(*t.he, t.nnContext, t.node->index);
    layer.init(*t.node);
    EXPECT_EQ(layer.getMatMulMethod(), c.method);
    CTileTensor out(*t.he);
    // A throwing forward is recorded as a failure, and the loop moves on so the remaining cases
    // still run.
    try {
      layer.forwardWrapper({t.in.cx}, out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    // The expected values come from the node's own plain forward on the same input.
    expectClose(out, layer, *t.node, t.node->tcComputeForwardPlain({t.in.x}));

    // Saved and loaded without init, it runs the same.
    std::stringstream saved;
    // The loaded layer never sees the node. Method and weights must therefore come from the stream
    // alone.
    layer.save(saved);
    MatMulUnaryLayer loaded(*t.he, t.nnContext, t.node->index);
    loaded.load(saved);
    EXPECT_EQ(loaded.getMatMulMethod(), c.method);
    CTileTensor again(*t.he);
    loaded.forwardWrapper({t.in.cx}, again);
    const TTEncoder enc(*t.he);
    // Compared for exact equality, since both layers run the same steps on the same ciphertext.
    EXPECT_EQ(enc.decryptDecodeDouble(again).getFlattened(true),
              enc.decryptDecodeDouble(out).getFlattened(true));
  }
}

TEST(MatMulLayersTest, ConstantMatrixRefusals)
{
  std::mt19937 rng(42);
  // Outside the transformer mode there is no backward.
  UnaryNet t(makeLayerTestContext(false), "", true);
  t.build({{2, 3, 4}, id3, {2, 4, 4, 2}}, {4, 2}, false, rng);
  MatMulUnaryLayer layer(*t.he, t.nnContext, t.node->index);
  layer.init(*t.node);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  EXPECT_THROW(layer.backward(*t.in.cx, {t.in.cx}, grads), assert_error);
  // The diagonal methods refuse a constant on the left.
  UnaryNet l(makeLayerTestContext(false), ModelMode::TRANSFORMER_MODE, false);
  // Constant on the left with a [3, 4] weight in transformer mode. init throws
  // std::invalid_argument.
  l.build({{2, 4, 4}, transposed, {4, 4, 4}}, {3, 4}, true, rng);
  MatMulUnaryLayer left(*l.he, l.nnContext, l.node->index);
  try {
    left.init(*l.node);
    // Reached only when init returned without throwing.
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the given prefix.
    EXPECT_EQ(std::string(e.what()).rfind(
                "DIAGONALIZED_MAT_VEC currently not supported when ", 0),
              0u);
  }
  // The diagonal methods take only a two-dimensional constant.
  UnaryNet d(makeLayerTestContext(false), ModelMode::TRANSFORMER_MODE, true);
  // A per-sample weight [2, 4, 3] is refused in init with assert_error.
  d.build({{2, 4, 4}, transposed, {4, 4, 4}}, {2, 4, 3}, false, rng);
  MatMulUnaryLayer threeDims(*d.he, d.nnContext, d.node->index);
  EXPECT_THROW(threeDims.init(*d.node), assert_error);
}

TEST(MatMulLayersTest, MatrixMatrixBackwardMatchesGradients)
{
  std::mt19937 rng(43);
  UnaryNet t(makeLayerTestContext(false), ModelMode::TRANSFORMER_MODE, true);
  // x [2, 4, 4] in transformer layout times w [4, 3]. Fit mode gives the matrix-matrix method.
  t.build({{2, 4, 4}, transposed, {4, 4, 4}}, {4, 3}, false, rng);
  MatMulUnaryLayer layer(*t.he, t.nnContext, t.node->index);
  layer.init(*t.node);
  CTileTensor out(*t.he);
  layer.forwardWrapper({t.in.cx}, out);
  // Same shape as the forward output, [2, 4, 3].
  const DoubleTensor g = randomTensor({2, 4, 3}, rng);
  // Packs g with the output's tile shape, layout and chain index, so backward receives it as it
  // would a real output gradient.
  const CTileTensor cg = TensorCircuitUtils::packLogicalTensor(
    *t.he, g, out.getShape(), layer.getOutputLayout(), out.getChainIndex());
  // Starts the weight gradients from the reset state before the single backward call.
  layer.resetGradients();
  std::vector<std::shared_ptr<CTileTensor>> grads;
  layer.backward(cg, {t.in.cx}, grads);
  ASSERT_EQ(grads.size(), 1u);
  // dW = sum over the batch of x^T g; dx = g w^T.
  DoubleTensor dw(std::vector<int>{4, 3});
  // dw[k][n] sums x[b][m][k]·g[b][m][n] over batch b and row m, giving [4, 3] like w.
  for (int b = 0; b < 2; ++b)
    for (int k = 0; k < 4; ++k)
      for (int n = 0; n < 3; ++n)
        for (int m = 0; m < 4; ++m)
          dw.at(k, n) += t.in.x.at(b, m, k) * g.at(b, m, n);
  DoubleTensor wt = t.w;
  wt.transpose(0, 1);
  // g [2, 4, 3] times w^T [3, 4] gives [2, 4, 4], the shape of x.
  const DoubleTensor dx = product(g, wt);
  // The input gradient is checked in the input node's layout at scale 1.
  EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(
    *grads[0], t.in.node->outputMetadata.tensorDimensionMapping, 1, dx, 1e-6,
    false));
  // The weight gradient is checked in the layer's own weight layout and scale.
  EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(
    *layer.getGradients().at(0), layer.getWeightLayouts().at(0),
    layer.getWeightScales().at(0), dw, 1e-6, false));
}

TEST(MatMulLayersTest, WideMatrixIsFolded)
{
  // N = 256 columns, T1 = 64, Lt = 128: 256 / 128 = 2 < 64, so 4 columns
  // move to the last dim and 64 stay.
  const FlagGuard flags(TRANSFORMER_COMPLEX_PACKED_NONE);
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(8192, 10, 40, 10));
  std::mt19937 rng(44);
  UnaryNet t(he, ModelMode::TRANSFORMER_MODE, false);
  // The transposed layout puts the 64 features on packed dim 0; rows and batch are 1.
  t.build({{1, 1, 64}, transposed, {64, 1, 128}}, {64, 256}, false, rng);
  MatMulUnaryLayer layer(*t.he, t.nnContext, t.node->index);
  layer.init(*t.node);
  const TTShape& ws = layer.getWeightTensors().at(0)->getShape();
  // Rows 64, kept columns 64, then 1 and the 4 folded columns on the last dim: 64·4 = 256.
  EXPECT_EQ(ws.getOriginalSizes(), (std::vector<int>{64, 64, 1, 4}));
  EXPECT_EQ(ws.getDim(3).getTileSize(), 128);
  // Packed dim 2 is duplicated as part of the fold.
  EXPECT_EQ(layer.getDimsDuplicated(), std::vector<int>{2});
  // With fit mode off the layer keeps no weight layouts here.
  EXPECT_TRUE(layer.getWeightLayouts().empty());
  CTileTensor out(*t.he);
  layer.forwardWrapper({t.in.cx}, out);
  // The output's first packed dim regains the full 256 columns.
  EXPECT_EQ(out.getShape().getDim(0).getOriginalSize(), 256);
}

TEST(MatMulLayersTest, SplitFeaturesByFoldedMatrixVectorProduct)
{
  // [2, 1, 32] with the features split: low part (4) on packed dim 0, high
  // part (8) on packed dim 2, batch on 1. Times [32, 16]: the input is merged
  // back, the 16 columns fold into 4 x 4 (T1 = 4, Lt = 8) and the output
  // keeps the split layout; with each complex-packing mode.
  const TensorDimensionMapping general =
    TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {}, {2, 0}},
                                                          3);
  // Under automatic bootstrapping an input at chain index 4 or below is
  // bootstrapped (to 7) before the merge, and the weights wait one below.
  struct SplitCase
  {
    // Complex-packing mode set by FlagGuard for this case.
    TransformerComplexPackedMode packing;
    bool autoBootstrap;
    // The input's chain index, and the chain index the weights are expected to be encoded at.
    int chainIndex, weightsChainIndex;
  };
  // Without auto-bootstrap the weights sit at the input's 9. With it, an input at 4 is
  // bootstrapped to 7 and the weights sit at 6; an input at 9 stays, and the weights sit at 8.
  for (const SplitCase& c : std::vector<SplitCase>{
         {TRANSFORMER_COMPLEX_PACKED_NONE, false, 9, 9},
         {TRANSFORMER_COMPLEX_PACKED_COMMON_DIM, false, 9, 9},
         {TRANSFORMER_COMPLEX_PACKED_OTHER_DIM, false, 9, 9},
         {TRANSFORMER_COMPLEX_PACKED_NONE, true, 4, 6},
         {TRANSFORMER_COMPLEX_PACKED_COMMON_DIM, true, 9, 8}}) {
    // Two cases share the NONE packing, so the chain index is added to tell them apart.
    SCOPED_TRACE(::testing::Message() << c.packing << " " << c.chainIndex);
    const FlagGuard flags(c.packing);
    // Seeded inside the loop, so every case draws the same input and weights.
    std::mt19937 rng(47);
    UnaryNet t(makeLayerTestContext(false, c.autoBootstrap),
               ModelMode::TRANSFORMER_MODE, false);
    // Built by hand because one original dim split over two packed dims cannot be written as
    // Operand pairs.
    t.in.node = t.circuit.addNode(INPUT_NODE, {});
    t.in.node->inputShapes = {NnDataShape({2, 1, 32}, false, true)};
    t.in.node->outputShape = t.in.node->inputShapes[0];
    // 4·8 = 32 features on packed dims 0 and 2, and the batch of 2 on dim 1.
    TTShape shape({4, 2, 8});
    shape.setOriginalSizes({4, 2, 8});
    t.in.x = randomTensor({2, 1, 32}, rng);
    t.in.cx = std::make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(
      *t.he, t.in.x, shape, general, c.chainIndex));
    setOutputMetadata(*t.in.node, general, *t.in.cx);
    t.node = std::dynamic_pointer_cast<MatMulUnaryNode>(
      t.circuit.addNode(MATMUL_UNARY_NODE, {t.in.node}));
    t.node->weightIsLeftOperand = false;
    t.node->inputShapes = {t.in.node->outputShape};
    t.node->inputScaleFactors = {1};
    t.node->outputMetadata.scaleFactor = 1;
    t.node->setPlainWeightShape(0, {32, 16});
    t.node->setPlainWeight(0, randomTensor({32, 16}, rng));
    t.node->stepValidateAndInitPlainInfo();
    MatMulUnaryLayer layer(*t.he, t.nnContext, t.node->index);
    layer.init(*t.node);
    EXPECT_EQ(layer.getMatMulMethod(), DIAGONALIZED_MAT_VEC);
    // The output keeps the input's split mapping and is not merged back.
    EXPECT_EQ(layer.getOutputLayout(), general);
    // Unlike the wide case, no packed dim is duplicated.
    EXPECT_TRUE(layer.getDimsDuplicated().empty());
    EXPECT_EQ(layer.getWeightTensors().at(0)->getChainIndex(),
              c.weightsChainIndex);
    CTileTensor out(*t.he);
    try {
      layer.forwardWrapper({t.in.cx}, out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    expectClose(out, layer, *t.node, t.node->tcComputeForwardPlain({t.in.x}));
  }
}

// ---- Two encrypted operands ------------------------------------------------------

struct BinaryNet : LayerTestNet
{
  OperandData a, b;
  std::shared_ptr<MatMulBinaryNode> node;

  BinaryNet(const std::string& mode, const Operand& x0, const Operand& x1,
            std::mt19937& rng)
    : LayerTestNet(makeLayerTestContext(false))
  {
    circuit.config.mode = mode;
    // a is drawn before b from the shared generator, so each case's data depends on that order.
    a = addOperand(*this, x0, rng);
    b = addOperand(*this, x1, rng);
    node = std::dynamic_pointer_cast<MatMulBinaryNode>(
      circuit.addNode(MATMUL_BINARY_NODE, {a.node, b.node}));
    node->name = "matmul";
    node->inputShapes = {a.node->outputShape, b.node->outputShape};
    node->inputScaleFactors = {1, 1};
    node->stepValidateAndInitPlainInfo();
    // Runs after validation, once both inputs' shapes and scales are set.
    node->handleInputScaleFactors();
  }
};

TEST(MatMulLayersTest, EncryptedProductMatchesPlain)
{
  std::mt19937 rng(45);
  // Multiply-and-sum gives [2, 3, 4]·[2, 4, 2] = [2, 3, 2]. The transformer case takes two [2, 4,
  // 4] operands in transposed layout.
  const std::vector<std::tuple<std::string, std::string, Operand, Operand>>
    cases = {
      {"multiply-and-sum", "", {{2, 3, 4}, id3, {2, 4, 4, 2}},
       {{2, 4, 2}, id3, {2, 4, 4, 2}}},
      {"transformer", ModelMode::TRANSFORMER_MODE,
       {{2, 4, 4}, transposed, {4, 4, 4}}, {{2, 4, 4}, transposed, {4, 4, 4}}},
    };
  for (const auto& [title, mode, x0, x1] : cases) {
    SCOPED_TRACE(title);
    BinaryNet t(mode, x0, x1, rng);
    MatMulBinaryLayer layer(*t.he, t.nnContext, t.node->index);
    layer.init(*t.node);
    // Multiply-and-sum consumes one level, the transformer product three.
    EXPECT_EQ(layer.getConsumedDepth(), mode.empty() ? 1 : 3);
    CTileTensor out(*t.he);
    try {
      // A throwing forward becomes a failure, and the loop continues with the next case.
      layer.forwardWrapper({t.a.cx, t.b.cx}, out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    expectClose(out, layer, *t.node,
                t.node->tcComputeForwardPlain({t.a.x, t.b.x}));

    std::stringstream saved;
    layer.save(saved);
    MatMulBinaryLayer loaded(*t.he, t.nnContext, t.node->index);
    // The loaded layer is never given the node, so it runs from the stream alone.
    loaded.load(saved);
    CTileTensor again(*t.he);
    loaded.forwardWrapper({t.a.cx, t.b.cx}, again);
    const TTEncoder enc(*t.he);
    EXPECT_EQ(enc.decryptDecodeDouble(again).getFlattened(true),
              enc.decryptDecodeDouble(out).getFlattened(true));
  }
}

TEST(MatMulLayersTest, TransformerProductBackwardMatchesGradients)
{
  std::mt19937 rng(46);
  BinaryNet t(ModelMode::TRANSFORMER_MODE, {{2, 4, 4}, transposed, {4, 4, 4}},
              {{2, 4, 4}, transposed, {4, 4, 4}}, rng);
  MatMulBinaryLayer layer(*t.he, t.nnContext, t.node->index);
  layer.init(*t.node);
  CTileTensor out(*t.he);
  layer.forwardWrapper({t.a.cx, t.b.cx}, out);
  const DoubleTensor g = randomTensor({2, 4, 4}, rng);
  const CTileTensor cg = TensorCircuitUtils::packLogicalTensor(
    *t.he, g, out.getShape(), layer.getOutputLayout(), out.getChainIndex());
  std::vector<std::shared_ptr<CTileTensor>> grads;
  layer.backward(cg, {t.a.cx, t.b.cx}, grads);
  ASSERT_EQ(grads.size(), 2u);
  // d x0 = g x1^T, d x1 = x0^T g.
  const DoubleTensor d0 = product(g, transposeLast(t.b.x));
  const DoubleTensor d1 = product(transposeLast(t.a.x), g);
  // Both gradients are checked in the operands' transposed layout at scale 1.
  const TensorDimensionMapping layout = layoutOf(3, transposed);
  EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(*grads[0], layout, 1,
                                                          d0, 1e-6, false));
  EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(*grads[1], layout, 1,
                                                          d1, 1e-6, false));

  // The transformer product needs inputs of one order.
  BinaryNet o(ModelMode::TRANSFORMER_MODE, {{2, 4, 4}, transposed, {4, 4, 4}},
              {{2, 4, 4}, transposed, {4, 4, 2, 2}}, rng);
  MatMulBinaryLayer mismatch(*o.he, o.nnContext, o.node->index);
  try {
    mismatch.init(*o.node);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Mismatching orders in matMulBinary");
  }

  // Outside the transformer mode backward fails before touching the list.
  BinaryNet m("", {{2, 3, 4}, id3, {2, 4, 4, 2}},
              {{2, 4, 2}, id3, {2, 4, 4, 2}}, rng);
  MatMulBinaryLayer plainMode(*m.he, m.nnContext, m.node->index);
  plainMode.init(*m.node);
  std::vector<std::shared_ptr<CTileTensor>> none;
  EXPECT_THROW(plainMode.backward(*m.a.cx, {m.a.cx, m.b.cx}, none),
               assert_error);
  // The assertion fires before any gradient is pushed.
  EXPECT_TRUE(none.empty());
}

} // namespace
} // namespace tilecrypt
