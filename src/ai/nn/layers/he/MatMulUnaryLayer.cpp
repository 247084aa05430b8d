/*
 * Multiplies an encrypted input by a plaintext weight matrix. init picks the method (in
 * transformer mode, mat-mat when fitting, else mat-vec; other modes keep the member's current
 * value), deduces the broadcast info and loads the weights. It scales them by output over input
 * scale and encodes them in a shape that depends on the method. forward clears, duplicates and
 * bootstraps the input, then dispatches on the method. The mat-vec branch's pre- and post-remaps
 * must match the folding and complex packing chosen in initWeights. backward supports only mat-mat
 * and updates the weight gradient as well as returning the input gradient. save and load persist
 * the info and the method.
 */
#include "ai/nn/layers/he/MatMulUnaryLayer.h"

#include <iostream>
#include <optional>

#include "ai/ModelMode.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/MatrixEvaluator.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {

using std::vector;
using DimInt = int;

namespace {

/// A dim of unknown original size, tile size `tile`, no flags.
TTDim plainDim(int tile)
{
  return TTDim(-1, tile, 1, false, false, false);
}

void printLabelled(bool verbose, const CTileTensor& t, const std::string& label)
{
  if (verbose)
    t.printInfo("         " + label, std::cout);
}

} // namespace

MatMulUnaryLayer::MatMulUnaryLayer(const HeContext& he,
                                   const NeuralNetContext& nnContext,
                                   int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {"Weights"}),
    node(&dynamic_cast<const MatMulUnaryNode&>(getTcNode()))
{
  type = MATMUL_UNARY_NODE;
}

MatMulUnaryLayer::~MatMulUnaryLayer() = default;

std::shared_ptr<HeLayer> MatMulUnaryLayer::shallowClone() const
{
  return std::make_shared<MatMulUnaryLayer>(*this);
}

// ---- Structure ----------------------------------------------------------------

void MatMulUnaryLayer::init(const TcNode& n)
{
  if (getMode() == ModelMode::TRANSFORMER_MODE)
    matMulMethod = getNnContext().getConfig().fitMode ? DIAGONALIZED_MAT_MAT
                                                      : DIAGONALIZED_MAT_VEC;
  initCommonInfo(n, true);
  matMulInfo = deduceInfo(n, inputLayouts, matMulMethod);
  validateInputShapesInInit();
  loadWeightsFromPlain(n);
}

BinaryOpInfo MatMulUnaryLayer::deduceInfo(
  const TcNode& n,
  const vector<TensorDimensionMapping>& inputLayouts,
  MatMulMethod method)
{
  const MatMulUnaryNode& mmNode = dynamic_cast<const MatMulUnaryNode&>(n);
  // Both diagonalized methods need a 2-D weight matrix.
  if (method != MULTIPLY_AND_SUM)
    always_assert(mmNode.getPlainWeightShapes().at(0).size() == 2);
  TensorDimensionMapping inMapping = inputLayouts.at(0);
  const bool general = inMapping.isGeneralMapping();
  if (general) {
    // The features of a transformer tensor: their high part on packed dim 2,
    // their low part on packed dim 0 (forward merges 2 into 0).
    const vector<DimInt> ex{2, 0};
    always_assert(inMapping.getOrder() == 3);
    always_assert(inMapping.origToPackedDims(2) == ex);
    // The two accepted general layouts differ in which original dim sits on packed dim 1. Each is
    // replaced by a plain 3-dim mapping, {2,0,1} or {2,1,0}, for the deduction only; the real
    // input layout is restored as the output layout below.
    if (inMapping.origToPackedDims(0) == vector<DimInt>{1}) {
      always_assert(inMapping.origToPackedDims(1) == vector<DimInt>{});
      inMapping = TensorDimensionMapping(vector<std::optional<int>>{2, 0, 1});
    } else {
      always_assert(inMapping.origToPackedDims(0) == vector<DimInt>{});
      always_assert(inMapping.origToPackedDims(1) == vector<DimInt>{1});
      inMapping = TensorDimensionMapping(vector<std::optional<int>>{2, 1, 0});
    }
  }
  const vector<int> stableShape =
    mmNode.inputShapes.at(0).getDimSizesWithNonDegenerateBatchSize();
  const vector<int>& otherShape = mmNode.getPlainWeightShapes().at(0);
  BinaryOpInfo res = BinaryBroadcastingUtils::deduceMatMulInfo(
    inMapping, stableShape, otherShape, mmNode.weightIsLeftOperand, method);
  MathUtils::fillPerm(res.permToApplyOnOther);
  if (general)
    res.outputLayout = inputLayouts.at(0);
  return res;
}

TensorDimensionMapping MatMulUnaryLayer::calculateOutputLayout(
  const TcNode& n) const
{
  validateInit();
  return deduceInfo(n, inputLayouts, matMulMethod).outputLayout;
}

vector<int> MatMulUnaryLayer::getDimsDuplicated() const
{
  validateInit();
  return matMulInfo.dimsToDupInStable;
}

int MatMulUnaryLayer::getDimSummedOver() const
{
  validateInit();
  return matMulInfo.sumDim;
}

bool MatMulUnaryLayer::requiresClear() const
{
  validateInit();
  const TTShape& shape = inputTtShapes.at(0);
  // Returns true at the first duplicated dim whose unused slots are unknown; forward then clears
  // before duplicating.
  for (int d : getDimsDuplicated()) {
    always_assert(d >= 0 && d < shape.getNumDims());
    if (shape.getDim(d).getAreUnusedSlotsUnknown())
      return true;
  }
  return false;
}

// ---- Weights --------------------------------------------------------------------

void MatMulUnaryLayer::loadWeightsFromPlain(const TcNode& n)
{
  validateInit();
  const MatMulUnaryNode& mmNode = dynamic_cast<const MatMulUnaryNode&>(n);
  // The weights carry the ratio of scales, so input times weights lands on the output scale.
  // Example: an input scale of 4 and an output scale of 32 multiply the weights by 8.
  const double weightScale =
    getTcNode().getOutputScaleFactor() / getTcNode().getInputScaleFactor();
  weightScales.push_back(weightScale);
  DoubleTensor w;
  // In debug-empty mode a zero tensor of the right shape is encoded instead of the node's weights.
  if (he.getTraits().getIsDebugEmpty()) {
    w = DoubleTensor(mmNode.getPlainWeightShapes().at(0));
  } else {
    w = mmNode.getPlainWeights().at(0);
    w.assertShapeEquals(mmNode.getPlainWeightShapes().at(0));
    w.multiplyScalar(weightScale);
  }
  initWeights(w);
}

void MatMulUnaryLayer::initWeights(DoubleTensor& w)
{
  TimerSectionGuard timer("MatMulUnaryLayer::initWeights");
  markInitWeights();
  BinaryBroadcastingUtils::applyPermOnOther(w, matMulInfo.permToApplyOnOther);
  const TTShape incomplete =
    inputTtShapes.at(0).getIncompleteTileSizesAndInterleaved();
  const bool transformer = getMode() == ModelMode::TRANSFORMER_MODE;
  const bool general = inputLayouts.at(0).isGeneralMapping();
  TTShape weightsShape;
  if (matMulMethod == MULTIPLY_AND_SUM || matMulMethod == DIAGONALIZED_MAT_MAT) {
    // For multiply-and-sum and mat-mat, the weight shape is the input's tile shape with the other
    // operand's duplicated dims.
    weightsShape = incomplete.getWithDuplicatedDims(matMulInfo.dimsToDupInOther);
    if (matMulMethod == DIAGONALIZED_MAT_MAT)
      weightLayouts = {
        TensorDimensionMapping(vector<std::optional<int>>{1, 0, std::nullopt})};
  } else {
    weightLayouts = {TensorDimensionMapping(
      vector<std::optional<int>>{0, 1, std::nullopt, std::nullopt})};
    weightsShape = incomplete;
    // For mat-vec, every dim after 0 has original size 1 and is fully duplicated, and a new dim of
    // tile size 1 is put in front. forward removes that dim after the product.
    for (int d = 1; d < weightsShape.getNumDims(); ++d) {
      weightsShape.getDim(d).setOriginalSize(1);
      weightsShape.getDim(d).setFullyDuplicated();
    }
    weightsShape.addDim(plainDim(1), 0);
    const TransformerComplexPackedMode packing =
      tilecryptInternalFlags().transformerComplexPackedMode;
    if (transformer && packing != TRANSFORMER_COMPLEX_PACKED_NONE) {
      weightsShape
        .getDim(packing == TRANSFORMER_COMPLEX_PACKED_COMMON_DIM ? 0 : 1)
        .setIsComplexPacked(true);
      // When a dim is complex packed, the weights are halved.
      w.multiplyScalar(0.5);
    }
    weightsShape.setDiagonalized(true);
    if (transformer) {
      const TTDim& lastInputDim = inputTtShapes.at(0).getDim(2);
      const int numWeightColumns = w.getDimSize(1);
      const int t1 = weightsShape.getDim(1).getTileSize();
      const int lt = lastInputDim.getTileSize();
      bool mayFold = general;
      if (!general)
        mayFold = lastInputDim.getNumDuplicated() == 1 && lt > 1 &&
                  lastInputDim.getOriginalSize() == 1;
      const int n = numWeightColumns;
      // Folding moves part of the weight columns onto a dim of tile size lt. Example: n 256, t1
      // 32, lt 16 gives n/lt = 16 < 32, so columnsMoved = 256/32 = 8 and newColumns = 32. With n
      // 1024, n/lt = 64, so columnsMoved stays 16 and newColumns is 64.
      if (n % t1 == 0 && n > t1 && n % lt == 0 && MathUtils::isPowerOf2(n) &&
          mayFold) {
        int columnsMoved = lt;
        if (n / lt < t1) {
          columnsMoved = n / t1;
          always_assert(columnsMoved > 1);
          always_assert(columnsMoved <= lastInputDim.getTileSize());
          always_assert((numWeightColumns / columnsMoved) %
                          weightsShape.getDim(1).getTileSize() ==
                        0);
        }
        const int newColumns = n / columnsMoved;
        // Column j = j1 * newColumns + j2 goes to (j1, j2): the merge of the
        // output dims after the product puts it back at j.
        w.reshapeLastOrder({w.getDimSize(0), columnsMoved, newColumns, 1},
                           false);
        // The shape (rows, moved, new, 1) becomes (rows, new, 1, moved), so the moved columns land
        // on dim 3. Dim 3 is then reset to tile size lt and the weight layouts are dropped.
        w.reorderDims({0, 2, 3, 1});
        weightLayouts.clear();
        weightsShape.getDim(3) = plainDim(lt);
        if (general)
          matMulInfo.dimsToDupInStable.clear();
        else
          matMulInfo.dimsToDupInStable = {2};
      } else {
        // Without folding, a general input mapping is rejected.
        always_assert(!inputLayouts.at(0).isGeneralMapping());
      }
    }
  }

  int ci = inputChainIndexes.at(0);
  // In this case the weight chain index follows forward, which bootstraps the input when its index
  // is 4 or lower; the weights are placed one level below.
  if (matMulMethod == DIAGONALIZED_MAT_VEC && he.getAutomaticBootstrapping() &&
      general) {
    if (ci <= 4)
      ci = he.getChainIndexAfterBootstrapping();
    ci -= 1;
  } else {
    ci = getMultipliedWeightCiForInput0(requiresClear());
  }
  weightTensors.at(0) = buildWeight(weightsShape, w, ci, 0);
}

// ---- Running ----------------------------------------------------------------------

void MatMulUnaryLayer::forward(
  const vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("MatMulUnaryLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs.at(0);
  const bool verbose = isVerbose();
  {
    TimerSectionGuard section("preprocessing");
    if (requiresClear())
      output.clearUnknowns();
    // Duplication uses the dims that initWeights may have rewritten when folding.
    for (int d : getDimsDuplicated())
      output.duplicateOverDim(d);
    TensorCircuitUtils::bootstrapIfNeededInPlace(output, 1, false);
  }
  // Weights are woken only for the product and put back to sleep at the end of forward.
  wakeupWeights(weights());
  const bool transformer = getMode() == ModelMode::TRANSFORMER_MODE;
  const TransformerComplexPackedMode packing =
    tilecryptInternalFlags().transformerComplexPackedMode;
  const bool general = inputLayouts.at(0).isGeneralMapping();
  switch (matMulMethod) {
  case MULTIPLY_AND_SUM:
    if (verbose)
      std::cout << "   Matrix multiplication with weights using "
                   "MULTIPLY_AND_SUM"
                << std::endl;
    weights()->multiplyAndSumTo(output, getDimSummedOver());
    break;
  case DIAGONALIZED_MAT_MAT:
    if (verbose)
      std::cout << "   Matrix multiplication with weights using "
                   "DIAGONALIZED_MAT_MAT"
                << std::endl;
    output = TensorCircuitUtils::matrixMultiplication(
      output, inputLayouts.at(0), *weights(), inputLayouts.at(0));
    break;
  case DIAGONALIZED_MAT_VEC:
    if (general) {
      if (verbose)
        std::cout << "       Preprocessing: merging dimensions of input"
                  << std::endl;
      // Same bootstrap rule that initWeights assumed when choosing the weight chain index.
      if (output.getChainIndex() <= 4 && he.getAutomaticBootstrapping())
        output.bootstrap();
      // Merges packed dim 2 into dim 0, as deduceInfo expects. It then clears unknown slots and
      // duplicates over dim 2 for the product.
      TTRemapOps::specialMergeDimensions(output, 2, 0);
      output.clearUnknowns();
      output.duplicateOverDim(2);
      printLabelled(verbose, output, "after merge");
      if (transformer && packing == TRANSFORMER_COMPLEX_PACKED_COMMON_DIM) {
        TTRemapOps::compressDimensionByComplexPacking(output, 0, true);
        printLabelled(verbose, output, "after complex pack");
      }
    }
    if (verbose)
      std::cout << "   Matrix multiplication with weights using "
                   "DIAGONALIZED_MAT_VEC"
                << std::endl;
    // The product runs over dim 0, which is then removed; it is the leading dim that initWeights
    // added to the weights.
    output = output.getMatrixMultiplication(*weights(), 0);
    output.removeDim(0);
    if (transformer && packing == TRANSFORMER_COMPLEX_PACKED_OTHER_DIM) {
      always_assert(output.getShape().getComplexPackedDim() == 0);
      if (verbose)
        std::cout << "       Postprocessing: unpacking complex packed "
                     "dimension"
                  << std::endl;
      printLabelled(verbose, output, "before unpacking");
      TTRemapOps::uncompressComplexPackedDimension(output, 0, false);
      printLabelled(verbose, output, "after unpacking");
    }
    // With folded weights and a plain mapping, merging output dim 2 back into dim 0 puts the
    // columns back in their order.
    if (transformer && weights()->getShape().getDim(3).getOriginalSize() > 1 &&
        !general) {
      if (verbose)
        std::cout << "       Postprocessing: merging dimensions of output"
                  << std::endl;
      printLabelled(verbose, output, "Before merge");
      TTRemapOps::specialMergeDimensions(output, 2, 0);
    }
    break;
  }
  sleepWeights(weights());
}

void MatMulUnaryLayer::backward(
  const CTileTensor& outGradient,
  const vector<std::shared_ptr<const CTileTensor>>& inputs,
  vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard timer("MatMulUnaryLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(matMulMethod == DIAGONALIZED_MAT_MAT);
  always_assert(inputs.size() == 1);
  const TcNode& mmNode = getTcNode();
  const double inScale = mmNode.getInputScaleFactor();
  const double outScale = mmNode.getOutputScaleFactor();
  const CTileTensor& input = *inputs.at(0);
  MatrixEvaluator evaluator(he, input.getShape().getTileSizes(), true);
  CTileTensor inputT(he);
  evaluator.transpose(input, inputT);

  CTileTensor g(he);
  // When the sizes disagree, dim 1 of the gradient must be fully duplicated. The transposed input
  // is then summed over dim 0 and multiplied element-wise.
  if (outGradient.getShape().getDim(1).getOriginalSize() !=
      inputT.getShape().getDim(0).getOriginalSize()) {
    always_assert(outGradient.getShape().getDim(1).isFullyDuplicated());
    inputT.sumOverDim(0);
    g = inputT.getMultiply(outGradient);
  } else {
    evaluator.mult(outGradient, inputT, g);
  }
  TensorCircuitUtils::reduceSumToShape(g, gradients.at(0)->getShape(), {});
  // Divides out both scales and puts back the weight scale, so the gradient matches the weights'
  // encoding.
  g.multiplyScalar(weightScales.at(0) / (outScale * inScale));
  if (isExtraVerbose()) {
    std::cout << "   Gradient update" << std::endl;
    TensorCircuitUtils::extractLogicalTensor(g, weightLayouts.at(0),
                                             weightScales.at(0))
      .debugPrint("", VERBOSITY_REGULAR, std::cout);
  }
  updateGradient(0, g);

  wakeupWeights(weights());
  const CTileTensor& w = dynamic_cast<const CTileTensor&>(*weights());
  CTileTensor wT(he);
  evaluator.transpose(w, wT);
  sleepWeights(weights());
  auto ig = std::make_shared<CTileTensor>(he);
  evaluator.mult(wT, outGradient, *ig);
  TensorCircuitUtils::reduceSumToShape(*ig, input.getShape(), {});
  // Scaled by in / (out * weightScale) so the input gradient is on the input's scale. Example: in
  // 4, out 32 and weightScale 8 give 4/256.
  ig->multiplyScalar(inScale / (outScale * weightScales.at(0)));
  inputGradients.push_back(ig);
}

// ---- Persistence -------------------------------------------------------------------

std::streamoff MatMulUnaryLayer::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  HeLayer::save(out);
  matMulInfo.save(out);
  BinIoUtils::writeInt32(out, matMulMethod);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff MatMulUnaryLayer::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  HeLayer::load(in);
  BinaryOpInfo info;
  info.load(in);
  const int32_t method = BinIoUtils::readInt32(in);
  // Values outside the enum's range are rejected before anything is assigned.
  if (method < MULTIPLY_AND_SUM || method > DIAGONALIZED_MAT_MAT)
    throw std::runtime_error("MatMulUnaryLayer::load - unknown method " +
                             std::to_string(method));
  matMulInfo = info;
  matMulMethod = static_cast<MatMulMethod>(method);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace tilecrypt
