// The polynomial-approximation layer on the mockup context: 1/sqrt, ReLU
// and GeLU against the plain approximations and the true functions; the
// transformer split with compression; unsupported functions and methods;
// save and load.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "HeLayerTestUtils.h"
#include "ai/ModelMode.h"
#include "ai/nn/layers/he/PolyApproxLayer.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/TTEncoder.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {
namespace {

struct ApproxCase
{
  std::string title;
  std::string function, method;
  int iterations;
  double scale, minInput, maxInput;
  /// Input values are drawn from [lo, hi].
  double lo, hi;
  double inputScale;
  std::function<double(double)> truth;
  /// Largest distance from the true function.
  double accuracy;
};

/// input [b, rows, cols] packed 1:1 -> PolyApprox.
struct ApproxNet : LayerTestNet
{
  std::shared_ptr<TcNode> in;
  std::shared_ptr<PolyApproxNode> node;
  DoubleTensor x;
  std::shared_ptr<const CTileTensor> cx;

  using LayerTestNet::LayerTestNet;

  void build(const ApproxCase& c, const std::vector<int>& sizes,
             const std::vector<int>& tiles, std::mt19937& rng)
  {
    in = circuit.addNode(INPUT_NODE, {});
    in->inputShapes = {NnDataShape(sizes, false, true)};
    in->outputShape = in->inputShapes[0];
    std::vector<std::pair<int, int>> ids;
    for (int i = 0; i < static_cast<int>(sizes.size()); ++i)
      ids.push_back({i, i});
    const TensorDimensionMapping layout =
      layoutOf(static_cast<int>(sizes.size()), ids);
    TTShape shape(tiles);
    shape.setOriginalSizes(sizes);
    x = randomTensor(sizes, rng, c.lo, c.hi);
    DoubleTensor scaled = x;
    scaled.multiplyScalar(c.inputScale);
    cx = std::make_shared<CTileTensor>(
      TensorCircuitUtils::packLogicalTensor(*he, scaled, shape, layout, -1));
    setOutputMetadata(*in, layout, *cx, c.inputScale);

    node = std::dynamic_pointer_cast<PolyApproxNode>(
      circuit.addNode(POLY_APPROX_NODE, {in}));
    node->name = "approx";
    node->function = c.function;
    node->approximationMethod = c.method;
    node->numIterations = c.iterations;
    node->scale = c.scale;
    node->minInput = c.minInput;
    node->maxInput = c.maxInput;
    node->inputShapes = {in->outputShape};
    node->inputScaleFactors = {c.inputScale};
    node->outputMetadata.scaleFactor = 1;
    node->stepValidateAndInitPlainInfo();
  }
};

double relu(double v) { return v > 0 ? v : 0; }
double gelu(double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }

std::vector<ApproxCase> approxCases()
{
  return {
    {"1/sqrt", "1/sqrt", "goldschmidt", 6, 2.0, 0, 0, 0.2, 2.0, 1.0,
     [](double v) { return 1 / std::sqrt(v); }, 1e-3},
    {"1/sqrt, input scale 2", "1/sqrt", "goldschmidt", 6, 4.0, 0, 0, 0.3, 1.8,
     2.0, [](double v) { return 1 / std::sqrt(v); }, 1e-3},
    {"relu", "relu", "reluByRoots", 0, 0, -8, 8, -8, 8, 1.0, relu, 0.1},
    {"relu, range -12..5", "relu", "reluByRoots", 0, 0, -12, 5, -5, 5, 1.0,
     relu, 0.15},
    {"gelu", "gelu", "geluBySigmoid", 0, 0, -30, 30, -6, 6, 1.0, gelu, 0.1},
  };
}

double maxDistance(const DoubleTensor& a, const DoubleTensor& x,
                   const std::function<double(double)>& f)
{
  const std::vector<double> av = a.getFlattened(true);
  const std::vector<double> xv = x.getFlattened(true);
  double m = 0;
  for (size_t i = 0; i < av.size(); ++i)
    m = std::max(m, std::abs(av[i] - f(xv[i])));
  return m;
}

TEST(PolyApproxLayerTest, MatchesPlainApproximationAndTrueFunction)
{
  std::mt19937 rng(31);
  for (const ApproxCase& c : approxCases()) {
    SCOPED_TRACE(c.title);
    ApproxNet t(makeLayerTestContext(false, true));
    t.build(c, {2, 4, 8}, {2, 4, 8}, rng);
    PolyApproxLayer layer(*t.he, t.nnContext, t.node->index);
    layer.init(*t.node);
    EXPECT_FALSE(layer.getRequiresCompress(t.cx->getShape()));
    CTileTensor out(*t.he);
    try {
      layer.forwardWrapper({t.cx}, out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    const DoubleTensor plain = t.node->tcComputeForwardPlain({t.x});
    expectClose(out, layer, *t.node, plain, 1e-9);
    EXPECT_LT(maxDistance(plain, t.x, c.truth), c.accuracy);
  }
}

TEST(PolyApproxLayerTest, SplitAndCompressedTransformerTensorComesBack)
{
  // [6, 8, 1] in tiles [4, 4, 4]: the rows spill over two tiles and are
  // split into the last dim; under automatic bootstrapping the split tensor
  // is compressed, evaluated, uncompressed to the split shape and merged.
  std::mt19937 rng(32);
  ApproxNet t(makeLayerTestContext(false, true));
  t.circuit.config.mode = ModelMode::TRANSFORMER_MODE;
  const ApproxCase c = approxCases().at(2);
  t.build(c, {6, 8, 1}, {4, 4, 4}, rng);
  PolyApproxLayer layer(*t.he, t.nnContext, t.node->index);
  layer.init(*t.node);
  EXPECT_TRUE(layer.getRequiresCompress([&] {
    CTileTensor split = *t.cx;
    TTRemapOps::splitDimensionExcessLogical(split, 1, 2);
    return split.getShape();
  }()));
  CTileTensor out(*t.he);
  layer.forwardWrapper({t.cx}, out);
  EXPECT_EQ(out.getShape().getTileSizes(), t.cx->getShape().getTileSizes());
  expectClose(out, layer, *t.node, t.node->tcComputeForwardPlain({t.x}), 1e-9);

  // Without automatic bootstrapping nothing is compressed.
  ApproxNet plainContext(makeLayerTestContext(false, false, true));
  plainContext.build(approxCases().at(0), {6, 8, 1}, {4, 4, 4}, rng);
  PolyApproxLayer noCompress(*plainContext.he, plainContext.nnContext,
                             plainContext.node->index);
  noCompress.init(*plainContext.node);
  EXPECT_FALSE(noCompress.getRequiresCompress(plainContext.cx->getShape()));
}

TEST(PolyApproxLayerTest, UnsupportedFunctionsAndMethods)
{
  const std::string head =
    "PolyApproxLayer forward failed: the given TcNode specifies an ";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
    {"ReLU", "reluByRoots", head + "unsupported functionReLU"},
    {"1/sqrt", "newton", head +
                           "unsupported approximation method for 1/sqrt: "
                           "newton"},
    {"relu", "goldschmidt", head +
                              "unsupported approximation method for ReLU: "
                              "goldschmidt"},
    {"gelu", "reluByRoots", head +
                              "unsupported approximation method for GeLU: "
                              "reluByRoots"},
  };
  std::mt19937 rng(33);
  for (const auto& [function, method, message] : cases) {
    SCOPED_TRACE(function + " " + method);
    ApproxNet t(makeLayerTestContext(false));
    t.build(approxCases().at(2), {2, 4, 8}, {2, 4, 8}, rng);
    PolyApproxLayer layer(*t.he, t.nnContext, t.node->index);
    layer.init(*t.node);
    t.node->function = function;
    t.node->approximationMethod = method;
    CTileTensor out(*t.he);
    try {
      layer.forwardWrapper({t.cx}, out);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // The evaluator's own check: a non-positive maximum.
  ApproxNet t(makeLayerTestContext(false));
  t.build(approxCases().at(0), {2, 4, 8}, {2, 4, 8}, rng);
  t.node->scale = 0;
  PolyApproxLayer layer(*t.he, t.nnContext, t.node->index);
  layer.init(*t.node);
  CTileTensor out(*t.he);
  EXPECT_THROW(layer.forwardWrapper({t.cx}, out), std::invalid_argument);
}

TEST(PolyApproxLayerTest, SaveAndLoadRunTheSame)
{
  std::mt19937 rng(34);
  ApproxNet t(makeLayerTestContext(false, true));
  t.build(approxCases().at(4), {2, 4, 8}, {2, 4, 8}, rng);
  PolyApproxLayer layer(*t.he, t.nnContext, t.node->index);
  layer.init(*t.node);
  std::stringstream saved;
  layer.save(saved);
  PolyApproxLayer loaded(*t.he, t.nnContext, t.node->index);
  loaded.load(saved);
  CTileTensor a(*t.he), b(*t.he);
  layer.forwardWrapper({t.cx}, a);
  loaded.forwardWrapper({t.cx}, b);
  const TTEncoder enc(*t.he);
  EXPECT_EQ(enc.decryptDecodeDouble(a).getFlattened(true),
            enc.decryptDecodeDouble(b).getFlattened(true));
}

TEST(PolyApproxLayerTest, ReluOnSealCkksWithinItsError)
{
  // About ten levels, no bootstrapping: [-8, 8] at N = 2^15.
  auto he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(16384, 12, 40, 10));
  std::mt19937 rng(35);
  ApproxNet t(he);
  const ApproxCase c = approxCases().at(2);
  t.build(c, {4, 64, 64}, {4, 64, 64}, rng);
  PolyApproxLayer layer(*t.he, t.nnContext, t.node->index);
  layer.init(*t.node);
  CTileTensor out(*t.he);
  layer.forwardWrapper({t.cx}, out);
  const DoubleTensor plain = t.node->tcComputeForwardPlain({t.x});
  expectClose(out, layer, *t.node, plain, 1e-3);
  const DoubleTensor got = TensorCircuitUtils::extractLogicalTensor(
    out, layer.getOutputLayout(), t.node->getOutputScaleFactor());
  EXPECT_LT(maxDistance(got, t.x, relu), c.accuracy);
}

} // namespace
} // namespace tilecrypt
