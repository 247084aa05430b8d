// Element-wise, concatenation, matrix-product, reduce, slice, squeeze and
// unsqueeze nodes against torch (tests/data/tc/tc_grad_cases.json, written by
// tools/make_tc_grad_fixtures.py): output shapes, forward outputs, input and
// weight gradients accumulated over two backward passes, and a network with
// a residual block validated, saved, loaded and run both ways.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ai/tc/TcComputeForwardPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "tc/TcTestUtils.h"

using namespace tilecrypt;
using nlohmann::json;

namespace {

// Builds one tensor-circuit node per fixture case from a JSON file of torch results and checks its
// output shape, forward output and gradients. It then builds a seven-node network with a residual
// addition, a concatenation and a self product, round-trips it through save and load, and runs it
// forward and backward. Every expected value and attribute comes from the single parsed fixture,
// which both tests share. Backward runs twice per case because input gradients must repeat
// unchanged while weight gradients add up in plainGradients.
const json& fixture()
{
  // Parsed once, on the first call, and reused by both tests; a missing or malformed file makes
  // json::parse throw.
  static const json data = [] {
    std::ifstream in(tcDataPath("tc_grad_cases.json"));
    return json::parse(in);
  }();
  return data;
}

DoubleTensor tensorOf(const json& j)
{
  DoubleTensor t;
  t.init(j.at("shape").get<std::vector<int>>(),
         j.at("values").get<std::vector<double>>(), false);
  return t;
}

// ASSERT inside this helper only ends the helper, so a shape mismatch stops the value loop but not
// the calling test. scale multiplies each expected value; pass 2 of a weight gradient uses scale 2
// because the second backward pass adds the same gradient again.
void expectNear(const DoubleTensor& actual, const json& expected,
                const std::string& what, double scale = 1)
{
  ASSERT_EQ(actual.getShape(), expected.at("shape").get<std::vector<int>>())
    << what;
  const std::vector<double> a = actual.getFlattened(false);
  const std::vector<double> e = expected.at("values").get<std::vector<double>>();
  // The tolerance is absolute, 1e-12, whatever the magnitude of the value.
  for (size_t i = 0; i < a.size(); ++i)
    ASSERT_NEAR(a[i], scale * e[i], 1e-12) << what << " at " << i;
}

// Finds the code whose string name equals text by scanning codes 0 through SLICE_NODE, skipping
// code 1; a name with a higher code, or no match at all, ends in runtime_error.
NodeType typeOf(const std::string& text)
{
  for (int code = 0; code <= SLICE_NODE; ++code)
    if (code != 1 && TcNode::convertTypeToString(static_cast<NodeType>(code)) == text)
      return static_cast<NodeType>(code);
  throw std::runtime_error("no node kind " + text);
}

/// The node of a case with its attributes, weight and input shapes (batch
/// size 0 unless fixed by the model), validated.
std::shared_ptr<TcNode> nodeOf(const json& k, TensorCircuit& c)
{
  std::shared_ptr<TcNode> node = TcNode::constructByType(typeOf(k.at("kind")));
  node->tensorCircuit = &c;
  // Without a fixed batch the first dimension becomes 0, so a fixture shape [2, 3, 4] is declared
  // as [0, 3, 4]; the tensors fed in later keep their true sizes.
  const bool fixed = k.at("fixedBatch");
  for (const json& in : k.at("inputs")) {
    std::vector<int> sizes = in.at("shape").get<std::vector<int>>();
    if (!fixed)
      sizes[0] = 0;
    node->inputShapes.push_back(NnDataShape(sizes, true, fixed));
  }
  const json& a = k.at("attrs");
  if (k.contains("weight")) {
    const DoubleTensor w = tensorOf(k.at("weight"));
    node->setPlainWeightShape(0, w.getShape());
    node->setPlainWeight(0, w);
  }
  // The flag exists on both the broadcasting unary and the matrix-product unary nodes, so the cast
  // picks whichever one the node is.
  if (a.contains("weightIsLeftOperand")) {
    if (auto u = std::dynamic_pointer_cast<ElementwiseBroadcastingUnaryNode>(node))
      u->weightIsLeftOperand = a.at("weightIsLeftOperand");
    else
      std::dynamic_pointer_cast<MatMulUnaryNode>(node)->weightIsLeftOperand =
        a.at("weightIsLeftOperand");
  }
  // Each attribute block applies only when its dynamic cast matches, so a kind that matches none
  // keeps its defaults.
  if (auto n = std::dynamic_pointer_cast<ConcatNode>(node))
    n->axis = a.at("axis");
  if (auto n = std::dynamic_pointer_cast<ReduceNode>(node)) {
    n->axis = a.at("axis");
    n->keepDims = a.at("keepDims");
  }
  if (auto n = std::dynamic_pointer_cast<SqueezeNode>(node))
    n->axes = a.at("axes").get<std::vector<int>>();
  if (auto n = std::dynamic_pointer_cast<UnsqueezeNode>(node))
    n->axes = a.at("axes").get<std::vector<int>>();
  if (auto n = std::dynamic_pointer_cast<SliceNode>(node)) {
    n->starts = a.at("starts").get<std::vector<int>>();
    n->ends = a.at("ends").get<std::vector<int>>();
    n->axes = a.at("axes").get<std::vector<int>>();
  }
  // Validation derives outputShape from the declared input shapes and attributes, which the test
  // then compares.
  node->stepValidateAndInitPlainInfo();
  return node;
}

} // namespace

TEST(TcGradFixtureTest, EveryNodeKindMatchesTorch)
{
  // Counts cases per kind to label failures; the third case of a kind is labelled case 2.
  std::map<std::string, int> seen;
  for (const json& k : fixture().at("cases")) {
    const std::string what = k.at("kind").get<std::string>() + " case " +
                             std::to_string(seen[k.at("kind")]++);
    TensorCircuit c{TensorCircuitConfig()};
    std::shared_ptr<TcNode> node = nodeOf(k, c);
    std::vector<int> outShape = k.at("output").at("shape").get<std::vector<int>>();
    // The expected output shape gets the same 0 batch as the inputs.
    if (!k.at("fixedBatch").get<bool>())
      outShape[0] = 0;
    EXPECT_EQ(node->outputShape.getDimSizes(), outShape) << what;

    std::vector<DoubleTensor> inputs;
    for (const json& in : k.at("inputs"))
      inputs.push_back(tensorOf(in));
    expectNear(node->tcComputeForwardPlainWrapper(inputs), k.at("output"), what);

    const DoubleTensor g = tensorOf(k.at("outputGrad"));
    // A case without inputGrads is a kind whose backward pass must throw runtime_error.
    if (!k.contains("inputGrads")) {
      EXPECT_THROW(node->tcComputeBackwardPlainWrapper(g, inputs),
                   std::runtime_error)
        << what;
      continue;
    }
    // Input gradients must be identical on both passes, while the weight gradient accumulates, so
    // after pass p it is p times the fixture's.
    for (int pass = 1; pass <= 2; ++pass) {
      const std::vector<DoubleTensor> grads =
        node->tcComputeBackwardPlainWrapper(g, inputs);
      ASSERT_EQ(grads.size(), inputs.size()) << what;
      for (size_t i = 0; i < grads.size(); ++i)
        expectNear(grads[i], k.at("inputGrads").at(i), what + " input grad");
      if (k.contains("weightGrad"))
        expectNear(node->plainGradients.at(0), k.at("weightGrad"),
                   what + " weight grad after pass " + std::to_string(pass),
                   pass);
    }
  }
  // Fourteen distinct kinds must appear, so a kind absent from the file fails here.
  EXPECT_EQ(seen.size(), 14u);
}

namespace {

/// x [0, 3, 4]; m = x * W; r = m + x; cat = concat(r, x, axis 2);
/// p = cat @ transpose(cat); out = mean(p, axis 2).
void buildResidualNetwork(TensorCircuit& c)
{
  auto in = c.addNode(INPUT_NODE, {});
  in->inputShapes.push_back(NnDataShape({0, 3, 4}, true, false));
  auto m = c.addNode(MUL_UNARY_NODE, {in});
  // Weight [3, 4] matches x's last two dimensions, so m keeps x's shape [0, 3, 4] for the residual
  // addition.
  m->setPlainWeightShape(0, {3, 4});
  auto r = c.addNode(ADD_BINARY_NODE, {m, in});
  auto cat = std::dynamic_pointer_cast<ConcatNode>(c.addNode(CONCAT_NODE, {r, in}));
  // Axis -1 is the last one: concatenating two [0, 3, 4] tensors gives [0, 3, 8].
  cat->axis = -1;
  auto t = std::dynamic_pointer_cast<TransposeNode>(c.addNode(TRANSPOSE_NODE, {cat}));
  // Swapping the last two axes turns [0, 3, 8] into [0, 8, 3], so the product below is [0, 3, 3]
  // and the mean over axis 2 leaves [0, 3].
  t->perm = {0, 2, 1};
  auto p = c.addNode(MATMUL_BINARY_NODE, {cat, t});
  auto mean = std::dynamic_pointer_cast<ReduceNode>(c.addNode(REDUCE_MEAN_NODE, {p}));
  mean->axis = 2;
}

} // namespace

TEST(TcGradFixtureTest, ResidualNetworkMatchesTorch)
{
  const json& net = fixture().at("network");
  TensorCircuit built{TensorCircuitConfig()};
  buildResidualNetwork(built);
  // Validation comes first so the multiply node has its weight shape before the weight values are
  // set.
  StepValidatePlainCircuitAndInitPlainInfo().apply(built);
  // Index 1 is the multiply node, the second node added.
  built.getNodePtr(1)->setPlainWeight(0, tensorOf(net.at("weight")));
  built.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  EXPECT_EQ(built.getNode(built.getLastNodeIndex()).outputShape.getDimSizes(),
            (std::vector<int>{0, 3}));

  // Everything after this runs on the loaded copy, so the forward and backward results also check
  // what save wrote.
  std::stringstream s;
  built.save(s);
  TensorCircuit c{TensorCircuitConfig()};
  c.load(s);
  // Input, multiply, add, concat, transpose, matrix product and mean make seven nodes.
  ASSERT_EQ(c.getNumNodes(), 7);
  ASSERT_TRUE(c.hasFlags({TensorCircuit::FLAG_INIT_ARCH,
                          TensorCircuit::FLAG_PLAIN_WEIGHTS}));

  const DoubleTensor x = tensorOf(net.at("input"));
  std::vector<DoubleTensor> outputs(c.getNumNodes());
  TcComputeForwardPlain(outputs).apply(c, {std::make_shared<const DoubleTensor>(x)});
  expectNear(outputs.at(c.getLastNodeIndex()), net.at("output"), "forward");

  // Backward in reverse topological order, summing the gradients of every
  // output that feeds several nodes.
  std::vector<DoubleTensor> grads(c.getNumNodes());
  // has marks gradients already received: the first contribution is assigned and later ones added,
  // since x feeds three nodes (multiply, add, concat) and cat feeds two (transpose and product).
  std::vector<bool> has(c.getNumNodes(), false);
  grads[c.getLastNodeIndex()] = tensorOf(net.at("outputGrad"));
  has[c.getLastNodeIndex()] = true;
  // Reverse topological order runs every consumer's backward before its producer's, so each node's
  // gradient is complete when it is used.
  std::vector<int> order = c.getGraph().getTopologicalOrder();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const TcNode& node = c.getNode(*it);
    // The input node has no backward pass; its summed gradient is read after the loop.
    if (node.getType() == INPUT_NODE)
      continue;
    // A non-input node with no gradient here would be one that does not reach the output.
    ASSERT_TRUE(has[*it]);
    std::vector<DoubleTensor> ins;
    for (const TcNode* p : node.inputNodes)
      ins.push_back(outputs.at(p->index));
    std::vector<DoubleTensor> g = node.tcComputeBackwardPlainWrapper(grads[*it], ins);
    for (size_t i = 0; i < g.size(); ++i) {
      const int p = node.inputNodes[i]->index;
      if (has[p])
        grads[p].elementAdd(g[i]);
      else
        grads[p] = g[i];
      has[p] = true;
    }
  }
  expectNear(grads.at(c.getInputNodeIndex()), net.at("inputGrad"), "input grad");
  // The weight gradient is not returned by the wrapper; the multiply node's backward pass leaves
  // it in plainGradients.
  expectNear(c.getNode(1).plainGradients.at(0), net.at("weightGrad"), "weight grad");
}
