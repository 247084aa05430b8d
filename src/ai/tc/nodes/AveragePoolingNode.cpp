/*
 * Average pooling, computed as sum pooling followed by a division by the window area, together
 * with the scale bookkeeping for the encrypted path. Per-feature scales pass through unchanged.
 * The two scale setters keep output scale = input scale × kernelRows × kernelCols, so either side
 * can be fixed and the other follows.
 */
#include "ai/tc/nodes/AveragePoolingNode.h"

#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

AveragePoolingNode::AveragePoolingNode() = default;

AveragePoolingNode::~AveragePoolingNode() = default;

std::shared_ptr<TcNode> AveragePoolingNode::cloneWithoutWeights() const
{
  return std::make_shared<AveragePoolingNode>(*this);
}

DoubleTensor AveragePoolingNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("AveragePoolingNode::tcComputeForwardPlain");
  DoubleTensor res;
  // Batch-first inputs are pooled directly in the layout channelsLast selects; all other inputs
  // are reordered to kernel order, pooled, and reordered back.
  if (runsOnBatchFirst(inputs.at(0))) {
    inputs.at(0).calcSumPoolingBatchFirst(res, kernelRows, kernelCols, strideRows,
                                          strideCols, padding,
                                          getConfig().channelsLast);
  } else {
    const DoubleTensor x = toKernelOrder(inputs.at(0));
    x.calcSumPooling(res, kernelRows, kernelCols, strideRows, strideCols,
                     padding);
    fromKernelOrder(res);
  }
  // The divisor is always the full window, padding included: a 3×3 window multiplies every sum by
  // 1/9.
  res.multiplyScalar(1.0 / (static_cast<double>(kernelRows) * kernelCols));
  return res;
}

void AveragePoolingNode::stepRunHe(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  throw std::runtime_error("AveragePoolingNode::stepRunHe not implemented");
}

void AveragePoolingNode::updatePerFeatureScaleFactors(
  const std::vector<double>& scales,
  bool isInput)
{
  // isInput is ignored, and the same scales are set on both sides, because pooling mixes values
  // only within one feature.
  inputPerFeatureScaleFactors = scales;
  outputPerFeatureScaleFactors = scales;
}

void AveragePoolingNode::setInputScaleFactor(double scale, int index)
{
  inputScaleFactors.at(index) = scale;
  // The window area is carried into the output scale: a 2×3 window with input scale 8 gives an
  // output scale of 48.
  outputMetadata.scaleFactor = (kernelRows * scale) * kernelCols;
}

void AveragePoolingNode::setOutputScaleFactor(double scale)
{
  outputMetadata.scaleFactor = scale;
  // The inverse of setInputScaleFactor: a required output scale of 48 with a 2×3 window sets the
  // input scale to 8.
  inputScaleFactors.at(0) =
    scale / (static_cast<double>(kernelRows) * kernelCols);
}

int AveragePoolingNode::getMinApplicableTileOrder() const
{
  // Only order-4 inputs are accepted, and for them the minimum tile order is 4.
  always_assert(inputShapes.at(0).getOrder() == 4);
  return 4;
}

} // namespace tilecrypt
