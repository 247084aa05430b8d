// Tensor-circuit dense, convolution, pooling, polynomial and batch-norm
// nodes: the forward passes of a small torch network (fixture from
// tools/make_tc_fixtures.py), backward passes against torch autograd, shape
// rules, refusals, scale rules and saved forms.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>

#include "ai/H5Parser.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TcComputeForwardPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "hebase/utils/Assert.h"
#include "tc/TcTestUtils.h"

using namespace tilecrypt;

namespace {

// Checks dense, convolution, average-pooling, polynomial, polynomial-approximation and batch-norm
// nodes of a tensor circuit. A fixture network with weights from h5 is run in both image layouts
// and compared layer by layer with torch reference outputs, then again with a four-fold batch that
// must reproduce the same values exactly. Dense and polynomial backward passes are compared with
// torch autograd gradients, including accumulation over two passes. Table-driven cases cover
// output shapes, padding, parameter counts and refusals matched by message text, followed by
// scale-factor rules and a save-load-save round trip that must reproduce every node byte for byte.
double maxDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  // A shape mismatch is both recorded as a failure and returned as 1e300, so any EXPECT_LT or
  // EXPECT_EQ on the result fails too; otherwise the result is the largest absolute element
  // difference.
  EXPECT_EQ(a.getShape(), b.getShape());
  if (a.getShape() != b.getShape())
    return 1e300;
  DoubleTensor d = a;
  d.elementSub(b);
  return d.maxAbs();
}

/// The batch (first dimension) repeated: entry b of the result is entry
/// b % batch of t.
DoubleTensor repeatBatch(const DoubleTensor& t, int times)
{
  std::vector<int> shape = t.getShape();
  const int batch = shape.at(0);
  shape[0] *= times;
  DoubleTensor res(shape);
  const int rest = t.size() / batch;
  // Storage is indexed with the batch as the fastest-changing index, so element (b, r) sits at b +
  // batch · r. With batch 2 and times 4, entry 5 copies entry 5 % 2 = 1, so copies interleave 0,
  // 1, 0, 1, ... within each r; the 64-bit casts keep the products from overflowing int.
  for (int r = 0; r < rest; ++r)
    for (int b = 0; b < shape[0]; ++b)
      res.data()[b + static_cast<int64_t>(shape[0]) * r] = t.data()[b % batch + static_cast<int64_t>(batch) * r];
  return res;
}

/// Torch's channels-first image [b, c, h, w] as [b, h, w, c].
DoubleTensor toChannelsLast(DoubleTensor t)
{
  // Only four-dimensional tensors are reordered; flattened and dense outputs pass through
  // unchanged.
  if (t.getShape().size() == 4)
    t.reorderDims({0, 2, 3, 1});
  return t;
}

struct FixtureNet
{
  TensorCircuit c{TensorCircuitConfig()};
  std::vector<std::pair<int, std::string>> checks; // node, reference name
};

} // namespace

// The parameter selects channels-last (true) or channels-first (false) layout for the whole
// network.
class TcFixtureNetTest : public ::testing::TestWithParam<bool>
{};

TEST_P(TcFixtureNetTest, EveryLayerMatchesTorch)
{
  const bool channelsLast = GetParam();
  FixtureNet net;
  TensorCircuit& c = net.c;
  buildFixtureNetwork(c, channelsLast);
  StepValidatePlainCircuitAndInitPlainInfo().apply(c);
  H5Parser weights(tcDataPath("tc_weights.h5"));
  // Weights load after validation has fixed their shapes, and both flags must be set afterwards.
  StepLoadWeightsFromH5(weights).apply(c);
  ASSERT_TRUE(c.hasFlags({TensorCircuit::FLAG_INIT_ARCH,
                          TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  // Node 7, the dense layer, follows the flatten, whose element order differs between layouts, so
  // its weight rows are reordered for channels-last with the arguments 4, 4, 4.
  if (channelsLast)
    permuteDenseRowsToChannelsLast(c.getNode(7), 4, 4, 4);

  H5Parser ref(tcDataPath("tc_reference.h5"));
  DoubleTensor input;
  ref.readData("input", input);
  if (channelsLast)
    input = toChannelsLast(input);
  std::vector<DoubleTensor> outputs(c.getNumNodes());
  TcComputeForwardPlain(outputs).apply(
    c, {std::make_shared<const DoubleTensor>(input)});
  // Layer k of this list is node k + 1, node 0 being the input.
  const std::vector<std::string> names = {"conv1", "bn1",  "sq1", "pool1",
                                          "dw1",   "flat1", "fc1"};
  for (size_t k = 0; k < names.size(); ++k) {
    DoubleTensor expected;
    ref.readData("out_" + names[k], expected);
    if (channelsLast)
      expected = toChannelsLast(expected);
    if (channelsLast && names[k] == "flat1")
      continue; // flattened in the other order; the dense output shows it
    EXPECT_LT(maxDiff(outputs.at(k + 1), expected), 1e-9) << names[k];
  }

  // A larger batch runs the sliding windows on the circuit's own layout
  // instead of the kernel order: every layer gives the same values.
  std::vector<DoubleTensor> large(c.getNumNodes());
  TcComputeForwardPlain(large).apply(
    c, {std::make_shared<const DoubleTensor>(repeatBatch(input, 4))});
  // EXPECT_EQ against 0 demands exactly equal values, not a tolerance; node 0, the input, is
  // skipped.
  for (size_t k = 1; k < large.size(); ++k)
    EXPECT_EQ(maxDiff(large[k], repeatBatch(outputs[k], 4)), 0) << k;
}

INSTANTIATE_TEST_SUITE_P(Layouts, TcFixtureNetTest, ::testing::Bool());

TEST(TcNodesTest, DenseAndPolynomialBackwardMatchAutograd)
{
  H5Parser ref(tcDataPath("tc_reference.h5"));
  H5Parser weights(tcDataPath("tc_weights.h5"));
  auto read = [&](const std::string& path) {
    DoubleTensor t;
    ref.readData(path, t);
    return t;
  };

  // Built standalone, outside any circuit, so its weights and unit count are set by hand.
  FcNode fc;
  fc.numUnits = 10;
  DoubleTensor w, b;
  weights.parseFC("fc1/fc1", w);
  weights.parseBias("fc1/fc1", b);
  // The bias becomes a vector of 10, one per unit, as does the reference bias gradient below.
  b.reshapeLastOrder({10}, false);
  fc.plainWeights = {w, b};
  // Reset before the first backward pass, so the comparisons below see one pass and then two.
  fc.resetPlainGradients();
  const DoubleTensor x = read("out_flat1");
  EXPECT_LT(maxDiff(fc.tcComputeForwardPlain({x}), read("out_fc1")), 1e-9);
  std::vector<DoubleTensor> gx = fc.tcComputeBackwardPlain(read("fc_grad_out"), {x});
  ASSERT_EQ(gx.size(), 1u);
  EXPECT_LT(maxDiff(gx[0], read("fc_grad_in")), 1e-12);
  DoubleTensor gb = read("fc_grad_bias");
  gb.reshapeLastOrder({10}, false);
  EXPECT_LT(maxDiff(fc.plainGradients[0], read("fc_grad_weights")), 1e-12);
  EXPECT_LT(maxDiff(fc.plainGradients[1], gb), 1e-12);
  // A second pass accumulates.
  fc.tcComputeBackwardPlain(read("fc_grad_out"), {x});
  // Only the weight gradient is rechecked after the second pass; it must be twice the reference.
  DoubleTensor twice = read("fc_grad_weights");
  twice.multiplyScalar(2);
  EXPECT_LT(maxDiff(fc.plainGradients[0], twice), 1e-12);

  PolyNode poly;
  poly.activationType = PolyNode::polyActivation;
  DoubleTensor coeffs = read("poly_coeffs");
  // The reference coefficients are stored as a column, read one row at a time.
  for (int i = 0; i < coeffs.size(); ++i)
    poly.coeffs.push_back(coeffs.at(i, 0));
  const DoubleTensor px = read("poly_in");
  EXPECT_LT(maxDiff(poly.tcComputeForwardPlain({px}), read("poly_out")), 1e-12);
  EXPECT_LT(maxDiff(poly.tcComputeBackwardPlain(read("poly_grad_out"), {px}).at(0),
                    read("poly_grad_in")),
            1e-12);
  // A constant polynomial has a zero gradient; the square's is 2x g.
  poly.coeffs = {3.0};
  // px doubles as the output gradient here, so the square's expected gradient below is 2x · x.
  EXPECT_EQ(poly.tcComputeBackwardPlain(px, {px}).at(0).maxAbs(), 0.0);
  poly.activationType = PolyNode::squareActivation;
  DoubleTensor expected = px;
  expected.elementMultiply(px);
  expected.multiplyScalar(2);
  EXPECT_LT(maxDiff(poly.tcComputeBackwardPlain(px, {px}).at(0), expected), 1e-12);
  // An activation name other than the two known ones fails at the forward pass, as it does at
  // validation further on.
  poly.activationType = "cube";
  EXPECT_THROW(poly.tcComputeForwardPlain({px}), std::runtime_error);
}

TEST(TcNodesTest, DenseShapesAndSmallCase)
{
  struct Case
  {
    std::vector<int> input;
    int units;
    bool useBias;
    std::vector<int> w0;
    int params;
    const char* error;
  };
  // A 3-input, 4-unit layer has 3 · 4 weights plus 4 biases, 16 parameters, or 12 without bias.
  // The four-dimensional input is refused, yet a weight shape is still checked for it, so that
  // shape is set before the refusal; the zero-unit case has no shape to check.
  const std::vector<Case> cases = {
    {{0, 3}, 4, true, {3, 4}, 16, nullptr},
    {{0, 3}, 4, false, {3, 4}, 12, nullptr},
    {{0, 8, 8, 3}, 5, true, {8, 5}, 0, "Fully-connected layer must have a 2D input"},
    {{0, 3}, 0, true, {}, 0, "must have at least one unit"},
  };
  for (const Case& k : cases) {
    TensorCircuit c{TensorCircuitConfig()};
    auto in = c.addNode(INPUT_NODE, {});
    in->inputShapes.push_back(NnDataShape(k.input, true, false));
    auto node = c.addNode(FULLY_CONNECTED_NODE, {in});
    auto& fc = dynamic_cast<FcNode&>(*node);
    fc.numUnits = k.units;
    fc.useBias = k.useBias;
    in->stepValidateAndInitPlainInfo();
    if (k.error != nullptr) {
      try {
        fc.stepValidateAndInitPlainInfo();
        ADD_FAILURE() << k.error;
      } catch (const std::runtime_error& e) {
        // Messages are matched as substrings, so extra context around them does not fail the test.
        EXPECT_NE(std::string(e.what()).find(k.error), std::string::npos)
          << e.what();
      }
      if (!k.w0.empty())
        EXPECT_EQ(fc.getPlainWeightShapes().at(0), k.w0);
      continue;
    }
    fc.stepValidateAndInitPlainInfo();
    EXPECT_EQ(fc.outputShape.getDimSizes(), (std::vector<int>{0, k.units}));
    EXPECT_EQ(fc.getPlainWeightShapes().at(0), k.w0);
    EXPECT_EQ(fc.getWeightNames().size(), k.useBias ? 2u : 1u);
    EXPECT_EQ(fc.getNumParameters(), k.params);
    EXPECT_EQ(fc.getMinApplicableTileOrder(), 3);
  }

  FcNode fc;
  fc.numUnits = 3;
  DoubleTensor x, w, b;
  // Rows [1, 2] and [3, 4] times w give [1, 2, 3] and [3, 4, 7]; adding the bias 1 gives the
  // expected [2, 3, 4] and [4, 5, 8].
  x.init({2, 2}, {1, 2, 3, 4}, false);
  w.init({2, 3}, {1, 0, 1, 0, 1, 1}, false);
  b.init({3}, 1.0);
  fc.plainWeights = {w, b};
  DoubleTensor expected;
  expected.init({2, 3}, {2, 3, 4, 4, 5, 8}, false);
  EXPECT_EQ(maxDiff(fc.tcComputeForwardPlain({x}), expected), 0.0);
  // Per-feature scales are refused while the layer is not interleaved, whichever flag is passed;
  // once interleaved, the false flag is still refused, and two factors, one per input feature,
  // with true are kept.
  EXPECT_THROW(fc.updatePerFeatureScaleFactors({1.0}, false), std::invalid_argument);
  EXPECT_THROW(fc.updatePerFeatureScaleFactors({1.0}, true), std::invalid_argument);
  fc.interleaved = true;
  EXPECT_THROW(fc.updatePerFeatureScaleFactors({1.0}, false), std::invalid_argument);
  fc.updatePerFeatureScaleFactors({1.0, 2.0}, true);
  EXPECT_EQ(fc.getInputPerFeatureScaleFactors().size(), 2u);
  EXPECT_TRUE(fc.absorbsPerFeatureScales());
}

TEST(TcNodesTest, SlidingWindowShapes)
{
  struct Case
  {
    int size, kernel, stride, mode;
    Padding2d given;
    int up, down, out;
  };
  // SAME keeps ceil(size / stride) outputs and puts any odd unit of padding at the bottom: size 6,
  // kernel 3, stride 2 gives 3 outputs and padding (3 − 1) · 2 + 3 − 6 = 1, so up 0, down 1. VALID
  // ignores the given padding, (5 − 3) + 1 = 3; EXPLICIT keeps it, 5 + 4 − 3 + 1 = 7.
  const std::vector<Case> cases = {
    {5, 3, 1, PADDING_SAME, Padding2d(), 1, 1, 5},
    {5, 3, 2, PADDING_SAME, Padding2d(), 1, 1, 3},
    {6, 3, 2, PADDING_SAME, Padding2d(), 0, 1, 3},
    {5, 3, 1, PADDING_VALID, Padding2d(2, 2, 2, 2), 0, 0, 3},
    {5, 3, 1, PADDING_EXPLICIT, Padding2d(2, 2, 2, 2), 2, 2, 7},
  };
  // Both layouts must give the same padding and sizes.
  for (bool last : {true, false}) {
    for (const Case& k : cases) {
      TensorCircuit c{TensorCircuitConfig()};
      auto in = c.addNode(INPUT_NODE, {});
      in->inputShapes.push_back(
        NnDataShape(last ? std::vector<int>{0, k.size, k.size, 3}
                         : std::vector<int>{0, 3, k.size, k.size},
                    last, false));
      in->stepValidateAndInitPlainInfo();
      auto node = c.addNode(AVERAGE_POOLING_NODE, {in});
      auto& pool = dynamic_cast<AveragePoolingNode&>(*node);
      pool.kernelRows = pool.kernelCols = k.kernel;
      pool.strideRows = pool.strideCols = k.stride;
      pool.paddingMode = k.mode;
      pool.padding = k.given;
      pool.stepValidateAndInitPlainInfo();
      // Windows and strides are square, so left and right must equal up and down.
      EXPECT_EQ(pool.padding.up, k.up);
      EXPECT_EQ(pool.padding.down, k.down);
      EXPECT_EQ(pool.padding.left, k.up);
      EXPECT_EQ(pool.padding.right, k.down);
      EXPECT_EQ(pool.outputShape.getHeight(), k.out);
      EXPECT_EQ(pool.outputShape.getWidth(), k.out);
      EXPECT_EQ(pool.outputShape.getNumChannels(), 3);
    }
  }
}

TEST(TcNodesTest, ConvolutionShapesAndRefusals)
{
  auto makeConv = [](TensorCircuit& c, int channels) {
    auto in = c.addNode(INPUT_NODE, {});
    in->inputShapes.push_back(NnDataShape({0, 8, 8, channels}, true, false));
    in->stepValidateAndInitPlainInfo();
    auto node = c.addNode(CONV_2D_NODE, {in});
    auto& conv = dynamic_cast<ConvolutionNode&>(*node);
    conv.kernelRows = conv.kernelCols = 3;
    conv.strideRows = conv.strideCols = 1;
    return node;
  };
  {
    TensorCircuit c{TensorCircuitConfig()};
    auto& conv = dynamic_cast<ConvolutionNode&>(*makeConv(c, 16));
    conv.numFilters = 32;
    conv.stepValidateAndInitPlainInfo();
    // 3 · 3 · 16 · 32 = 4608 filter weights plus 32 biases make 4640; the output size 6 = 8 − 3 +
    // 1 shows no padding by default.
    EXPECT_EQ(conv.getNumParameters(), 4640);
    EXPECT_EQ(conv.getPlainWeightShapes().at(0), (std::vector<int>{3, 3, 16, 32}));
    EXPECT_EQ(conv.getPlainWeightShapes().at(1), (std::vector<int>{1, 32}));
    EXPECT_EQ(conv.outputShape.getDimSizes(), (std::vector<int>{0, 6, 6, 32}));
  }
  {
    TensorCircuit c{TensorCircuitConfig()};
    auto& conv = dynamic_cast<ConvolutionNode&>(*makeConv(c, 8));
    // Eight groups over eight channels with eight filters give the weight shape [3, 3, 8, 1]
    // checked below.
    conv.numFilters = conv.numGroups = 8;
    conv.stepValidateAndInitPlainInfo();
    EXPECT_EQ(conv.getPlainWeightShapes().at(0), (std::vector<int>{3, 3, 8, 1}));
    EXPECT_EQ(conv.getPlainWeightShapes().at(1), (std::vector<int>{1, 8}));
  }
  struct Refusal
  {
    int channels, filters, groups, stride, kernel;
    const char* message;
  };
  // Four channels with 4 filters in 2 groups are refused; zero filters or groups, zero strides or
  // kernels are refused too, and a kernel of 9 exceeds the unpadded 8 × 8 image.
  const std::vector<Refusal> refusals = {
    {4, 4, 2, 1, 3,
     "Received 4 input channels, 4 filters and 2 groups"},
    {4, 4, 0, 1, 3, "the numbers of filters and groups must be at least 1"},
    {4, 0, 1, 1, 3, "the numbers of filters and groups must be at least 1"},
    {4, 4, 1, 0, 3, "kernel sizes and strides must be at least 1"},
    {4, 4, 1, 1, 0, "kernel sizes and strides must be at least 1"},
    {4, 4, 1, 1, 9, "is larger than the padded image"},
  };
  for (const Refusal& r : refusals) {
    TensorCircuit c{TensorCircuitConfig()};
    auto& conv = dynamic_cast<ConvolutionNode&>(*makeConv(c, r.channels));
    conv.numFilters = r.filters;
    conv.numGroups = r.groups;
    conv.strideRows = r.stride;
    // Only the row stride and kernel change, so a zero in either is refused even though the column
    // values stay valid.
    conv.kernelRows = r.kernel;
    try {
      conv.stepValidateAndInitPlainInfo();
      ADD_FAILURE() << r.message;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos)
        << e.what();
    }
  }
  TensorCircuit c{TensorCircuitConfig()};
  auto in = c.addNode(INPUT_NODE, {});
  in->inputShapes.push_back(NnDataShape({0, 8}, true, false));
  in->stepValidateAndInitPlainInfo();
  auto pool = c.addNode(AVERAGE_POOLING_NODE, {in});
  // A two-dimensional input has no image for pooling and is refused.
  EXPECT_THROW(pool->stepValidateAndInitPlainInfo(), std::runtime_error);
}

TEST(TcNodesTest, SmallConvolutionAndPoolingCases)
{
  for (bool last : {true, false}) {
    TensorCircuit c{TensorCircuitConfig()};
    c.config.channelsLast = last;
    auto in = c.addNode(INPUT_NODE, {});
    in->inputShapes.push_back(NnDataShape({0, 1, 3, 3}, last, false));
    // The forward pass runs without validation, straight on the fields and weights set here, in
    // both layouts.
    auto conv = std::dynamic_pointer_cast<ConvolutionNode>(c.addNode(CONV_2D_NODE, {in}));
    conv->kernelRows = conv->kernelCols = 2;
    conv->strideRows = conv->strideCols = 1;
    conv->numFilters = 1;
    DoubleTensor filters, bias, image, expected;
    filters.init({2, 2, 1, 1}, 1.0);
    bias.init({1, 1}, 10.0);
    conv->plainWeights = {filters, bias};
    auto shape = [last](int n) {
      return last ? std::vector<int>{1, n, n, 1} : std::vector<int>{1, 1, n, n};
    };
    image.init(shape(3), {1, 2, 3, 4, 5, 6, 7, 8, 9}, false);
    // A 2 × 2 all-ones kernel sums each window of 1..9 and adds 10: 1 + 2 + 4 + 5 + 10 = 22, and
    // likewise 26, 34 and 38.
    expected.init(shape(2), {22, 26, 34, 38}, false);
    EXPECT_EQ(maxDiff(conv->tcComputeForwardPlain({image}), expected), 0.0);

    auto pool = std::dynamic_pointer_cast<AveragePoolingNode>(c.addNode(AVERAGE_POOLING_NODE, {in}));
    pool->kernelRows = pool->kernelCols = 2;
    pool->strideRows = pool->strideCols = 1;
    pool->padding = Padding2d(1, 1, 1, 1);
    image.init(shape(2), 1.0);
    // With one unit of padding all round, a 2 × 2 window over a 2 × 2 image of ones gives a 3 × 3
    // output; a corner window covers one 1, an edge two and the centre four, and dividing by the
    // full 4 gives 0.25, 0.5 and 1.
    expected.init(shape(3), {0.25, 0.5, 0.25, 0.5, 1, 0.5, 0.25, 0.5, 0.25}, false);
    EXPECT_EQ(maxDiff(pool->tcComputeForwardPlain({image}), expected), 0.0);

    // A 2 × 3 window: input scale 2 gives output scale 2 · 6 = 12, and setting output scale 12
    // maps back to input scale 2; inputScaleFactors first gets its single slot.
    pool->kernelCols = 3;
    pool->inputScaleFactors = {0};
    pool->setInputScaleFactor(2.0, 0);
    EXPECT_EQ(pool->getOutputScaleFactor(), 12.0);
    pool->setOutputScaleFactor(12.0);
    EXPECT_EQ(pool->getInputScaleFactor(), 2.0);
  }
}

TEST(TcNodesTest, PolynomialScaleRules)
{
  NeuralNetConfig nnConfig;
  TensorCircuitConfig cfg;
  cfg.isEncryptedMode = false;
  TensorCircuit c{cfg};
  c.setNeuralNetConfig(&nnConfig);
  auto in = c.addNode(INPUT_NODE, {});
  auto poly = std::dynamic_pointer_cast<PolyNode>(c.addNode(POLY_NODE, {in}));
  poly->activationType = PolyNode::polyActivation;
  poly->coeffs = {1, 0, -2};
  poly->inputScaleFactors = {0};
  // Three coefficients count as the normalized mode.
  ASSERT_TRUE(poly->isNormalizedPolyMode());
  poly->setInputScaleFactor(2.0, 0);
  EXPECT_TRUE(poly->leadingCoeffNegative);
  EXPECT_EQ(poly->getOutputScaleFactor(), 2.0);
  EXPECT_EQ(poly->actualCoeffs, (std::vector<double>{-2, 0, 1}));

  poly->coeffs = {1, 2, 3, 4, 5};
  EXPECT_TRUE(poly->isNormalizedPolyMode());
  EXPECT_EQ(poly->getPolyEvalType(), MIN_DEPTH);
  // Five coefficients still take the minimum-depth evaluation; a sixth switches to the
  // non-normalized numerical-stability path, where input scale 4 still leaves output scale 2.
  poly->coeffs = {1, 2, 3, 4, 5, 6};
  EXPECT_FALSE(poly->isNormalizedPolyMode());
  EXPECT_EQ(poly->getPolyEvalType(), NUMERICAL_STABILITY);
  poly->setInputScaleFactor(4.0, 0);
  EXPECT_EQ(poly->getOutputScaleFactor(), 2.0);

  poly->activationType = PolyNode::squareActivation;
  // The square's output scale is the input scale squared, 3 to 9; an input scale of 0 fails an
  // assertion.
  poly->setInputScaleFactor(3.0, 0);
  EXPECT_EQ(poly->getOutputScaleFactor(), 9.0);
  EXPECT_THROW(poly->setInputScaleFactor(0.0, 0), assert_error);

  poly->activationType = PolyNode::polyActivation;
  poly->coeffs = {0, 1, 0};
  // Coefficients {0, 1, 0} have no norm factor and throw.
  EXPECT_THROW(poly->computeNormFactor(), std::runtime_error);

  // Validation refuses what the forward pass cannot run.
  in->inputShapes.push_back(NnDataShape({0, 4}, true, false));
  in->stepValidateAndInitPlainInfo();
  // An empty coefficient list and an unknown activation must both fail validation.
  poly->coeffs.clear();
  EXPECT_THROW(poly->stepValidateAndInitPlainInfo(), std::runtime_error);
  poly->activationType = "cube";
  EXPECT_THROW(poly->stepValidateAndInitPlainInfo(), std::runtime_error);

  auto approx = std::dynamic_pointer_cast<PolyApproxNode>(c.addNode(POLY_APPROX_NODE, {in}));
  // relu with the geluBySigmoid method is refused with invalid_argument naming the unsupported
  // method; tanh with the same method is refused as well.
  approx->function = "relu";
  approx->approximationMethod = "geluBySigmoid";
  try {
    approx->stepValidateAndInitPlainInfo();
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("Unsupported approximation method"),
              std::string::npos);
  }
  approx->function = "tanh";
  EXPECT_THROW(approx->stepValidateAndInitPlainInfo(), std::invalid_argument);
  // Goldschmidt with 6 iterations and scale 8 must match 1/sqrt within 1e-3 for inputs 0.5 to 4.
  approx->function = "1/sqrt";
  approx->approximationMethod = "goldschmidt";
  approx->numIterations = 6;
  approx->scale = 8;
  approx->stepValidateAndInitPlainInfo();
  DoubleTensor x, y;
  x.init({1, 4}, {0.5, 1, 2, 4}, false);
  y = approx->tcComputeForwardPlain({x});
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(y.at(0, i), 1 / std::sqrt(x.at(0, i)), 1e-3);
}

TEST(TcNodesTest, BatchNormAxesVariancesAndScales)
{
  TensorCircuitConfig cfg;
  cfg.isEncryptedMode = false;
  TensorCircuit c{cfg};
  auto in = c.addNode(INPUT_NODE, {});
  // Channels-first input [0, 3, 4, 4]: axis 1 is the channel axis, so each weight has 3 entries.
  in->inputShapes.push_back(NnDataShape({0, 3, 4, 4}, false, false));
  in->stepValidateAndInitPlainInfo();
  auto bn = std::dynamic_pointer_cast<BatchNormNode>(c.addNode(BATCH_NORM_NODE, {in}));
  bn->axis = 1;
  bn->stepValidateAndInitPlainInfo();
  EXPECT_EQ(bn->getNumParameters(), 12);
  EXPECT_EQ(bn->getPlainWeightShapes().at(3), (std::vector<int>{3}));
  EXPECT_TRUE(bn->initiatesPerFeatureScales());
  // Axis 0 is the batch, 4 is past the last axis and -1 is refused as well; the message must begin
  // with the prefix, hence position 0.
  for (int axis : {0, 4, -1}) {
    bn->axis = axis;
    try {
      bn->stepValidateAndInitPlainInfo();
      ADD_FAILURE() << axis;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).find("Illegal axis " + std::to_string(axis) +
                                           " for batch normalization with input "),
                0u);
    }
  }
  bn->axis = 1;
  bn->stepInitRandomWeights(-1, 1, 0);
  EXPECT_EQ(bn->plainWeights.at(1).maxAbs(), 1.0);
  DoubleTensor ones;
  ones.init({3}, 1.0);
  bn->plainWeights.at(1) = ones;
  // Entry 2 of weight 1 at -0.5 plus epsilon 0.25 gives -0.25; validation, the forward pass and
  // the multiplication factor must each refuse it and name feature 2.
  bn->plainWeights.at(1).at(2) = -0.5;
  bn->epsilon = 0.25;
  DoubleTensor x;
  x.init({1, 3, 4, 4}, 1.0);
  for (const std::function<void()>& use :
       std::vector<std::function<void()>>{
         [&] { bn->stepValidateAndInitPlainInfo(); },
         [&] { bn->tcComputeForwardPlain({x}); },
         [&] { bn->calcPlainMultFactor(); }}) {
    try {
      use();
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("feature 2"), std::string::npos) << e.what();
    }
  }
  // 3.75 + 0.25 = 4 makes entry 2 acceptable; with weight 2 at 2 everywhere, feature 2's
  // per-feature factor below comes out 1.0.
  bn->plainWeights.at(1).at(2) = 3.75;
  bn->plainWeights.at(2).setVal(2.0);
  // Backward propagation fills only the input per-feature factors, forward only the output ones,
  // and no propagation leaves both empty; initScaleHandlingMembers reruns after each change.
  bn->perFeatureScalesPropagation = BACKWARD_PROPAGATION;
  bn->initScaleHandlingMembers();
  EXPECT_EQ(bn->getInputPerFeatureScaleFactors().at(2), 1.0);
  EXPECT_TRUE(bn->getOutputPerFeatureScaleFactors().empty());
  bn->perFeatureScalesPropagation = FORWARD_PROPAGATION;
  bn->initScaleHandlingMembers();
  EXPECT_EQ(bn->getOutputPerFeatureScaleFactors().at(2), 1.0);
  bn->perFeatureScalesPropagation = NO_PROPAGATION;
  bn->initScaleHandlingMembers();
  EXPECT_TRUE(bn->getInputPerFeatureScaleFactors().empty());
  EXPECT_TRUE(bn->getOutputPerFeatureScaleFactors().empty());
}

TEST(TcNodesTest, SaveAndLoadEveryKind)
{
  TensorCircuit c{TensorCircuitConfig()};
  buildFixtureNetwork(c, false);
  auto approx = std::dynamic_pointer_cast<PolyApproxNode>(
    c.addNode(POLY_APPROX_NODE, {c.getNodePtr(7)}));
  approx->function = "relu";
  approx->approximationMethod = "reluByRoots";
  approx->minInput = -7;
  approx->maxInput = 5;
  auto poly = std::dynamic_pointer_cast<PolyNode>(c.getNodePtr(3));
  poly->activationType = PolyNode::polyActivation;
  poly->coeffs = {0.5, 1, 2};
  // These poly fields are set by hand, actualCoeffs and the negative-leading flag included, so the
  // round trip must carry them as given.
  poly->actualCoeffs = {1, 2};
  poly->leadingCoeffNegative = true;
  StepValidatePlainCircuitAndInitPlainInfo().apply(c);
  auto& pool = dynamic_cast<AveragePoolingNode&>(c.getNode(4));
  // Padding changes after validation, so the saved form must carry values validation did not
  // derive.
  pool.padding = Padding2d(1, 2, 3, 4);
  // Node 0, the input, is skipped.
  for (int i = 1; i < c.getNumNodes(); ++i) {
    const TcNode& node = c.getNode(i);
    std::stringstream s;
    const std::streamoff written = node.save(s);
    std::shared_ptr<TcNode> back = TcNode::constructByType(node.getType());
    back->tensorCircuit = &c;
    // load must consume exactly the bytes save wrote, and saving the loaded node again must give
    // the same bytes.
    EXPECT_EQ(back->load(s), written) << node.getTypeAsString();
    std::stringstream again;
    back->save(again);
    EXPECT_EQ(again.str(), s.str()) << node.getTypeAsString();
  }
  std::stringstream s;
  approx->save(s);
  // Loaded with no circuit attached, the min and max inputs still come back.
  PolyApproxNode back;
  back.load(s);
  EXPECT_EQ(back.minInput, -7);
  EXPECT_EQ(back.maxInput, 5);
  const auto& conv = dynamic_cast<const ConvolutionNode&>(c.getNode(5));
  std::stringstream cs;
  conv.save(cs);
  ConvolutionNode cb;
  cb.load(cs);
  // Node 5 of the fixture network is a convolution with 4 groups, 4 filters and a 3-row kernel;
  // its padding must survive as saved.
  EXPECT_EQ(cb.numGroups, 4);
  EXPECT_EQ(cb.numFilters, 4);
  EXPECT_EQ(cb.padding, conv.padding);
  EXPECT_EQ(cb.kernelRows, 3);
}
