/*
 * Runs the shared forward pass and bookkeeping of two-input encrypted layers. init stores the
 * broadcasting record from the derived layer's deduceInfo and checks the expected input shapes;
 * forward copies or re-lays out the other input into res, scales it when the ratio was not folded
 * into the re-layout, duplicates either operand over the record's dimensions, bootstraps both by
 * the derived consumed depth and calls performBinaryOp. The stable input is only ever replaced by
 * a modified copy. save and load append the record and indexOfOther after the HeLayer record.
 */
#include "ai/nn/layers/he/BinaryOpLayer.h"

#include <iostream>

#include "ai/HeProfile.h"
#include "ai/ModelMode.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/tc/nodes/BinaryOpNode.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/MatrixEvaluator.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {

BinaryOpLayer::BinaryOpLayer(const HeContext& he,
                             const NeuralNetContext& nnContext,
                             int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {})
{
}

BinaryOpLayer::BinaryOpLayer(const BinaryOpLayer& other)
  : HeLayer(other), info(other.info), indexOfOther(other.indexOfOther)
{
}

BinaryOpLayer::~BinaryOpLayer() = default;

void BinaryOpLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  indexOfOther = dynamic_cast<const BinaryOpNode&>(getTcNode()).getIndexOfOther();
  // The record is computed once here; forward and the helpers read the stored copy.
  info = deduceInfo(node, getInputLayouts());
  validateInputShapesInInit();
  // Both expected inputs must share tile sizes, except in the conv internal-stride-flattening
  // mode.
  if (!NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    always_assert_msg(inputTtShapes.at(0).getTileSizes() ==
                        inputTtShapes.at(1).getTileSizes(),
                      "ai/nn/layers/he/BinaryOpLayer: "
                      "expectedInputsShapes.at(0).getTileSizes() == "
                      "expectedInputsShapes.at(1).getTileSizes()");
  loadWeightsFromPlain(node);
}

TensorDimensionMapping BinaryOpLayer::calculateOutputLayout(
  const TcNode& node) const
{
  validateInit();
  // Recomputes the record for the given node instead of reading the stored one.
  return deduceInfo(node, getInputLayouts()).outputLayout;
}

const BinaryOpInfo& BinaryOpLayer::getInfo() const
{
  validateInit();
  return info;
}

TTShape BinaryOpLayer::getNewTileLayoutForOther() const
{
  validateInit();
  // The other operand is re-laid out to the stable input's expected shape.
  return inputTtShapes.at(1 - indexOfOther).getIncompleteTileSizesAndInterleaved();
}

std::map<int, int> BinaryOpLayer::getUsedTiles() const
{
  validateInitWeights();
  return {};
}

std::pair<int64_t, int64_t> BinaryOpLayer::getEstimatedMemoryUsageBytes() const
{
  validateInitWeights();
  // Only valid when a lazy mode is configured; the estimate is the one for a layer that stays
  // awake.
  always_assert(getProfile().getLazyMode() != NONE);
  return getEstimatedMemoryUsageBytesAlwaysAwakeLayer();
}

bool BinaryOpLayer::isMultiplicativeOp() const
{
  // Builds a temporary node of this layer's type just to ask whether the operation is
  // multiplicative.
  return TcNode::constructByType(type)->isMultiplicativeBinaryOp();
}

double BinaryOpLayer::getScaleRatio() const
{
  return dynamic_cast<const BinaryOpNode&>(getTcNode()).otherScaleMultiplier;
}

// Re-layout is needed when the expected inputs differ in dimension count or the permutation moves
// a dimension, with -1 entries counted as in place. Example: {0, -1, 2} needs none, {1, 0, 2}
// does. An empty permutation, as the general-mapping rules produce, passes; returning false also
// requires equal incomplete tile sizes and interleaving.
bool BinaryOpLayer::shouldReorderDimsAndModifyTileLayoutOfOther() const
{
  validateInit();
  const TTShape& a = inputTtShapes.at(0);
  const TTShape& b = inputTtShapes.at(1);
  if (a.getNumDims() != b.getNumDims())
    return true;
  const std::vector<int>& perm = info.permToApplyOnOther;
  if (!perm.empty()) {
    if (perm[0] != 0 && perm[0] != -1)
      return true;
    for (size_t i = 1; i < perm.size(); ++i)
      if (perm[i] != -1 && perm[i] != static_cast<int>(i))
        return true;
  }
  always_assert_msg(a.getIncompleteTileSizesAndInterleaved() ==
                      b.getIncompleteTileSizesAndInterleaved(),
                    "ai/nn/layers/he/BinaryOpLayer: "
                    "expectedInputsShapes.at(0).getIncompleteTileSizesAndInterleaved() "
                    "== expectedInputsShapes.at(1).getIncompleteTileSizesAndInterleaved()");
  return false;
}

bool BinaryOpLayer::shouldExplicitlyMultOther() const
{
  // The re-layout path folds the ratio in itself and multiplicative operations are excluded;
  // otherwise a ratio within 1e-10 of 1 skips the multiplication.
  if (isMultiplicativeOp() || shouldReorderDimsAndModifyTileLayoutOfOther())
    return false;
  return !MathUtils::isEqual(getScaleRatio(), 1.0, 1e-10);
}

void BinaryOpLayer::clearAndDupOtherIfNeeded(CTileTensor& other) const
{
  validateInit();
  if (info.dimsToDupInOther.empty())
    return;
  // Checked against the other input's expected shape; unknown unused slots are cleared once,
  // before any duplication, and dimensions already fully duplicated are skipped.
  const TTShape& expected = inputTtShapes.at(indexOfOther);
  bool unknown = false;
  for (int d : info.dimsToDupInOther) {
    expected.validateDimExists(d);
    unknown = unknown || expected.getDim(d).getAreUnusedSlotsUnknown();
  }
  if (unknown)
    other.clearUnknowns();
  for (int d : info.dimsToDupInOther)
    if (!expected.getDim(d).isFullyDuplicated())
      other.duplicateOverDim(d);
}

void BinaryOpLayer::clearAndDupStableIfNeeded(
  std::shared_ptr<const CTileTensor>& stable) const
{
  validateInit();
  if (info.dimsToDupInStable.empty())
    return;
  const TTShape& expected = inputTtShapes.at(1 - indexOfOther);
  bool unknown = false;
  bool notDuplicated = false;
  for (int d : info.dimsToDupInStable) {
    expected.validateDimExists(d);
    unknown = unknown || expected.getDim(d).getAreUnusedSlotsUnknown();
    notDuplicated = notDuplicated || !expected.getDim(d).isFullyDuplicated();
  }
  // With nothing to clear and every dimension already duplicated, stable keeps pointing at the
  // caller's tensor.
  if (!unknown && !notDuplicated)
    return;
  // The input is shared and const, so clearing and duplication go to a private copy.
  auto copy = std::make_shared<CTileTensor>(*stable);
  if (unknown)
    copy->clearUnknowns();
  for (int d : info.dimsToDupInStable)
    if (!expected.getDim(d).isFullyDuplicated())
      copy->duplicateOverDim(d);
  stable = copy;
}

void BinaryOpLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& res) const
{
  TimerSectionGuard timer("BinaryOpLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  std::shared_ptr<const CTileTensor> stable;
  {
    TimerSectionGuard pre("preprocessing");
    const double ratio = getScaleRatio();
    if (shouldReorderDimsAndModifyTileLayoutOfOther()) {
      const std::vector<int>& perm = info.permToApplyOnOther;
      if (isVerbose()) {
        std::cout << "   Preprocessing: reordering input " << indexOfOther
                  << " using ";
        PrintUtils::printArray(std::cout, perm);
        std::cout << std::endl;
      }
      // Transformer-mode shortcut: a three-entry permutation starting 1, 0 with a ratio of exactly
      // 1 is done as a matrix transpose into res, using the input's own tile sizes.
      if (getMode() == ModelMode::TRANSFORMER_MODE && perm.size() == 3 &&
          perm[0] == 1 && perm[1] == 0 && ratio == 1.0) {
        if (isVerbose())
          std::cout << "TRANSFORMER MODE: diagonal transposing "
                    << indexOfOther << std::endl;
        const CTileTensor copy = *inputs.at(indexOfOther);
        MatrixEvaluator evaluator(copy.getHeContext(),
                                  copy.getShape().getTileSizes(), true);
        evaluator.transpose(copy, res);
      } else {
        // Applies the permutation, the stable-derived tile layout and the ratio in one remapping.
        res = TTRemapOps::getReorderDimsAndModifyTileLayout(
          *inputs.at(indexOfOther), perm, getNewTileLayoutForOther(), ratio,
          getNnContext().getConfig().getExtraLowMemory());
        if (isVerbose())
          res.printInfo("      Result", std::cout);
      }
    } else {
      res = *inputs.at(indexOfOther);
    }
    // Scaling and duplication act on res after it has its final layout; bootstrapping both
    // operands comes last, just before performBinaryOp.
    if (shouldExplicitlyMultOther())
      res.multiplyScalar(ratio);
    clearAndDupOtherIfNeeded(res);
    stable = inputs.at(1 - indexOfOther);
    clearAndDupStableIfNeeded(stable);
    TensorCircuitUtils::bootstrapIfNeededInPlace(res, getConsumedDepth(),
                                                 isVerbose());
    stable = TensorCircuitUtils::bootstrapIfNeeded(stable, getConsumedDepth(),
                                                   isVerbose());
  }
  performBinaryOp(res, *stable, indexOfOther);
}

std::streamoff BinaryOpLayer::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  HeLayer::save(out);
  info.save(out);
  BinIoUtils::writeInt32(out, indexOfOther);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff BinaryOpLayer::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  HeLayer::load(in);
  // The record and index are read into locals and assigned only after the index is checked to be 0
  // or 1, so a rejected record leaves this layer's own fields unchanged; the HeLayer part is
  // already read by then.
  BinaryOpInfo loaded;
  loaded.load(in);
  const int32_t index = BinIoUtils::readInt32(in);
  if (index != 0 && index != 1)
    throw std::runtime_error("Binary layer record: index of the other input " +
                             std::to_string(index) + " is neither 0 nor 1");
  info = std::move(loaded);
  indexOfOther = index;
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace tilecrypt
