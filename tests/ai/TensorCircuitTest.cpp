// Tensor circuits: the node factory and base, building, checking, copying,
// flags, saving and loading, the input and layout nodes, and the plain
// forward pass (one circuit checked against numpy).

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "ai/AiTestUtils.h"
#include "ai/tc/TcComputeForwardPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/nn/NeuralNetConfig.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "hebase/utils/Directories.h"

using namespace tilecrypt;

namespace {

using Nodes = std::vector<std::shared_ptr<const TcNode>>;

/// A node kind with two weights, for the weight operations of the base.
class WeightNode : public TcNode
{
public:
  // Registers two weight slots in order, so "kernel" is index 0 and "bias" is index 1, as
  // getWeightIndexByName confirms below.
  WeightNode() : TcNode({"kernel", "bias"}) {}
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    // Copy-constructs the whole node, so what the clone keeps comes from the base class copy;
    // AxesScalesAndClones checks that names, shapes and output scale stay while gradients, HE
    // weight scales, the circuit pointer and weight values do not.
    return std::make_shared<WeightNode>(*this);
  }
  // The type code is the fully connected one, but the string is its own, so error messages name
  // "Test_Weights".
  NodeType getType() const override { return FULLY_CONNECTED_NODE; }
  std::string getTypeAsString() const override { return "Test_Weights"; }
};

/// input [0, 24] -> reshape [0, 2, 3, 4] -> transpose (0, 2, 3, 1) ->
/// flatten, validated node by node, with the weight flag set.
TensorCircuit layoutCircuit()
{
  // Shapes through the chain, with 0 as the dynamic batch: [0,24] reshapes to [0,2,3,4] (2*3*4 =
  // 24), the permutation (0,2,3,1) gives [0,3,4,2], and flatten returns to [0,24].
  TensorCircuit c{TensorCircuitConfig()};
  auto input = c.addNode(INPUT_NODE, {});
  input->inputShapes.push_back(NnDataShape({0, 24}, true, false));
  auto reshape = c.addNode(RESHAPE_NODE, {input});
  std::dynamic_pointer_cast<ReshapeNode>(reshape)->newShape =
    NnDataShape({0, 2, 3, 4}, true, false);
  reshape->name = "r1";
  auto transpose = c.addNode(TRANSPOSE_NODE, {reshape});
  std::dynamic_pointer_cast<TransposeNode>(transpose)->perm = {0, 2, 3, 1};
  auto flatten = c.addNode(FLATTEN_NODE, {transpose});
  flatten->tags = {"end", "root"};
  // Walking the topological order initialises each node only after the nodes that feed it.
  for (int id : c.getGraph().getTopologicalOrder())
    c.getNode(id).stepValidateAndInitPlainInfo();
  // The plain forward pass refuses to run without FLAG_PLAIN_WEIGHTS (see ForwardPass), so both
  // flags are set here.
  c.setFlags({TensorCircuit::FLAG_INIT_ARCH, TensorCircuit::FLAG_PLAIN_WEIGHTS});
  return c;
}

// Serialises into a string so that saved forms can be compared byte for byte.
std::string savedForm(const SaveableBasic& s)
{
  std::ostringstream out;
  s.save(out);
  return out.str();
}

DoubleTensor runLast(const TensorCircuit& c, const DoubleTensor& input)
{
  // One output slot per node; apply fills each slot with that node's result, and a vector with
  // fewer slots than nodes is refused with std::invalid_argument.
  std::vector<DoubleTensor> outputs(c.getNumNodes());
  TcComputeForwardPlain(outputs).apply(
    c, {std::make_shared<const DoubleTensor>(input)});
  return outputs.at(c.getLastNodeIndex());
}

} // namespace

TEST(TcNodeTest, FactoryAndNames)
{
  // Every constructible kind paired with its display string; the factory, the node's own
  // getTypeAsString and the static converter must agree on each pair.
  const std::vector<std::pair<NodeType, std::string>> built = {
    {INPUT_NODE, "Input"},
    {ADD_BINARY_NODE, "Add_Binary"},
    {ADD_UNARY_NODE, "Add_Unary"},
    {SUB_BINARY_NODE, "Sub_Binary"},
    {SUB_UNARY_NODE, "Sub_Unary"},
    {MUL_BINARY_NODE, "Mul_Binary"},
    {MUL_UNARY_NODE, "Mul_Unary"},
    {MATMUL_BINARY_NODE, "Matrix_Multiplication_Binary"},
    {MATMUL_UNARY_NODE, "Matrix_Multiplication_Unary"},
    {CONCAT_NODE, "Concat"},
    {RESHAPE_NODE, "Reshape"},
    {FLATTEN_NODE, "Flatten"},
    {TRANSPOSE_NODE, "Transpose"},
    {SQUEEZE_NODE, "Squeeze"},
    {UNSQUEEZE_NODE, "Unsqueeze"},
    {REDUCE_SUM_NODE, "Reduce_Sum"},
    {REDUCE_MEAN_NODE, "Reduce_Mean"},
    {POLY_NODE, "Polynomial"},
    {POLY_APPROX_NODE, "PolyApprox"},
    {CONV_2D_NODE, "Convolution"},
    {AVERAGE_POOLING_NODE, "Average_Pooling"},
    {BATCH_NORM_NODE, "Batch_Norm"},
    {FULLY_CONNECTED_NODE, "Fully_Connected"},
    {SLICE_NODE, "Slice"}};
  for (const auto& entry : built) {
    auto node = TcNode::constructByType(entry.first);
    EXPECT_EQ(node->getType(), entry.first);
    EXPECT_EQ(node->getTypeAsString(), entry.second);
    EXPECT_EQ(TcNode::convertTypeToString(entry.first), entry.second);
  }
  // Code 1 is refused with its own message, which differs from the one for codes outside the
  // table.
  for (int code : {1})
    EXPECT_EQ(errorOf([&] { TcNode::constructByType(static_cast<NodeType>(code)); }),
              "not supported yet");
  // Codes past the table and negative codes get the generic message, which carries the code as
  // given.
  for (int code : {25, -1})
    EXPECT_EQ(errorOf([&] { TcNode::constructByType(static_cast<NodeType>(code)); }),
              "Unknown or unsupported node type " + std::to_string(code));

  // The name is appended in parentheses only once it is set; an unnamed node prints the bare type.
  FlattenNode flatten;
  EXPECT_EQ(flatten.getTypeAndNameAsString(), "Flatten");
  flatten.name = "f1";
  EXPECT_EQ(flatten.getTypeAndNameAsString(), "Flatten (f1)");
  // A node not attached to any circuit has nowhere to read its verbosity from, so the call throws
  // instead of returning a default.
  EXPECT_EQ(errorOf([&] { flatten.getVerbosity(); }),
            "No tensor circuit object set");
  EXPECT_EQ(errorOf([&] { flatten.updatePerFeatureScaleFactors({1}, true); }),
            "Setting per-feature scales is not supported for Flatten layer");
  EXPECT_EQ(errorOf([&] { flatten.tcComputeBackwardPlain(DoubleTensor(), {}); }),
            "not implemented");
  // The mockup context gives the output tile tensor something to bind to, so each HE step is
  // reached and reports its own error.
  MockupContext he;
  CTileTensor out(he);
  EXPECT_EQ(errorOf([&] { flatten.stepRunHe({}, out); }),
            "FlattenNode::stepRunHe not implemented");
  EXPECT_EQ(errorOf([&] { ReshapeNode().stepRunHe({}, out); }),
            "not imeplemented");
}

TEST(TcNodeTest, AxesScalesAndClones)
{
  TransposeNode node;
  node.inputShapes = {NnDataShape({0, 2, 3, 4}, true, false)};
  // Negative axes count from the end: on order 4, -1 becomes 3, while 4 and -5 fall outside [-4,
  // 3] and the error lists the input shapes.
  EXPECT_EQ(node.validateAxis(-1), 3);
  EXPECT_EQ(node.validateAxis(3), 3);
  for (int axis : {4, -5})
    EXPECT_EQ(errorOf([&] { node.validateAxis(axis); }),
              "Illegal axis " + std::to_string(axis) +
                " for Transpose with input(s):\n[batch,2,3,4] (channels last: "
                "true)");
  // Axis 0, written as 0 or -4, is the batch dimension, and with a dynamic batch (size 0) it is
  // refused.
  const std::string batchMessage =
    "Illegal axis for Transpose, operation cannot be applied along a batch "
    "dimension (0) unless a model-specified fixed batch size is effective.";
  EXPECT_EQ(errorOf([&] { node.validateAxis(0); }), batchMessage);
  EXPECT_EQ(errorOf([&] { node.validateAxis(-4); }), batchMessage);
  // With a batch of 5 and the third flag set, the same -4 is accepted and resolves to 0.
  node.inputShapes = {NnDataShape({5, 2, 3, 4}, true, true)};
  EXPECT_EQ(node.validateAxis(-4), 0);

  // A single-input node passes its input scale through.
  TensorCircuit c = layoutCircuit();
  // Scale members are initialised node by node, and the input node starts at scale 1.
  for (int i = 0; i < c.getNumNodes(); ++i)
    c.getNode(i).initScaleHandlingMembers();
  EXPECT_EQ(c.getNode(0).inputScaleFactors, std::vector<double>{1.0});
  // Setting a single-input node's output scale writes through to its input scale: 2 out means 2
  // in.
  c.getNode(0).setOutputScaleFactor(2);
  EXPECT_EQ(c.getNode(0).inputScaleFactors, std::vector<double>{2.0});
  // Re-initialising node 1 after node 0 changed picks up 2 from its input node, and setting its
  // output to 4 then moves its input to 4.
  c.getNode(1).initScaleHandlingMembers();
  EXPECT_EQ(c.getNode(1).getOutputScaleFactor(), 2);
  c.getNode(1).setOutputScaleFactor(4);
  EXPECT_EQ(c.getNode(1).getInputScaleFactor(), 4);
  // Input nodes take no inputs; the input node reports -1 as its minimum tile order, while flatten
  // reports 2.
  EXPECT_EQ(c.getNode(0).getExpectedNumInputs(), 0);
  EXPECT_EQ(c.getNode(0).getMinApplicableTileOrder(), -1);
  EXPECT_EQ(c.getNode(3).getMinApplicableTileOrder(), 2);
  // Only node 1, the first node after the input, counts as a first node.
  EXPECT_TRUE(c.getNode(1).isFirstNode());
  EXPECT_FALSE(c.getNode(2).isFirstNode());
  // A fresh node has no input scale entries, so setting its output scale reaches past the end and
  // throws std::out_of_range.
  FlattenNode lonely;
  EXPECT_THROW(lonely.setOutputScaleFactor(2), std::out_of_range);

  // Weights: gradient-descent step, clones without weights.
  WeightNode w;
  w.tensorCircuit = &c;
  // Weight 0 holds [1, 2]; the bias slot is never set.
  DoubleTensor weight({2});
  weight.init({2}, {1, 2}, false);
  w.setPlainWeight(0, weight);
  w.setPlainWeightShape(0, {2});
  EXPECT_EQ(w.getWeightIndexByName("bias"), 1);
  EXPECT_EQ(errorOf([&] { w.getWeightIndexByName("x"); }),
            "Node Test_Weights has no weight named 'x'");
  // With no gradients collected yet, the step leaves the weights at [1, 2].
  w.updatePlainWeights(0.5);
  EXPECT_EQ(w.getPlainWeights()[0].getFlattened(false),
            (std::vector<double>{1, 2}));
  // Gradients are reset to zeros and then take [2, 2]; a step of 0.5 gives 1 - 0.5*2 = 0 and 2 -
  // 0.5*2 = 1, and the step zeroes the gradients again.
  w.resetPlainGradients();
  DoubleTensor gradient({2});
  gradient.init({2}, {2, 2}, false);
  w.updatePlainGradient(0, gradient);
  w.updatePlainWeights(0.5);
  EXPECT_EQ(w.getPlainWeights()[0].getFlattened(false),
            (std::vector<double>{0, 1}));
  EXPECT_EQ(w.plainGradients[0].getFlattened(false),
            (std::vector<double>{0, 0}));
  // Non-weight state is set before cloning, to see which of it the clone carries.
  w.inputShapes = {NnDataShape({0, 2}, true, false)};
  w.outputMetadata.scaleFactor = 3;
  w.heWeightScales = {1.5};
  std::shared_ptr<TcNode> clone = w.cloneWithoutWeights();
  EXPECT_EQ(clone->getWeightNames(), w.getWeightNames());
  EXPECT_EQ(clone->getPlainWeightShapes(), w.getPlainWeightShapes());
  EXPECT_EQ(clone->inputShapes, w.inputShapes);
  EXPECT_EQ(clone->getOutputScaleFactor(), 3);
  ASSERT_EQ(clone->getPlainWeights().size(), 2u);
  // Compared with the never-set bias slot: the clone keeps two weight slots but not their values.
  EXPECT_EQ(clone->getPlainWeights()[0].size(), w.getPlainWeights()[1].size());
  EXPECT_TRUE(clone->plainGradients.empty());
  EXPECT_TRUE(clone->heWeightScales.empty());
  EXPECT_EQ(clone->tensorCircuit, nullptr);

  // The backward wrapper creates zero gradients before the kind runs.
  WeightNode fresh;
  // The base backward step throws, yet the wrapper has already built one zero gradient per weight
  // slot, shaped like that weight: [0, 0] for weight 0.
  fresh.tensorCircuit = &c;
  fresh.setPlainWeight(0, weight);
  EXPECT_THROW(fresh.tcComputeBackwardPlainWrapper(weight, {}), std::runtime_error);
  ASSERT_EQ(fresh.plainGradients.size(), 2u);
  EXPECT_EQ(fresh.plainGradients[0].getFlattened(false),
            (std::vector<double>{0, 0}));
}

TEST(TcNodeTest, InputAndLayoutNodeShapes)
{
  InputNode input;
  // Without an input shape, validation indexes an empty list and throws std::out_of_range.
  EXPECT_THROW(input.stepValidateAndInitPlainInfo(), std::out_of_range);
  input.inputShapes = {NnDataShape({0, 28, 28, 1}, true, false)};
  input.stepValidateAndInitPlainInfo();
  EXPECT_EQ(input.outputShape, input.inputShapes[0]);
  // The circuit pass feeds the input node itself, so this node's own forward step must never run.
  EXPECT_EQ(errorOf([&] { input.tcComputeForwardPlain({}); }),
            "InputNode::tcComputeForwardPlain should not be called");

  FlattenNode flatten;
  flatten.inputShapes = {NnDataShape({0, 2, 3, 4}, true, false)};
  // Flatten keeps the batch and multiplies the rest (2*3*4 = 24), and a fixed batch of 2 is
  // carried through.
  flatten.stepValidateAndInitPlainInfo();
  EXPECT_EQ(flatten.outputShape, NnDataShape({0, 24}, true, false));
  flatten.inputShapes = {NnDataShape({2, 2, 3, 4}, true, true)};
  flatten.stepValidateAndInitPlainInfo();
  EXPECT_EQ(flatten.outputShape, NnDataShape({2, 24}, true, true));
  // Only 4D inputs are accepted; a 3D shape is refused, with the shape quoted in the message.
  flatten.inputShapes = {NnDataShape({0, 3, 4}, true, false)};
  EXPECT_EQ(errorOf([&] { flatten.stepValidateAndInitPlainInfo(); }),
            "Flatten layer must have a 4D input, received the following "
            "input: [batch,3,4] (channels last: true)");

  ReshapeNode reshape;
  reshape.inputShapes = {NnDataShape({0, 4, 6}, true, false)};
  reshape.newShape = NnDataShape({0, 24}, true, false);
  // Reshape must keep the element count: 4*6 = 24 passes, 25 does not.
  reshape.stepValidateAndInitPlainInfo();
  EXPECT_EQ(reshape.outputShape, reshape.newShape);
  reshape.newShape = NnDataShape({0, 25}, true, false);
  EXPECT_EQ(errorOf([&] { reshape.stepValidateAndInitPlainInfo(); }),
            "NN reshape: existing shape [batch,4,6] (channels last: true) and "
            "new shape [batch,25] (channels last: true) have different number "
            "of elements");
  // Changing the channels-last flag in the new shape trips an assertion even when the sizes match.
  reshape.newShape = NnDataShape({0, 24}, false, false);
  EXPECT_THROW(reshape.stepValidateAndInitPlainInfo(), assert_error);

  TransposeNode transpose;
  transpose.inputShapes = {NnDataShape({0, 3, 5}, true, false)};
  transpose.perm = {0, 2, 1};
  // The permutation (0,2,1) swaps the two feature axes, so [0,3,5] becomes [0,5,3].
  transpose.stepValidateAndInitPlainInfo();
  EXPECT_EQ(transpose.outputShape, NnDataShape({0, 5, 3}, true, false));
  const std::string start =
    "NN transpose illegal permutation ";
  struct Case
  {
    std::vector<int> perm;
    NnDataShape shape;
    std::string tail; // empty: accepted
  };
  // Each case checks one rule: moving a dynamic batch is refused, the same swap passes with a
  // fixed batch of 2, a repeated axis leaves axis 2 missing, and a two-entry permutation cannot
  // cover an order-3 tensor.
  const std::vector<Case> cases = {
    {{1, 0}, NnDataShape({0, 3}, true, false),
     ", permutation cannot move the batch dimension (0)"},
    {{1, 0}, NnDataShape({2, 3}, true, true), ""},
    {{0, 1, 1}, NnDataShape({0, 3, 5}, true, false),
     ", permutation must include all dimensions, missing dimension 2"},
    {{0, 1}, NnDataShape({0, 3, 5}, true, false),
     ", permutation and tensor must have the same order"},
  };
  for (const Case& c : cases) {
    transpose.inputShapes = {c.shape};
    transpose.perm = c.perm;
    const std::string error =
      errorOf([&] { transpose.stepValidateAndInitPlainInfo(); });
    if (c.tail.empty()) {
      EXPECT_EQ(error, "");
    } else {
      // Each failure must start with the common prefix and contain the case's tail somewhere in
      // the message.
      EXPECT_EQ(error.find(start), 0u) << error;
      EXPECT_NE(error.find(c.tail), std::string::npos) << error;
    }
  }
}

TEST(TensorCircuitTest, LegalSimpleCircuits)
{
  TensorCircuit empty{TensorCircuitConfig()};
  // Each case builds one illegal circuit in a fresh object, and validation must report exactly the
  // paired message.
  std::vector<std::pair<std::function<void(TensorCircuit&)>, std::string>>
    cases = {
      {[](TensorCircuit&) {}, "Tensor circuit is empty"},
      {[](TensorCircuit& c) {
         c.addNode(FLATTEN_NODE, {});
         c.addNode(INPUT_NODE, {});
       },
       "The first node of the tensor circuit be an input node"},
      {[](TensorCircuit& c) {
         c.addNode(INPUT_NODE, {});
         c.addNode(INPUT_NODE, {});
       },
       "Tensor circuit must contain a single input node"},
      {[](TensorCircuit& c) { c.addNode(INPUT_NODE, {}); },
       "Tensor circuit contains an input node only"},
      {[](TensorCircuit& c) {
         auto in = c.addNode(INPUT_NODE, {});
         c.addNode(FLATTEN_NODE, {in});
         // A second flatten with no inputs leaves the graph in two separate parts.
         c.addNode(FLATTEN_NODE, {});
       },
       "Tensor circuit is not a single component"},
      {[](TensorCircuit& c) {
         auto in = c.addNode(INPUT_NODE, {});
         auto r = c.addNode(RESHAPE_NODE, {in});
         auto t = c.addNode(TRANSPOSE_NODE, {in});
         // Flatten takes one input, so feeding it two is refused with both counts in the message.
         c.addNode(FLATTEN_NODE, {r, t});
       },
       "Node Flatten is expected to have 1 inputs, 2 given"},
    };
  for (const auto& entry : cases) {
    TensorCircuit c{TensorCircuitConfig()};
    entry.first(c);
    EXPECT_EQ(errorOf([&] { c.validateLegalSimpleCircuit(); }), entry.second);
  }
  EXPECT_NO_THROW(layoutCircuit().validateLegalSimpleCircuit());

  // Links follow the order of the inputs; consumers ascend.
  TensorCircuit c{TensorCircuitConfig()};
  auto in = c.addNode(INPUT_NODE, {});
  auto r = c.addNode(RESHAPE_NODE, {in});
  auto t = c.addNode(TRANSPOSE_NODE, {in});
  // Inputs are listed in the order passed to addNode: t before r.
  auto f = c.addNode(FLATTEN_NODE, {t, r});
  EXPECT_EQ(f->inputNodes, (std::vector<const TcNode*>{t.get(), r.get()}));
  EXPECT_EQ(c.getNodePtr(3), f);
  // Connecting by graph fills each producer's outputNodes in ascending node index, r (1) before t
  // (2), and leaves the consumer's input order as it was.
  c.connectNodesByGraph();
  EXPECT_EQ(in->outputNodes, (std::vector<const TcNode*>{r.get(), t.get()}));
  EXPECT_EQ(f->inputNodes, (std::vector<const TcNode*>{t.get(), r.get()}));
  // Both layout nodes read the input directly, and the leading first node is the lower of them, 1.
  EXPECT_EQ(c.getNodesFedByInput(), (std::vector<int>{1, 2}));
  EXPECT_EQ(c.getLeadingFirstNodeIndex(), 1);
  // Nodes can be counted by a single type or by a set of types.
  EXPECT_EQ(c.getNumNodes(FLATTEN_NODE), 1);
  EXPECT_EQ(c.getNumNodes({FLATTEN_NODE, INPUT_NODE}), 2);
  // This bare circuit has no HE context and no network config, and the HE run is not available.
  EXPECT_EQ(errorOf([&] { c.getHeContext(); }),
            "Tensor circuit has uninitialized HE");
  EXPECT_EQ(errorOf([&] { c.getNeuralNetConfig(); }), "NeuralNetConfig not set");
  EXPECT_EQ(errorOf([&] { c.runHe({}); }),
            "TensorCircuit::runHe not implemented");
}

TEST(TensorCircuitTest, FlagsCopiesAndWeights)
{
  TensorCircuit c = layoutCircuit();
  EXPECT_EQ(c.getFlagsAsString(), "[init_arch,plain_weights]");
  EXPECT_EQ(TensorCircuit(TensorCircuitConfig()).getFlagsAsString(), "[]");
  // Only flags that are actually set are reported: "x" is absent and ignored, and init_arch is
  // named.
  EXPECT_EQ(errorOf([&] {
              c.assertNoFlags({"x", TensorCircuit::FLAG_INIT_ARCH}, "op");
            }),
            "op: tensor-circuit has flags not allowed in this operation, "
            "[init_arch]");
  // Asking for an empty set of flags succeeds.
  EXPECT_TRUE(c.hasFlags({}));

  NeuralNetConfig netConfig;
  // The copy keeps init_arch but not plain_weights, and it does not take over the network config
  // pointer.
  c.setNeuralNetConfig(&netConfig);
  TensorCircuit copy(c);
  EXPECT_EQ(copy.getFlagsAsString(), "[init_arch]");
  EXPECT_EQ(errorOf([&] { copy.getNeuralNetConfig(); }), "NeuralNetConfig not set");
  ASSERT_EQ(copy.getNumNodes(), c.getNumNodes());
  // Nodes are new objects with the same type and shape, each pointing back to the copy.
  for (int i = 0; i < c.getNumNodes(); ++i) {
    EXPECT_NE(&copy.getNode(i), &c.getNode(i));
    EXPECT_EQ(copy.getNode(i).getType(), c.getNode(i).getType());
    EXPECT_EQ(copy.getNode(i).outputShape, c.getNode(i).outputShape);
    EXPECT_EQ(copy.getNode(i).tensorCircuit, &copy);
  }
  // Input links point into the copy, and the transpose keeps its permutation.
  EXPECT_EQ(copy.getNode(2).inputNodes.at(0), &copy.getNode(1));
  EXPECT_EQ(std::dynamic_pointer_cast<TransposeNode>(copy.getNodePtr(2))->perm,
            (std::vector<int>{0, 2, 3, 1}));

  // Copying into c from the copy fails because the source lacks plain_weights, and the message is
  // prefixed with the operation; copying from c into the copy works and sets the flag on the copy.
  EXPECT_EQ(errorOf([&] { c.copyPlainWeights(copy); }),
            "copying plain weights: tensor-circuit is missing required flags "
            "[plain_weights]");
  copy.copyPlainWeights(c);
  EXPECT_TRUE(copy.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));

  TensorCircuit assigned{TensorCircuitConfig()};
  assigned.setNeuralNetConfig(&netConfig);
  // Assignment keeps the target's own network config pointer, drops plain_weights as the copy
  // constructor does, and rebuilds the links inside the target.
  assigned = c;
  EXPECT_EQ(&assigned.getNeuralNetConfig(), &netConfig);
  EXPECT_EQ(assigned.getFlagsAsString(), "[init_arch]");
  EXPECT_EQ(assigned.getNode(3).inputNodes.at(0), &assigned.getNode(2));
}

TEST(TensorCircuitTest, SaveAndLoad)
{
  TensorCircuit c = layoutCircuit();
  // Non-default config values and a per-node scale are set so the round trip can show that they
  // are stored.
  c.config.reservedOptionalFlag = true;
  c.config.reservedOptionalInt = 7;
  c.config.mode = "transformer_3d";
  c.getNode(1).inputScaleFactors = {2.5};
  const std::string saved = savedForm(c);
  TensorCircuit loaded{TensorCircuitConfig()};
  std::istringstream in(saved);
  // load returns the number of bytes read, which must be the whole saved form, and saving the
  // loaded circuit must reproduce that form byte for byte.
  EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(saved.size()));
  EXPECT_EQ(savedForm(loaded), saved);
  EXPECT_EQ(loaded.config, c.config);
  EXPECT_EQ(loaded.getNode(3).tags, (std::set<std::string>{"end", "root"}));
  EXPECT_EQ(loaded.getNode(1).name, "r1");
  // Links, owner pointers and node indices are rebuilt inside the loaded circuit.
  EXPECT_EQ(loaded.getNode(2).inputNodes.at(0), &loaded.getNode(1));
  EXPECT_EQ(loaded.getNode(2).tensorCircuit, &loaded);
  EXPECT_EQ(loaded.getNode(2).index, 2);

  // Absent optionals are cleared by a load.
  TensorCircuitConfig plain;
  // Loading a default config over one with the optionals set must give the default back, so a load
  // resets any optional that the stream lacks.
  TensorCircuitConfig target = c.config;
  std::istringstream plainIn(savedForm(plain));
  target.load(plainIn);
  EXPECT_EQ(target, plain);

  // A node count that disagrees with the graph, or a cut stream, changes
  // nothing.
  TensorCircuit other = layoutCircuit();
  // other is saved before the bad loads so that any partial change would show.
  const std::string before = savedForm(other);
  std::string wrongCount = saved;
  // The byte right after the saved config is set to 9, so the count read there disagrees with the
  // four nodes; the second bad stream drops the last five bytes.
  const size_t countAt = saved.find(savedForm(c.config)) + savedForm(c.config).size();
  wrongCount[countAt] = 9;
  for (const std::string& bad : {wrongCount, saved.substr(0, saved.size() - 5)}) {
    std::istringstream badIn(bad);
    // Each bad load throws std::runtime_error and leaves other byte-identical, so a load either
    // completes or changes nothing.
    EXPECT_THROW(other.load(badIn), std::runtime_error);
    EXPECT_EQ(savedForm(other), before);
  }
}

TEST(TensorCircuitTest, ForwardPass)
{
  // The layout circuit against numpy.
  std::ifstream in(getTestDataDir() + "/ai/circuit_case.txt");
  // Each line is a key followed by numbers, and the numbers accumulate under that key: the input,
  // its shape, the expected output and its shape.
  ASSERT_TRUE(in);
  std::map<std::string, std::vector<double>> values;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    for (double v; words >> v;)
      values[key].push_back(v);
  }
  auto toShape = [](const std::vector<double>& v) {
    return std::vector<int>(v.begin(), v.end());
  };
  DoubleTensor input;
  // Shapes are stored as numbers in the file and are turned into ints.
  input.init(toShape(values["input_shape"]), values["input"], false);

  // The circuit goes through save and load first, so the pass runs on the loaded copy.
  TensorCircuit built = layoutCircuit();
  std::istringstream savedIn(savedForm(built));
  TensorCircuit c{TensorCircuitConfig()};
  c.load(savedIn);
  const DoubleTensor out = runLast(c, input);
  // Shape and values must equal the numpy results exactly, with no tolerance.
  EXPECT_EQ(out.getShape(), toShape(values["output_shape"]));
  EXPECT_EQ(out.getFlattened(false), values["output"]);

  // Every node's output is kept; the input is brought to the input order.
  TensorCircuit image{TensorCircuitConfig()};
  // In a two-node circuit every node's slot is filled: the [1,2,2] input is brought to the input
  // node's order 4 as [1,2,2,1], and flatten yields its four values in order.
  auto imageIn = image.addNode(INPUT_NODE, {});
  imageIn->inputShapes.push_back(NnDataShape({0, 2, 2, 1}, true, false));
  image.addNode(FLATTEN_NODE, {imageIn});
  for (int i = 0; i < 2; ++i)
    image.getNode(i).stepValidateAndInitPlainInfo();
  image.setFlags({TensorCircuit::FLAG_INIT_ARCH, TensorCircuit::FLAG_PLAIN_WEIGHTS});
  std::vector<DoubleTensor> outputs(2);
  TcComputeForwardPlain(outputs).apply(
    image, {std::make_shared<const DoubleTensor>(countingTensor({1, 2, 2}, 0)),
            std::make_shared<const DoubleTensor>(countingTensor({9}, 0))});
  EXPECT_EQ(outputs[0].getShape(), (std::vector<int>{1, 2, 2, 1}));
  EXPECT_EQ(outputs[1].getFlattened(false), (std::vector<double>{0, 1, 2, 3}));

  // Transpose backward undoes forward.
  const TcNode& transpose = c.getNode(2);
  // x of shape [3,2,3,4] under (0,2,3,1) becomes [3,3,4,2]; the backward step undoes the
  // permutation, giving back the values in x's order.
  const DoubleTensor x = countingTensor({3, 2, 3, 4});
  const DoubleTensor y = transpose.tcComputeForwardPlain({x});
  EXPECT_EQ(y.getShape(), (std::vector<int>{3, 3, 4, 2}));
  const std::vector<DoubleTensor> back = transpose.tcComputeBackwardPlain(y, {x});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].getFlattened(false), x.getFlattened(false));

  // A failing node is named, with its error nested.
  std::dynamic_pointer_cast<TransposeNode>(c.getNodePtr(2))->perm = {0, 7, 3, 1};
  // Axis 7 does not exist in an order-4 tensor, so the transpose fails during the pass.
  try {
    runLast(c, input);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The pass wraps the failure in an outer error that names the node kind and nests the original
    // error, so rethrow_if_nested raises it.
    EXPECT_EQ(std::string(e.what()).find("Tensor circuit plain forward pass of "
                                         "Transpose layer failed: "),
              0u)
      << e.what();
    EXPECT_THROW(std::rethrow_if_nested(e), std::exception);
  }

  // Without the weights flag nothing runs.
  c.clearFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  // Without plain_weights the pass throws before writing anything, so the first slot keeps its
  // default size.
  std::vector<DoubleTensor> untouched(c.getNumNodes());
  EXPECT_EQ(errorOf([&] {
              TcComputeForwardPlain(untouched).apply(
                c, {std::make_shared<const DoubleTensor>(input)});
            }),
            "Running compute-forward-plain: tensor-circuit is missing required "
            "flags [plain_weights]");
  EXPECT_EQ(untouched[0].size(), DoubleTensor().size());
  // A single slot for a four-node circuit is refused up front.
  std::vector<DoubleTensor> tooFew(1);
  EXPECT_THROW(TcComputeForwardPlain(tooFew).apply(
                 c, {std::make_shared<const DoubleTensor>(input)}),
               std::invalid_argument);
}

TEST(TensorCircuitTest, InputOrderFlattenOrderAndVerbosePrints)
{
  // An input-only circuit brings the input to the input node's order, in
  // both directions.
  TensorCircuit only{TensorCircuitConfig()};
  auto in = only.addNode(INPUT_NODE, {});
  // The input node expects order 4, [0,3,1,1], so a [2,3] tensor is padded with trailing ones to
  // [2,3,1,1].
  in->inputShapes.push_back(NnDataShape({0, 3, 1, 1}, true, false));
  in->stepValidateAndInitPlainInfo();
  only.setFlags({TensorCircuit::FLAG_INIT_ARCH, TensorCircuit::FLAG_PLAIN_WEIGHTS});
  EXPECT_EQ(runLast(only, countingTensor({2, 3})).getShape(),
            (std::vector<int>{2, 3, 1, 1}));
  // With the expected shape changed to [0,3], a [2,3,1,1] tensor is brought down to [2,3].
  in->inputShapes[0] = NnDataShape({0, 3}, true, false);
  EXPECT_EQ(runLast(only, countingTensor({2, 3, 1, 1})).getShape(),
            (std::vector<int>{2, 3}));

  // Flatten reads the tensor as it comes: channels last gives pixel-major
  // features, channels first channel-major ones.
  DoubleTensor last({1, 2, 2, 2});
  DoubleTensor first({1, 2, 2, 2});
  // Both tensors hold 4h + 2w + ch for the same pixel and channel, stored in opposite layouts.
  for (int h = 0; h < 2; ++h)
    for (int w = 0; w < 2; ++w)
      for (int ch = 0; ch < 2; ++ch) {
        last.at(0, h, w, ch) = 4 * h + 2 * w + ch;
        first.at(0, ch, h, w) = 4 * h + 2 * w + ch;
      }
  FlattenNode flatten;
  // Flatten reads each tensor in storage order: channels last gives 0 to 7, while channels first
  // reads channel 0 at every pixel (0, 2, 4, 6) before channel 1.
  EXPECT_EQ(flatten.tcComputeForwardPlain({last}).getFlattened(false),
            (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(flatten.tcComputeForwardPlain({first}).getFlattened(false),
            (std::vector<double>{0, 2, 4, 6, 1, 3, 5, 7}));

  // Verbose prints: none at verbosity 0; shapes and tensors at 4.
  TensorCircuit c = layoutCircuit();
  MockupContext he;
  c.setHeContext(he);
  const DoubleTensor input = countingTensor({1, 24});
  // stdout is captured around each run, and the default verbosity prints nothing.
  testing::internal::CaptureStdout();
  runLast(c, input);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // At verbosity 4 each node prints a header with its type and name, its input shapes and its
  // output shape; flatten has no name, so no parentheses follow it.
  c.config.verbosity = 4;
  testing::internal::CaptureStdout();
  runLast(c, input);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("\n=== [forward] Reshape (r1)\n1 inputs:\n   input #0 "
                         "shape: [1,24]\n"),
            std::string::npos)
    << printed;
  EXPECT_NE(printed.find("   Output shape: [1,24]\n"), std::string::npos);
  EXPECT_NE(printed.find("=== [forward] Flatten\n"), std::string::npos);
}
