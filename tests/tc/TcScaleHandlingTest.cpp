// Scale handling: which input scales of two-input nodes may be lowered on
// their own, and the step that makes scales agree along edges and, where
// safe, between the inputs of additive nodes, never raising a scale.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "ai/H5Parser.h"
#include "hebase/utils/Assert.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/NeuralNetNonSequentialArchAnalyzer.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "ai/tc/steps/StepScaleHandling.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "math/MathUtils.h"
#include "tc/TcTestUtils.h"

using namespace tilecrypt;

namespace {

using Pairs = std::vector<std::pair<bool, bool>>;

/// Scale members as the network builder leaves them: the input and every
/// scale source at the given output scale, the other nodes following their
/// inputs, in topological order.
void initScales(TensorCircuit& c, double inputScale, const std::map<int, double>& sources)
{
  for (int id : c.getGraph().getTopologicalOrder()) {
    TcNode& node = c.getNode(id);
    if (node.getType() == INPUT_NODE)
      node.outputMetadata.scaleFactor = inputScale;
    node.initScaleHandlingMembers();
    auto it = sources.find(id);
    if (it != sources.end()) {
      ASSERT_TRUE(node.isOutputScaleIndependentOfInputScale()) << id;
      node.outputMetadata.scaleFactor = it->second;
    }
  }
}

struct Scales
{
  std::vector<std::vector<double>> inputs;
  std::vector<double> outputs;
};

Scales scalesOf(const TensorCircuit& c)
{
  Scales s;
  for (int i = 0; i < c.getNumNodes(); ++i) {
    s.inputs.push_back(c.getNode(i).getInputScaleFactors());
    s.outputs.push_back(c.getNode(i).getOutputScaleFactor());
  }
  return s;
}

bool equal(double a, double b) { return MathUtils::isEqual(a, b, 1e-10); }

/// Equal scales along every edge, and none above its value in `before`.
void expectAgreedAndNotRaised(const TensorCircuit& c, const Scales& before)
{
  for (int i = 0; i < c.getNumNodes(); ++i) {
    const TcNode& node = c.getNode(i);
    const std::vector<int> in = c.getGraph().getInboundNodes(i);
    for (size_t k = 0; k < in.size(); ++k)
      EXPECT_TRUE(equal(c.getNode(in[k]).getOutputScaleFactor(), node.getInputScaleFactors().at(k)))
        << "edge " << in[k] << " -> " << i;
    EXPECT_LE(node.getOutputScaleFactor(), before.outputs[i] * (1 + 1e-10)) << i;
    for (size_t k = 0; k < node.getInputScaleFactors().size(); ++k)
      EXPECT_LE(node.getInputScaleFactors()[k], before.inputs[i].at(k) * (1 + 1e-10)) << i;
  }
}

struct WeightedNet
{
  NeuralNetConfig config;
  TensorCircuit c{TensorCircuitConfig()};
  explicit WeightedNet(bool residual)
  {
    c.setNeuralNetConfig(&config);
    buildFixtureNetwork(c, false, residual);
    StepValidatePlainCircuitAndInitPlainInfo().apply(c);
    H5Parser weights(tcDataPath("tc_weights.h5"));
    StepLoadWeightsFromH5(weights).apply(c);
  }
};

/// Input [0, 4, 4, 1]; two convolutions (nodes 1 and 2) fed by the input,
/// or (sameSource) node 2 a reshape of the convolution; node 3 joins them.
void buildTwoBranches(TensorCircuit& c, NodeType join, bool sameSource)
{
  auto in = c.addNode(INPUT_NODE, {});
  in->inputShapes.push_back(NnDataShape({0, 4, 4, 1}, true, false));
  auto conv = [&](std::shared_ptr<const TcNode> from) {
    auto n = std::dynamic_pointer_cast<ConvolutionNode>(c.addNode(CONV_2D_NODE, {from}));
    n->kernelRows = n->kernelCols = 3;
    n->strideRows = n->strideCols = 1;
    n->paddingMode = PADDING_SAME;
    n->numFilters = 1;
    return n;
  };
  auto a = conv(in);
  std::shared_ptr<TcNode> b;
  if (sameSource) {
    auto r = std::dynamic_pointer_cast<ReshapeNode>(c.addNode(RESHAPE_NODE, {a}));
    r->newShape = NnDataShape({0, 4, 4, 1}, true, false);
    b = r;
  } else {
    b = conv(in);
  }
  c.addNode(join, {a, b});
  StepValidatePlainCircuitAndInitPlainInfo().apply(c);
}

} // namespace

TEST(TcScaleHandlingTest, SequentialNetworkAgreesAlongEdges)
{
  WeightedNet net(false);
  TensorCircuit& c = net.c;
  // conv1, dw1 and fc1 are the scale sources; the square doubles the
  // exponent and the 2x2 pooling multiplies by 4 (its division moves into
  // the scale).
  initScales(c, 1e3, {{1, 1e4}, {5, 1e5}, {7, 1e4}});
  EXPECT_EQ(NeuralNetNonSequentialArchAnalyzer(c).getSafeToChange(), Pairs(8, {false, false}));
  // dw1 asks for less than the pooling gives, and fc1's input less than the
  // flatten gives: the lowering must travel back to conv1.
  c.getNode(5).inputScaleFactors.at(0) = 1e6;
  c.getNode(7).inputScaleFactors.at(0) = 5e4;
  const Scales before = scalesOf(c);
  StepScaleHandling step(c);
  expectAgreedAndNotRaised(c, before);
  EXPECT_TRUE(equal(c.getNode(4).getOutputScaleFactor(), 1e6));
  EXPECT_TRUE(equal(c.getNode(1).getOutputScaleFactor(), 500)); // sqrt(1e6 / 4)
  EXPECT_TRUE(equal(c.getNode(5).getOutputScaleFactor(), 5e4));
}

TEST(TcScaleHandlingTest, TwoInputNodes)
{
  struct Case
  {
    NodeType join;
    bool sameSource;
    double scaleA, scaleB;
    std::pair<bool, bool> safe;
    double joinedA, joinedB; // input scales of the join afterwards
  };
  const std::vector<Case> cases = {
    // Two convolutions into an add: the larger input is lowered up to its
    // convolution.
    {ADD_BINARY_NODE, false, 100, 50, {true, true}, 50, 50},
    {SUB_BINARY_NODE, false, 30, 70, {true, true}, 30, 30},
    // A convolution and its reshape: equal through the edge rule alone.
    {ADD_BINARY_NODE, true, 100, 0, {false, false}, 100, 100},
    // A product keeps unequal scales.
    {MUL_BINARY_NODE, false, 100, 50, {false, false}, 100, 50},
    // Within a relative 1e-10 the scales count as equal.
    {ADD_BINARY_NODE, false, 100, 100 * (1 + 1e-12), {true, true}, 100, 100 * (1 + 1e-12)},
  };
  for (const Case& k : cases) {
    TensorCircuit c{TensorCircuitConfig()};
    buildTwoBranches(c, k.join, k.sameSource);
    std::map<int, double> sources = {{1, k.scaleA}};
    if (!k.sameSource)
      sources[2] = k.scaleB;
    initScales(c, 10, sources);
    EXPECT_EQ(NeuralNetNonSequentialArchAnalyzer(c).getSafeToChange().at(3), k.safe);
    const Scales before = scalesOf(c);
    StepScaleHandling step(c);
    expectAgreedAndNotRaised(c, before);
    const TcNode& join = c.getNode(3);
    EXPECT_EQ(join.getInputScaleFactors().at(0), k.joinedA) << join.getTypeAsString();
    EXPECT_EQ(join.getInputScaleFactors().at(1), k.joinedB) << join.getTypeAsString();
    EXPECT_EQ(c.getNode(1).getOutputScaleFactor(), k.joinedA);
    if (k.join == MUL_BINARY_NODE)
      EXPECT_EQ(join.getOutputScaleFactor(), 5000);
  }
}

TEST(TcScaleHandlingTest, ResidualNetwork)
{
  WeightedNet net(true);
  TensorCircuit& c = net.c;
  // The add (node 6) joins dw1 (a source) with pool1 (following conv1
  // through the square): lowering either input reaches only its own source.
  initScales(c, 1e3, {{1, 1e4}, {5, 1e5}, {8, 1e4}});
  Pairs expected(9, {false, false});
  expected[6] = {true, true};
  EXPECT_EQ(NeuralNetNonSequentialArchAnalyzer(c).getSafeToChange(), expected);
  ASSERT_TRUE(equal(c.getNode(6).getInputScaleFactors().at(1), 4e8));
  const Scales before = scalesOf(c);
  StepScaleHandling step(c);
  expectAgreedAndNotRaised(c, before);
  const TcNode& add = c.getNode(6);
  EXPECT_TRUE(equal(add.getInputScaleFactors().at(0), add.getInputScaleFactors().at(1)));
  EXPECT_TRUE(equal(add.getInputScaleFactors().at(1), 1e5));
  // pool1's output 1e5 is 4 times the square of conv1's output.
  EXPECT_TRUE(equal(c.getNode(1).getOutputScaleFactor(), std::sqrt(1e5 / 4)));
  EXPECT_TRUE(equal(c.getNode(5).getOutputScaleFactor(), 1e5));
}

TEST(TcScaleHandlingTest, AffectedNodesAndSources)
{
  TensorCircuit c{TensorCircuitConfig()};
  buildTwoBranches(c, ADD_BINARY_NODE, true);
  NeuralNetNonSequentialArchAnalyzer a(c);
  EXPECT_EQ(a.getFirstOutputScaleIndependentOfInputScaleNode(2), 1);
  EXPECT_EQ(a.getFirstOutputScaleIndependentOfInputScaleNode(3), -1);
  EXPECT_EQ(a.getFirstOutputScaleIndependentOfInputScaleNode(0), -1);
  EXPECT_EQ(a.getOutputScaleAffectedNodes(1, 3), (std::set<int>{1, 2, 3}));
  EXPECT_THROW(a.getOutputScaleAffectedNodes(2, 3), assert_error);
}

TEST(TcScaleHandlingTest, PrintsOnlyAboveVerbosityTwo)
{
  const int saved = NeuralNetConfig::verbosity;
  for (int verbosity : {2, 3}) {
    TensorCircuit c{TensorCircuitConfig()};
    buildTwoBranches(c, ADD_BINARY_NODE, false);
    initScales(c, 10, {{1, 100}, {2, 50}});
    NeuralNetConfig::verbosity = verbosity;
    testing::internal::CaptureStdout();
    StepScaleHandling step(c);
    const std::string out = testing::internal::GetCapturedStdout();
    NeuralNetConfig::verbosity = saved;
    if (verbosity == 2) {
      EXPECT_EQ(out, "");
      continue;
    }
    EXPECT_NE(out.find("Making inputs scale factors of layer 3 equal\n"), std::string::npos);
    EXPECT_NE(out.find("Made output scale of node 1 (100) equal input scale of the following node 3 (50)\n"),
              std::string::npos);
    EXPECT_NE(out.find("Layer 3, inputs scale factors: 0: 50 1: 50, output scale factor: 50\n"),
              std::string::npos);
  }
}
