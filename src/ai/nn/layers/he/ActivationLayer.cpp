/*
 * Applies an element-wise polynomial activation to one encrypted tile tensor and computes its
 * gradient. init takes the node's common info, checks input shapes, encrypts the coefficients when
 * parameters are encrypted, and loads plain weights. forward and backward then require both
 * initialisation marks. In transformer mode, nodes tagged as the root or the end of a large
 * activation change the packed layout: the root splits dimension 1 and the end merges it back, and
 * calculateOutputLayout reports the matching layouts. Encrypted coefficient tiles are the only
 * state beyond HeLayer's; getUsedTiles counts them and save writes them.
 */
#include "ai/nn/layers/he/ActivationLayer.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "ai/HeProfile.h"
#include "ai/ModelMode.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/nn/TransformerCircuitSemantics.h"
#include "ai/tc/nodes/PolyNode.h"
#include "circuit/CircuitBootstrapEvaluator.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {

namespace {

// These are the two packed layouts a large activation converts between. calculateOutputLayout
// asserts that the input holds one of them and returns the other, and forward performs the
// matching split or merge.
TensorDimensionMapping regularLayout()
{
  return TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}},
                                                               3);
}

TensorDimensionMapping splitLayout()
{
  return TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1, 2}, {}},
                                                               3);
}

bool hasTag(const TcNode& node, const std::string& tag)
{
  return node.tags.count(tag) > 0;
}

} // namespace

// The node is bound by a reference dynamic_cast, so a node that is not a PolyNode makes the
// constructor throw std::bad_cast.
ActivationLayer::ActivationLayer(const HeContext& he,
                                 const NeuralNetContext& nnContext,
                                 int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {}),
    polyNode(dynamic_cast<const PolyNode&>(getTcNode()))
{
  type = POLY_NODE;
}

ActivationLayer::ActivationLayer(const ActivationLayer& other)
  : HeLayer(other), polyNode(other.polyNode)
{
}

ActivationLayer::~ActivationLayer() = default;

std::shared_ptr<HeLayer> ActivationLayer::shallowClone() const
{
  return std::make_shared<ActivationLayer>(*this);
}

EvalType ActivationLayer::getPolyEvalType() const
{
  validateInit();
  return polyNode.getPolyEvalType();
}

bool ActivationLayer::isNegate() const
{
  return polyNode.isNegate();
}

bool ActivationLayer::isNormalizedPolyMode() const
{
  return polyNode.isNormalizedPolyMode();
}

void ActivationLayer::init(const TcNode& node)
{
  // initCommonInfo must run first, because encryptCoeffs reads the first input's chain index that
  // it fills in.
  initCommonInfo(node, true);
  validateInputShapesInInit();
  encryptCoeffs();
  loadWeightsFromPlain(node);
}

void ActivationLayer::encryptCoeffs()
{
  // Coefficient tiles exist only for the poly activation with encrypted parameters. In every other
  // case encryptedCoeffs is left as it is.
  if (polyNode.activationType != PolyNode::polyActivation ||
      !polyNode.isEncryptedParameters())
    return;
  const size_t count = polyNode.coeffs.size();
  // With encrypted parameters this is never normalised (it warns when asked).
  isNormalizedPolyMode();
  // The constant term gets its own chain index. For example, with c=2, automatic bootstrapping, an
  // after-bootstrap index of 3 and a base of 10, ci0 = min(10, max(2, 4)) = 4 and ci = max(2, 3) =
  // 3. Without automatic bootstrapping both indexes equal c.
  const int c = inputChainIndexes.at(0);
  int ci0 = c;
  int ci = c;
  if (he.getAutomaticBootstrapping()) {
    const int after = he.getChainIndexAfterBootstrapping();
    ci0 = std::min(nnContext.getNeuralNet().getProfile().getBaseChainIndex(),
                   std::max(c, after + 1));
    ci = std::max(c, after);
  }
  Encoder encoder(he);
  std::vector<CTile> res;
  res.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    res.emplace_back(he);
    // Each coefficient is copied into every slot, so a single tile applies it to every packed
    // element at once.
    encoder.encodeEncrypt(
      res.back(),
      std::vector<double>(he.slotCount(), polyNode.actualCoeffs.at(i)),
      i == 0 ? ci0 : ci);
  }
  // The tiles are assigned only after all of them are encrypted, so a throw midway leaves the
  // previous set in place.
  encryptedCoeffs = std::move(res);
}

TensorDimensionMapping ActivationLayer::calculateOutputLayout(
  const TcNode& node) const
{
  validateInit();
  // Outside transformer mode the first input's layout passes through unchanged.
  if (getMode() != ModelMode::TRANSFORMER_MODE)
    return inputLayouts.at(0);
  const std::vector<int> inShape = node.inputShapes.at(0).getDimSizes();
  if (hasTag(node, TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT)) {
    // These asserts pin the input to shape [1, n, 1] in the regular layout. Only under those
    // conditions is the split layout returned.
    always_assert(inputLayouts.at(0) == regularLayout());
    always_assert(inShape.size() == 3);
    always_assert(inShape.at(0) == 1);
    always_assert(inShape.at(2) == 1);
    return splitLayout();
  }
  if (hasTag(node, TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END)) {
    always_assert(inputLayouts.at(0) == splitLayout());
    always_assert(inShape.size() == 3);
    always_assert(inShape.at(0) == 1);
    always_assert(inShape.at(2) == 1);
    return regularLayout();
  }
  return inputLayouts.at(0);
}

void ActivationLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("ActivationLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  // All work is done on a copy of the first input, so the input tensor itself is not modified.
  output = *inputs.at(0);
  const bool verbose = isVerbose();
  const bool transformer = getMode() == ModelMode::TRANSFORMER_MODE;
  if (transformer &&
      hasTag(polyNode, TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT)) {
    TimerSectionGuard pre("preprocessing");
    // For a large-activation root, unknown slots are cleared and dimension 1 is split into
    // dimension 2. This produces the split layout that calculateOutputLayout reports.
    output.clearUnknowns();
    TTRemapOps::splitDimensionExcessLogical(output, 1, 2);
    if (verbose)
      output.printInfo("   Preprocessing: splitting dim ", std::cout);
  }
  // When the node asks for compression of this shape, the tensor is evaluated in compressed form.
  // It is uncompressed afterwards to the first input's shape.
  const bool compress = polyNode.getRequiresCompress(output.getShape());
  if (compress) {
    TimerSectionGuard pre("preprocessing");
    if (verbose)
      std::cout << "   Preprocessing: compressing" << std::endl;
    output = TTRemapOps::getCompress(output);
    if (verbose)
      output.printInfo("      Result", std::cout);
  }
  // The parallel scheduler block covers only the per-element evaluation and the negation. Every
  // path out of it closes the block, including the throwing one.
  circuit::SchedulerHints::startBlock(
    he, circuit::SchedulerHints::EMBARRASSINGLY_PARALLEL, true);
  if (polyNode.activationType == PolyNode::squareActivation) {
    output.square();
    if (verbose)
      std::cout << "   Squaring" << std::endl;
  } else if (polyNode.activationType == PolyNode::polyActivation &&
             polyNode.isEncryptedParameters()) {
    TTFunctionEvaluator eval(he);
    if (verbose)
      std::cout << "   poly-eval-encrypted" << std::endl;
    // With encrypted coefficients the evaluator receives the normalisation flag rather than the
    // node's eval type.
    eval.polyEvalInPlace(output, encryptedCoeffs, isNormalizedPolyMode());
  } else if (polyNode.activationType == PolyNode::polyActivation) {
    TTFunctionEvaluator eval(he);
    if (verbose) {
      const TcNode& node = polyNode;
      std::cout << "   Poly-eval of " << polyNode << std::endl;
      std::cout << "      actual coeffs account for inputScale="
                << node.getInputScaleFactors().at(0)
                << ", outputScale=" << node.getOutputScaleFactor()
                << ", normalization="
                << PrintUtils::boolToString(isNormalizedPolyMode())
                << ", negation="
                << PrintUtils::boolToString(polyNode.leadingCoeffNegative)
                << std::endl;
      std::cout << "      actualCoeffs: ";
      PrintUtils::printContainerAll(std::cout, polyNode.actualCoeffs, false);
      std::cout << std::endl;
    }
    // The plain actualCoeffs already fold in the input and output scale factors, as the verbose
    // print reports.
    eval.polyEvalInPlace(output, polyNode.actualCoeffs, getPolyEvalType());
  } else {
    circuit::SchedulerHints::endBlock(
      he, circuit::SchedulerHints::EMBARRASSINGLY_PARALLEL);
    throw std::runtime_error("Unsupported activation type: " +
                             polyNode.activationType);
  }
  // When the node marks its leading coefficient negative, the result is negated after evaluation,
  // still inside the parallel block.
  if (polyNode.leadingCoeffNegative) {
    if (verbose)
      std::cout << "   negating" << std::endl;
    output.negate();
  }
  circuit::SchedulerHints::endBlock(
    he, circuit::SchedulerHints::EMBARRASSINGLY_PARALLEL);
  if (compress) {
    if (verbose) {
      std::cout << "   decompressing." << std::endl;
      output.printInfo("      before decompressing", std::cout);
    }
    // The target shape for uncompressing is the shape of the first input.
    output = TTRemapOps::getUncompress(output, inputs.at(0)->getShape());
  }
  if (transformer &&
      hasTag(polyNode, TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END)) {
    TimerSectionGuard post("postprocessing");
    if (verbose)
      output.printInfo("   Postprocessing: before merging dims", std::cout);
    // At the large-activation end, dimension 2 is merged back into dimension 1, undoing the split
    // made at the root.
    TTRemapOps::specialMergeDimensions(output, 2, 1);
  }
}

void ActivationLayer::backward(
  const CTileTensor& outputGradient,
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard timer("ActivationLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  // Gradients are computed from the plain coefficients, so encrypted parameters are refused, and
  // the layer must have exactly one input.
  always_assert(!getTcNode().isEncryptedParameters());
  always_assert(inputs.size() == 1);
  auto d = std::make_shared<CTileTensor>(*inputs[0]);
  const TcNode& node = getTcNode();
  const double inScale = node.getInputScaleFactors().at(0);
  const double outScale = node.getOutputScaleFactor();
  if (polyNode.activationType == PolyNode::squareActivation) {
    // For the square activation the derivative of x squared is 2x, taken here as the input times
    // 2/outScale.
    d->multiplyScalar(2 / outScale);
  } else if (polyNode.activationType == PolyNode::polyActivation) {
    // The input is first divided by inScale to get the unscaled x. Each derivative coefficient is
    // (inScale/outScale)*(i+1)*coeffs[i+1]. For example, coeffs [c0, c1, c2] give [r*c1, 2*r*c2]
    // with r = inScale/outScale.
    d->multiplyScalar(1 / inScale);
    std::vector<double> deriv;
    for (size_t i = 0; i + 1 < polyNode.coeffs.size(); ++i)
      deriv.push_back((inScale / outScale) * static_cast<double>(i + 1) *
                      polyNode.coeffs[i + 1]);
    TTFunctionEvaluator eval(he);
    eval.polyEvalInPlace(*d, deriv, getPolyEvalType());
  } else {
    throw std::runtime_error("Unsupported activation type: " +
                             polyNode.activationType);
  }
  // Multiplying by the output gradient applies the chain rule element-wise.
  d->multiply(outputGradient);
  inputGradients.push_back(d);
}

std::map<int, int> ActivationLayer::getUsedTiles() const
{
  validateInitWeights();
  if (!getTcNode().isEncryptedParameters())
    return HeLayer::getUsedTiles();
  // With encrypted parameters, the counts are the coefficient tiles per chain index. Three
  // coefficients encrypted at ci0=4 and ci=3 give {4:1, 3:2}.
  std::map<int, int> counts;
  for (const CTile& c : encryptedCoeffs)
    ++counts[c.getChainIndex()];
  return counts;
}

std::pair<int64_t, int64_t> ActivationLayer::getEstimatedMemoryUsageBytes()
  const
{
  validateInitWeights();
  // The estimate requires a lazy mode other than NONE and is delegated to the always-awake
  // estimate.
  always_assert(getProfile().getLazyMode() != NONE);
  return getEstimatedMemoryUsageBytesAlwaysAwakeLayer();
}

std::streamoff ActivationLayer::save(std::ostream& out) const
{
  // The return value is the number of bytes written, measured by stream position. The coefficient
  // tiles follow the HeLayer record only with encrypted parameters, so load must see the same node
  // setting.
  const std::streamoff start = out.tellp();
  HeLayer::save(out);
  if (getTcNode().isEncryptedParameters()) {
    BinIoUtils::writeInt32(out, static_cast<int32_t>(encryptedCoeffs.size()));
    for (const CTile& c : encryptedCoeffs)
      c.save(out);
  }
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff ActivationLayer::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  HeLayer::load(in);
  if (getTcNode().isEncryptedParameters()) {
    // readInt32Checked bounds the count read between 0 and the smaller of the node's coefficient
    // count and MAX_ENCRYPTED_COEFFS. An out-of-range count is rejected before any tile is built.
    const int32_t maxCount =
      static_cast<int32_t>(std::min(polyNode.coeffs.size(),
                                    PolyNode::MAX_ENCRYPTED_COEFFS));
    const int32_t n = BinIoUtils::readInt32Checked(in, 0, maxCount);
    std::vector<CTile> res;
    res.reserve(n);
    for (int32_t i = 0; i < n; ++i) {
      res.emplace_back(he);
      res.back().load(in);
    }
    // The loaded tiles replace the current ones only after every tile has been read.
    encryptedCoeffs = std::move(res);
  }
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace tilecrypt
