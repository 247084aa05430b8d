/*
 * Computes how two element-wise operands line up, and implements products and differences of two
 * encrypted inputs. The deduce helpers give a BinaryOpInfo: which dims of each side to duplicate
 * and how to permute the other operand, with a general mapping handled through the layout itself.
 * layOutConstantOperand applies that info to a plain constant. broadcastTo and
 * hasUnknownUnusedSlots serve duplication in forward and backward. The binary layers read the
 * index of the other input from the node. performBinaryOp receives res holding the other operand
 * and combines it with the stable one. backward rescales each gradient to that input's scale.
 */
#include "ai/nn/layers/he/ElementWiseBinaryLayers.h"

#include "ai/TensorCircuitUtils.h"
#include "ai/tc/nodes/BinaryOpNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"

namespace tilecrypt {

BinaryOpInfo deduceElementWiseBinaryInfo(
  const TcNode& node,
  const std::vector<TensorDimensionMapping>& inputLayouts,
  int indexOfOther,
  const std::string& source)
{
  // The stable side is whichever of inputs 0 and 1 is not the other.
  const int s = 1 - indexOfOther;
  const TensorDimensionMapping& stableLayout = inputLayouts.at(s);
  const std::vector<int> stableShape =
    node.inputShapes.at(s).getDimSizesWithNonDegenerateBatchSize();
  const std::vector<int> otherShape =
    node.inputShapes.at(indexOfOther).getDimSizesWithNonDegenerateBatchSize();
  if (stableLayout.isGeneralMapping()) {
    // A general mapping is accepted only when both inputs use the same layout; otherwise the
    // assert fails.
    always_assert_msg(inputLayouts.at(s) == inputLayouts.at(indexOfOther),
                      source + ": inputLayouts.at(1 - indexOfOther) == "
                               "inputLayouts.at(indexOfOther)");
    return BinaryBroadcastingUtils::deduceElementWiseInfoForBinGeneralized(
      stableLayout, stableShape, otherShape);
  }
  BinaryOpInfo res = BinaryBroadcastingUtils::deduceElementWiseInfo(
    stableLayout, stableShape, otherShape);
  // The permutation is worked out in original dim order and then converted in place, through the
  // other input's layout, to packed order.
  inputLayouts.at(indexOfOther).convertPermFromOrigToPacked(
    res.permToApplyOnOther);
  return res;
}

TTShape layOutConstantOperand(DoubleTensor& constant,
                              const BinaryOpInfo& info,
                              const TTShape& inputTtShape,
                              const std::vector<int>& plainShape,
                              bool isEmptyContext)
{
  // The weight shape is the input's tile shape, with incomplete tile sizes, duplicated along the
  // dims where the input is larger than the constant.
  const TTShape weightShape = inputTtShape.getIncompleteTileSizesAndInterleaved()
                                .getWithDuplicatedDims(info.dimsToDupInOther);
  // In an empty context the constant becomes a tensor of the declared shape, so the layout below
  // runs on shape alone.
  if (isEmptyContext)
    constant = DoubleTensor(plainShape);
  // A general mapping converts the whole tensor into packed order; otherwise only the permutation
  // is applied.
  if (info.otherLayout.isGeneralMapping())
    info.otherLayout.convertTensorFromOrigToPacked(constant, weightShape);
  else
    BinaryBroadcastingUtils::applyPermOnOther(constant, info.permToApplyOnOther);
  return weightShape;
}

BinaryOpInfo deduceConstantOperandInfo(const ElementwiseBroadcastingUnaryNode& node,
                                       const TensorDimensionMapping& stableLayout)
{
  // The declared shape: a node may hold no values (built without weights,
  // or for the empty context).
  const std::vector<int>& constantShape = node.getPlainWeightShapes().at(0);
  const std::vector<int> inputShape =
    node.inputShapes.at(0).getDimSizesWithNonDegenerateBatchSize();
  if (stableLayout.isGeneralMapping())
    return BinaryBroadcastingUtils::deduceElementWiseInfoForGeneralized(
      stableLayout, inputShape, constantShape);
  BinaryOpInfo res = BinaryBroadcastingUtils::deduceElementWiseInfo(
    stableLayout, inputShape, constantShape);
  // The permutation is carried into otherLayout, and permToApplyOnOther is then refilled by
  // MathUtils::fillPerm before returning.
  res.otherLayout = TensorDimensionMapping::createFromPerm(res.permToApplyOnOther);
  MathUtils::fillPerm(res.permToApplyOnOther);
  return res;
}

bool hasUnknownUnusedSlots(const TTShape& shape, const std::vector<int>& dims)
{
  // The loop returns true at the first listed dim with unknown unused slots; an empty list gives
  // false. Each dim is validated against the shape first.
  for (int d : dims) {
    shape.validateDimExists(d);
    if (shape.getDim(d).getAreUnusedSlotsUnknown())
      return true;
  }
  return false;
}

CTileTensor broadcastTo(const CTileTensor& x, const TTShape& target)
{
  CTileTensor res = x;
  std::vector<int> dims;
  bool unknown = false;
  // The loop runs over the target's dims, so x must have at least as many. Example: x of size [1,
  // 4] and target [3, 4] duplicates dim 0 only.
  for (int d = 0; d < target.getNumDims(); ++d) {
    const TTDim& dim = x.getShape().getDim(d);
    if (dim.getOriginalSize() == 1 && !dim.isFullyDuplicated() &&
        target.getDim(d).getOriginalSize() > 1) {
      dims.push_back(d);
      unknown = unknown || dim.getAreUnusedSlotsUnknown();
    }
  }
  // Clearing happens only if some dim about to be duplicated has unknown unused slots, and it
  // always comes before duplication.
  if (unknown)
    res.clearUnknowns();
  for (int d : dims)
    res.duplicateOverDim(d);
  return res;
}

namespace {

int nodeIndexOfOther(const HeLayer& layer)
{
  // Any node that is not a BinaryOpNode throws std::bad_cast here.
  return dynamic_cast<const BinaryOpNode&>(layer.getTcNode())
    .getIndexOfOther();
}

} // namespace

// ---- MulBinaryLayer ---------------------------------------------------------

MulBinaryLayer::MulBinaryLayer(const HeContext& he,
                               const NeuralNetContext& nnContext,
                               int layerIndex)
  : BinaryOpLayer(he, nnContext, layerIndex)
{
  type = MUL_BINARY_NODE;
}

MulBinaryLayer::~MulBinaryLayer() = default;

std::shared_ptr<HeLayer> MulBinaryLayer::shallowClone() const
{
  return std::make_shared<MulBinaryLayer>(*this);
}

BinaryOpInfo MulBinaryLayer::deduceInfo(
  const TcNode& node,
  const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  return deduceElementWiseBinaryInfo(node, inputLayouts,
                                     nodeIndexOfOther(*this),
                                     "ai/nn/layers/he/MulBinaryLayer");
}

void MulBinaryLayer::performBinaryOp(CTileTensor& res,
                                     const CTileTensor& stable,
                                     int) const
{
  TimerSectionGuard timer("MulBinaryLayer::performBinaryOp");
  // The product commutes, so the index of the other is not needed.
  res.multiply(stable);
}

void MulBinaryLayer::backward(
  const CTileTensor& outputGradient,
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard timer("MulBinaryLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 2);
  // Backward supports only the case where the other input is not re-laid out.
  always_assert(!shouldReorderDimsAndModifyTileLayoutOfOther());
  const TcNode& node = getTcNode();
  const double sOut = node.getOutputScaleFactor();
  const std::vector<double>& s = node.getInputScaleFactors();
  std::vector<std::shared_ptr<CTileTensor>> res(2);
  for (int n = 0; n < 2; ++n) {
    const int m = 1 - n;
    auto g = std::make_shared<CTileTensor>(outputGradient);
    // The other input takes part where it was broadcast in forward.
    g->multiply(broadcastTo(*inputs[m], outputGradient.getShape()));
    // Dims along which input n was broadcast are summed back to its own shape.
    TensorCircuitUtils::reduceSumToShape(*g, inputs[n]->getShape(), {});
    g->multiplyScalar(s.at(n) / (sOut * s.at(m)));
    res[n] = g;
  }
  inputGradients = std::move(res);
}

// ---- SubBinaryLayer ---------------------------------------------------------

SubBinaryLayer::SubBinaryLayer(const HeContext& he,
                               const NeuralNetContext& nnContext,
                               int layerIndex)
  : BinaryOpLayer(he, nnContext, layerIndex)
{
  type = SUB_BINARY_NODE;
}

SubBinaryLayer::~SubBinaryLayer() = default;

std::shared_ptr<HeLayer> SubBinaryLayer::shallowClone() const
{
  return std::make_shared<SubBinaryLayer>(*this);
}

BinaryOpInfo SubBinaryLayer::deduceInfo(
  const TcNode& node,
  const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  return deduceElementWiseBinaryInfo(node, inputLayouts,
                                     nodeIndexOfOther(*this),
                                     "ai/nn/layers/he/SubBinaryLayer");
}

void SubBinaryLayer::performBinaryOp(CTileTensor& res,
                                     const CTileTensor& stable,
                                     int indexOfOther) const
{
  TimerSectionGuard timer("SubBinaryLayer::performBinaryOp");
  // res holds other minus stable; negating when the other is input 1 gives input 0 minus input 1
  // in both cases.
  res.sub(stable);
  if (indexOfOther == 1)
    res.negate();
}

void SubBinaryLayer::backward(
  const CTileTensor& outputGradient,
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard timer("SubBinaryLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 2);
  always_assert(!shouldReorderDimsAndModifyTileLayoutOfOther());
  const TcNode& node = getTcNode();
  const double sOut = node.getOutputScaleFactor();
  const std::vector<double>& s = node.getInputScaleFactors();
  // The output's original sizes are handed to reduceSumToShape for both gradients.
  const std::vector<int> outSizes = getOutputShape().getOriginalSizes(false);
  std::vector<std::shared_ptr<CTileTensor>> res(2);
  for (int n = 0; n < 2; ++n) {
    auto g = std::make_shared<CTileTensor>(outputGradient);
    TensorCircuitUtils::reduceSumToShape(*g, inputs[n]->getShape(), outSizes);
    res[n] = g;
  }
  // The gradient of input n is the output gradient taken from scale sOut to s[n]. Input 1 is
  // subtracted, so its factor is negative: with sOut = 10 and s[1] = 10 it is −1.
  res[0]->multiplyScalar(s.at(0) / sOut);
  res[1]->multiplyScalar(-s.at(1) / sOut);
  inputGradients = std::move(res);
}

} // namespace tilecrypt
