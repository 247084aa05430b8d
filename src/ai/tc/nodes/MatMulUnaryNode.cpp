/*
 * Multiplies the node's single input by one constant weight tensor, on the left or on the right as
 * weightIsLeftOperand says, broadcasting over the leading dimensions. Validation checks the weight
 * shape against the input shape so that the batch dimension never enters the matrix product, and
 * it derives the output shape. The forward pass runs one broadcasting product. The backward pass
 * computes the weight gradient, which goes to updatePlainGradient, and the input gradient, and
 * sums each back to its operand's shape. Serialization adds only the operand-side flag after the
 * base form.
 */
#include "ai/tc/nodes/MatMulUnaryNode.h"

#include <iostream>
#include <stdexcept>

#include "ai/tc/MatMulTileOrder.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensorOperators.h"

namespace tilecrypt {

namespace {

// The tensor is taken by value, so the caller's tensor is unchanged. The two innermost dimensions
// are swapped, so shape [b, m, n] becomes [b, n, m]; this is the matrix transpose that both
// gradient products use.
DoubleTensor transposedLastTwo(DoubleTensor t)
{
  t.transpose(t.order() - 1, t.order() - 2);
  return t;
}

} // namespace

// The single weight slot is named "weights". Index 0 in plainWeights, plainWeightShapes and
// plainGradients refers to it.
MatMulUnaryNode::MatMulUnaryNode() : TcNode({"weights"}) {}

MatMulUnaryNode::~MatMulUnaryNode() = default;

std::streamoff MatMulUnaryNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  // The flag follows the base form, so load must read it at the same point. The return value is
  // the number of bytes written.
  BinIoUtils::writeBool(out, weightIsLeftOperand);
  return out.tellp() - start;
}

std::streamoff MatMulUnaryNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  TcNode::load(in);
  weightIsLeftOperand = BinIoUtils::readBool(in);
  return in.tellg() - start;
}

std::shared_ptr<TcNode> MatMulUnaryNode::cloneWithoutWeights() const
{
  return std::make_shared<MatMulUnaryNode>(*this);
}

int MatMulUnaryNode::getNumParameters() const
{
  // The parameter count is the product of the weight dimensions; for example, a [3, 4, 5] weight
  // counts 60.
  int res = 1;
  for (int s : plainWeightShapes.at(0))
    res *= s;
  return res;
}

void MatMulUnaryNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& s = inputShapes.at(0);
  const std::vector<int>& otherShape = plainWeightShapes.at(0);
  // A matrix product needs at least two weight dimensions.
  always_assert(otherShape.size() > 1);
  const bool fixedBatch = s.getModelSpecifiedFixedBatchSize();
  // The batch checks apply only when the model leaves the batch size open.
  if (!fixedBatch) {
    const std::string head =
      "NN cannot matrix-multiplay a tensor of shape " +
      s.toString(VERBOSITY_REGULAR) + " and a weight of shape " +
      PrintUtils::toString(otherShape) +
      " with broadcasting. The batch dimension must not be manipulated. ";
    const int order = s.getOrder();
    if (order <= 1)
      throw std::runtime_error(
        head +
        "Since dimensions are added at the beginning of a shape with too few "
        "dimensions, both tensors must be at least 2D to avoid involving the "
        "batch dimension in the matrix multiplication");
    // Broadcasting pads the shorter shape at the front, so a weight with more dimensions than the
    // input would push the input's batch dimension away from index 0; for example, input [b, 4]
    // with weight [2, 4, 5] is refused.
    if (order < static_cast<int>(otherShape.size()))
      throw std::runtime_error(
        head +
        "Since dimensions are added at the beginning of a shape with too few "
        "dimensions, and since the batch dimension must stay at location 0, "
        "the order of the weight's shape cannot be bigger than that of the "
        "input");
    // With the weight on the left, the input's last two dimensions form the matrix. A 2D input [b,
    // k] would therefore turn the batch into matrix rows, while [b, k, n] keeps the batch as a
    // broadcast dimension.
    if (weightIsLeftOperand && order <= 2)
      throw std::runtime_error(
        head +
        "When the weight tensor is the left tensor of the multiplication, the "
        "input must be at least 3D to avoid involving the batch dimension of "
        "the input in the matrix multiplication");
  }
  // The output shape is computed with a concrete batch size so that broadcasting can resolve it.
  // For example, a left weight [4, 3] times input [b, 3, 5] gives [b, 4, 5]. Index 0 is then reset
  // to 0 to mark the batch size as open again.
  const std::vector<int> d = s.getDimSizesWithNonDegenerateBatchSize();
  std::vector<int> sizes =
    weightIsLeftOperand
      ? DoubleTensorOperators::calcMatBroadcastingOutputShape(otherShape, d,
                                                              true)
      : DoubleTensorOperators::calcMatBroadcastingOutputShape(d, otherShape,
                                                              true);
  if (!fixedBatch)
    sizes.at(0) = 0;
  outputShape = s.copyWithNewDimSizes(sizes);
}

DoubleTensor MatMulUnaryNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("MatMulUnaryNode::tcComputeForwardPlain");
  const DoubleTensor& w = plainWeights.at(0);
  DoubleTensor res;
  if (weightIsLeftOperand)
    DoubleTensorOperators::broadcastingMatMul(w, inputs.at(0), res);
  else
    DoubleTensorOperators::broadcastingMatMul(inputs.at(0), w, res);
  return res;
}

std::vector<DoubleTensor> MatMulUnaryNode::tcComputeBackwardPlain(
  const DoubleTensor& outputGradient,
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("MatMulUnaryNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res(inputs.size());
  const DoubleTensor& x = inputs.at(0);
  const DoubleTensor& w = plainWeights.at(0);
  DoubleTensor gw;
  // For Y = W X the weight gradient is dY times X transposed; for Y = X W it is X transposed times
  // dY.
  if (weightIsLeftOperand)
    DoubleTensorOperators::broadcastingMatMul(outputGradient,
                                              transposedLastTwo(x), gw);
  else
    DoubleTensorOperators::broadcastingMatMul(transposedLastTwo(x),
                                              outputGradient, gw);
  // Broadcasting repeats the weight across the batch dimensions, so the per-batch contributions
  // are summed back to the weight's gradient shape, for example from [b, 4, 3] down to [4, 3].
  DoubleTensorOperators::reduceSumToShape(gw, plainGradients.at(0).getShape());
  updatePlainGradient(0, gw);
  if (getVerbosity() > 3)
    std::cout << "   Gradient update" << std::endl << gw << std::endl;
  // The input gradient is W transposed times dY when the weight is on the left, or dY times W
  // transposed when it is on the right.
  if (weightIsLeftOperand)
    DoubleTensorOperators::broadcastingMatMul(transposedLastTwo(w),
                                              outputGradient, res.at(0));
  else
    DoubleTensorOperators::broadcastingMatMul(outputGradient,
                                              transposedLastTwo(w), res.at(0));
  // This sums away any dimensions that broadcasting added, so the gradient matches the input's
  // shape.
  DoubleTensorOperators::reduceSumToShape(res.at(0), x.getShape());
  return res;
}

int MatMulUnaryNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.size() == 1);
  // The batch dimension is given a non-degenerate size, so the tile-order computation sees real
  // dimension sizes.
  return matMulMinApplicableTileOrder(
    inputShapes[0].getDimSizesWithNonDegenerateBatchSize(),
    plainWeightShapes.at(0));
}

} // namespace tilecrypt
