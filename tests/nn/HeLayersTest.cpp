// The encrypted layers against the plain nodes on the mockup context: the
// base's rules, the input, dense, activation and batch-norm layers, their
// chain indexes against the empty context, save and load, lazy weights and
// training.

#include <gtest/gtest.h>

#include <tuple>

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <sstream>

#include "HeLayerTestUtils.h"
#include "ai/nn/layers/he/ActivationLayer.h"
#include "ai/nn/layers/he/BatchNormLayer.h"
#include "ai/nn/layers/he/FcLayer.h"
#include "ai/nn/layers/he/InputLayer.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assert.h"
#include "ai/ModelMode.h"
#include "ai/nn/NeuralNetConfig.h"
#include "math/MathUtils.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "hebase/mockup/RunStats.h"

namespace tilecrypt {
namespace {

// Batch size of every test input and the original size of the last packed dim. For orders 4 and 5
// that dim has tile size 2, so the batch spans two tiles.
constexpr int BATCH = 3;
using Bytes = std::pair<int64_t, int64_t>;

/// Tile sizes of 64 slots for tile orders 3 to 5.
std::vector<int> tilesOf(int order)
{
  // Each list multiplies to the context's 64 slots (4*4*4, 4*4*2*2, 4*4*2*1*2). Any order other
  // than 3 or 4 gets the five-dim list.
  switch (order) {
  case 3:
    return {4, 4, 4};
  case 4:
    return {4, 4, 2, 2};
  default:
    return {4, 4, 2, 1, 2};
  }
}

/// An input [batch, features] with features on packed dim featureDim and the
/// batch on the last packed dim; the other of packed dims 0 and 1 is
/// duplicated or marked as holding unknown unused slots when asked.
struct InputSetup
{
  // Tile order, from 3 to 5, as tilesOf supports.
  int order = 3;
  // Packed dim of the features, 0 or 1. The other of the two is the one that gets duplicated or
  // marked unknown.
  int featureDim = 0;
  bool duplicated = false;
  bool unknowns = false;
};

// Holds one input node with its plain batch x and its encrypted packing cx, plus helpers that
// append dense, activation and batch-norm nodes to the circuit.
struct Net : LayerTestNet
{
  std::shared_ptr<TcNode> in;
  DoubleTensor x;
  std::shared_ptr<CTileTensor> cx;

  Net(std::shared_ptr<HeContext> he, const HeProfile& profile = HeProfile())
    : LayerTestNet(std::move(he), profile)
  {
  }

  /// Empty tiles stand for those of tilesOf(order).
  void addInput(const InputSetup& s, int features, std::mt19937& rng,
                int chainIndex = -1, const std::vector<int>& tiles = {})
  {
    in = circuit.addNode(INPUT_NODE, {});
    in->inputShapes = {NnDataShape({0, features}, false, false)};
    in->outputShape = in->inputShapes[0];
    // Features (original dim 1) go on featureDim and the batch (original dim 0) on the last packed
    // dim. For example, order 4 with featureDim 1 gives packed-to-original {none, 1, none, 0}.
    const TensorDimensionMapping layout =
      layoutOf(s.order, {{s.featureDim, 1}, {s.order - 1, 0}});
    TTShape shape(tiles.empty() ? tilesOf(s.order) : tiles);
    // Packed dims holding no original dim keep original size 1.
    std::vector<int> sizes(s.order, 1);
    sizes[s.featureDim] = features;
    sizes[s.order - 1] = BATCH;
    shape.setOriginalSizes(sizes);
    // The packed dim among 0 and 1 that does not hold the features.
    const int other = s.featureDim == 0 ? 1 : 0;
    if (s.duplicated)
      shape = shape.getWithDuplicatedDim(other);
    x = randomTensor({BATCH, features}, rng);
    cx = std::make_shared<CTileTensor>(
      TensorCircuitUtils::packLogicalTensor(*he, x, shape, layout, chainIndex));
    // The flag is set after packing, so the packed values are unchanged and only that dim's unused
    // slots are declared unknown.
    if (s.unknowns)
      cx->setDimUnknown(other);
    // The scale is left at its default of 1, so later nodes read the input unscaled.
    setOutputMetadata(*in, layout, *cx);
  }

  /// An image input [batch, 3, 2, 2] (channels first): channels, rows and
  /// columns on packed dims 0 to 2, the batch on packed dim 3.
  void addImageInput(std::mt19937& rng)
  {
    in = circuit.addNode(INPUT_NODE, {});
    in->inputShapes = {NnDataShape({0, 3, 2, 2}, false, false)};
    in->outputShape = in->inputShapes[0];
    const TensorDimensionMapping layout =
      layoutOf(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}});
    // Tiles {4, 2, 2, 4} fill 64 slots: the 3 channels and the batch of 3 each sit in a tile dim
    // of 4.
    TTShape shape({4, 2, 2, 4});
    shape.setOriginalSizes({3, 2, 2, BATCH});
    x = randomTensor({BATCH, 3, 2, 2}, rng);
    cx = std::make_shared<CTileTensor>(
      TensorCircuitUtils::packLogicalTensor(*he, x, shape, layout, -1));
    setOutputMetadata(*in, layout, *cx);
  }

  // Appends a dense node mapping [batch, features] to [batch, units]. It gets random weights of
  // shape [features, units], a bias of [units] if asked, and an input scale that follows the
  // upstream output scale.
  std::shared_ptr<FcNode> addFc(const std::shared_ptr<TcNode>& from,
                                int features, int units, bool bias,
                                std::mt19937& rng)
  {
    auto fc = std::dynamic_pointer_cast<FcNode>(
      circuit.addNode(FULLY_CONNECTED_NODE, {from}));
    fc->name = "dense";
    fc->numUnits = units;
    fc->useBias = bias;
    fc->inputShapes = {NnDataShape({0, features}, false, false)};
    fc->outputShape = NnDataShape({0, units}, false, false);
    fc->inputScaleFactors = {from->getOutputScaleFactor()};
    fc->setPlainWeight(0, randomTensor({features, units}, rng));
    if (bias)
      fc->setPlainWeight(1, randomTensor({units}, rng));
    return fc;
  }

  // Appends an activation node that squares when no coefficients are given and evaluates the given
  // polynomial otherwise; its shape passes through unchanged.
  std::shared_ptr<PolyNode> addPoly(const std::shared_ptr<TcNode>& from,
                                    int features,
                                    const std::vector<double>& coeffs)
  {
    auto p =
      std::dynamic_pointer_cast<PolyNode>(circuit.addNode(POLY_NODE, {from}));
    p->activationType =
      coeffs.empty() ? PolyNode::squareActivation : PolyNode::polyActivation;
    p->coeffs = coeffs;
    p->inputShapes = {NnDataShape({0, features}, false, false)};
    p->outputShape = p->inputShapes[0];
    p->inputScaleFactors = {1};
    p->setInputScaleFactor(from->getOutputScaleFactor(), 0);
    return p;
  }

  // Appends a batch-norm node over axis 1 with four random per-feature weight tensors; its output
  // scale equals its input scale.
  std::shared_ptr<BatchNormNode> addBatchNorm(const std::shared_ptr<TcNode>& from,
                                              int features, std::mt19937& rng)
  {
    auto bn = std::dynamic_pointer_cast<BatchNormNode>(
      circuit.addNode(BATCH_NORM_NODE, {from}));
    bn->name = "bn";
    bn->axis = 1;
    bn->epsilon = 1e-3;
    // The image shape is used only when the input node is the four-dim image input and this node
    // reads it directly; every other case is [batch, features].
    bn->inputShapes = {in->outputShape.getOrder() == 4 && from == in
                         ? in->outputShape
                         : NnDataShape({0, features}, false, false)};
    bn->outputShape = bn->inputShapes[0];
    bn->inputScaleFactors = {from->getOutputScaleFactor()};
    bn->outputMetadata.scaleFactor = from->getOutputScaleFactor();
    bn->setPlainWeight(0, randomTensor({features}, rng));
    // Weight 1 is the variance, drawn from [0.5, 2] so that variance plus epsilon stays above 0.
    // The refusal test below overwrites it.
    bn->setPlainWeight(1, randomTensor({features}, rng, 0.5, 2));
    bn->setPlainWeight(2, randomTensor({features}, rng));
    bn->setPlainWeight(3, randomTensor({features}, rng));
    return bn;
  }

  /// Runs the input layer and then the layer, returning the layer's output.
  CTileTensor run(HeLayer& layer)
  {
    // The input first goes through an InputLayer at node 0, so the layer under test receives that
    // layer's output rather than cx itself.
    InputLayer input(*he, nnContext, 0);
    input.init(*in);
    CTileTensor fromInput(*he);
    input.forwardWrapper({cx}, fromInput);
    auto arg = std::make_shared<const CTileTensor>(fromInput);
    CTileTensor out(*he);
    layer.forwardWrapper({arg}, out);
    return out;
  }
};

// Without bootstrapping, getAdjustedWeightCi returns the chain index unchanged, including -1. With
// automatic bootstrapping it can move the weight to an index reached after bootstrapping.
TEST(HeLayersTest, AdjustedWeightChainIndex)
{
  Net off(makeLayerTestContext(false));
  off.circuit.addNode(INPUT_NODE, {});
  InputLayer plain(*off.he, off.nnContext, 0);
  for (int c : {-1, 0, 3, 9})
    EXPECT_EQ(plain.getAdjustedWeightCi(c, true), c);

  // Minimum for bootstrapping 3, back to 7 after it.
  Net on(makeLayerTestContext(false, true));
  on.circuit.addNode(INPUT_NODE, {});
  InputLayer layer(*on.he, on.nnContext, 0);
  struct Case
  {
    int c;
    bool multiplied;
    int expected;
  };
  // Each case gives the input chain index, whether a multiplication consumes it, and the expected
  // weight index. For example, 3 stays 3 without a multiplication but becomes 7, the bootstrap
  // target, with one.
  for (const Case& k : std::vector<Case>{
         {5, true, 5}, {1, false, 5}, {3, false, 3}, {3, true, 7}, {0, true, 4}})
    EXPECT_EQ(layer.getAdjustedWeightCi(k.c, k.multiplied), k.expected)
      << k.c << " " << k.multiplied;

  // The weight of an input cleared first: only the input's own -1 means
  // "any"; an input at 0 is bootstrapped before the clear (3 -> 7, cleared
  // at 6), and is never encoded at the top of the chain.
  for (const auto& [ci, cleared, expected] :
       std::vector<std::tuple<int, bool, int>>{
         {-1, true, -1}, {0, true, 7}, {0, false, 4}, {5, true, 4}}) {
    std::mt19937 rng(1);
    // A fresh auto-bootstrapping net for each tuple, each built from the same seed.
    Net n(makeLayerTestContext(false, true));
    n.addInput({}, 5, rng);
    // Only the input node's metadata claims this chain index; cx itself stays as packed.
    n.in->outputMetadata.chainIndex = ci;
    InputLayer first(*n.he, n.nnContext, 0);
    first.init(*n.in);
    EXPECT_EQ(first.getMultipliedWeightCiForInput0(cleared), expected)
      << ci << " " << cleared;
  }

  // Bootstrapping that does not raise the chain index above the minimum
  // would never reach it: refused instead of looping.
  auto stuck = std::make_shared<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 10, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  BootstrapConfig bs;
  // Target and minimum are both 3, so bootstrapping would leave the chain index at the minimum.
  bs.targetChainIndex = 3;
  bs.minChainIndexForBootstrapping = 3;
  req.bootstrapConfig = bs;
  stuck->init(req);
  Net s(stuck);
  s.circuit.addNode(INPUT_NODE, {});
  InputLayer refusing(*s.he, s.nnContext, 0);
  // Both requests throw runtime_error, whether or not a multiplication is involved.
  EXPECT_THROW(refusing.getAdjustedWeightCi(1, false), std::runtime_error);
  EXPECT_THROW(refusing.getAdjustedWeightCi(5, true), std::runtime_error);
}

// InputLayer copies the input node's layout, owns no tiles, and checks both chain indexes and the
// number of inputs.
TEST(HeLayersTest, InputLayerChecksAndCopies)
{
  std::mt19937 rng(1);
  Net t(makeLayerTestContext(false));
  t.addInput({}, 5, rng);
  InputLayer layer(*t.he, t.nnContext, 0);
  layer.init(*t.in);
  EXPECT_EQ(layer.getOutputLayout(), t.in->outputMetadata.tensorDimensionMapping);
  EXPECT_TRUE(layer.getUsedTiles().empty());
  // -1 resolves to the context's top chain index (10 here). Values inside the chain pass
  // unchanged, while -2 and top + 1 are refused.
  EXPECT_EQ(layer.validateInputChainIndex(-1), t.he->getTopChainIndex());
  EXPECT_EQ(layer.validateInputChainIndex(4), 4);
  for (int bad : {-2, t.he->getTopChainIndex() + 1})
    EXPECT_THROW(layer.validateInputChainIndex(bad), std::invalid_argument);
  CTileTensor out(*t.he);
  layer.forward({t.cx}, out);
  EXPECT_EQ(out.getShape(), t.cx->getShape());
  // FAIL is reached only if forward accepts two inputs; otherwise the exact message is checked.
  try {
    layer.forward({t.cx, t.cx}, out);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Neural Network Input layer expects 1 input(s), 2 given");
  }
  // A copy one level below the chain index in the input node's metadata is refused with
  // invalid_argument.
  auto lower = std::make_shared<CTileTensor>(*t.cx);
  lower->reduceChainIndex();
  EXPECT_THROW(layer.forward({lower}, out), std::invalid_argument);

  // A node that is not fed by the input refuses the input layer.
  auto a = t.circuit.addNode(POLY_NODE, {t.in});
  auto b = t.circuit.addNode(POLY_NODE, {a});
  // b reads from a, which reads from the input, so an InputLayer at b's index fails init and stays
  // uninitialized.
  InputLayer notFirst(*t.he, t.nnContext, b->index);
  EXPECT_THROW(notFirst.init(*b), std::runtime_error);
  EXPECT_FALSE(notFirst.isInitialized());

  // Without a fixed batch size any batch size passes; with one it does not.
  DoubleTensor two = randomTensor({2, 5}, rng);
  // A batch of 2 instead of 3: original sizes {5, 1, 2} keep the features on packed dim 0 and
  // shrink the batch on packed dim 2.
  auto smaller = std::make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(
    *t.he, two,
    [&] {
      TTShape s = t.cx->getShape();
      s.setOriginalSizes({5, 1, 2});
      return s;
    }(),
    t.in->outputMetadata.tensorDimensionMapping, -1));
  EXPECT_NO_THROW(layer.forward({smaller}, out));
  // Only with the third argument set does the check reject a batch that differs from the expected
  // shape's.
  EXPECT_NO_THROW(HeLayer::validateInputShapeInForward(
    smaller->getShape(), t.cx->getShape(), false));
  EXPECT_THROW(HeLayer::validateInputShapeInForward(smaller->getShape(),
                                                    t.cx->getShape(), true),
               std::invalid_argument);
}

// With verbosity 1, the dense layer's forward must print its header, inputs, weights, actions and
// output on the mockup context, and nothing on the empty context.
TEST(HeLayersTest, VerboseForwardPrintsItsSteps)
{
  std::mt19937 rng(11);
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    Net t(makeLayerTestContext(empty));
    t.addInput({3, 0, false, false}, 5, rng);
    auto fc = t.addFc(t.in, 5, 3, true, rng);
    FcLayer layer(*t.he, t.nnContext, fc->index);
    layer.init(*fc);
    // The layer list is indexed by node: the input layer sits at 0 and null at the dense node's
    // index 1.
    std::vector<std::shared_ptr<HeLayer>> all = {nullptr, nullptr};
    all[0] = std::make_shared<InputLayer>(*t.he, t.nnContext, 0);
    all[0]->initGraphInfo(0, t.circuit.getGraph(), all);
    layer.initGraphInfo(fc->index, t.circuit.getGraph(), all);
    std::ostringstream captured;
    // Both cout and verbosity are global, so they are restored on the normal path and before
    // rethrowing on the failing one.
    std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
    NeuralNetConfig::verbosity = 1;
    CTileTensor out(*t.he);
    try {
      layer.forwardWrapper({t.cx}, out);
    } catch (...) {
      NeuralNetConfig::verbosity = 0;
      std::cout.rdbuf(saved);
      throw;
    }
    NeuralNetConfig::verbosity = 0;
    std::cout.rdbuf(saved);
    const std::string text = captured.str();
    if (empty) {
      // The empty context is a simulation: it prints nothing.
      EXPECT_EQ(text, "");
      continue;
    }
    // Each expected line is searched from where the previous one was found, so the lines must
    // appear in this order, with any text allowed in between.
    size_t at = 0;
    for (const char* line :
         {"=== [forward] Starting node 1: Fully_Connected (dense)",
          "1 Inputs:", "   From 0", "       Mapping:: TT-Mapping=",
          "2 Weight tensors:", "   weights", "   bias", "Actions:",
          "   Output", "       Mapping:: TT-Mapping="}) {
      const size_t next = text.find(line, at);
      ASSERT_NE(next, std::string::npos) << line << "\n" << text;
      at = next;
    }
  }
}

struct FcCase
{
  InputSetup input;
  bool bias;
};

TEST(HeLayersTest, DenseForwardMatchesPlain)
{
  std::vector<FcCase> cases;
  // Orders 3 to 5 with features on packed dim 0 or 1, then a duplicated other dim and unknown
  // slots with and without bias: nine cases in all.
  for (int order : {3, 4, 5})
    for (int featureDim : {0, 1})
      cases.push_back({{order, featureDim, false, false}, true});
  cases.push_back({{3, 0, true, false}, true});
  cases.push_back({{3, 1, false, true}, false});
  cases.push_back({{4, 0, false, true}, true});
  std::mt19937 rng(2);
  for (const FcCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "order " << c.input.order << " features on "
                 << c.input.featureDim << " dup " << c.input.duplicated
                 << " unknowns " << c.input.unknowns << " bias " << c.bias);
    Net t(makeLayerTestContext(false));
    t.addInput(c.input, 5, rng);
    auto fc = t.addFc(t.in, 5, 3, c.bias, rng);
    FcLayer layer(*t.he, t.nnContext, fc->index);
    layer.init(*fc);
    // The layer sums over the features' packed dim, duplicates the other of dims 0 and 1, and
    // needs a clear only when the input has unknown slots.
    EXPECT_EQ(layer.getDimSummedOver(), c.input.featureDim);
    EXPECT_EQ(layer.getDimDuplicated(), c.input.featureDim == 0 ? 1 : 0);
    EXPECT_EQ(layer.requiresClear(), c.input.unknowns);
    const CTileTensor out = t.run(layer);
    expectClose(out, layer, *fc, fc->tcComputeForwardPlain({t.x}));
  }
}

// Only deduceInfo is checked here, on hand-made input layouts; the features move between packed
// dims 0 and 1 from input to output.
TEST(HeLayersTest, DenseLayoutsAlternate)
{
  Net t(makeLayerTestContext(false));
  t.circuit.addNode(INPUT_NODE, {});
  auto fc = t.circuit.addNode(FULLY_CONNECTED_NODE, {t.circuit.getNodePtr(0)});
  FcLayer layer(*t.he, t.nnContext, fc->index);
  using M = std::vector<std::optional<int>>;
  struct Case
  {
    M input;
    std::vector<int> perm, dupOther, dupStable;
    int sumDim;
    M output;
  };
  // Each case lists the input mapping, the permutation of the other operand, the dims to duplicate
  // in the other and stable operands, the summed dim and the output mapping. For example, {1,
  // none, 0} sums over dim 0 and puts the units on dim 1.
  for (const Case& c : std::vector<Case>{
         {{1, std::nullopt, 0}, {0, 1, 2}, {2}, {1}, 0, {std::nullopt, 1, 0}},
         {{std::nullopt, 1, 0}, {1, 0, 2}, {2}, {0}, 1, {1, std::nullopt, 0}},
         {{1, std::nullopt, std::nullopt, 0}, {0, 1, 2, 3}, {2, 3}, {1}, 0,
          {std::nullopt, 1, std::nullopt, 0}}}) {
    const BinaryOpInfo info = layer.deduceInfo({TensorDimensionMapping(c.input)});
    EXPECT_EQ(info.permToApplyOnOther, c.perm);
    EXPECT_EQ(info.dimsToDupInOther, c.dupOther);
    EXPECT_EQ(info.dimsToDupInStable, c.dupStable);
    EXPECT_EQ(info.sumDim, c.sumDim);
    EXPECT_EQ(info.outputLayout.getPackedToOrigMapping(), c.output);
  }
  // A mapping of order 2 is refused with assert_error.
  EXPECT_THROW(layer.deduceInfo({TensorDimensionMapping(M{1, 0})}), assert_error);

  // The transformer layout: features over packed dims 2 and 0.
  t.circuit.config.mode = ModelMode::TRANSFORMER_MODE;
  // In transformer mode, features split over packed dims 2 and 0 are summed over dim 0, giving a
  // layout whose single original dim sits on packed dim 1.
  const BinaryOpInfo info = layer.deduceInfo(
    {TensorDimensionMapping::createOriginalToPackedGeneral({{}, {2, 0}}, 3)});
  EXPECT_EQ(info.permToApplyOnOther, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(info.dimsToDupInStable, std::vector<int>{1});
  EXPECT_EQ(info.sumDim, 0);
  EXPECT_EQ(info.outputLayout,
            TensorDimensionMapping::createOriginalToPackedGeneral({{1}}, 3));
}

// Squaring and plain polynomials of 2 to 7 coefficients, plus two polynomials with encrypted
// coefficients, each checked against the plain node.
TEST(HeLayersTest, ActivationForwardMatchesPlain)
{
  struct Case
  {
    std::vector<double> coeffs;
    bool encrypted;
  };
  const std::vector<Case> cases = {
    {{}, false},
    {{0.1, 0.5, 0.25}, false},
    {{0, -1}, false},
    {{0.3, -0.2, 0.1, 0.4}, false},
    {{0.1, 0.2, -0.3, 0.1, 0.05}, false},
    {{0.1, 0.2, -0.3, 0.1, 0.05, -0.02, 0.01}, false},
    {{0.1, 0.5, -0.25}, true},
    {{0.2, -0.1, 0.3, 0.1, 0.05, 0.03}, true},
  };
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "degree " << c.coeffs.size() << " encrypted " << c.encrypted);
    Net t(makeLayerTestContext(false));
    // The flag is the inverse of encrypted: plain coefficients are used unless the case asks for
    // encrypted ones.
    t.circuit.config.plainPolyActivationCoeffsInEncryptedNn = !c.encrypted;
    // Order-4 input with the features on packed dim 1.
    t.addInput({4, 1, false, false}, 5, rng);
    auto p = t.addPoly(t.in, 5, c.coeffs);
    ActivationLayer layer(*t.he, t.nnContext, p->index);
    layer.init(*p);
    // The layer holds encrypted coefficients, one per given coefficient, only in the encrypted
    // cases.
    EXPECT_EQ(layer.getEncryptedCoeffs().size(),
              c.encrypted ? c.coeffs.size() : 0u);
    expectClose(t.run(layer), layer, *p, p->tcComputeForwardPlain({t.x}), 1e-6);
  }
}

// Batch-norm factors are applied in the layer, passed on to the next layer (0), or taken as
// already applied by the previous one (1), all on the image input.
TEST(HeLayersTest, BatchNormForwardMatchesPlain)
{
  std::mt19937 rng(4);
  // NO_PROPAGATION is cast to int so it can loop alongside modes 0 and 1; it is cast back below.
  for (int propagation : {static_cast<int>(NO_PROPAGATION), 0, 1}) {
    SCOPED_TRACE(propagation);
    Net t(makeLayerTestContext(false));
    // Only plain factors over image channels may be carried elsewhere.
    t.circuit.config.plainBatchNormInEncryptedNn = true;
    t.addImageInput(rng);
    auto bn = t.addBatchNorm(t.in, 3, rng);
    // The factors and the plain result are taken before the propagation mode changes, so expected
    // starts as the full batch norm.
    const std::vector<double> factors = bn->calcPlainMultFactor();
    DoubleTensor expected = bn->tcComputeForwardPlain({t.x});
    bn->perFeatureScalesPropagation =
      static_cast<PerFeatureScalesPropagation>(propagation);
    if (propagation == 0) {
      // The factors go on to the next layer: the output is y / factor.
      bn->outputPerFeatureScaleFactors = MathUtils::getInverse(factors);
      // Dim 1 is the channel dim of [batch, 3, 2, 2], so each channel is scaled by its own inverse
      // factor.
      expected.multiplyScalarsDimWise(1, bn->outputPerFeatureScaleFactors);
    } else if (propagation == 1) {
      // The previous layer already applied the factors.
      t.x.multiplyScalarsDimWise(1, factors);
      // cx is repacked from the pre-multiplied x in the same shape and layout, as the previous
      // layer would hand it over.
      t.cx = std::make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(
        *t.he, t.x, t.cx->getShape(), t.in->outputMetadata.tensorDimensionMapping,
        -1));
    }
    BatchNormLayer layer(*t.he, t.nnContext, bn->index);
    layer.init(*bn);
    const CTileTensor out = t.run(layer);
    expectClose(out, layer, *bn, expected);
    // One level for the multiplication, none when it is carried elsewhere.
    EXPECT_EQ(t.cx->getChainIndex() - out.getChainIndex(),
              propagation == NO_PROPAGATION ? 1 : 0);
  }

  // A variance plus epsilon that is not above 0 is refused, naming the
  // feature.
  Net t(makeLayerTestContext(false));
  t.addInput({3, 1, false, false}, 5, rng);
  auto bn = t.addBatchNorm(t.in, 5, rng);
  DoubleTensor vars = bn->getPlainWeights().at(1);
  // Variance -1e-3 plus epsilon 1e-3 is exactly 0 at feature 2, which init must refuse with a
  // message naming that feature.
  vars.at(2) = -1e-3;
  bn->setPlainWeight(1, vars);
  BatchNormLayer layer(*t.he, t.nnContext, bn->index);
  try {
    layer.init(*bn);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("feature 2"), std::string::npos)
      << e.what();
  }
}

/// input -> dense -> square -> dense -> batch norm, each node's output
/// metadata taken from the layer's run.
struct Chain
{
  Net t;
  std::vector<std::shared_ptr<HeLayer>> layers;
  std::vector<std::shared_ptr<TcNode>> nodes;

  /// The activation squares unless coeffs are given (encrypted with
  /// encryptedCoeffs); the input arrives at inputCi.
  Chain(std::shared_ptr<HeContext> he, std::mt19937& rng,
        std::vector<int> tiles = {}, int inputCi = -1,
        const std::vector<double>& coeffs = {}, bool encryptedCoeffs = false)
    : t(std::move(he))
  {
    const int features = 4;
    t.addInput({3, 0, false, false}, features, rng, inputCi, tiles);
    t.circuit.config.plainPolyActivationCoeffsInEncryptedNn = !encryptedCoeffs;
    nodes.push_back(t.in);
    nodes.push_back(t.addFc(t.in, features, 4, true, rng));
    nodes.push_back(t.addPoly(nodes.back(), 4, coeffs));
    nodes.push_back(t.addFc(nodes.back(), 4, 2, true, rng));
    // The batch norm reads the second dense node's [batch, 2] output, so it takes the two-dim
    // shape.
    nodes.push_back(t.addBatchNorm(nodes.back(), 2, rng));
  }

  /// Builds and runs the layers one by one; returns the output chain indexes.
  std::vector<int> run(CTileTensor& out)
  {
    // Before the next layer is built, each node's metadata is set from its layer's actual output,
    // so every init sees the real layout, chain index and scale.
    std::vector<int> cis;
    std::shared_ptr<const CTileTensor> current = t.cx;
    for (size_t i = 0; i < nodes.size(); ++i) {
      std::shared_ptr<HeLayer> layer = make(i);
      layer->init(*nodes[i]);
      auto res = std::make_shared<CTileTensor>(*t.he);
      layer->forwardWrapper({current}, *res);
      setOutputMetadata(*nodes[i], layer->getOutputLayout(), *res,
                        nodes[i]->getOutputScaleFactor());
      cis.push_back(res->getChainIndex());
      layers.push_back(layer);
      current = res;
    }
    out = *current;
    return cis;
  }

  // Any node type other than input, dense and activation is built as a batch-norm layer.
  std::shared_ptr<HeLayer> make(size_t i)
  {
    switch (nodes[i]->getType()) {
    case INPUT_NODE:
      return std::make_shared<InputLayer>(*t.he, t.nnContext, 0);
    case FULLY_CONNECTED_NODE:
      return std::make_shared<FcLayer>(*t.he, t.nnContext, nodes[i]->index);
    case POLY_NODE:
      return std::make_shared<ActivationLayer>(*t.he, t.nnContext,
                                               nodes[i]->index);
    default:
      return std::make_shared<BatchNormLayer>(*t.he, t.nnContext,
                                              nodes[i]->index);
    }
  }

  // Node 0 is the input, so the plain reference starts at x and applies nodes 1 onward.
  DoubleTensor plain() const
  {
    DoubleTensor v = t.x;
    for (size_t i = 1; i < nodes.size(); ++i)
      v = nodes[i]->tcComputeForwardPlain({v});
    return v;
  }
};

// Both chains draw from generators seeded alike, so they get the same inputs and weights. The
// empty context must report the same chain index after every layer.
TEST(HeLayersTest, ChainMatchesPlainAndTheEmptyContextsChainIndexes)
{
  std::mt19937 rng(5);
  Chain mockup(makeLayerTestContext(false), rng);
  CTileTensor out(*mockup.t.he);
  const std::vector<int> cis = mockup.run(out);
  expectClose(out, *mockup.layers.back(), *mockup.nodes.back(), mockup.plain());

  std::mt19937 rng2(5);
  Chain empty(makeLayerTestContext(true), rng2);
  CTileTensor eout(*empty.t.he);
  EXPECT_EQ(empty.run(eout), cis);
}

TEST(HeLayersTest, ChainWithAutomaticBootstrappingMatchesPlainAndTheEmptyContext)
{
  // Low input chain indexes make the weights meet their inputs after
  // bootstrapping; the empty context must consume the same indexes.
  struct Case
  {
    int inputCi;
    std::vector<double> coeffs;
    bool encrypted;
  };
  // Input chain indexes 3 to 5, combined with squaring, plain coefficients or encrypted
  // coefficients.
  for (const Case& k : std::vector<Case>{{4, {}, false},
                                         {3, {}, false},
                                         {4, {0.1, 0.5, 0.25}, false},
                                         {3, {0.1, 0.5, 0.25}, false},
                                         {5, {0.2, -0.1, 0.3}, true}}) {
    SCOPED_TRACE(::testing::Message() << "input chain index " << k.inputCi
                                      << ", coefficients " << k.coeffs.size()
                                      << (k.encrypted ? " encrypted" : ""));
    std::mt19937 rng(12);
    Chain mockup(makeLayerTestContext(false, true), rng, {}, k.inputCi,
                 k.coeffs, k.encrypted);
    CTileTensor out(*mockup.t.he);
    const std::vector<int> cis = mockup.run(out);
    expectClose(out, *mockup.layers.back(), *mockup.nodes.back(),
                mockup.plain());
    std::mt19937 rng2(12);
    Chain empty(makeLayerTestContext(true, true), rng2, {}, k.inputCi,
                k.coeffs, k.encrypted);
    CTileTensor eout(*empty.t.he);
    EXPECT_EQ(empty.run(eout), cis);
  }
}

// The chain on a CKKS context of 8192 slots, which tiles {16, 16, 32} fill. The looser tolerance
// allows for CKKS's approximate arithmetic.
TEST(HeLayersTest, ChainOnSealCkksMatchesPlain)
{
  auto he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(8192, 8, 40, 10));
  std::mt19937 rng(10);
  Chain c(he, rng, {16, 16, 32});
  CTileTensor out(*he);
  c.run(out);
  expectClose(out, *c.layers.back(), *c.nodes.back(), c.plain(), 1e-4);
}

// Each layer of a chain that has already run is saved, loaded into a fresh layer and
// shallow-cloned. The loaded layer must match the original's used tiles and output on the same
// input.
TEST(HeLayersTest, SaveAndLoadRunTheSame)
{
  std::mt19937 rng(6);
  Chain c(makeLayerTestContext(false), rng);
  CTileTensor out(*c.t.he);
  c.run(out);
  std::shared_ptr<const CTileTensor> current = c.t.cx;
  for (size_t i = 0; i < c.layers.size(); ++i) {
    SCOPED_TRACE(i);
    std::stringstream saved;
    c.layers[i]->save(saved);
    std::shared_ptr<HeLayer> loaded = c.make(i);
    loaded->load(saved);
    EXPECT_EQ(loaded->getUsedTiles(), c.layers[i]->getUsedTiles());
    // A shallow clone has the structure but no weights.
    const std::shared_ptr<HeLayer> clone = c.layers[i]->shallowClone();
    EXPECT_EQ(clone->getOutputLayout(), c.layers[i]->getOutputLayout());
    for (const auto& w : clone->getWeightTensors())
      EXPECT_EQ(w, nullptr);
    CTileTensor a(*c.t.he), b(*c.t.he);
    c.layers[i]->forward({current}, a);
    loaded->forward({current}, b);
    const TTEncoder enc(*c.t.he);
    EXPECT_EQ(enc.decryptDecodeDouble(a).getFlattened(true),
              enc.decryptDecodeDouble(b).getFlattened(true));
    // Only dense layers are decoded back to plain weights, and weights 0 and 1 are compared with
    // the node's.
    if (c.nodes[i]->getType() == FULLY_CONNECTED_NODE) {
      // The loaded dense layer decodes its weights back into a node.
      FcNode decoded;
      loaded->decryptDecode(decoded);
      for (int w = 0; w < 2; ++w) {
        const std::vector<double> got =
          decoded.getPlainWeights().at(w).getFlattened(true);
        const std::vector<double> want =
          c.nodes[i]->getPlainWeights().at(w).getFlattened(true);
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < got.size(); ++k)
          EXPECT_NEAR(got[k], want[k], 1e-6);
      }
    }
    // The next layer is fed the original layer's output, as in the chain run.
    current = std::make_shared<CTileTensor>(a);
  }

  // A corrupt input count is refused before anything is allocated.
  std::stringstream saved;
  c.layers[1]->save(saved);
  std::string bytes = saved.str();
  // Offset of the input count within the saved dense layer, as this test computes it; overwriting
  // two of its bytes yields a count that load must refuse.
  const size_t countAt = 3 + 4 + std::string("dense").size() + 1 + 4;
  bytes[countAt] = '\x7f';
  bytes[countAt + 3] = '\x7f';
  std::istringstream corrupt(bytes);
  FcLayer victim(*c.t.he, c.t.nnContext, c.nodes[1]->index);
  EXPECT_THROW(victim.load(corrupt), std::runtime_error);
  // The layer part read before the failure is put back.
  EXPECT_FALSE(victim.isInitialized());
  EXPECT_EQ(victim.getName(), "");
}

// With lazy loading, each dense weight goes to its own file in a fresh temporary directory, and
// after the run the weights are asleep.
TEST(HeLayersTest, LazyLoadingWeightsSleepInOwnerOnlyFiles)
{
  const boost::filesystem::path dir =
    boost::filesystem::temp_directory_path() /
    boost::filesystem::unique_path("helayers-%%%%%%");
  boost::filesystem::create_directories(dir);
  std::mt19937 rng(7);
  HeProfile profile;
  profile.lazyMode = LAZY_LOADING;
  profile.lazyLoadDir = dir.string();
  Net t(makeLayerTestContext(false), profile);
  t.addInput({3, 0, false, false}, 5, rng);
  auto fc = t.addFc(t.in, 5, 3, true, rng);
  FcLayer layer(*t.he, t.nnContext, fc->index);
  layer.init(*fc);
  expectClose(t.run(layer), layer, *fc, fc->tcComputeForwardPlain({t.x}));
  for (int w = 0; w < 2; ++w) {
    EXPECT_TRUE(layer.getWeightTensors()[w]->isSleeping());
    const std::string file = layer.getWeightLazyLoadFile(w);
    // File names follow the layer's node index (1, the dense node) and the weight index.
    EXPECT_EQ(file, dir.string() + "/layer_id_1_weight_id_" + std::to_string(w));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Among the permission bits, only the owner's read and write bits may be set.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  boost::filesystem::remove_all(dir);

  // An empty directory would put the weights at the filesystem root.
  HeProfile noDir;
  noDir.lazyMode = LAZY_LOADING;
  Net u(makeLayerTestContext(false), noDir);
  u.addInput({3, 0, false, false}, 5, rng);
  auto fc2 = u.addFc(u.in, 5, 3, true, rng);
  FcLayer refused(*u.he, u.nnContext, fc2->index);
  // With no lazyLoadDir set, init throws runtime_error.
  EXPECT_THROW(refused.init(*fc2), std::runtime_error);
}

// Under lazy encoding on the empty context, the estimate pairs the largest awake weight (object
// size times used tiles) with the sum of 8 bytes per original slot.
TEST(HeLayersTest, MemoryEstimates)
{
  std::mt19937 rng(8);
  HeProfile profile;
  profile.lazyMode = LAZY_ENCODING;
  Net t(makeLayerTestContext(true), profile);
  // Lazy encoding keeps plaintext weights.
  t.circuit.config.isEncryptedMode = false;
  t.addInput({3, 0, false, false}, 5, rng);
  auto fc = t.addFc(t.in, 5, 3, true, rng);
  std::map<std::string, int64_t> sizes;
  for (int ci = 0; ci <= 10; ++ci)
    sizes[RunStats::getSizeKey(RunStats::PTILE, ci, 64)] = 1000 + ci;
  // The cast relies on this net being built on the empty context, as true requests above.
  dynamic_cast<EmptyContext&>(*t.he).setEstimatedMeasures(sizes);
  FcLayer layer(*t.he, t.nnContext, fc->index);
  layer.init(*fc);
  const auto measures = t.he->getEstimatedMeasures();
  int64_t awake = 0;
  int64_t resident = 0;
  for (const auto& w : layer.getWeightTensors()) {
    awake = std::max<int64_t>(
      awake, RunStats::getObjectSize(measures, RunStats::PTILE,
                                     w->getChainIndex(), t.he->slotCount()) *
               w->getNumUsedTiles());
    resident += 8 * w->getShape().getNumOriginalSlots();
  }
  EXPECT_EQ(layer.getEstimatedMemoryUsageBytes(),
            std::make_pair(awake, resident));

  // Two tensors of 3 and 5 tiles holding 100 and 40 slots, one object size:
  // the larger awake, the raw values resident.
  TTEncoder encoder(*t.he);
  auto a = std::make_shared<PTileTensor>(*t.he);
  // 10 x 10 in tiles {16, 4} needs 1 x 3 tiles, and 20 x 2 in {4, 16} needs 5 x 1. Both are at
  // chain index 5, so each tile costs 1005 bytes.
  encoder.encode(*a, TTShape({16, 4}), randomTensor({10, 10}, rng), 5);
  auto b = std::make_shared<PTileTensor>(*t.he);
  encoder.encode(*b, TTShape({4, 16}), randomTensor({20, 2}, rng), 5);
  ASSERT_EQ(a->getNumUsedTiles(), 3);
  ASSERT_EQ(b->getNumUsedTiles(), 5);
  // Without summing, the larger tensor gives 5 * 1005 awake, and resident is 8 * (100 + 40) =
  // 1120.
  EXPECT_EQ(layer.getEstimatedMemoryUsageBytesForList({a, b}, false),
            Bytes(5 * 1005, 1120));
  // With summing, awake is (3 + 5) * 1005, and the null entry adds nothing.
  EXPECT_EQ(layer.getEstimatedMemoryUsageBytesForList({a, nullptr, b}, true),
            Bytes(8 * 1005, 1120));

  // Without a lazy mode there is nothing to estimate.
  Net none(makeLayerTestContext(true));
  none.addInput({3, 0, false, false}, 5, rng);
  auto fc2 = none.addFc(none.in, 5, 3, true, rng);
  FcLayer plain(*none.he, none.nnContext, fc2->index);
  plain.init(*fc2);
  // assert_error, since this profile sets no lazy mode.
  EXPECT_THROW(plain.getEstimatedMemoryUsageBytes(), assert_error);
}

// Runs backward through a dense layer and a degree-2 activation against the plain nodes, then
// checks one weight update after decoding.
void checkBackward(bool bias)
{
  SCOPED_TRACE(bias);
  std::mt19937 rng(9);
  // The context can bootstrap on request but not automatically.
  Net t(makeLayerTestContext(false, false, true));
  t.circuit.config.isEncryptedMode = false;
  // Below the chain index bootstrapping returns to, so that the update can
  // bring the weights back to theirs.
  t.addInput({3, 0, false, false}, 4, rng, 7);
  auto fc = t.addFc(t.in, 4, 1, bias, rng);
  auto sq = t.addPoly(fc, 1, {0.1, 0.5, 0.25});
  FcLayer dense(*t.he, t.nnContext, fc->index);
  dense.init(*fc);
  const CTileTensor y = t.run(dense);
  // The dense node's metadata describes its actual output, so the activation layer's init reads
  // the real layout.
  setOutputMetadata(*fc, dense.getOutputLayout(), y);
  ActivationLayer act(*t.he, t.nnContext, sq->index);
  act.init(*sq);

  // Gradient at the activation's output, [batch, 1].
  const DoubleTensor g = randomTensor({BATCH, 1}, rng);
  // Plain dense output, which is the activation's input for its plain backward.
  const DoubleTensor yPlain = fc->tcComputeForwardPlain({t.x});
  const std::vector<DoubleTensor> plainActGrad =
    sq->tcComputeBackwardPlain(g, {yPlain});
  auto yPtr = std::make_shared<const CTileTensor>(y);
  // The gradient is packed like y with its unknowns cleared. Packed dim 0 holds no original dim in
  // this dense output (input {1, none, 0} gives {none, 1, 0}), so it is duplicated unless already
  // fully duplicated.
  TTShape gShape = y.getShape();
  gShape.clearUnknowns();
  if (!gShape.getDim(0).isFullyDuplicated())
    gShape = gShape.getWithDuplicatedDim(0);
  const CTileTensor cg = TensorCircuitUtils::packLogicalTensor(
    *t.he, g, gShape, dense.getOutputLayout(), y.getChainIndex());
  std::vector<std::shared_ptr<CTileTensor>> actGrads;
  act.backwardWrapper(cg, {yPtr}, actGrads);
  ASSERT_EQ(actGrads.size(), 1u);
  // The layer's gradient carries the activation's input-to-output scale.
  EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(
    *actGrads[0], dense.getOutputLayout(),
    sq->getInputScaleFactor() / sq->getOutputScaleFactor(), plainActGrad.at(0),
    1e-6, false));

  // The dense layer's gradients and the update of its weights.
  fc->resetPlainGradients();
  // Plain gradients are reset first, so fc->plainGradients holds only this pass; the layer then
  // receives them as its expected weight gradients.
  const std::vector<DoubleTensor> plainDenseGrad =
    fc->tcComputeBackwardPlain(plainActGrad.at(0), {t.x});
  const CTileTensor cg2 = TensorCircuitUtils::packLogicalTensor(
    *t.he, plainActGrad.at(0), gShape, dense.getOutputLayout(), -1);
  std::vector<std::shared_ptr<CTileTensor>> denseGrads;
  dense.setExpectedWeightsGradients(fc->plainGradients);
  // The dense backward uses the encrypted input cx, and its input gradient is compared in the
  // input's layout at scale 1.
  dense.backwardWrapper(cg2, {t.cx}, denseGrads);
  ASSERT_EQ(denseGrads.size(), 1u);
  EXPECT_NO_THROW(TensorCircuitUtils::compareWithExpected(
    *denseGrads[0], t.in->outputMetadata.tensorDimensionMapping, 1,
    plainDenseGrad.at(0), 1e-6, false));
  // Both sides take one step of 0.5. The decoded weights must then agree, including the bias when
  // one is present.
  dense.updateWeights(0.5);
  fc->updatePlainWeights(0.5);
  FcNode decoded;
  dense.decryptDecode(decoded);
  for (int w = 0; w < (bias ? 2 : 1); ++w) {
    const std::vector<double> got =
      decoded.getPlainWeights().at(w).getFlattened(true);
    const std::vector<double> want = fc->getPlainWeights().at(w).getFlattened(true);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k)
      EXPECT_NEAR(got[k], want[k], 1e-6);
  }
}

// Runs the check once with a bias and once without.
TEST(HeLayersTest, BackwardMatchesPlain)
{
  checkBackward(true);
  checkBackward(false);
}

} // namespace
} // namespace tilecrypt
