/*
 * Multiplies two encrypted tensors as matrices. deduceInfo picks the method from the mode and
 * derives the broadcast info from the stable input's layout and both shapes. performBinaryOp
 * applies that method and writes the result into the "other" operand. backward, allowed only in
 * transformer mode with input 1 as the other operand, builds both input gradients with a
 * MatrixEvaluator. It then sums them to each input's shape and rescales them by the node's scale
 * factors.
 */
#include "ai/nn/layers/he/MatMulBinaryLayer.h"

#include <iostream>
#include <stdexcept>

#include "ai/ModelMode.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/tc/nodes/BinaryOpNode.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/MatrixEvaluator.h"

namespace tilecrypt {

MatMulBinaryLayer::MatMulBinaryLayer(const HeContext& he,
                                     const NeuralNetContext& nnContext,
                                     int layerIndex)
  : BinaryOpLayer(he, nnContext, layerIndex)
{
  type = MATMUL_BINARY_NODE;
}

MatMulBinaryLayer::~MatMulBinaryLayer() = default;

std::shared_ptr<HeLayer> MatMulBinaryLayer::shallowClone() const
{
  return std::make_shared<MatMulBinaryLayer>(*this);
}

int MatMulBinaryLayer::getConsumedDepth() const
{
  // The diagonal matrix product used in transformer mode consumes 3 multiplication levels. The
  // element-wise multiply-and-sum consumes 1.
  return getMode() == ModelMode::TRANSFORMER_MODE ? 3 : 1;
}

BinaryOpInfo MatMulBinaryLayer::deduceInfo(
  const TcNode& node,
  const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  const bool transformer = getMode() == ModelMode::TRANSFORMER_MODE;
  // performBinaryOp passes inputLayouts.at(0) as the layout of both operands, so in transformer
  // mode the two inputs must agree in packed and original order.
  if (transformer &&
      (inputLayouts.at(0).getOrder() != inputLayouts.at(1).getOrder() ||
       inputLayouts.at(0).getOrigOrder() != inputLayouts.at(1).getOrigOrder()))
    throw std::invalid_argument("Mismatching orders in matMulBinary");
  const BinaryOpNode& binNode = dynamic_cast<const BinaryOpNode&>(node);
  // The stable operand is input 1 - other. Passing other == 0 tells the deduction that the other
  // input is the left operand.
  const int other = binNode.getIndexOfOther();
  const MatMulMethod method =
    transformer ? DIAGONALIZED_MAT_MAT : MULTIPLY_AND_SUM;
  const std::vector<int> otherShape =
    binNode.inputShapes.at(other).getDimSizesWithNonDegenerateBatchSize();
  const std::vector<int> stableShape =
    binNode.inputShapes.at(1 - other).getDimSizesWithNonDegenerateBatchSize();
  BinaryOpInfo res = BinaryBroadcastingUtils::deduceMatMulInfo(
    inputLayouts.at(1 - other), stableShape, otherShape, other == 0, method);
  // Rewrites res.permToApplyOnOther from original dims to the packed dims of the other input's
  // layout.
  inputLayouts.at(other).convertPermFromOrigToPacked(res.permToApplyOnOther);
  return res;
}

void MatMulBinaryLayer::performBinaryOp(CTileTensor& other,
                                        const CTileTensor& stable,
                                        int indexOfOther) const
{
  TimerSectionGuard timer("MatMulBinaryLayer::performBinaryOp");
  if (getMode() != ModelMode::TRANSFORMER_MODE) {
    // Outside transformer mode the result is the element-wise product summed over the deduced
    // sumDim, left in other.
    other.multiplyAndSum(stable, getInfo().sumDim);
    return;
  }
  if (isVerbose())
    std::cout << "Cipher-cipher matrix multiplication using diagonalization."
              << (indexOfOther == 1 ? " FIRST*SECOND" : " SECOND*FIRST")
              << std::endl;
  // Only the case where the stable operand is input 0 is handled, so the product is input 0 times
  // input 1.
  if (indexOfOther != 1)
    throw std::runtime_error("not supported yet");
  other = TensorCircuitUtils::matrixMultiplication(stable, inputLayouts.at(0),
                                                   other, inputLayouts.at(0));
}

void MatMulBinaryLayer::backward(
  const CTileTensor& outGradient,
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard timer("MatMulBinaryLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(getMode() == ModelMode::TRANSFORMER_MODE);
  always_assert(inputs.size() == 2);
  always_assert(getIndexOfOther() == 1);
  inputGradients.resize(inputs.size());
  inputGradients[0] = std::make_shared<CTileTensor>(he);
  inputGradients[1] = std::make_shared<CTileTensor>(he);
  const int k = getIndexOfOther();
  MatrixEvaluator evaluator(he, inputs.at(0)->getShape().getTileSizes(), true);
  // The two branches differ in which operands are transposed: with reordering, only the output
  // gradient is transposed. Otherwise both inputs are transposed and multiplied with the
  // untransposed output gradient.
  if (shouldReorderDimsAndModifyTileLayoutOfOther()) {
    evaluator.mult(*inputs.at(k), outGradient, *inputGradients[1 - k]);
    CTileTensor t(he);
    evaluator.transpose(outGradient, t);
    evaluator.mult(*inputs.at(1 - k), t, *inputGradients[k]);
  } else {
    CTileTensor a(he), b(he);
    evaluator.transpose(*inputs.at(1 - k), a);
    evaluator.transpose(*inputs.at(k), b);
    evaluator.mult(outGradient, a, *inputGradients[k]);
    evaluator.mult(b, outGradient, *inputGradients[1 - k]);
  }
  // Sums each gradient down to its input's tile shape, removing any broadcast dims.
  for (int i = 0; i < 2; ++i)
    TensorCircuitUtils::reduceSumToShape(*inputGradients[i],
                                         inputs.at(i)->getShape(), {});
  const TcNode& node = getTcNode();
  const double in0 = node.getInputScaleFactors().at(0);
  const double in1 = node.getInputScaleFactors().at(1);
  const double out = node.getOutputScaleFactor();
  // Input i's gradient is scaled by in_i / (out * in_other). Example: with in0 2, in1 4 and out 8,
  // gradient 0 is multiplied by 2/32 = 1/16 and gradient 1 by 4/16 = 1/4.
  inputGradients[0]->multiplyScalar(in0 / (out * in1));
  inputGradients[1]->multiplyScalar(in1 / (out * in0));
}

} // namespace tilecrypt
