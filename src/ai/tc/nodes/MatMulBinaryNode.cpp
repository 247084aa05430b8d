/*
 * Implements batched matrix multiplication of two inputs over their last two dimensions, with the
 * leading dimensions broadcast. stepValidateAndInitPlainInfo checks the shapes and sets
 * outputShape, and the forward pass calls broadcastingMatMul. The backward pass returns the two
 * input gradients, each summed down to its input's shape. The lowest tile order comes from
 * matMulMinApplicableTileOrder applied to the two input sizes.
 */
#include "ai/tc/nodes/MatMulBinaryNode.h"

#include <stdexcept>

#include "ai/tc/MatMulTileOrder.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/DoubleTensorOperators.h"

namespace tilecrypt {

namespace {

DoubleTensor transposedLastTwo(DoubleTensor t)
{
  // Swaps the last two dimensions of a copy, so [b, m, k] becomes [b, k, m].
  t.transpose(t.order() - 1, t.order() - 2);
  return t;
}

} // namespace

MatMulBinaryNode::~MatMulBinaryNode() = default;

std::shared_ptr<TcNode> MatMulBinaryNode::cloneWithoutWeights() const
{
  return std::make_shared<MatMulBinaryNode>(*this);
}

void MatMulBinaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& s0 = inputShapes.at(0);
  const NnDataShape& s1 = inputShapes.at(1);
  const bool fixedBatch = s0.getModelSpecifiedFixedBatchSize();
  if (!fixedBatch) {
    const std::string head =
      "NN cannot matrix-multiplay two tensors of shapes " +
      s0.toString(VERBOSITY_REGULAR) + " and " + s1.toString(VERBOSITY_REGULAR) +
      " with broadcasting. The batch dimension must not be manipulated. ";
    if (s0.getOrder() != s1.getOrder())
      throw std::runtime_error(
        head +
        "Since dimensions are added at the beginning of a shape with too few "
        "dimensions, and since the batch dimension must stay at location 0, "
        "the order of input shapes must be the same");
    // At order 2, dimension 0 (the batch) would be a matrix dimension. For example, [0,3,4] and
    // [0,4,5] pass and give [0,3,5].
    if (s0.getOrder() <= 2)
      throw std::runtime_error(
        head +
        "Therefore, both tensors must be at least 3D to avoid involving the "
        "batch dimension in the matrix multiplication that's performed on the "
        "last two dimensions of each tensor");
  }
  // The helper is called with true here, whereas the element-wise nodes pass false.
  std::vector<int> sizes = DoubleTensorOperators::calcMatBroadcastingOutputShape(
    s0.getDimSizesWithNonDegenerateBatchSize(),
    s1.getDimSizesWithNonDegenerateBatchSize(), true);
  if (!fixedBatch)
    sizes.at(0) = 0;
  outputShape = s0.copyWithNewDimSizes(sizes);
}

DoubleTensor MatMulBinaryNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("MatMulBinaryNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMatMul(inputs.at(0), inputs.at(1), res);
  return res;
}

std::vector<DoubleTensor> MatMulBinaryNode::tcComputeBackwardPlain(
  const DoubleTensor& outputGradient,
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("MatMulBinaryNode::tcComputeBackwardPlain");
  always_assert(inputs.size() == 2);
  std::vector<DoubleTensor> res(2);
  // For C = A·B, dA = g·Bᵀ and dB = Aᵀ·g. For example, with A [2,3,4], B [1,4,5] and g [2,3,5], dA
  // is [2,3,4], while dB comes out [2,4,5] and is summed over dimension 0 down to B's [1,4,5].
  DoubleTensorOperators::broadcastingMatMul(
    outputGradient, transposedLastTwo(inputs[1]), res[0]);
  DoubleTensorOperators::broadcastingMatMul(transposedLastTwo(inputs[0]),
                                            outputGradient, res[1]);
  for (int i = 0; i < 2; ++i)
    DoubleTensorOperators::reduceSumToShape(res[i], inputs[i].getShape());
  return res;
}

int MatMulBinaryNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.size() == 2);
  return matMulMinApplicableTileOrder(
    inputShapes[0].getDimSizesWithNonDegenerateBatchSize(),
    inputShapes[1].getDimSizesWithNonDegenerateBatchSize());
}

} // namespace tilecrypt
