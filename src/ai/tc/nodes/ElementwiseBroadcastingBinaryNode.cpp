/*
 * Implements the three two-input element-wise nodes: add, subtract and multiply. They share one
 * shape check in the base class and differ only in the forward operator and the gradient rule.
 * stepValidateAndInitPlainInfo must run first; it checks the two input shapes and sets outputShape
 * by numpy-style broadcasting. The forward passes apply the matching broadcasting operator to
 * inputs 0 and 1. The backward passes return one gradient per input, each summed back down to that
 * input's shape, because broadcasting may have grown an input to the output's shape.
 */
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"

#include <stdexcept>

#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/DoubleTensorOperators.h"

namespace tilecrypt {

namespace {

/// The gradient g summed down to the shape of each input.
std::vector<DoubleTensor> reduceToInputs(const DoubleTensor& g,
                                         const std::vector<DoubleTensor>& inputs)
{
  // Each gradient starts as a full copy of g. For example, with a [4,3], b [1,3] and g [4,3], b's
  // entry sums g's four rows into [1,3] while a's stays [4,3].
  std::vector<DoubleTensor> res;
  res.reserve(inputs.size());
  for (const DoubleTensor& in : inputs) {
    DoubleTensor r = g;
    DoubleTensorOperators::reduceSumToShape(r, in.getShape());
    res.push_back(std::move(r));
  }
  return res;
}

} // namespace

ElementwiseBroadcastingBinaryNode::~ElementwiseBroadcastingBinaryNode() =
  default;

void ElementwiseBroadcastingBinaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  always_assert(inputShapes.size() == 2);
  const NnDataShape& s0 = inputShapes.at(0);
  const NnDataShape& s1 = inputShapes.at(1);
  const bool fixedBatch = s0.getModelSpecifiedFixedBatchSize();
  // Only input 0 decides whether the batch size is fixed by the model. When it is fixed, inputs of
  // different order pass and broadcast freely.
  if (!fixedBatch && s0.getOrder() != s1.getOrder())
    throw std::runtime_error(
      "NN cannot perform element-wise binary operation with broadcasting on "
      "two tensors of shapes " +
      s0.toString(VERBOSITY_REGULAR) + " and " + s1.toString(VERBOSITY_REGULAR) +
      ", the batch dimension must not be manipulated. Since dimensions are "
      "added at the beginning of a shape with too few dimensions, and since "
      "the batch dimension must stay at location 0, the order of input shapes "
      "must be the same");
  // Broadcasting is computed on the sizes with a non-degenerate batch size; MatMulBinaryNode calls
  // the same helper with true instead of false.
  std::vector<int> sizes = DoubleTensorOperators::calcMatBroadcastingOutputShape(
    s0.getDimSizesWithNonDegenerateBatchSize(),
    s1.getDimSizesWithNonDegenerateBatchSize(), false);
  // Without a fixed batch size, the batch entry is reset to 0, the same value FlattenNode writes
  // for dimension 0 in that case.
  if (!fixedBatch)
    sizes.at(0) = 0;
  outputShape = s0.copyWithNewDimSizes(sizes);
}

AddBinaryNode::~AddBinaryNode() = default;

std::shared_ptr<TcNode> AddBinaryNode::cloneWithoutWeights() const
{
  return std::make_shared<AddBinaryNode>(*this);
}

DoubleTensor AddBinaryNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("AddBinaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingAdd(inputs.at(0), inputs.at(1), res);
  return res;
}

std::vector<DoubleTensor> AddBinaryNode::tcComputeBackwardPlain(
  const DoubleTensor& outputGradient,
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("AddBinaryNode::tcComputeBackwardPlain");
  // Addition passes g on unchanged to both inputs before the reduction.
  return reduceToInputs(outputGradient, inputs);
}

SubBinaryNode::~SubBinaryNode() = default;

std::shared_ptr<TcNode> SubBinaryNode::cloneWithoutWeights() const
{
  return std::make_shared<SubBinaryNode>(*this);
}

DoubleTensor SubBinaryNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("SubBinaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingSub(inputs.at(0), inputs.at(1), res);
  return res;
}

std::vector<DoubleTensor> SubBinaryNode::tcComputeBackwardPlain(
  const DoubleTensor& outputGradient,
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("SubBinaryNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res = reduceToInputs(outputGradient, inputs);
  // For a - b the derivative with respect to b is -1, so only input 1's reduced gradient is
  // negated.
  res.at(1).multiplyScalar(-1);
  return res;
}

MulBinaryNode::~MulBinaryNode() = default;

std::shared_ptr<TcNode> MulBinaryNode::cloneWithoutWeights() const
{
  return std::make_shared<MulBinaryNode>(*this);
}

DoubleTensor MulBinaryNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("MulBinaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMul(inputs.at(0), inputs.at(1), res);
  return res;
}

std::vector<DoubleTensor> MulBinaryNode::tcComputeBackwardPlain(
  const DoubleTensor& outputGradient,
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("MulBinaryNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Product rule: input i's gradient is the other input times g, where 1 - i picks the other of
    // the two. For example, with a [4,3] and b [1,3], res[1] = a*g is [4,3] and is then summed
    // down to [1,3].
    DoubleTensorOperators::broadcastingMul(inputs.at(1 - i), outputGradient,
                                           res[i]);
    DoubleTensorOperators::reduceSumToShape(res[i], inputs[i].getShape());
  }
  return res;
}

} // namespace tilecrypt
