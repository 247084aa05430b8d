/*
 * Plain-side 2-D convolution node. save and load append the filter count, group count, bias flag
 * and interleaved flag after the Sliding2DNode data. Validation checks the counts, drops the bias
 * weight slot when useBias is off, chooses a filter layout by group count, sets the output
 * channels to numFilters, and allows several groups only for a depthwise convolution. The forward
 * pass passes the optional bias and a single-group flag, and takes either the batch-first path or
 * the kernel-order path. Per-feature scales are accepted on the output always, and on the input
 * only in interleaved mode.
 */
#include "ai/tc/nodes/ConvolutionNode.h"

#include <optional>
#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

ConvolutionNode::ConvolutionNode() : Sliding2DNode({"filters", "bias"}) {}

ConvolutionNode::~ConvolutionNode() = default;

std::streamoff ConvolutionNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  Sliding2DNode::save(out);
  BinIoUtils::writeInt32(out, numFilters);
  BinIoUtils::writeInt32(out, numGroups);
  BinIoUtils::writeBool(out, useBias);
  BinIoUtils::writeBool(out, interleaved);
  return out.tellp() - start;
}

std::streamoff ConvolutionNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  Sliding2DNode::load(in);
  numFilters = BinIoUtils::readInt32(in);
  numGroups = BinIoUtils::readInt32(in);
  useBias = BinIoUtils::readBool(in);
  interleaved = BinIoUtils::readBool(in);
  return in.tellg() - start;
}

std::shared_ptr<TcNode> ConvolutionNode::cloneWithoutWeights() const
{
  return std::make_shared<ConvolutionNode>(*this);
}

// Integer division: 32 input channels in 32 groups give 1 channel per filter.
int ConvolutionNode::getNumChannelsPerFilter() const
{
  return inputShapes.at(0).getNumChannels() / numGroups;
}

int ConvolutionNode::getNumParameters() const
{
  // Example: a 3×3 kernel, 3 channels per filter and 16 filters with bias give 16·9·3 + 16 = 448.
  return numFilters * kernelCols * kernelRows * getNumChannelsPerFilter() +
         (useBias ? numFilters : 0);
}

void ConvolutionNode::stepValidateAndInitPlainInfo()
{
  // Checked first, before base validation and before getNumChannelsPerFilter divides by numGroups.
  if (numFilters < 1 || numGroups < 1)
    throw std::runtime_error(
      getTypeAndNameAsString() +
      ": the numbers of filters and groups must be at least 1, received " +
      std::to_string(numFilters) + " filters and " +
      std::to_string(numGroups) + " groups");
  Sliding2DNode::stepValidateAndInitPlainInfo();
  if (!useBias) {
    // Without a bias only the filters slot remains, and index 1 is used only when useBias is set.
    weightNames.resize(1);
    plainWeightShapes.resize(1);
    plainWeights.resize(1);
  }
  const int cpf = getNumChannelsPerFilter();
  // Multi-group filters are laid out [rows, cols, filters, channels per filter], single-group
  // filters [rows, cols, channels per filter, filters]; the forward pass passes !hasMultiGroups()
  // to match.
  if (hasMultiGroups())
    setPlainWeightShape(0, {kernelRows, kernelCols, numFilters, cpf});
  else
    setPlainWeightShape(0, {kernelRows, kernelCols, cpf, numFilters});
  if (useBias)
    setPlainWeightShape(1, {1, numFilters});
  const int inChannels = inputShapes.at(0).getNumChannels();
  // Here only the channel count of the output shape is set.
  outputShape.setNumChannels(numFilters);
  // Example: 32 channels, 32 filters and 32 groups pass; 32 channels, 64 filters and 32 groups are
  // refused.
  if (numGroups > 1 && (inChannels != numFilters || inChannels != numGroups))
    throw std::runtime_error(
      "In convolution layer, multiple groups are currently supported only if "
      "the number of input channels, the number of filters and the number of "
      "groups are all the same. Received " +
      std::to_string(inChannels) + " input channels, " +
      std::to_string(numFilters) + " filters and " +
      std::to_string(numGroups) + " groups");
  // With one group, cpf equals the input channel count, so this refuses an input with no channels.
  if (numGroups == 1 && cpf < 1)
    throw std::runtime_error(getTypeAndNameAsString() +
                             ": the input has no channels");
}

DoubleTensor ConvolutionNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("ConvolutionNode::tcComputeForwardPlain");
  std::optional<DoubleTensor> bias;
  // Without a bias the optional stays empty when it is handed to the convolution.
  if (useBias)
    bias = plainWeights.at(1);
  DoubleTensor res;
  // The batch-first path convolves directly in the layout channelsLast selects; other inputs are
  // reordered to kernel order and back.
  if (runsOnBatchFirst(inputs.at(0))) {
    inputs.at(0).calcConvolutionBatchFirst(res, plainWeights.at(0), bias, strideRows,
                                           strideCols, padding, !hasMultiGroups(),
                                           getConfig().channelsLast);
    return res;
  }
  const DoubleTensor x = toKernelOrder(inputs.at(0));
  x.calcConvolution(res, plainWeights.at(0), bias, strideRows, strideCols,
                    padding, !hasMultiGroups());
  fromKernelOrder(res);
  return res;
}

void ConvolutionNode::stepRunHe(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  throw std::runtime_error("ConvolutionNode::stepRunHe not implemented");
}

void ConvolutionNode::updatePerFeatureScaleFactors(
  const std::vector<double>& scales,
  bool isInput)
{
  // Input scales are accepted only in interleaved mode; output scales are always accepted.
  if (isInput) {
    if (!interleaved)
      throw std::runtime_error("Setting per-feature input scales is "
                               "supported for convolution only in "
                               "interleaved mode");
    inputPerFeatureScaleFactors = scales;
  } else {
    outputPerFeatureScaleFactors = scales;
  }
}

int ConvolutionNode::getMinApplicableTileOrder() const
{
  always_assert(inputShapes.at(0).getOrder() == 4);
  // Requires an order-4 input; the minimum tile order is 5 in interleaved mode and 3 otherwise.
  return interleaved ? 5 : 3;
}

} // namespace tilecrypt
