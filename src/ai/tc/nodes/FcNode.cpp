/*
 * Implements the dense layer on plain data: the output is the input times a [inputSize, numUnits]
 * weight, plus a bias of numUnits values when useBias is set. stepValidateAndInitPlainInfo must
 * run first; it sizes the weights from numUnits and the input's feature count and sets
 * outputShape. The backward pass hands the weight and bias gradients to updatePlainGradient and
 * returns the input's gradient. save and load carry the four settings after the TcNode data, in
 * one fixed order.
 */
#include "ai/tc/nodes/FcNode.h"

#include <stdexcept>

#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensorOperators.h"

namespace tilecrypt {

FcNode::FcNode() : TcNode({"weights", "bias"}) {}

FcNode::~FcNode() = default;

std::streamoff FcNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  // load reads these four values back in this same order.
  BinIoUtils::writeDimInt(out, numUnits);
  BinIoUtils::writeBool(out, useBias);
  BinIoUtils::writeBool(out, performFlatten);
  BinIoUtils::writeBool(out, interleaved);
  return out.tellp() - start;
}

std::streamoff FcNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  TcNode::load(in);
  numUnits = BinIoUtils::readDimInt(in);
  useBias = BinIoUtils::readBool(in);
  performFlatten = BinIoUtils::readBool(in);
  interleaved = BinIoUtils::readBool(in);
  return in.tellg() - start;
}

std::shared_ptr<TcNode> FcNode::cloneWithoutWeights() const
{
  return std::make_shared<FcNode>(*this);
}

int FcNode::getInputSize() const
{
  return inputNodes.at(0)->outputShape.getHeight();
}

int FcNode::getNumParameters() const
{
  const int units = outputShape.getHeight();
  // For example, 784 input features and 10 units with bias give 784*10 + 10 = 7850.
  return inputShapes.at(0).getHeight() * units + (useBias ? units : 0);
}

void FcNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  if (numUnits < 1)
    throw std::runtime_error("Fully-connected layer " +
                             getTypeAndNameAsString() +
                             " must have at least one unit, numUnits is " +
                             std::to_string(numUnits));
  // The constructor registers both "weights" and "bias". Without a bias, the three per-weight
  // vectors are cut to their first entry, so index 1 no longer exists.
  if (!useBias) {
    plainWeights.resize(1);
    plainWeightShapes.resize(1);
    weightNames.resize(1);
  }
  const int inputSize = getInputSize();
  // For example, 784 features and numUnits 10 give weights [784, 10] and bias [10].
  setPlainWeightShape(0, {inputSize, numUnits});
  if (useBias)
    setPlainWeightShape(1, {numUnits});
  const NnDataShape& in = inputShapes.at(0);
  if (in.getOrder() != 2)
    throw std::runtime_error(
      "Fully-connected layer must have a 2D input, received the following "
      "input: " +
      in.toString(VERBOSITY_REGULAR));
  // The output keeps the input shape except that its height becomes numUnits.
  outputShape = in;
  outputShape.setHeight(numUnits);
}

DoubleTensor FcNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("FcNode::tcComputeForwardPlain");
  DoubleTensor res;
  DoubleTensorOperators::broadcastingMatMul(inputs.at(0), plainWeights.at(0),
                                            res);
  if (useBias) {
    DoubleTensor sum;
    // The bias [numUnits] broadcasts over each row of the [batch, numUnits] product.
    DoubleTensorOperators::broadcastingAdd(res, plainWeights.at(1), sum);
    return sum;
  }
  return res;
}

std::vector<DoubleTensor> FcNode::tcComputeBackwardPlain(
  const DoubleTensor& outputGradient,
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("FcNode::tcComputeBackwardPlain");
  // Weight gradient is xᵀ·g: [I, B] times [B, U] gives [I, U], the weight's own shape.
  DoubleTensor gW = inputs.at(0);
  gW.transpose(0, 1);
  gW.matrixMultiply(outputGradient);
  updatePlainGradient(0, gW);
  if (useBias) {
    DoubleTensor gb = outputGradient;
    // Bias gradient is g summed over the batch dimension, with that dimension then dropped to
    // leave [numUnits].
    gb.sumOverDim(0);
    gb.removeDim(0);
    updatePlainGradient(1, gb);
  }
  // Input gradient is g·Wᵀ: [B, U] with [U, I] gives [B, I], the input's shape.
  DoubleTensor gX = plainWeights.at(0);
  gX.transpose(0, 1);
  gX.matrixMultiplyLeft(outputGradient);
  return {gX};
}

void FcNode::stepRunHe(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  throw std::runtime_error("FcNode::stepRunHe not implemented");
}

void FcNode::updatePerFeatureScaleFactors(const std::vector<double>& scales,
                                          bool isInput)
{
  // Per-feature scales are accepted only for the input side and only with the interleaved layout,
  // and they are stored as given.
  if (!isInput)
    throw std::invalid_argument("per-feature scales supported only for input");
  if (!interleaved)
    throw std::invalid_argument(
      "per-feature scales supported only for interleaved");
  inputPerFeatureScaleFactors = scales;
}

int FcNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.at(0).getOrder() == 2);
  return interleaved ? 5 : 3;
}

} // namespace tilecrypt
