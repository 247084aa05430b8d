/*
 * Reduces one encrypted input over one original axis. init maps the node's axis to the packed dims
 * it occupies and records the axis size. forward sums a copy of the input over each of those
 * packed dims, first clearing unknown unused slots when any reduced dim has them. backward copies
 * the output gradient and passes it to applyInverseReduceOp, which ReduceMeanLayer overrides to
 * spread the gradient back. save and load append the packed dims and the axis size to the HeLayer
 * record.
 */
#include "ai/nn/layers/he/ReduceLayer.h"

#include <stdexcept>
#include <string>

#include "ai/tc/nodes/ReduceNode.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

ReduceLayer::ReduceLayer(const HeContext& he,
                         const NeuralNetContext& nnContext,
                         int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {})
{
}

ReduceLayer::~ReduceLayer() = default;

void ReduceLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  const ReduceNode& reduce = dynamic_cast<const ReduceNode&>(node);
  // One original axis may occupy several packed dims, and forward sums over each of them.
  reducedDims = inputLayouts.at(0).origToPackedDims(reduce.axis);
  // Size of the axis in input 0's shape, used only by ReduceMeanLayer's backward as the divisor.
  reducedDimSize = node.inputShapes.at(0).getDimSize(reduce.axis);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping ReduceLayer::calculateOutputLayout(
  const TcNode& node) const
{
  validateInit();
  const ReduceNode& reduce = dynamic_cast<const ReduceNode&>(node);
  TensorDimensionMapping res = inputLayouts.at(0);
  if (!reduce.keepDims)
    res.removeDimsFromOrig({reduce.axis});
  return res;
}

bool ReduceLayer::requiresClear() const
{
  validateInit();
  const TTShape& shape = inputTtShapes.at(0);
  // Summing a dim also adds in its unused slots, so a reduced dim whose unused slots hold unknown
  // values calls for clearing; non-reduced dims do not matter here.
  for (int d : reducedDims)
    if (shape.getDim(d).getAreUnusedSlotsUnknown())
      return true;
  return false;
}

void ReduceLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("ReduceLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs.at(0);
  if (requiresClear())
    output.clearUnknowns();
  applyReduceOp(output);
}

void ReduceLayer::backward(
  const CTileTensor& outputGradient,
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard timer("ReduceLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  // Exactly one gradient is appended to inputGradients, matching the single input.
  always_assert_msg(inputs.size() == 1, "ai/nn/layers/he/ReduceLayer");
  auto g = std::make_shared<CTileTensor>(outputGradient);
  applyInverseReduceOp(*g);
  inputGradients.push_back(g);
}

void ReduceLayer::applyReduceOp(CTileTensor& t) const
{
  for (int d : reducedDims)
    t.sumOverDim(d);
}

void ReduceLayer::applyInverseReduceOp(CTileTensor&) const
{
  throw std::runtime_error(
    "ReduceLayer::applyInverseReduceOp - not implemented.");
}

std::streamoff ReduceLayer::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  HeLayer::save(out);
  BinIoUtils::writeDimIntVector(out, reducedDims);
  BinIoUtils::writeDimInt(out, reducedDimSize);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff ReduceLayer::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  HeLayer::load(in);
  std::vector<int> dims = BinIoUtils::readDimIntVector(in, MAX_REDUCED_DIMS);
  const int size = BinIoUtils::readDimInt(in);
  // Reduced dims are checked against the packed order of input 0's layout from the HeLayer record
  // just read; with no input layouts the order is 0, so any saved dim is rejected.
  const int order = inputLayouts.empty() ? 0 : inputLayouts.at(0).getOrder();
  for (int d : dims)
    if (d < 0 || d >= order)
      throw std::runtime_error("Reduction layer record: reduced dimension " +
                               std::to_string(d) + " out of range");
  // -1 is accepted because it is the unset default of reducedDimSize.
  if (size < -1)
    throw std::runtime_error("Reduction layer record: axis size " +
                             std::to_string(size) + " out of range");
  // reducedDims and reducedDimSize are assigned only after both range checks pass.
  reducedDims = std::move(dims);
  reducedDimSize = size;
  return static_cast<std::streamoff>(in.tellg()) - start;
}

// ---- ReduceSumLayer ---------------------------------------------------------

ReduceSumLayer::ReduceSumLayer(const HeContext& he,
                               const NeuralNetContext& nnContext,
                               int layerIndex)
  : ReduceLayer(he, nnContext, layerIndex)
{
  type = REDUCE_SUM_NODE;
}

ReduceSumLayer::~ReduceSumLayer() = default;

std::shared_ptr<HeLayer> ReduceSumLayer::shallowClone() const
{
  return std::make_shared<ReduceSumLayer>(*this);
}

// ---- ReduceMeanLayer --------------------------------------------------------

ReduceMeanLayer::ReduceMeanLayer(const HeContext& he,
                                 const NeuralNetContext& nnContext,
                                 int layerIndex)
  : ReduceLayer(he, nnContext, layerIndex)
{
  type = REDUCE_MEAN_NODE;
}

ReduceMeanLayer::~ReduceMeanLayer() = default;

std::shared_ptr<HeLayer> ReduceMeanLayer::shallowClone() const
{
  return std::make_shared<ReduceMeanLayer>(*this);
}

void ReduceMeanLayer::applyInverseReduceOp(CTileTensor& t) const
{
  // Only a single reduced packed dim can be duplicated over here, so a mean whose axis spans
  // several packed dims fails this assertion.
  always_assert_msg(reducedDims.size() == 1,
                    "ai/nn/layers/he/ReduceMeanLayer");
  // The gradient is copied to every index of the reduced packed dim and then scaled by inputScale
  // / (size * outputScale); e.g. size 4 with scale factors 2 and 8 gives 2 / 32 = 1/16.
  t.duplicateOverDim(reducedDims.at(0));
  const TcNode& node = getTcNode();
  t.multiplyScalar(node.getInputScaleFactor() /
                   (reducedDimSize * node.getOutputScaleFactor()));
}

} // namespace tilecrypt
