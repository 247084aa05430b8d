/*
 * Helpers that the encrypted tensor-circuit nodes use around tile tensors. A tile tensor is turned
 * back into its logical tensor by decoding (or decrypting), dividing by the scale and unpacking
 * through a dimension mapping, and comparison with plain results builds on that. Other helpers
 * bootstrap ahead of operations that consume chain indexes, reduce gradients to an input's layout,
 * pack and encrypt logical tensors, and multiply block matrices. The verbose prints read each
 * node's output metadata and weight layouts, treat an order-0 mapping or a non-positive scale as
 * unknown, and decrypt only when printsLogicalTensors allows it.
 */
#include "ai/TensorCircuitUtils.h"

#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "ai/HeTensorMetadata.h"
#include "ai/TensorDimensionMapping.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/MathUtils.h"
#include "math/MatrixEvaluator.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

namespace tilecrypt {

namespace {

// Relative error allowed per element in compareWithExpected on top of the absolute bound maxAbs;
// an element fails only when it exceeds both.
constexpr double COMPARISON_RELATIVE_TOLERANCE = 1e-3;
// Indented title shared by the input, weight and output metadata lines so they line up under the
// tile tensor info.
const std::string METADATA_TITLE = "       Mapping:";

/// Logical tensors of a node's tensors are printed at extra-detailed
/// verbosity only, and only where values can be read: not on an empty
/// simulation context, and never by decrypting without the secret key.
bool printsLogicalTensors(const TcNode& node)
{
  // Only verbosity above VERBOSITY_DETAILED prints logical tensors; the context checks keep
  // decryption from being tried without a secret key or on a context that holds no real data.
  if (node.getVerbosity() <= VERBOSITY_DETAILED)
    return false;
  const HeContext& he = node.getHeContext();
  return !he.getTraits().getIsDebugEmpty() && he.hasSecretKey();
}

void printLogical(const TileTensor& tt,
                  const TensorDimensionMapping* mapping,
                  double scale)
{
  // The negated comparison also treats a NaN scale as unknown, so extraction is never attempted
  // with it.
  if (mapping == nullptr || !(scale > 0)) {
    std::cout << "       Logical tensor: unknown" << std::endl;
    return;
  }
  try {
    std::cout << TensorCircuitUtils::extractLogicalTensor(tt, *mapping, scale)
              << std::endl;
  } catch (const std::exception& e) {
    // A diagnostic print never fails the operation it describes.
    std::cout << "       Logical tensor: unknown (" << e.what() << ")"
              << std::endl;
  }
}

} // namespace

DoubleTensor TensorCircuitUtils::extractLogicalTensor(
  const TileTensor& tt,
  const TensorDimensionMapping& mapping,
  double scale)
{
  const TTEncoder encoder(tt.getHeContext(), NONE);
  DoubleTensor res =
    tt.isEncrypted()
      ? encoder.decryptDecodeDouble(dynamic_cast<const CTileTensor&>(tt))
      : encoder.decodeDouble(dynamic_cast<const PTileTensor&>(tt));
  // Exactly 1 skips the multiplication; any other scale, e.g. 4, multiplies every element by 0.25
  // to undo the encoding scale.
  if (!(scale == 1))
    res.multiplyScalar(1 / scale);
  // Unpacking only moves elements, so doing it after unscaling gives the same values as the other
  // order.
  mapping.convertTensorFromPackedToOrig(res);
  return res;
}

void TensorCircuitUtils::compareWithExpected(const CTileTensor& result,
                                             const TensorDimensionMapping& mapping,
                                             double scale,
                                             const DoubleTensor& expected,
                                             double maxAbs,
                                             bool verbose,
                                             const std::string& title)
{
  DoubleTensor logical = extractLogicalTensor(result, mapping, scale);
  const std::vector<int> expectedShape = expected.getShape();
  // Shapes can differ when the packed result keeps a size-1 duplicated dimension or a batch padded
  // to the tile size; the number of dimensions must still match, and only sizes are reconciled.
  if (logical.getShape() != expectedShape) {
    const size_t numDims = logical.getShape().size();
    always_assert(expectedShape.size() == numDims);
    for (size_t d = 0; d < numDims; ++d) {
      if (logical.getShape()[d] == expectedShape[d])
        continue;
      // A duplicated dimension (size 1) is repeated; a longer one (a batch
      // filled up to the tile size) is cut to the expected size.
      const bool duplicated = logical.getShape()[d] == 1;
      // Example: expected size 5 with logical size 1 is resized to 5 and then duplicated; logical
      // size 8 is simply cut to 5.
      logical.resizeDim(static_cast<int>(d), expectedShape[d]);
      if (duplicated)
        logical.duplicateOverDim(static_cast<int>(d));
    }
  }
  // The index outputs stay -1 unless calculateError sets them; the prints below read them only
  // when the matching error is positive.
  double mse = 0;
  double maxAbsError = 0;
  int maxAbsIndex = -1;
  double maxRelError = 0;
  int maxRelIndex = -1;
  logical.calculateError(expected, mse, maxAbsError, maxAbsIndex, maxRelError,
                         maxRelIndex);
  const std::vector<double> got = logical.getFlattened(true);
  const std::vector<double> want = expected.getFlattened(true);
  if (verbose) {
    const std::ios_base::fmtflags flags = std::cout.flags();
    std::cout.precision(10);
    if (!title.empty())
      std::cout << title << ":" << std::endl;
    std::cout << "Comparison with plain MSE=" << mse << std::endl;
    std::cout << "max absolute difference with plain = " << maxAbsError
              << std::endl;
    if (maxAbsError > 0)
      std::cout << "FHE value at index " << maxAbsIndex << " = "
                << got.at(maxAbsIndex) << ", plain value at index "
                << maxAbsIndex << " = " << want.at(maxAbsIndex) << std::endl;
    std::cout << "max relative error with plain = " << maxRelError
              << std::endl;
    if (maxRelError > 0)
      std::cout << "FHE value at index " << maxRelIndex << " = "
                << got.at(maxRelIndex) << ", plain value at index "
                << maxRelIndex << " = " << want.at(maxRelIndex) << std::endl;
    std::cout.flags(flags);
  }
  // An element fails when it is off both absolutely and relatively; the
  // worst such element (by absolute difference) is reported.
  int worst = -1;
  double worstAbs = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double diff = std::abs(got[i] - want[i]);
    // Both tests are negated comparisons, so a NaN difference or relative error counts as off; an
    // element within 1e-3 relative error passes even when its absolute difference exceeds maxAbs.
    const bool off = !(diff <= maxAbs) &&
                     !(MathUtils::getRelativeError(got[i], want[i]) <=
                       COMPARISON_RELATIVE_TOLERANCE);
    // Only a strictly larger (or NaN) difference replaces the current worst, so among equal
    // differences the first index is kept.
    if (off && (worst < 0 || !(diff <= worstAbs))) {
      worst = static_cast<int>(i);
      worstAbs = diff;
    }
  }
  if (worst >= 0) {
    std::ostringstream msg;
    msg.precision(10);
    msg << "The FHE output is too far from the expected output: at index "
        << worst << " the FHE value is " << got[worst] << " and the plain value "
        << want[worst] << ", an absolute difference of " << worstAbs
        << " (allowed " << maxAbs << ") and a relative error of "
        << MathUtils::getRelativeError(got[worst], want[worst]) << " (allowed "
        << COMPARISON_RELATIVE_TOLERANCE << ")";
    // Thrown after the verbose statistics are printed, so a failing comparison still shows the MSE
    // and the largest errors.
    throw std::runtime_error(msg.str());
  }
}

bool TensorCircuitUtils::isBootstrapNeeded(const CTileTensor& c, int levels)
{
  const HeContext& he = c.getHeContext();
  // Without automatic bootstrapping no bootstrap is ever requested and the chain index is not
  // checked.
  if (!he.getAutomaticBootstrapping())
    return false;
  const int m = he.getMinChainIndexForBootstrapping();
  const int ci = c.getChainIndex();
  // Example: minimal index 3 and levels 2: chain index 5 or more needs nothing, 3 or 4 needs a
  // bootstrap, and 2 or less throws.
  if (ci >= m + levels)
    return false;
  if (ci < m)
    throw std::invalid_argument("Tile tensor's chain index is too low :" +
                                std::to_string(ci));
  return true;
}

void TensorCircuitUtils::bootstrapIfNeededInPlace(CTileTensor& c,
                                                  int levels,
                                                  bool verbose)
{
  // When isBootstrapNeeded throws for a tensor already below the minimum, c is left untouched.
  if (!isBootstrapNeeded(c, levels))
    return;
  c.bootstrap();
  if (verbose)
    c.printInfo("   Preprocess: bootstrapping", std::cout);
}

std::shared_ptr<const CTileTensor> TensorCircuitUtils::bootstrapIfNeeded(
  std::shared_ptr<const CTileTensor> c,
  int levels,
  bool verbose)
{
  if (!isBootstrapNeeded(*c, levels))
    return c;
  // The input is shared and const, so the bootstrap runs on a copy and every other holder of the
  // pointer keeps the original tensor.
  auto copy = std::make_shared<CTileTensor>(*c);
  copy->bootstrap();
  if (verbose)
    copy->printInfo("   Preprocess: bootstrapping", std::cout);
  return copy;
}

void TensorCircuitUtils::reduceSumToShape(CTileTensor& c,
                                          const TTShape& shape,
                                          const std::vector<int>& outputSizes)
{
  {
    // Scoped so that this early reference is not used after the operations below change c's shape.
    const TTShape& currentShape = c.getShape();
    always_assert(currentShape.getNumDims() == shape.getNumDims());
  }
  c.clearUnknowns();
  const std::vector<int> target = shape.getOriginalSizes(false);
  int factor = 1;
  for (int d = 0; d < shape.getNumDims(); ++d) {
    // Only dimensions where the input's original size is 1 are reduced; all others are left as
    // they are.
    if (target[d] != 1)
      continue;
    // Factors from several such dimensions multiply: output sizes 4 and 3 on two dimensions give a
    // single multiplication by 12.
    if (c.getShape().getOriginalSizes(false)[d] != 1)
      c.sumOverDim(d);
    else if (!outputSizes.empty())
      factor *= outputSizes.at(d);
  }
  if (factor != 1)
    c.multiplyScalar(factor);
  c.clearUnknowns();
  // Dimensions that the input holds fully duplicated are duplicated in the result too, so the
  // final shape can pass the additive compatibility check.
  for (int d = 0; d < shape.getNumDims(); ++d)
    if (shape.getDim(d).isFullyDuplicated() &&
        !c.getShape().getDim(d).isFullyDuplicated())
      c.duplicateOverDim(d);
  const TTShape& currentShape = c.getShape();
  always_assert_msg(currentShape.isCompatible(shape, ADDITIVE_ACTION_TYPE),
                    "result shape: " + currentShape.toString(VERBOSITY_REGULAR) +
                      "; expected shape: " + shape.toString(VERBOSITY_REGULAR));
}

// Prints a single line; a logical shape that the mapping cannot compute from the packed sizes
// shows as unknown instead of throwing.
void TensorCircuitUtils::printTensorMetadata(const std::string& title,
                                             const TensorDimensionMapping* mapping,
                                             const TTShape& shape,
                                             double scale)
{
  std::cout << title << ":" << " TT-Mapping=";
  if (mapping == nullptr) {
    std::cout << "unknown";
  } else {
    std::cout << *mapping << " logical-shape=";
    try {
      PrintUtils::printArray(
        std::cout, mapping->computeOriginalShape(shape.getOriginalSizes(false)),
        false);
    } catch (const std::exception&) {
      std::cout << "unknown";
    }
  }
  std::cout << " scale=";
  if (scale > 0)
    std::cout << scale;
  else
    std::cout << "unknown";
  std::cout << std::endl;
}

void TensorCircuitUtils::printNodeInputsInfo(
  const TcNode& node,
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  bool gradients)
{
  if (!node.isVerbose())
    return;
  std::cout << inputs.size() << " Inputs" << (gradients ? " gradients" : "")
            << ":" << std::endl;
  const bool logical = printsLogicalTensors(node);
  for (size_t n = 0; n < inputs.size(); ++n) {
    // Input n comes from inputNodes[n] when there is one; with no input nodes at all, the inputs
    // are labelled as the network's own inputs.
    const TcNode* from =
      n < node.inputNodes.size() ? node.inputNodes[n] : nullptr;
    const std::string source =
      node.inputNodes.empty() ? std::string("NN Input")
                              : (from != nullptr ? std::to_string(from->index)
                                                 : std::string("unknown"));
    TileTensor::printTtInfo(inputs[n], "   From " + source, std::cout);
    // Mapping and scale come from the producing node's output metadata; an order-0 mapping counts
    // as absent.
    const TensorDimensionMapping* mapping =
      from != nullptr && from->outputMetadata.tensorDimensionMapping.getOrder() != 0
        ? &from->outputMetadata.tensorDimensionMapping
        : nullptr;
    const double scale =
      from != nullptr ? from->outputMetadata.scaleFactor : -1;
    // The metadata and logical prints need a non-null tensor; the info line above is printed for
    // every entry.
    if (inputs[n] == nullptr)
      continue;
    printTensorMetadata(METADATA_TITLE, mapping, inputs[n]->getShape(), scale);
    if (logical)
      printLogical(*inputs[n], mapping, scale);
  }
}

void TensorCircuitUtils::printNodeWeightsInfo(const TcNode& node)
{
  if (!node.isVerbose() || node.heWeights.empty())
    return;
  std::cout << node.heWeights.size() << " Weight tensors:" << std::endl;
  const bool logical = printsLogicalTensors(node);
  for (size_t n = 0; n < node.heWeights.size(); ++n) {
    // Weight names, scales and layouts are parallel vectors that may be shorter than heWeights;
    // missing entries show as unknown.
    const std::string name =
      n < node.weightNames.size() ? node.weightNames[n] : std::string("unknown");
    TileTensor::printTtInfo(node.heWeights[n], "   " + name, std::cout);
    if (node.heWeights[n] == nullptr)
      continue;
    const double scale =
      n < node.heWeightScales.size() ? node.heWeightScales[n] : -1;
    const TensorDimensionMapping* mapping =
      n < node.heWeightLayouts.size() && node.heWeightLayouts[n].getOrder() != 0
        ? &node.heWeightLayouts[n]
        : nullptr;
    printTensorMetadata(METADATA_TITLE, mapping, node.heWeights[n]->getShape(),
                        scale);
    if (logical)
      printLogical(*node.heWeights[n], mapping, scale);
  }
}

void TensorCircuitUtils::printOutputInfo(const TcNode& node,
                                         const CTileTensor& output,
                                         bool gradient)
{
  if (!node.isVerbose())
    return;
  output.printInfo(std::string("   Output") + (gradient ? " gradient" : ""),
                   std::cout);
  // An order-0 output mapping is treated as absent, like the mappings of inputs and weights.
  const TensorDimensionMapping* mapping =
    node.outputMetadata.tensorDimensionMapping.getOrder() != 0 ? &node.outputMetadata.tensorDimensionMapping
                                     : nullptr;
  const double scale = node.outputMetadata.scaleFactor;
  printTensorMetadata(METADATA_TITLE, mapping, output.getShape(), scale);
  if (printsLogicalTensors(node))
    printLogical(output, mapping, scale);
}

CTileTensor TensorCircuitUtils::packLogicalTensor(
  const HeContext& he,
  const DoubleTensor& logical,
  const TTShape& shape,
  const TensorDimensionMapping& mapping,
  int chainIndex)
{
  // Copied because the conversion works in place and logical is const.
  DoubleTensor packed = logical;
  mapping.convertTensorFromOrigToPacked(packed, shape);
  CTileTensor res(he);
  TTEncoder(he, NONE).encodeEncrypt(res, shape, packed, chainIndex);
  return res;
}

CTileTensor TensorCircuitUtils::matrixMultiplication(
  const CTileTensor& a,
  const TensorDimensionMapping& /*aMapping*/,
  const TileTensor& b,
  const TensorDimensionMapping& /*bMapping*/)
{
  const HeContext& he = a.getHeContext();
  MatrixEvaluator evaluator(he, a.getShape().getTileSizes(), true);
  CTileTensor res(he);
  // An encrypted b is multiplied directly; b is passed first, giving the product b x a.
  if (b.isEncrypted()) {
    evaluator.mult(dynamic_cast<const CTileTensor&>(b), a, res);
    return res;
  }
  // The plaintext factor joins the computation encrypted under the public
  // key at a's chain index; a stays encrypted throughout.
  const TTEncoder encoder(he, NONE);
  // Decoding a plaintext needs no secret key; encrypting the values again at a's chain index lets
  // both operands enter the product at the same chain index.
  const DoubleTensor values =
    encoder.decodeDouble(dynamic_cast<const PTileTensor&>(b));
  CTileTensor encryptedB(he);
  encoder.encodeEncrypt(encryptedB, b.getShape(), values, a.getChainIndex());
  evaluator.mult(encryptedB, a, res);
  return res;
}

} // namespace tilecrypt
