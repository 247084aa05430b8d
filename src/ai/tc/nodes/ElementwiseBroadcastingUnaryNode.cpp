/*
 * Implements the nodes that combine their one input with a weight tensor registered as "weights":
 * add, subtract and multiply, all broadcast numpy-style. The base class saves and loads
 * weightIsLeftOperand after the TcNode data and counts parameters from the weight shape. Its
 * stepValidateAndInitPlainInfo checks that the weight broadcasts against the input without
 * reaching the batch dimension. Each backward pass hands the weight's gradient, summed down to the
 * stored gradient's shape, to updatePlainGradient, and returns the input's gradient summed down to
 * the input's shape. The subtraction node has only a forward pass.
 */
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"

#include <iostream>
#include <stdexcept>

#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensorOperators.h"

namespace tilecrypt {

ElementwiseBroadcastingUnaryNode::ElementwiseBroadcastingUnaryNode()
  : TcNode({"weights"})
{
}

ElementwiseBroadcastingUnaryNode::~ElementwiseBroadcastingUnaryNode() = default;

// Returns the number of bytes written, taken from the stream position before and after. The bool
// must follow the base data, at the same position where load reads it.
std::streamoff ElementwiseBroadcastingUnaryNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeBool(out, weightIsLeftOperand);
  return out.tellp() - start;
}

std::streamoff ElementwiseBroadcastingUnaryNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  TcNode::load(in);
  weightIsLeftOperand = BinIoUtils::readBool(in);
  return in.tellg() - start;
}

int ElementwiseBroadcastingUnaryNode::getNumParameters() const
{
  // The result is the product of the weight's dimension sizes, so [3,4] gives 12 and a weight
  // shape with no dimensions gives 1.
  int res = 1;
  for (int s : plainWeightShapes.at(0))
    res *= s;
  return res;
}

void ElementwiseBroadcastingUnaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& s = inputShapes.at(0);
  const std::vector<int>& w = plainWeightShapes.at(0);
  const bool fixedBatch = s.getModelSpecifiedFixedBatchSize();
  // With a batch size fixed by the model, any weight that broadcasts against the input is
  // accepted.
  if (!fixedBatch) {
    const std::string head =
      "NN cannot perform element-wise binary operation with broadcasting on a "
      "tensor of shape " +
      s.toString(VERBOSITY_REGULAR) + " and a weight of shape " +
      PrintUtils::toString(w);
    const int order = s.getOrder();
    // Broadcasting pads the shorter shape at the front, so a weight of higher order would reach
    // dimension 0. For example, input [0,4] with weight [2,3,4] is refused.
    if (order < static_cast<int>(w.size()))
      throw std::runtime_error(
        head +
        ", the batch dimension must not be manipulated. Since dimensions are "
        "added at the beginning of a shape with too few dimensions, and since "
        "the batch dimension must stay at location 0, the order of the "
        "weight's shape cannot be bigger than that of the input");
    // With equal orders, weight dimension 0 lines up with the batch. Input [0,3,4] passes with
    // weight [1,3,4] but throws with [2,3,4]; a lower-order weight such as [3,4] is padded to
    // [1,3,4] and passes.
    if (order == static_cast<int>(w.size()) && w.at(0) != 1)
      throw std::runtime_error(
        head +
        ", the batch dimension must not be manipulated. The given input and "
        "weight have shapes of the same order, but dimension 0 of the weight "
        "(the batch dimension) must be of size 1 in order to be duplicated "
        "against the batch dimension of the input");
  }
  std::vector<int> sizes = DoubleTensorOperators::calcMatBroadcastingOutputShape(
    s.getDimSizesWithNonDegenerateBatchSize(), w, false);
  // As in the binary nodes, dimension 0 goes back to 0 when the batch size is not fixed.
  if (!fixedBatch)
    sizes.at(0) = 0;
  outputShape = s.copyWithNewDimSizes(sizes);
}

namespace {

void printGradientUpdate(const TcNode& node, const DoubleTensor& g)
{
  // Prints only when verbosity is above 3.
  if (node.getVerbosity() > 3)
    std::cout << "   Gradient update" << std::endl << g << std::endl;
}

// t is taken by value, so the caller's tensor is left unchanged and the reduced copy is returned.
DoubleTensor reducedTo(DoubleTensor t, const std::vector<int>& shape)
{
  DoubleTensorOperators::reduceSumToShape(t, shape);
  return t;
}

} // namespace

AddUnaryNode::~AddUnaryNode() = default;

std::shared_ptr<TcNode> AddUnaryNode::cloneWithoutWeights() const
{
  return std::make_shared<AddUnaryNode>(*this);
}

DoubleTensor AddUnaryNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("AddUnaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingAdd(inputs.at(0), plainWeights.at(0), res);
  return res;
}

std::vector<DoubleTensor> AddUnaryNode::tcComputeBackwardPlain(
  const DoubleTensor& outputGradient,
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("AddUnaryNode::tcComputeBackwardPlain");
  // The weight's gradient is g summed down to the shape of its gradient slot, then logged and
  // passed to updatePlainGradient. The input's gradient is g itself summed down to the input's
  // shape.
  const DoubleTensor g =
    reducedTo(outputGradient, plainGradients.at(0).getShape());
  printGradientUpdate(*this, g);
  updatePlainGradient(0, g);
  always_assert(inputs.size() == 1);
  return {reducedTo(outputGradient, inputs.at(0).getShape())};
}

SubUnaryNode::~SubUnaryNode() = default;

std::shared_ptr<TcNode> SubUnaryNode::cloneWithoutWeights() const
{
  return std::make_shared<SubUnaryNode>(*this);
}

DoubleTensor SubUnaryNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("SubUnaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  // weightIsLeftOperand defaults to true, which gives W - x; false gives x - W.
  if (weightIsLeftOperand)
    DoubleTensorOperators::broadcastingSub(plainWeights.at(0), inputs.at(0),
                                           res);
  else
    DoubleTensorOperators::broadcastingSub(inputs.at(0), plainWeights.at(0),
                                           res);
  return res;
}

MulUnaryNode::~MulUnaryNode() = default;

std::shared_ptr<TcNode> MulUnaryNode::cloneWithoutWeights() const
{
  return std::make_shared<MulUnaryNode>(*this);
}

DoubleTensor MulUnaryNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("MulUnaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  // The element-wise product is commutative, so weightIsLeftOperand is not read here.
  DoubleTensorOperators::broadcastingMul(inputs.at(0), plainWeights.at(0), res);
  return res;
}

std::vector<DoubleTensor> MulUnaryNode::tcComputeBackwardPlain(
  const DoubleTensor& outputGradient,
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("MulUnaryNode::tcComputeBackwardPlain");
  const DoubleTensor& w = plainWeights.at(0);
  std::vector<DoubleTensor> res(inputs.size());
  // The input's gradient is W*g and the weight's gradient is x*g, each summed down to its own
  // shape. For example, with x [2,3], W [3] and g [2,3], the product x*g is summed over the two
  // rows into [3].
  DoubleTensorOperators::broadcastingMul(w, outputGradient, res.at(0));
  DoubleTensorOperators::reduceSumToShape(res.at(0), inputs.at(0).getShape());
  DoubleTensor g;
  DoubleTensorOperators::broadcastingMul(inputs.at(0), outputGradient, g);
  DoubleTensorOperators::reduceSumToShape(g, plainGradients.at(0).getShape());
  printGradientUpdate(*this, g);
  updatePlainGradient(0, g);
  return res;
}

} // namespace tilecrypt
