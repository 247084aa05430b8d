/*
 * Runs average pooling on an encrypted image in the interleaved layout by reusing the interleaved
 * convolution with no filters, so each output slot holds a window sum. init must run first: it
 * takes the rows, columns and channels packed dims and the ConvInfo from
 * InterleavedConvolutionLayer helpers, then the output layout, then whether padding is applied
 * physically. forward, the layout getters and save all read those fields. forward either remaps
 * the input to the external sizes or clears unknown slots, runs the sum-pool, and flattens when
 * the mode asks. save and load write and read the same fields in the same order.
 */
#include "ai/nn/layers/he/InterleavedMeanPoolingLayer.h"

#include "ai/nn/NeuralNetContext.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TTConvolutionInterleaved.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {

// The dynamic_cast on a reference throws std::bad_cast when the layer's node is not an
// AveragePoolingNode. The empty list gives the layer no weight tensors.
InterleavedMeanPoolingLayer::InterleavedMeanPoolingLayer(
  const HeContext& he,
  const NeuralNetContext& nnContext,
  int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {}),
    poolingNode(&dynamic_cast<const AveragePoolingNode&>(getTcNode()))
{
  type = AVERAGE_POOLING_NODE;
}

InterleavedMeanPoolingLayer::~InterleavedMeanPoolingLayer() = default;

std::shared_ptr<HeLayer> InterleavedMeanPoolingLayer::shallowClone() const
{
  return std::make_shared<InterleavedMeanPoolingLayer>(*this);
}

void InterleavedMeanPoolingLayer::init(const TcNode& node)
{
  initCommonInfo(node, false);
  validateInputShapesInInit();
  // Order matters: calculateOutputLayout and deduceTTConvolutionPhysicalPadding both read convInfo
  // and the three dims, so those are set first.
  const TensorDimensionMapping& layout = inputLayouts.at(0);
  using Conv = InterleavedConvolutionLayer;
  rowsDim = Conv::getRowsDim(layout, *poolingNode);
  colsDim = Conv::getColsDim(layout, *poolingNode);
  channelsDim = Conv::getChannelsDim(layout, *poolingNode);
  convInfo = Conv::calculateConvInfo(getMode(), inputTtShapes.at(0), layout,
                                     *poolingNode);
  outputLayout = calculateOutputLayout(node);
  deduceTTConvolutionPhysicalPadding();
  loadWeightsFromPlain(node);
}

void InterleavedMeanPoolingLayer::deduceTTConvolutionPhysicalPadding()
{
  validateInit();
  // With no padding, physicalPadding keeps its default false, which also makes requiresClear
  // return false.
  if (poolingNode->padding.allZero())
    return;
  physicalPadding = InterleavedConvolutionLayer::supportsPhysicalPadding(
    inputTtShapes.at(0), convInfo, poolingNode->padding, rowsDim, colsDim,
    getNnContext().getConfig().getClearForPhysicalPadding());
}

bool InterleavedMeanPoolingLayer::requiresClear() const
{
  validateInit();
  // Clearing is needed only when padding is physical and the input shape says its unused slots may
  // hold unknown values.
  return physicalPadding && inputTtShapes.at(0).containsUnknownUnusedSlots();
}

TensorDimensionMapping InterleavedMeanPoolingLayer::getLayoutAfterPooling()
  const
{
  validateInit();
  // Without internal strides the pooled data keeps the input layout unchanged.
  if (!convInfo.hasInternalStrides())
    return inputLayouts.at(0);
  std::vector<std::optional<int>> list =
    inputLayouts.at(0).getPackedToOrigMapping();
  // An unmapped packed dim is inserted right after each of the rows and cols dims. The larger
  // index goes in first so the smaller one still points at the same place. Example: rowsDim 1,
  // colsDim 2, mapping [a,b,c,d]; inserting at 3 gives [a,b,c,-,d], then inserting at 2 gives
  // [a,b,-,c,-,d].
  list.insert(list.begin() + std::max(rowsDim, colsDim) + 1, std::nullopt);
  list.insert(list.begin() + std::min(rowsDim, colsDim) + 1, std::nullopt);
  return TensorDimensionMapping(list);
}

TensorDimensionMapping InterleavedMeanPoolingLayer::calculateOutputLayout(
  const TcNode&) const
{
  validateInit();
  // Must match the flattening that forward applies at its end.
  if (NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    return InterleavedConvolutionLayer::getFlattenedTensorLayout(
      getLayoutAfterPooling());
  return getLayoutAfterPooling();
}

void InterleavedMeanPoolingLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("InterleavedMeanPoolingLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  std::shared_ptr<const CTileTensor> x = inputs.at(0);
  // When convInfo has external sizes, the input is remapped to them with a factor of 1.0. In that
  // case the clearing branch is not taken.
  if (!convInfo.externalSizes.empty()) {
    x = std::make_shared<CTileTensor>(TTRemapOps::getModifyInterleavedDims(
      *inputs.at(0), convInfo.externalSizes, 1.0));
  } else if (requiresClear()) {
    auto cleared = std::make_shared<CTileTensor>(*inputs.at(0));
    cleared->clearUnknowns();
    x = cleared;
  }
  {
    TimerSectionGuard sum("intermeanpool:sum-pool");
    // Kernel sizes come from the node. The two null filter pointers below make the convolution sum
    // each window without weights.
    TTConvConfig config(he, x->getShape(), poolingNode->kernelRows,
                        poolingNode->kernelCols, 0, false);
    config.setStrides(convInfo.strideRows, convInfo.strideCols);
    config.setInternalStrides(convInfo.internalStrideRows,
                              convInfo.internalStrideCols);
    config.setDims(rowsDim, colsDim, -1, {channelsDim});
    config.setPadding(poolingNode->padding);
    // Channels are not summed together, so each channel is pooled on its own.
    config.setSumOverChannels(false);
    const TTConvFilters filters(config, nullptr, nullptr);
    output = TTConvolutionInterleaved(x, filters).getConvolution();
  }
  // Flattens the pooled layout, giving the layout that calculateOutputLayout reports in this mode.
  if (NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    InterleavedConvolutionLayer::flattenCTileTensor(output,
                                                    getLayoutAfterPooling());
}

std::streamoff InterleavedMeanPoolingLayer::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  HeLayer::save(out);
  convInfo.save(out);
  BinIoUtils::writeBool(out, physicalPadding);
  for (int v : {rowsDim, colsDim, channelsDim})
    BinIoUtils::writeDimInt(out, v);
  // The return value is the number of bytes written, measured from the stream position before and
  // after.
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff InterleavedMeanPoolingLayer::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  HeLayer::load(in);
  // Every value is read into locals first, and the members are assigned only after all reads have
  // run.
  ConvInfo info;
  info.load(in);
  const bool physical = BinIoUtils::readBool(in);
  int ints[3];
  for (int& v : ints)
    v = BinIoUtils::readDimInt(in);
  convInfo = info;
  physicalPadding = physical;
  rowsDim = ints[0];
  colsDim = ints[1];
  channelsDim = ints[2];
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace tilecrypt
