/*
 * Joins the two encrypted inputs along one axis, input 0 first. The other input is reordered into
 * the stable input's packed order without duplication, and its tile layout takes the stable shape
 * except for the joined dimension; init resolves the axis to a packed dimension that
 * performBinaryOp and backward use. backward splits the output gradient into the two inputs'
 * parts.
 */
#include "ai/nn/layers/he/ConcatLayer.h"

#include <stdexcept>
#include <string>

#include "ai/tc/nodes/ConcatNode.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {

ConcatLayer::ConcatLayer(const HeContext& he,
                         const NeuralNetContext& nnContext,
                         int layerIndex)
  : BinaryOpLayer(he, nnContext, layerIndex)
{
  // The type selects the node isMultiplicativeOp builds.
  type = CONCAT_NODE;
}

ConcatLayer::~ConcatLayer() = default;

std::shared_ptr<HeLayer> ConcatLayer::shallowClone() const
{
  return std::make_shared<ConcatLayer>(*this);
}

void ConcatLayer::init(const TcNode& node)
{
  BinaryOpLayer::init(node);
  // The node's axis is an original dimension; concatDim is its packed position in the output
  // layout.
  concatDim =
    getOutputLayout().origToPackedDim(dynamic_cast<const ConcatNode&>(node).axis);
}

// The node argument is unused. Each original dimension's stable packed position receives the other
// layout's packed position of the same dimension. Example: stable packing original 0, 1 at packed
// 1, 0 and other at 0, 1 gives {1, 0}; packed positions with no original dimension stay -1.
BinaryOpInfo ConcatLayer::deduceInfo(
  const TcNode&,
  const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  const int other =
    dynamic_cast<const BinaryOpNode&>(getTcNode()).getIndexOfOther();
  const TensorDimensionMapping& otherLayout = inputLayouts.at(other);
  const TensorDimensionMapping& stableLayout = inputLayouts.at(1 - other);
  always_assert_msg(otherLayout.getOrigOrder() == stableLayout.getOrigOrder(),
                    "ai/nn/layers/he/ConcatLayer: "
                    "otherLayout.getOrigOrder() == stableLayout.getOrigOrder()");
  std::vector<int> perm(stableLayout.getOrder(), -1);
  for (int i = 0; i < stableLayout.getOrigOrder(); ++i)
    perm.at(stableLayout.origToPackedDim(i)) = otherLayout.origToPackedDim(i);
  BinaryOpInfo res;
  res.permToApplyOnOther = perm;
  res.outputLayout = stableLayout;
  return res;
}

TTShape ConcatLayer::getNewTileLayoutForOther() const
{
  TTShape shape = BinaryOpLayer::getNewTileLayoutForOther();
  shape.validateDimExists(concatDim);
  const TTDim& old = shape.getDim(concatDim);
  // The joined dimension keeps only the tile size and interleaving, since the inputs may differ in
  // size along it.
  TTDim dim(-1, old.getTileSize());
  dim.setInterleaved(old.isInterleaved(), 1);
  shape.getDim(concatDim) = dim;
  return shape;
}

void ConcatLayer::performBinaryOp(CTileTensor& res,
                                  const CTileTensor& stable,
                                  int indexOfOther) const
{
  TimerSectionGuard timer("ConcatLayer::performBinaryOp");
  always_assert(concatDim != -1);
  // Input 0 always comes first, so when other is input 1 the stable tensor leads.
  if (indexOfOther == 1)
    res = TTRemapOps::getConcatenate(stable, res, concatDim);
  else
    res = TTRemapOps::getConcatenate(res, stable, concatDim);
}

// Only the plain case is handled: both input scale factors equal the output's and the other input
// needs no re-layout. Input 0's gradient is the first size0 entries along the joined dimension,
// input 1's the next size1.
void ConcatLayer::backward(
  const CTileTensor& outputGradient,
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard timer("ConcatLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  const TcNode& node = getTcNode();
  always_assert(inputs.size() == 2);
  always_assert(node.getInputScaleFactors().at(0) ==
                node.getOutputScaleFactor());
  always_assert(node.getInputScaleFactors().at(1) ==
                node.getOutputScaleFactor());
  always_assert(!shouldReorderDimsAndModifyTileLayoutOfOther());
  const TTShape& s0 = inputs[0]->getShape();
  const TTShape& s1 = inputs[1]->getShape();
  s0.validateDimExists(concatDim);
  s1.validateDimExists(concatDim);
  outputGradient.getShape().validateDimExists(concatDim);
  const int size0 = s0.getDim(concatDim).getOriginalSize();
  const int size1 = s1.getDim(concatDim).getOriginalSize();
  auto g0 = std::make_shared<CTileTensor>(
    outputGradient.getSlice(concatDim, 0, size0));
  // Input 1's part starts inside a tile when input 0 does not fill its last
  // tile of a dimension that is not interleaved; it is then moved to the
  // start of the dimension by a remapping slice.
  const TTDim& joined = outputGradient.getShape().getDim(concatDim);
  // Example: tile size 8 and size0 10 leave input 0's last tile holding 2 entries, so the
  // remapping slice is used; size0 16 uses the plain slice.
  const bool inTile = !joined.isInterleaved() && joined.getTileSize() > 1 &&
                      size0 % joined.getTileSize() != 0;
  auto g1 = std::make_shared<CTileTensor>(
    inTile ? TTRemapOps::getSlice(outputGradient, {size0}, {size0 + size1},
                                  {concatDim})
           : outputGradient.getSlice(concatDim, size0, size1));
  inputGradients.resize(inputs.size());
  inputGradients[0] = g0;
  inputGradients[1] = g1;
}

std::streamoff ConcatLayer::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  BinaryOpLayer::save(out);
  // The joined dimension follows the base record.
  BinIoUtils::writeDimInt(out, concatDim);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff ConcatLayer::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  BinaryOpLayer::load(in);
  const int dim = BinIoUtils::readDimInt(in);
  // Checked after the base record is read, against outputLayout's order; -1 is accepted.
  if (dim < -1 || dim >= outputLayout.getOrder())
    throw std::runtime_error("Concatenation layer record: joined dimension " +
                             std::to_string(dim) + " out of range");
  concatDim = dim;
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace tilecrypt
