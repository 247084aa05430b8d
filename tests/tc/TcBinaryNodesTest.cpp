// Element-wise, concatenation, matrix-product, slice, squeeze and unsqueeze
// nodes: the batch-dimension and shape refusals, resolved axes, the scale
// rules of two-input nodes, minimal tile orders, saved forms and the merging
// of slice chains.

#include <gtest/gtest.h>

#include <sstream>

#include "ai/ModelMode.h"
#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/tc/TcComputeForwardPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/BinaryOpNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "hebase/utils/Assert.h"

using namespace tilecrypt;

namespace {

// Describes one node to build: its type, its input shapes with dimension 0 as the batch, and the
// optional fields that only some node kinds read.
struct NodeDesc
{
  NodeType type;
  std::vector<std::vector<int>> inputs; // batch entry 0 unless fixed
  // Passed as the third NnDataShape argument; the fixed cases give dimension 0 a real batch size.
  bool fixed = false;
  std::vector<int> weight = {};
  int axis = 0;                          // concat, reduce
  bool left = true;                      // unary weight side
  std::vector<int> axes = {};            // squeeze, unsqueeze, slice
  std::vector<int> starts = {};
  std::vector<int> ends = {};
};

// Builds a node of the given type bound to the circuit without calling addNode. It sets input
// shapes and at most one plain weight, then copies the weight side, axis, axes or slice bounds
// only into node kinds that have them, found by dynamic_pointer_cast.
std::shared_ptr<TcNode> make(const NodeDesc& s, TensorCircuit& c)
{
  std::shared_ptr<TcNode> node = TcNode::constructByType(s.type);
  node->tensorCircuit = &c;
  for (const std::vector<int>& in : s.inputs)
    node->inputShapes.push_back(NnDataShape(in, true, s.fixed));
  if (!s.weight.empty())
    node->setPlainWeightShape(0, s.weight);
  if (auto n = std::dynamic_pointer_cast<ElementwiseBroadcastingUnaryNode>(node))
    n->weightIsLeftOperand = s.left;
  if (auto n = std::dynamic_pointer_cast<MatMulUnaryNode>(node))
    n->weightIsLeftOperand = s.left;
  if (auto n = std::dynamic_pointer_cast<ConcatNode>(node))
    n->axis = s.axis;
  if (auto n = std::dynamic_pointer_cast<ReduceNode>(node))
    n->axis = s.axis;
  if (auto n = std::dynamic_pointer_cast<SqueezeNode>(node))
    n->axes = s.axes;
  if (auto n = std::dynamic_pointer_cast<UnsqueezeNode>(node))
    n->axes = s.axes;
  if (auto n = std::dynamic_pointer_cast<SliceNode>(node)) {
    n->axes = s.axes;
    n->starts = s.starts;
    n->ends = s.ends;
  }
  return node;
}

// Runs plain validation and returns the exception text, or an empty string when validation passes,
// so refusals can be compared as text.
std::string validationError(TcNode& node)
{
  try {
    node.stepValidateAndInitPlainInfo();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

} // namespace

TEST(TcBinaryNodesTest, ShapeRefusals)
{
  struct Case
  {
    NodeDesc desc;
    std::string begins;
    std::string contains;
  };
  const std::string nnElementwise =
    "NN cannot perform element-wise binary operation with broadcasting on ";
  // Covers two-input element-wise and matrix products, weight-operand nodes, concat and reduce
  // axes, squeeze and unsqueeze axes, and slice bounds. Slice axes must be in range and distinct,
  // their bounds lists must be equally long, and each range must meet 0 <= start < end <= size. An
  // unfixed batch has size 0, so no range on axis 0 fits, as the last case shows.
  const std::vector<Case> cases = {
    {{ADD_BINARY_NODE, {{0, 3, 4}, {0, 4}}}, nnElementwise + "two tensors", "order of input shapes must be the same"},
    {{MUL_BINARY_NODE, {{0, 3}, {0, 4}}}, "Cannot add/multiply tensors of shapes ", "[2,3]"},
    {{MATMUL_BINARY_NODE, {{0, 3, 4}, {0, 5, 6}}}, "Cannot multiply two matrices of shapes ", "[2,3,4]"},
    {{MATMUL_BINARY_NODE, {{0, 4}, {0, 4}}}, "NN cannot matrix-multiplay two tensors", "at least 3D"},
    {{MATMUL_BINARY_NODE, {{0, 2, 3, 4}, {0, 4, 5}}}, "NN cannot matrix-multiplay two tensors", "order of input shapes must be the same"},
    {{MATMUL_BINARY_NODE, {{6, 3, 4}, {4, 4, 5}}, true}, "Cannot add/multiply tensors of shapes ", ""},
    {{ADD_UNARY_NODE, {{0, 3, 4}}, false, {2, 3, 4}}, nnElementwise + "a tensor", "dimension 0 of the weight"},
    {{SUB_UNARY_NODE, {{0, 3, 4}}, false, {1, 1, 3, 4}}, nnElementwise + "a tensor", "cannot be bigger"},
    {{MUL_UNARY_NODE, {{0, 3, 4}}, false, {3, 5}}, "Cannot add/multiply tensors of shapes ", "[2,3,4]"},
    {{MATMUL_UNARY_NODE, {{0, 4}}, false, {7, 4}, 0, true}, "NN cannot matrix-multiplay a tensor", "left tensor"},
    {{MATMUL_UNARY_NODE, {{0, 4}}, false, {1, 4, 7}, 0, false}, "NN cannot matrix-multiplay a tensor", "cannot be bigger"},
    {{MATMUL_UNARY_NODE, {{0, 4}}, false, {4}, 0, false}, "Assertion", "otherShape.size() > 1"},
    {{CONCAT_NODE, {{0, 4, 2}, {0, 4, 3}}, false, {}, 1}, "The two inputs of Concat layer", " with axis 1"},
    {{CONCAT_NODE, {{0, 4, 2}, {0, 4, 3}}, false, {}, 0}, "Illegal axis for Concat", "batch dimension"},
    {{CONCAT_NODE, {{0, 4, 2}, {0, 4, 3}}, false, {}, -4}, "Illegal axis -4 for Concat", ""},
    {{REDUCE_MEAN_NODE, {{0, 4, 2}}, false, {}, 0}, "Illegal axis for Reduce_Mean", ""},
    {{SQUEEZE_NODE, {{0, 3, 1}}, false, {}, 0, true, {0}}, "Illegal axis 0 for squeeze with input ", ", dimension size is not 1"},
    {{SQUEEZE_NODE, {{4, 3, 1}}, true, {}, 0, true, {1}}, "Illegal axis 1 for squeeze with input ", ", dimension size is not 1"},
    {{UNSQUEEZE_NODE, {{0, 3}}, false, {}, 0, true, {0}}, "Illegal axis 0 for unsqueeze, cannot unsqueeze before the batch dimension", ""},
    {{UNSQUEEZE_NODE, {{4, 3}}, true, {}, 0, true, {3}}, "Illegal axis 3 for unsqueeze with input of order 3", ""},
    {{UNSQUEEZE_NODE, {{4, 3}}, true}, "Empty axes were provided to Unsqueeze", ""},
    {{SLICE_NODE, {{0, 10, 8}}, false, {}, 0, true, {1}, {2}, {5, 6}}, "Node Slice has invalid slice", "same length"},
    {{SLICE_NODE, {{0, 10, 8}}, false, {}, 0, true, {}, {}, {}}, "Node Slice has invalid slice", "no axis"},
    {{SLICE_NODE, {{0, 10, 8}}, false, {}, 0, true, {3}, {0}, {1}}, "Node Slice has invalid slice", "axis 3 is outside"},
    {{SLICE_NODE, {{0, 10, 8}}, false, {}, 0, true, {-1}, {0}, {1}}, "Node Slice has invalid slice", "axis -1 is outside"},
    {{SLICE_NODE, {{0, 10, 8}}, false, {}, 0, true, {1, 1}, {0, 1}, {2, 3}}, "Node Slice has invalid slice", "listed twice"},
    {{SLICE_NODE, {{0, 10, 8}}, false, {}, 0, true, {1}, {4}, {4}}, "Node Slice has invalid slice", "0 <= start < end <= 10"},
    {{SLICE_NODE, {{0, 10, 8}}, false, {}, 0, true, {2}, {-1}, {3}}, "Node Slice has invalid slice", "0 <= start < end <= 8"},
    {{SLICE_NODE, {{0, 10, 8}}, false, {}, 0, true, {2}, {2}, {9}}, "Node Slice has invalid slice", "0 <= start < end <= 8"},
    {{SLICE_NODE, {{0, 10, 8}}, false, {}, 0, true, {0}, {0}, {1}}, "Node Slice has invalid slice", "0 <= start < end <= 0"},
  };
  // A fresh circuit per case keeps one refusal from affecting the next.
  for (const Case& k : cases) {
    TensorCircuit c{TensorCircuitConfig()};
    auto node = make(k.desc, c);
    const std::string error = validationError(*node);
    // For the "Assertion" case the prefix is not required; finding the expected condition text is
    // enough.
    EXPECT_EQ(error.find(k.begins) == 0 || (k.begins == "Assertion" && error.find(k.contains) != std::string::npos), true)
      << node->getTypeAsString() << ": " << error;
    EXPECT_NE(error.find(k.contains), std::string::npos)
      << node->getTypeAsString() << ": " << error;
    // A refused node must not keep a partly built output shape.
    EXPECT_EQ(node->outputShape.getOrder(), 0) << node->getTypeAsString();
  }
}

TEST(TcBinaryNodesTest, OutputShapesAndResolvedAxes)
{
  struct Case
  {
    NodeDesc desc;
    std::vector<int> output;
    std::vector<int> resolved; // axis or axes after validation
  };
  // Broadcasting expands size-1 dimensions: [0,3,1] with [0,1,4] gives [0,3,4]. A left weight
  // [7,4] times input [0,4,5] gives [0,7,5]. A right weight [4,7] turns [0,4] into [0,7].
  const std::vector<Case> cases = {
    {{ADD_BINARY_NODE, {{0, 3, 1}, {0, 1, 4}}}, {0, 3, 4}, {}},
    {{SUB_BINARY_NODE, {{5, 3, 4}, {1, 4}}, true}, {5, 3, 4}, {}},
    {{MATMUL_BINARY_NODE, {{0, 3, 4}, {0, 4, 5}}}, {0, 3, 5}, {}},
    {{MATMUL_BINARY_NODE, {{6, 3, 4}, {1, 4, 5}}, true}, {6, 3, 5}, {}},
    {{ADD_UNARY_NODE, {{0, 3, 4}}, false, {1, 3, 4}}, {0, 3, 4}, {}},
    {{MUL_UNARY_NODE, {{5, 3, 4}}, true, {5, 3, 4}}, {5, 3, 4}, {}},
    {{MATMUL_UNARY_NODE, {{0, 4}}, false, {4, 7}, 0, false}, {0, 7}, {}},
    {{MATMUL_UNARY_NODE, {{0, 4, 5}}, false, {7, 4}, 0, true}, {0, 7, 5}, {}},
    {{CONCAT_NODE, {{0, 4, 2}, {0, 4, 3}}, false, {}, -1}, {0, 4, 5}, {2}},
    {{SQUEEZE_NODE, {{0, 3, 1}}}, {0, 3}, {2}},
    {{SQUEEZE_NODE, {{4, 3, 1}}, true, {}, 0, true, {-1}}, {4, 3}, {2}},
    {{UNSQUEEZE_NODE, {{4, 3}}, true, {}, 0, true, {-1, 1}}, {4, 1, 3, 1}, {1, 3}},
    {{SLICE_NODE, {{1, 10, 8}}, true, {}, 0, true, {1}, {2}, {5}}, {1, 3, 8}, {1}},
    {{SLICE_NODE, {{1, 10, 8}}, true, {}, 0, true, {1, 2}, {0, 4}, {10, 8}}, {1, 10, 4}, {1, 2}},
  };
  for (const Case& k : cases) {
    TensorCircuit c{TensorCircuitConfig()};
    auto node = make(k.desc, c);
    node->stepValidateAndInitPlainInfo();
    EXPECT_EQ(node->outputShape.getDimSizes(), k.output) << node->getTypeAsString();
    // Validation writes resolved axes back into the node, counted with the batch dimension. Concat
    // axis -1 on order 3 becomes 2, and squeeze with no axes picks the size-1 dimension 2.
    // Unsqueeze {-1,1} resolves against the order-4 output to {1,3}.
    if (auto n = std::dynamic_pointer_cast<ConcatNode>(node))
      EXPECT_EQ(std::vector<int>{n->axis}, k.resolved);
    if (auto n = std::dynamic_pointer_cast<SqueezeNode>(node))
      EXPECT_EQ(n->axes, k.resolved);
    if (auto n = std::dynamic_pointer_cast<UnsqueezeNode>(node))
      EXPECT_EQ(n->axes, k.resolved);
    if (auto n = std::dynamic_pointer_cast<SliceNode>(node))
      EXPECT_EQ(n->axes, k.resolved);
  }
}

TEST(TcBinaryNodesTest, IndexOfOtherAndScales)
{
  struct Case
  {
    std::vector<int> a, b;
    bool transformer;
    int other;
  };
  // Outside transformer mode, the input with fewer elements is the other one and a tie picks input
  // 1. In transformer mode input 1 is chosen even when it is larger.
  const std::vector<Case> cases = {
    {{0, 10}, {0, 5}, false, 1}, // the batch dimension does not count
    {{0, 5}, {0, 10}, false, 0},
    {{0, 5}, {0, 5}, false, 1},
    {{0, 5}, {0, 10}, true, 1},
  };
  for (const Case& k : cases) {
    TensorCircuitConfig config;
    if (k.transformer)
      config.mode = ModelMode::TRANSFORMER_MODE;
    TensorCircuit c(config);
    auto node = std::dynamic_pointer_cast<BinaryOpNode>(
      make({ADD_BINARY_NODE, {k.a, k.b}}, c));
    EXPECT_EQ(node->getIndexOfOther(), k.other);
  }
  // This node has no tensorCircuit to read the mode from, and getIndexOfOther throws.
  AddBinaryNode outside;
  outside.inputShapes = {NnDataShape({0, 5}, true, false), NnDataShape({0, 5}, true, false)};
  EXPECT_THROW(outside.getIndexOfOther(), std::runtime_error);

  // Inputs of 8 and 4 elements with scales 4 and 2: input 1 is the other.
  TensorCircuit c{TensorCircuitConfig()};
  // Input 1, [0,4,1] with 4 elements, is the other; input 0, [0,2,4] with 8, has scale 4. Mul and
  // matmul output the product 4*2 = 8 and keep multiplier 1. Setting 32 doubles each input to 8
  // and 4. Add, sub and concat output the main scale 4 and set the multiplier to 4/2 = 2. Setting
  // 12 gives inputs 12 and 12/2 = 6.
  for (NodeType type : {ADD_BINARY_NODE, SUB_BINARY_NODE, CONCAT_NODE,
                        MUL_BINARY_NODE, MATMUL_BINARY_NODE}) {
    auto node = std::dynamic_pointer_cast<BinaryOpNode>(
      make({type, {{0, 2, 4}, {0, 4, 1}}}, c));
    // Sized to two slots first, since setInputScaleFactor writes by index.
    node->inputScaleFactors = {0, 0};
    node->setInputScaleFactor(4, 0);
    node->setInputScaleFactor(2, 1);
    if (node->isMultiplicativeBinaryOp()) {
      EXPECT_EQ(node->getOutputScaleFactor(), 8);
      EXPECT_EQ(node->otherScaleMultiplier, 1);
      node->setOutputScaleFactor(32);
      EXPECT_EQ(node->getInputScaleFactors(), (std::vector<double>{8, 4}));
      EXPECT_EQ(node->otherScaleMultiplier, 1);
    } else {
      EXPECT_EQ(node->getOutputScaleFactor(), 4);
      EXPECT_EQ(node->otherScaleMultiplier, 2);
      node->setOutputScaleFactor(12);
      EXPECT_EQ(node->getInputScaleFactors(), (std::vector<double>{12, 6}));
      EXPECT_EQ(node->otherScaleMultiplier, 2);
    }
    EXPECT_DOUBLE_EQ(node->getOutputScaleFactor(), node->isMultiplicativeBinaryOp() ? 32 : 12);
  }
  // The main input may be either: scales 3 and 6 with input 1 the other.
  auto add = std::dynamic_pointer_cast<BinaryOpNode>(make({ADD_BINARY_NODE, {{0, 5}, {0, 5}}}, c));
  add->inputScaleFactors = {3, 6};
  // With main scale 3 and other scale 6 the multiplier is 3/6 = 0.5. An output of 6 then needs
  // inputs 6 and 6/0.5 = 12.
  add->handleInputScaleFactors();
  EXPECT_EQ(add->otherScaleMultiplier, 0.5);
  add->setOutputScaleFactor(6);
  EXPECT_EQ(add->getInputScaleFactors(), (std::vector<double>{6, 12}));
  EXPECT_EQ(add->getOutputScaleFactor(), 6);

  // One-input kinds: additive ones pass the scale through, the products with
  // a weight set input and output apart.
  for (NodeType type : {ADD_UNARY_NODE, SUB_UNARY_NODE, MUL_UNARY_NODE,
                        MATMUL_UNARY_NODE, SLICE_NODE, SQUEEZE_NODE, UNSQUEEZE_NODE}) {
    // Each node is wired to a fresh input node. An input scale of 2 passes through to the output
    // for additive and shape-changing kinds, while the weight products keep the output scale 5 set
    // beforehand.
    auto node = make({type, {{0, 3, 4}}}, c);
    auto in = c.addNode(INPUT_NODE, {});
    node->inputNodes = {in.get()};
    node->inputScaleFactors = {0};
    node->outputMetadata.scaleFactor = 5;
    node->setInputScaleFactor(2, 0);
    const bool independent = type == MUL_UNARY_NODE || type == MATMUL_UNARY_NODE;
    EXPECT_EQ(node->isOutputScaleIndependentOfInputScale(), independent);
    EXPECT_EQ(node->getOutputScaleFactor(), independent ? 5 : 2);
  }
}

TEST(TcBinaryNodesTest, MinApplicableTileOrder)
{
  // The order grows with the operands' order, and a leading size-1 dimension lowers it by one:
  // [1,3,4] gives 3 where [2,3,4] gives 4, and [1,2,3,4] gives 4.
  EXPECT_EQ(BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder({2, 3, 4}, {2, 4, 5}), 4);
  EXPECT_EQ(BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder({1, 3, 4}, {1, 4, 5}), 3);
  EXPECT_EQ(BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder({2, 4}, {4, 7}), 3);
  EXPECT_EQ(BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder({2, 3, 4}, {4, 5}), 4);
  EXPECT_EQ(BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder({1, 2, 3, 4}, {4, 5}), 4);

  TensorCircuit c{TensorCircuitConfig()};
  struct Case
  {
    NodeDesc desc;
    int order;
  };
  // Node results match the helper. An unfixed batch gives the same result as a batch above 1
  // ([0,3,4] gives 4), while a fixed batch of 1 gives 3.
  const std::vector<Case> cases = {
    {{MATMUL_BINARY_NODE, {{0, 3, 4}, {0, 4, 5}}}, 4},
    {{MATMUL_BINARY_NODE, {{1, 3, 4}, {1, 4, 5}}, true}, 3},
    {{MATMUL_UNARY_NODE, {{0, 4}}, false, {4, 7}, 0, false}, 3},
    {{MATMUL_UNARY_NODE, {{0, 4, 5}}, false, {7, 4}, 0, true}, 4},
    {{ADD_BINARY_NODE, {{0, 3, 4}, {0, 1, 4}}}, 3},
  };
  for (const Case& k : cases) {
    auto node = make(k.desc, c);
    node->stepValidateAndInitPlainInfo();
    EXPECT_EQ(node->getMinApplicableTileOrder(), k.order) << node->getTypeAsString();
  }
  MatMulUnaryNode unary;
  unary.setPlainWeightShape(0, {3, 4});
  // Counts weight elements: 3*4 = 12 for both product kinds.
  EXPECT_EQ(unary.getNumParameters(), 12);
  MulUnaryNode mul;
  mul.setPlainWeightShape(0, {3, 4});
  EXPECT_EQ(mul.getNumParameters(), 12);
}

TEST(TcBinaryNodesTest, SaveAndLoadEveryKind)
{
  TensorCircuit c{TensorCircuitConfig()};
  const std::vector<NodeDesc> descs = {
    {ADD_BINARY_NODE, {{0, 3, 4}, {0, 1, 4}}},
    {SUB_BINARY_NODE, {{0, 3, 4}, {0, 1, 4}}},
    {MUL_BINARY_NODE, {{0, 3, 4}, {0, 1, 4}}},
    {CONCAT_NODE, {{0, 4, 2}, {0, 4, 3}}, false, {}, 2},
    {MATMUL_BINARY_NODE, {{0, 3, 4}, {0, 4, 5}}},
    {ADD_UNARY_NODE, {{0, 3, 4}}, false, {3, 4}, 0, false},
    {SUB_UNARY_NODE, {{0, 3, 4}}, false, {3, 4}, 0, false},
    {MUL_UNARY_NODE, {{0, 3, 4}}, false, {3, 4}, 0, false},
    {MATMUL_UNARY_NODE, {{0, 3, 4}}, false, {4, 2}, 0, false},
    {SLICE_NODE, {{0, 10, 8}}, false, {}, 0, true, {1, 2}, {2, 0}, {5, 3}},
    {SQUEEZE_NODE, {{0, 3, 1}}, false, {}, 0, true, {-1}},
    {UNSQUEEZE_NODE, {{0, 3}}, false, {}, 0, true, {-1, 1}},
  };
  std::streamoff addSize = 0;
  std::streamoff concatSize = 0;
  // For each kind, a fresh node of the same type loads exactly the byte count save wrote, and
  // saving it again must give the same bytes. A clone without weights also saves those bytes.
  for (const NodeDesc& desc : descs) {
    auto node = make(desc, c);
    node->stepValidateAndInitPlainInfo();
    if (auto b = std::dynamic_pointer_cast<BinaryOpNode>(node))
      b->otherScaleMultiplier = 0.25;
    std::stringstream s;
    const std::streamoff written = node->save(s);
    auto back = TcNode::constructByType(desc.type);
    back->tensorCircuit = &c;
    EXPECT_EQ(back->load(s), written) << node->getTypeAsString();
    std::stringstream again;
    back->save(again);
    EXPECT_EQ(again.str(), s.str()) << node->getTypeAsString();
    std::stringstream cloned;
    node->cloneWithoutWeights()->save(cloned);
    EXPECT_EQ(cloned.str(), s.str()) << node->getTypeAsString();
    if (desc.type == ADD_BINARY_NODE)
      addSize = written;
    if (desc.type == CONCAT_NODE) {
      concatSize = written;
      EXPECT_EQ(std::dynamic_pointer_cast<ConcatNode>(back)->axis, 2);
      EXPECT_EQ(std::dynamic_pointer_cast<BinaryOpNode>(back)->otherScaleMultiplier, 0.25);
    }
    if (desc.type == MATMUL_UNARY_NODE || desc.type == SUB_UNARY_NODE)
      EXPECT_EQ(back->getWeightNames(), std::vector<std::string>{"weights"});
    if (desc.type == UNSQUEEZE_NODE)
      EXPECT_EQ(std::dynamic_pointer_cast<UnsqueezeNode>(back)->axes, (std::vector<int>{1, 3}));
  }
  // Concat's saved form is exactly 4 bytes longer than add's.
  EXPECT_EQ(concatSize, addSize + 4);
  // Fresh nodes: weight on the left, multiplier 1.
  EXPECT_TRUE(std::dynamic_pointer_cast<MatMulUnaryNode>(TcNode::constructByType(MATMUL_UNARY_NODE))->weightIsLeftOperand);
  EXPECT_TRUE(std::dynamic_pointer_cast<ElementwiseBroadcastingUnaryNode>(TcNode::constructByType(SUB_UNARY_NODE))->weightIsLeftOperand);
  EXPECT_EQ(std::dynamic_pointer_cast<BinaryOpNode>(TcNode::constructByType(MATMUL_BINARY_NODE))->otherScaleMultiplier, 1.0);
}

namespace {

struct SliceDesc
{
  // One slice node's settings: axes with start and end lists of matching length.
  std::vector<int> axes, starts, ends;
};

/// input [0, 12, 8] -> slices in a chain -> sum over axis 2; with
/// extraConsumer the first slice also feeds a second sum.
void buildSliceChain(TensorCircuit& c, const std::vector<SliceDesc>& slices,
                     bool extraConsumer = false)
{
  // The input node holds the shape, and each slice feeds the next. Only the first slice is kept
  // for the optional second consumer.
  auto prev = c.addNode(INPUT_NODE, {});
  prev->inputShapes.push_back(NnDataShape({0, 12, 8}, true, false));
  std::shared_ptr<TcNode> first;
  for (const SliceDesc& s : slices) {
    auto node = std::dynamic_pointer_cast<SliceNode>(c.addNode(SLICE_NODE, {prev}));
    node->axes = s.axes;
    node->starts = s.starts;
    node->ends = s.ends;
    if (!first)
      first = node;
    prev = node;
  }
  std::dynamic_pointer_cast<ReduceNode>(c.addNode(REDUCE_SUM_NODE, {prev}))->axis = 2;
  if (extraConsumer)
    std::dynamic_pointer_cast<ReduceNode>(c.addNode(REDUCE_SUM_NODE, {first}))->axis = 2;
}

// Works on a copy so the circuit passed in stays unvalidated and can still be aggregated. The
// plain forward pass stores each node's output by index, and the last node's output is returned.
DoubleTensor runLast(const TensorCircuit& c, const DoubleTensor& x)
{
  TensorCircuit run(c); // no weights to load
  StepValidatePlainCircuitAndInitPlainInfo().apply(run);
  run.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
  std::vector<DoubleTensor> outputs(run.getNumNodes());
  TcComputeForwardPlain(outputs).apply(run, {std::make_shared<const DoubleTensor>(x)});
  return outputs.at(run.getLastNodeIndex());
}

} // namespace

TEST(TcBinaryNodesTest, AggregateSliceNodes)
{
  struct Case
  {
    std::vector<SliceDesc> chain;
    bool extraConsumer;
    int slicesLeft;
    SliceDesc merged; // of the first slice, when one is left
  };
  // Slices on the same axis merge by offsetting the later range with the earlier start: [2,10)
  // then [1,4) gives [3,6). Slices on different axes merge side by side. In the third chain, [1,2)
  // on axis 1 after [3,6) gives [4,5). A first slice with a second consumer stays as it is.
  const std::vector<Case> cases = {
    {{{{1}, {2}, {10}}, {{1}, {1}, {4}}}, false, 1, {{1}, {3}, {6}}},
    {{{{1}, {2}, {10}}, {{2}, {1}, {4}}}, false, 1, {{1, 2}, {2, 1}, {10, 4}}},
    {{{{1}, {2}, {10}}, {{1}, {1}, {4}}, {{1, 2}, {1, 0}, {2, 5}}}, false, 1, {{1, 2}, {4, 0}, {5, 5}}},
    {{{{1}, {2}, {10}}, {{1}, {1}, {4}}}, true, 2, {{1}, {2}, {10}}},
    // The second range reaches past the first slice's 8 rows: both stay.
    {{{{1}, {2}, {10}}, {{1}, {5}, {9}}}, false, 2, {{1}, {2}, {10}}},
    {{{{1}, {2}, {10}}, {{1}, {-1}, {3}}}, false, 2, {{1}, {2}, {10}}},
  };
  DoubleTensor x({2, 12, 8});
  x.initRandom();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    TensorCircuit c{TensorCircuitConfig()};
    buildSliceChain(c, k.chain, k.extraConsumer);
    // Only the first four chains are valid. Cases 4 and 5 stay unmerged and fail validation
    // instead.
    const bool valid = i < 4;
    DoubleTensor before;
    if (valid)
      before = runLast(c, x);
    c.aggregateSliceNodes();
    EXPECT_EQ(c.getNumNodes(SLICE_NODE), k.slicesLeft) << "case " << i;
    // Node 1 is the first slice, right after the input. Merging keeps it with updated bounds, and
    // the remaining nodes must be renumbered so each index equals its position.
    const auto& first = dynamic_cast<const SliceNode&>(c.getNode(1));
    EXPECT_EQ(first.axes, k.merged.axes) << "case " << i;
    EXPECT_EQ(first.starts, k.merged.starts) << "case " << i;
    EXPECT_EQ(first.ends, k.merged.ends) << "case " << i;
    for (int n = 0; n < c.getNumNodes(); ++n)
      EXPECT_EQ(c.getNode(n).index, n);
    if (valid) {
      const DoubleTensor after = runLast(c, x);
      EXPECT_EQ(after.getShape(), before.getShape()) << "case " << i;
      // Merging must leave the computed shape and values unchanged.
      EXPECT_EQ(after.getFlattened(true), before.getFlattened(true)) << "case " << i;
    } else {
      try {
        StepValidatePlainCircuitAndInitPlainInfo().apply(c);
        ADD_FAILURE() << "case " << i;
      } catch (const std::runtime_error& e) {
        // Validation of the left-over chain refuses a slice node, matched by the message prefix.
        EXPECT_EQ(std::string(e.what()).find("Node Slice (Slice_2_"), 0u) << e.what();
      }
    }
  }
  // A slice without exactly one producer.
  TensorCircuit bad{TensorCircuitConfig()};
  bad.addNode(INPUT_NODE, {});
  bad.addNode(SLICE_NODE, {});
  // The refusal is an assert_error, not a runtime_error.
  EXPECT_THROW(bad.aggregateSliceNodes(), assert_error);
}
