// Reduce nodes: output shapes, the mean's forward and backward passes and
// its scale rule, saved forms.

#include <gtest/gtest.h>

#include <sstream>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "hebase/utils/Assert.h"

using namespace tilecrypt;

namespace {

// Builds a validated input node of the given shape, then adds a reduce node of the requested type
// on it and sets axis and keepDims without validating the reduce node, so each caller decides
// when, or whether, that node is validated.
std::shared_ptr<ReduceNode> reduceOver(TensorCircuit& c,
                                       NodeType type,
                                       const std::vector<int>& shape,
                                       int axis,
                                       bool keepDims)
{
  auto in = c.addNode(INPUT_NODE, {});
  in->inputShapes.push_back(NnDataShape(shape, true, true));
  in->stepValidateAndInitPlainInfo();
  // dynamic_pointer_cast gives null unless addNode returns a ReduceNode, so both REDUCE_SUM_NODE
  // and REDUCE_MEAN_NODE must produce that class.
  auto node = std::dynamic_pointer_cast<ReduceNode>(c.addNode(type, {in}));
  node->axis = axis;
  node->keepDims = keepDims;
  return node;
}

} // namespace

TEST(TcReduceNodesTest, ShapesAndRefusals)
{
  struct Case
  {
    std::vector<int> input;
    int axis;
    bool keep;
    // An empty output marks a shape the node must refuse at validation.
    std::vector<int> output; // empty: refused
  };
  // Traced: {2,3,4} over axis -1 drops the last dimension to give {2,3}, or keeps it as 1 to give
  // {2,3,1}; {2,3} over axis 0 is not tried, and over axis 1 without keepDims would leave only
  // {2}, which is the one refused case.
  const std::vector<Case> cases = {
    {{2, 3, 4}, -1, false, {2, 3}},
    {{2, 3, 4}, -1, true, {2, 3, 1}},
    {{2, 3}, 1, true, {2, 1}},
    {{2, 3}, 1, false, {}},
    {{2, 3, 4}, 0, false, {3, 4}},
  };
  // Every case runs for both sum and mean on a fresh circuit, so no node or shape carries over
  // between runs.
  for (const Case& k : cases) {
    for (NodeType type : {REDUCE_SUM_NODE, REDUCE_MEAN_NODE}) {
      TensorCircuit c{TensorCircuitConfig()};
      auto node = reduceOver(c, type, k.input, k.axis, k.keep);
      if (k.output.empty()) {
        try {
          node->stepValidateAndInitPlainInfo();
          // Reached only when validation accepted a shape it should have refused.
          ADD_FAILURE();
        } catch (const std::runtime_error& e) {
          // find returning 0 requires the message to begin with this text, not merely contain it.
          EXPECT_EQ(std::string(e.what()).find("Cannot reduce a tensor of shape "), 0u);
        }
        continue;
      }
      node->stepValidateAndInitPlainInfo();
      // Validation must rewrite a negative axis in place, e.g. -1 on a rank-3 input, to a
      // non-negative one.
      EXPECT_GE(node->axis, 0);
      EXPECT_EQ(node->outputShape.getDimSizes(), k.output);
    }
  }
  // The batch dimension only with a model-specified batch size.
  TensorCircuit c{TensorCircuitConfig()};
  auto in = c.addNode(INPUT_NODE, {});
  // A batch dimension of 0 with the third flag false: reducing must be refused even though the
  // axis is not set.
  in->inputShapes.push_back(NnDataShape({0, 3, 4}, true, false));
  in->stepValidateAndInitPlainInfo();
  auto node = c.addNode(REDUCE_SUM_NODE, {in});
  EXPECT_THROW(node->stepValidateAndInitPlainInfo(), std::runtime_error);
  auto fresh = std::dynamic_pointer_cast<ReduceNode>(
    TcNode::constructByType(REDUCE_MEAN_NODE));
  // The defaults of a node built by type alone are axis 0 and no keepDims, which load must
  // overwrite.
  EXPECT_EQ(fresh->axis, 0);
  EXPECT_FALSE(fresh->keepDims);
}

TEST(TcReduceNodesTest, MeanForwardBackwardAndScales)
{
  for (bool keep : {false, true}) {
    TensorCircuit c{TensorCircuitConfig()};
    auto mean = reduceOver(c, REDUCE_MEAN_NODE, {1, 4}, 1, keep);
    auto sum = reduceOver(c, REDUCE_SUM_NODE, {1, 4}, 1, keep);
    // Without keepDims neither node is validated; the mean gets only its input shape, and the
    // passes below still work.
    if (!keep) {
      mean->inputShapes = {NnDataShape({1, 4}, true, true)};
    } else {
      mean->stepValidateAndInitPlainInfo();
      sum->stepValidateAndInitPlainInfo();
    }
    DoubleTensor x;
    x.init({1, 4}, {1, 2, 3, 6}, false);
    // Mean of 1, 2, 3, 6 is 12 / 4 = 3; the sum gives 12.
    DoubleTensor y = mean->tcComputeForwardPlain({x});
    EXPECT_EQ(y.size(), 1);
    EXPECT_EQ(y.data()[0], 3.0);
    EXPECT_EQ(sum->tcComputeForwardPlain({x}).data()[0], 12.0);
    DoubleTensor g;
    // The gradient has the output's shape: [1, 1] with keepDims, [1] without.
    g.init(keep ? std::vector<int>{1, 1} : std::vector<int>{1}, 8.0);
    // The mean's gradient spreads evenly over the 4 inputs: 8 / 4 = 2 in every position, in x's
    // shape.
    std::vector<DoubleTensor> gx = mean->tcComputeBackwardPlain(g, {x});
    ASSERT_EQ(gx.size(), 1u);
    EXPECT_EQ(gx[0].getShape(), x.getShape());
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(gx[0].at(0, i), 2.0);
    // The sum node has no plain backward pass here and must throw.
    EXPECT_THROW(sum->tcComputeBackwardPlain(g, {x}), std::runtime_error);

    // One input slot must exist before setInputScaleFactor; the mean multiplies the input scale by
    // the reduced size, so 2 becomes 8, and setting the output to 8 gives back 2.
    mean->inputScaleFactors = {0};
    mean->setInputScaleFactor(2, 0);
    EXPECT_EQ(mean->getOutputScaleFactor(), 8.0);
    mean->setOutputScaleFactor(8);
    EXPECT_EQ(mean->getInputScaleFactor(), 2.0);
    // Index 1 is past the single input and fails an assertion.
    EXPECT_THROW(mean->setInputScaleFactor(2, 1), assert_error);
    sum->inputScaleFactors = {0};
    sum->setInputScaleFactor(3, 0);
    // The sum's output scale equals its input scale: 3 stays 3.
    EXPECT_EQ(sum->getOutputScaleFactor(), 3.0);

    std::stringstream s;
    // save returns the byte count written; load must read back exactly that many and restore axis
    // 1 and keepDims.
    const std::streamoff written = mean->save(s);
    ReduceMeanNode back;
    EXPECT_EQ(back.load(s), written);
    EXPECT_EQ(back.axis, 1);
    EXPECT_EQ(back.keepDims, keep);
  }
}
