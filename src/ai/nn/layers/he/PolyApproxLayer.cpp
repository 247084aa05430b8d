/*
 * Applies the function its PolyApproxNode names to every element of one encrypted input, using the
 * approximation that function supports, and throws for any other function or method. forward works
 * on a copy of the input. It may split a transformer tensor's dim 1 into dim 2 and may compress
 * the tensor under automatic bootstrapping. It then evaluates the function and undoes the
 * compression and the split in reverse order, so the output keeps the input's layout. init must
 * run before forward or calculateOutputLayout, since their validation calls check it.
 */
#include "ai/nn/layers/he/PolyApproxLayer.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "ai/ModelMode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "math/CTileTensor.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {

namespace {

// Prefix of every invalid_argument message that forward throws for a node it cannot evaluate.
const std::string FAILED =
  "PolyApproxLayer forward failed: the given TcNode specifies an ";

// Each function accepts exactly one approximation method; any other method name throws, with the
// function and method in the message.
void requireMethod(const std::string& method,
                   const std::string& expected,
                   const std::string& functionName)
{
  if (method != expected)
    throw std::invalid_argument(FAILED +
                                "unsupported approximation method for " +
                                functionName + ": " + method);
}

/// Whether a transformer tensor [.., rows, 1] has rows spilling over more
/// than one tile while its last dimension has room in its tile.
bool needsSplit(const std::string& mode, const TTShape& shape)
{
  // All four conditions must hold: transformer mode, exactly three dims, dim 1 spread over more
  // than one tile (external size above 1), and dim 2 of original size 1 whose tile size above 1
  // leaves room for the split.
  return mode == ModelMode::TRANSFORMER_MODE && shape.getNumDims() == 3 &&
         shape.getDim(1).getExternalSize() > 1 &&
         shape.getDim(2).getOriginalSize() == 1 &&
         shape.getDim(2).getTileSize() > 1;
}

} // namespace

// Binds polyNode from the circuit node; the reference dynamic_cast throws bad_cast if that node is
// not a PolyApproxNode.
PolyApproxLayer::PolyApproxLayer(const HeContext& he,
                                 const NeuralNetContext& nnContext,
                                 int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {}),
    polyNode(&dynamic_cast<const PolyApproxNode&>(getTcNode()))
{
  type = POLY_APPROX_NODE;
}

PolyApproxLayer::~PolyApproxLayer() = default;

std::shared_ptr<HeLayer> PolyApproxLayer::shallowClone() const
{
  return std::make_shared<PolyApproxLayer>(*this);
}

void PolyApproxLayer::init(const TcNode& node)
{
  // Runs first because the input layouts and shapes read by the validation and by
  // calculateOutputLayout are set here.
  initCommonInfo(node, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping PolyApproxLayer::calculateOutputLayout(
  const TcNode&) const
{
  validateInit();
  // The evaluation is element-wise, so the output layout is simply input 0's.
  return inputLayouts.at(0);
}

bool PolyApproxLayer::getRequiresCompress(const TTShape& shape) const
{
  validateInit();
  return he.getAutomaticBootstrapping() && TTRemapOps::requiresCompress(shape);
}

void PolyApproxLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("PolyApproxLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs.at(0);
  const bool verbose = isVerbose();

  // Decided once and reused at the end, so the merge runs only when the split ran.
  const bool split = needsSplit(getMode(), output.getShape());
  if (split) {
    TimerSectionGuard section("preprocessing");
    output.clearUnknowns();
    TTRemapOps::splitDimensionExcessLogical(output, 1, 2);
    if (verbose)
      output.printInfo("   Preprocessing: splitting dim ", std::cout);
  }
  // The shape the compression starts from, which the uncompression restores
  // (after a split it is the split shape, not the input's).
  std::optional<TTShape> uncompressedShape;
  // Checked on the current shape, which is the split one if a split ran; an empty optional means
  // no uncompression is due.
  if (getRequiresCompress(output.getShape())) {
    TimerSectionGuard section("preprocessing");
    uncompressedShape = output.getShape();
    if (verbose)
      std::cout << "   Preprocessing: compressing" << std::endl;
    output = TTRemapOps::getCompress(output);
    if (verbose)
      output.printInfo("      Result", std::cout);
  }

  const TTFunctionEvaluator eval(he);
  const PolyApproxNode& node = *polyNode;
  // Range passed to relu and gelu is the larger magnitude of the node's bounds, e.g. minInput -3
  // and maxInput 5 give 5.
  const double range =
    std::max(std::abs(node.minInput), std::abs(node.maxInput));
  if (node.function == "1/sqrt") {
    requireMethod(node.approximationMethod, "goldschmidt", "1/sqrt");
    if (verbose)
      std::cout << "    Applying goldschmit 1/sqrt approximation" << std::endl;
    // The 1/sqrt path does not use range; it takes the node's iteration count and scale plus its
    // input and output scale factors.
    eval.goldschmitInverseSqrt(output, node.numIterations, node.scale,
                               node.getInputScaleFactor(),
                               node.getOutputScaleFactor());
  } else if (node.function == "relu") {
    requireMethod(node.approximationMethod, "reluByRoots", "ReLU");
    if (verbose)
      std::cout << "    Applying ReLU by roots approximation" << std::endl;
    eval.relu(output, range, 8.0);
  } else if (node.function == "gelu") {
    requireMethod(node.approximationMethod, "geluBySigmoid", "GeLU");
    if (verbose)
      std::cout << "    Applying GeLU by Sigmoid approximation" << std::endl;
    eval.geluBySigmoid(output, range);
  } else {
    throw std::invalid_argument(FAILED + "unsupported function" +
                                node.function);
  }

  if (uncompressedShape.has_value()) {
    if (verbose) {
      std::cout << "   decompressing.";
      output.printInfo("      before decompressing", std::cout);
    }
    // Undone before the merge, reversing the preprocessing steps in the opposite order to how they
    // were applied.
    output = TTRemapOps::getUncompress(output, *uncompressedShape);
  }
  if (split) {
    TimerSectionGuard section("postprocessing");
    if (verbose)
      output.printInfo("   Postprocessing: before merging dims", std::cout);
    // Merges dim 2 back into dim 1, restoring the layout the split changed.
    TTRemapOps::specialMergeDimensions(output, 2, 1);
  }
}

std::streamoff PolyApproxLayer::save(std::ostream& out) const
{
  // There are no fields of its own to write; polyNode is bound by the constructor, not saved.
  return HeLayer::save(out);
}

std::streamoff PolyApproxLayer::load(std::istream& in)
{
  return HeLayer::load(in);
}

} // namespace tilecrypt
