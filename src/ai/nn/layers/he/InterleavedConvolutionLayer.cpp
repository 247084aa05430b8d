/*
 * Implements a 2D convolution over interleaved tile tensors. init finds the packed dimensions for
 * rows, columns, channels and filters from the input layout, plans strides and external-size
 * changes in a ConvInfo, decides on physical padding, and then encodes scaled filters and biases
 * into TTConvFilters at chosen chain indexes. forward prepares the input (remap, clear, duplicate
 * or lower its chain index), wakes lazy filters around TTConvolutionInterleaved, and flattens the
 * result in the flattening mode. save and load extend the HeLayer record with the filters,
 * ConvInfo, two flags and seven dimension integers in one fixed order.
 */
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "ai/HeProfile.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TTConvolutionInterleaved.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {

// ---- ConvInfo ---------------------------------------------------------------

ConvInfo::~ConvInfo() = default;

// Field order here must match ConvInfo::load exactly.
std::streamoff ConvInfo::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  BinIoUtils::writeDimIntVector(out, externalSizes);
  BinIoUtils::writeDimInt(out, strideRows);
  BinIoUtils::writeDimInt(out, strideCols);
  BinIoUtils::writeDimInt(out, internalStrideRows);
  BinIoUtils::writeDimInt(out, internalStrideCols);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff ConvInfo::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  // At most MAX_DIMS external sizes are accepted.
  externalSizes = BinIoUtils::readDimIntVector(in, MAX_DIMS);
  strideRows = BinIoUtils::readDimInt(in);
  strideCols = BinIoUtils::readDimInt(in);
  internalStrideRows = BinIoUtils::readDimInt(in);
  internalStrideCols = BinIoUtils::readDimInt(in);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

// ---- Construction -------------------------------------------------------------

InterleavedConvolutionLayer::InterleavedConvolutionLayer(
  const HeContext& he,
  const NeuralNetContext& nnContext,
  int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {}),
    convNode(dynamic_cast<const ConvolutionNode&>(getTcNode()))
{
  type = CONV_2D_NODE;
}

InterleavedConvolutionLayer::InterleavedConvolutionLayer(
  const InterleavedConvolutionLayer& other)
  : HeLayer(other),
    convNode(other.convNode),
    reduceInputChainIndex(other.reduceInputChainIndex),
    convInfo(other.convInfo),
    rowsDim(other.rowsDim),
    colsDim(other.colsDim),
    channelsDim(other.channelsDim),
    filtersDim(other.filtersDim),
    physicalPadding(other.physicalPadding),
    filtersPerGroup(other.filtersPerGroup),
    inputChannels(other.inputChannels),
    outputChannelsDim(other.outputChannelsDim)
{
}

InterleavedConvolutionLayer::~InterleavedConvolutionLayer() = default;

std::shared_ptr<HeLayer> InterleavedConvolutionLayer::shallowClone() const
{
  return std::make_shared<InterleavedConvolutionLayer>(*this);
}

// ---- Layout planning ------------------------------------------------------------

int InterleavedConvolutionLayer::getRowsDim(const TensorDimensionMapping& m,
                                            const TcNode& node)
{
  return m.origToPackedDim(node.inputShapes.at(0).getHeightDim());
}

int InterleavedConvolutionLayer::getColsDim(const TensorDimensionMapping& m,
                                            const TcNode& node)
{
  return m.origToPackedDim(node.inputShapes.at(0).getWidthDim());
}

int InterleavedConvolutionLayer::getChannelsDim(const TensorDimensionMapping& m,
                                                const TcNode& node)
{
  return m.origToPackedDim(node.inputShapes.at(0).getChannelsDim());
}

int InterleavedConvolutionLayer::getRequiredExternalSize(const TTDim& dim,
                                                         int stride,
                                                         int outSize)
{
  // The external size is ceil(original / tile size), raised to a multiple of the stride when it
  // does not cover the original size and the output is larger than 1. With original size 32 and
  // tile size 8, e is 4: stride 2 keeps 4, and stride 3 raises it to 6.
  const int orig = dim.getOriginalSize();
  int e = static_cast<int>(
    std::ceil(static_cast<double>(orig) / dim.getTileSize()));
  if (e < orig && outSize != 1 && e % stride != 0)
    e += stride - e % stride;
  return e;
}

bool InterleavedConvolutionLayer::isCurrExternalSizeOk(const TTDim& dim,
                                                       int stride,
                                                       int outSize)
{
  const int ext = dim.getExternalSize();
  // The current size can stay when it already covers the original size, when the output has a
  // single position, or when the stride divides it.
  return ext >= dim.getOriginalSize() || outSize == 1 || ext % stride == 0;
}

int InterleavedConvolutionLayer::getModifiedInterleavedExternalSize(
  const std::string& mode,
  const TTDim& dim,
  int stride,
  int outSize)
{
  // -1 means "leave the external size as it is"; internal-stride modes never change it.
  if (NeuralNetModes::isConvInternalStride(mode) ||
      isCurrExternalSizeOk(dim, stride, outSize))
    return -1;
  return getRequiredExternalSize(dim, stride, outSize);
}

std::pair<int, int> InterleavedConvolutionLayer::calculateStrideInfo(
  const std::string& mode,
  const TTDim& dim,
  int stride,
  int outSize)
{
  // Returns {stride, internal stride}. When the external size is below the stride, both being
  // powers of 2, the step becomes the external size and the rest of the stride is done internally;
  // for example, stride 4 with external size 2 gives {2, 2}.
  if (!NeuralNetModes::isConvInternalStride(mode))
    return {stride, 1};
  always_assert(dim.isInterleaved());
  always_assert(MathUtils::isPowerOf2(stride));
  const int externalSize = dim.getExternalSize();
  if (externalSize < dim.getOriginalSize() && outSize != 1) {
    always_assert(MathUtils::isPowerOf2(externalSize));
    if (externalSize % stride != 0)
      return {externalSize, stride / externalSize};
  }
  return {stride, 1};
}

std::tuple<int, int, int> InterleavedConvolutionLayer::calculateConvInfoForDim(
  const std::string& mode,
  const TTDim& dim,
  int stride,
  int outSize)
{
  always_assert(dim.isInterleaved());
  const auto [s, internal] = calculateStrideInfo(mode, dim, stride, outSize);
  // The tuple order is (internal stride, stride, new external size), which swaps the pair order
  // returned by calculateStrideInfo.
  return {internal, s,
          getModifiedInterleavedExternalSize(mode, dim, stride, outSize)};
}

ConvInfo InterleavedConvolutionLayer::calculateConvInfo(
  const std::string& mode,
  const TTShape& inputShape,
  const TensorDimensionMapping& inputLayout,
  const Sliding2DNode& node)
{
  const int rd = getRowsDim(inputLayout, node);
  const int cd = getColsDim(inputLayout, node);
  const auto [rowsInternal, rowsStride, rowsSize] = calculateConvInfoForDim(
    mode, inputShape.getDim(rd), node.strideRows,
    node.outputShape.getHeight());
  const auto [colsInternal, colsStride, colsSize] = calculateConvInfoForDim(
    mode, inputShape.getDim(cd), node.strideCols, node.outputShape.getWidth());
  ConvInfo res;
  res.strideRows = rowsStride;
  res.internalStrideRows = rowsInternal;
  res.strideCols = colsStride;
  res.internalStrideCols = colsInternal;
  // externalSizes stays empty unless rows or columns need a new size; if one does, every entry is
  // -1 except those two, and either of them may still be -1.
  if (rowsSize != -1 || colsSize != -1) {
    res.externalSizes.assign(inputShape.getNumDims(), -1);
    res.externalSizes.at(rd) = rowsSize;
    res.externalSizes.at(cd) = colsSize;
  }
  return res;
}

// Merges each run of consecutive unmapped packed dimensions into one. Indexes are shifted by the
// dimensions already removed. For [h,_,_,w,_,_,b] the code calls flatten(1,3), then flatten(3,5),
// removing one dimension each time; a lone unmapped dimension calls flatten(a,a+1) and removes
// none.
void InterleavedConvolutionLayer::flattenCTileTensor(
  CTileTensor& t,
  const TensorDimensionMapping& layout)
{
  const std::vector<std::optional<int>> list = layout.getPackedToOrigMapping();
  const int n = static_cast<int>(list.size());
  int removed = 0;
  for (int a = 0; a < n;) {
    if (list[a].has_value()) {
      ++a;
      continue;
    }
    int b = a;
    while (b < n && !list[b].has_value())
      ++b;
    t.flatten(a - removed, b - removed);
    removed += b - a - 1;
    a = b;
  }
}

TensorDimensionMapping InterleavedConvolutionLayer::getFlattenedTensorLayout(
  const TensorDimensionMapping& layout)
{
  const std::vector<std::optional<int>> list = layout.getPackedToOrigMapping();
  std::vector<std::optional<int>> res;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].has_value() || res.empty() || res.back().has_value())
      res.push_back(list[i]);
  return TensorDimensionMapping(res);
}

// ---- Instance rules ---------------------------------------------------------------

int InterleavedConvolutionLayer::getFiltersDim() const
{
  // Grouped convolutions have no filters dimension; -1 then disables clearing and duplication over
  // it.
  if (convNode.hasMultiGroups())
    return -1;
  const TensorDimensionMapping& layout = inputLayouts.at(0);
  if (!NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    return layout.getUnmappedPackedDimWithLargestTile(inputTtShapes.at(0));
  const NnDataShape& s = convNode.inputShapes.at(0);
  const std::optional<int> h = s.getHeightDim(), w = s.getWidthDim(),
                           c = s.getChannelsDim(), b = 0, none;
  using L = std::vector<std::optional<int>>;
  // Each row is an exact packed-to-original list, with the batch as original dimension 0, and the
  // packed dimension to use for filters; for example, {h, c, w, _, b} puts filters at packed
  // dimension 3.
  const std::vector<std::pair<L, int>> table = {
    {{h, c, w, none, b}, 3},
    {{h, none, w, c, b}, 1},
    {{h, none, c, w, none, b}, 4},
    {{h, none, w, none, c, b}, 1},
  };
  const L list = layout.getPackedToOrigMapping();
  for (const auto& [candidate, dim] : table)
    if (candidate == list)
      return dim;
  throw std::runtime_error(
    "Internal: unsupported input layout for ConvInternalStrideFlattening "
    "mode: " +
    layout.toString(VERBOSITY_REGULAR));
}

int InterleavedConvolutionLayer::getDimDuplicated() const
{
  validateInit();
  return filtersDim;
}

bool InterleavedConvolutionLayer::requiresClearIfNoPhysicalPadding() const
{
  validateInit();
  if (filtersDim == -1)
    return false;
  // Clearing is needed only when the filters dimension may hold unknown values in its unused
  // slots.
  return inputTtShapes.at(0).getDim(filtersDim).getAreUnusedSlotsUnknown();
}

bool InterleavedConvolutionLayer::requiresClear() const
{
  validateInit();
  if (!physicalPadding)
    return requiresClearIfNoPhysicalPadding();
  // With physical padding, unknown unused slots in any dimension of the input force a clear.
  return inputTtShapes.at(0).containsUnknownUnusedSlots();
}

bool InterleavedConvolutionLayer::requiresDuplicate() const
{
  validateInit();
  if (filtersDim == -1)
    return false;
  return !inputTtShapes.at(0).getDim(filtersDim).isFullyDuplicated();
}

void InterleavedConvolutionLayer::deduceTTConvolutionPhysicalPadding()
{
  validateInit();
  // With zero padding on every side, physicalPadding keeps its current value.
  if (convNode.padding.allZero())
    return;
  physicalPadding = supportsPhysicalPadding(
    inputTtShapes.at(0), convInfo, convNode.padding, rowsDim, colsDim,
    requiresClearIfNoPhysicalPadding() ||
      getNnContext().getConfig().getClearForPhysicalPadding());
}

// Asks the padding support check about the input as forward will present it. When external sizes
// change, unknowns are cleared and the new sizes are set on rows and columns. Otherwise unknowns
// are cleared only when clearFirst is set.
bool InterleavedConvolutionLayer::supportsPhysicalPadding(
  const TTShape& inputShape,
  const ConvInfo& info,
  const Padding2d& padding,
  int rowsDim,
  int colsDim,
  bool clearFirst)
{
  TTShape inputShapeCopy = inputShape;
  if (!info.externalSizes.empty()) {
    inputShapeCopy.clearUnknowns();
    for (int dim : {rowsDim, colsDim}) {
      const int size = info.externalSizes.at(dim);
      if (size == -1)
        continue;
      always_assert(inputShapeCopy.getDim(dim).isInterleaved());
      inputShapeCopy.getDim(dim).setInterleavedExternalSize(size);
    }
  } else if (clearFirst) {
    inputShapeCopy.clearUnknowns();
  }
  return TTConvConfig::supportsPhysicalPadding(inputShapeCopy, padding,
                                               rowsDim, colsDim);
}

TensorDimensionMapping InterleavedConvolutionLayer::getLayoutAfterConv() const
{
  validateInit();
  std::vector<std::optional<int>> list =
    inputLayouts.at(0).getPackedToOrigMapping();
  // Without groups, the result channels live where the filters were: the old channels slot becomes
  // unmapped and the filters slot takes the channels' original index.
  if (!convNode.hasMultiGroups()) {
    list.at(channelsDim).reset();
    list.at(filtersDim) = convNode.inputShapes.at(0).getChannelsDim();
  }
  if (convInfo.hasInternalStrides()) {
    // The insertion after the larger index comes first so that it does not shift the smaller one;
    // with rows 0 and cols 2, the new unmapped slots land at positions 3 and then 1.
    list.insert(list.begin() + std::max(rowsDim, colsDim) + 1, std::nullopt);
    list.insert(list.begin() + std::min(rowsDim, colsDim) + 1, std::nullopt);
  }
  return TensorDimensionMapping(list);
}

TensorDimensionMapping InterleavedConvolutionLayer::calculateOutputLayout(
  const TcNode&) const
{
  validateInit();
  const TensorDimensionMapping after = getLayoutAfterConv();
  if (NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    return getFlattenedTensorLayout(after);
  return after;
}

// The order matters. Dimensions are found before ConvInfo, ConvInfo before the padding decision
// that reads its external sizes, and the weights come last because their chain indexes depend on
// both.
void InterleavedConvolutionLayer::init(const TcNode& node)
{
  initCommonInfo(node, false);
  validateInputShapesInInit();
  const TensorDimensionMapping& layout = inputLayouts.at(0);
  rowsDim = getRowsDim(layout, node);
  colsDim = getColsDim(layout, node);
  channelsDim = getChannelsDim(layout, node);
  filtersDim = getFiltersDim();
  convInfo = calculateConvInfo(getMode(), inputTtShapes.at(0), layout,
                               dynamic_cast<const Sliding2DNode&>(node));
  const bool groups = convNode.hasMultiGroups();
  // A grouped convolution has one filter per group, and its output channels stay on the channels
  // dimension.
  filtersPerGroup = groups ? 1 : convNode.numFilters;
  inputChannels = convNode.inputShapes.at(0).getNumChannels();
  outputChannelsDim = groups ? channelsDim : filtersDim;
  outputLayout = calculateOutputLayout(node);
  deduceTTConvolutionPhysicalPadding();
  loadWeightsFromPlain(node);
}

// ---- Weights ---------------------------------------------------------------------

void InterleavedConvolutionLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  const ConvolutionNode& conv = dynamic_cast<const ConvolutionNode&>(node);
  DoubleTensor w;
  std::optional<DoubleTensor> b;
  if (conv.useBias)
    b = DoubleTensor();
  // On a debug-empty context no plain weights are read; initFilters gives the tensors their shapes
  // instead.
  if (!he.getTraits().getIsDebugEmpty()) {
    w = conv.getPlainWeights().at(conv.getWeightIndexByName("filters"));
    w.assertShapeEquals({conv.kernelRows, conv.kernelCols, inputChannels,
                         filtersPerGroup});
    // Filters are multiplied by output scale / input scale, so an output scale of 4 over an input
    // scale of 2 doubles every weight. Per-feature factors then divide along input channels
    // (dimension 2) and multiply along output features (dimension 3, or 2 for groups).
    w.multiplyScalar(conv.getOutputScaleFactor() /
                     conv.getInputScaleFactors().at(0));
    const std::vector<double>& inFactors =
      conv.getInputPerFeatureScaleFactors();
    if (!inFactors.empty())
      w.multiplyScalarsDimWise(2, MathUtils::getInverse(inFactors));
    const std::vector<double>& outFactors =
      conv.getOutputPerFeatureScaleFactors();
    if (!outFactors.empty())
      w.multiplyScalarsDimWise(conv.hasMultiGroups() ? 2 : 3, outFactors);
    if (conv.useBias) {
      b = conv.getPlainWeights().at(conv.getWeightIndexByName("bias"));
      b->assertShapeEquals({1, conv.numFilters});
      // Biases are multiplied by the output scale only, then reshaped from {1, F} to {F}.
      b->multiplyScalar(conv.getOutputScaleFactor());
      if (!outFactors.empty())
        b->multiplyScalarsDimWise(1, outFactors);
      b->reshape({conv.numFilters}, false, true);
    }
  }
  initFilters(w, b);
}

std::pair<int, int>
InterleavedConvolutionLayer::getFiltersAndBiasesChainIndexes()
{
  // Returns {filters chain index, biases chain index}. The input counts one level lower when it is
  // remapped or cleared. Without a masking level the pair is {c, c-1}, for example {5, 4} for c =
  // 5. When reduceInputChainIndex is set here, the biases go two levels down, for example {5, 3},
  // and forward must then lower the input.
  validateInit();
  const int ci0 = inputChainIndexes.at(0);
  const bool needsMaskLevel =
    convNode.padding.allZero() || physicalPadding
      ? convInfo.hasInternalStrides()
      : true;
  int lowered = ci0;
  if (!convInfo.externalSizes.empty() || requiresClear())
    lowered = ci0 - 1;
  const int c = getAdjustedWeightCi(lowered, true);
  if (!needsMaskLevel)
    return {c, c - 1};
  if (he.getAutomaticBootstrapping()) {
    if (c < getProfile().getBaseChainIndex())
      return {c + 1, c - 1};
    // Lowering an input one level above the minimal index for
    // bootstrapping would bootstrap it inside the convolution, away from
    // the filters' level: the filters go one level above it instead, as far
    // as the chain allows.
    if (c == he.getMinChainIndexForBootstrapping() + 1)
      return {std::min(c + 1, he.getTopChainIndex()), c - 1};
    reduceInputChainIndex = true;
    return {c, c - 2};
  }
  // Without automatic bootstrapping, only a first node with an unchanged external size has its
  // input lowered; any other node puts the filters one level up.
  if (!convInfo.externalSizes.empty() || !convNode.isFirstNode())
    return {c + 1, c - 1};
  reduceInputChainIndex = true;
  return {c, c - 2};
}

void InterleavedConvolutionLayer::initFilters(DoubleTensor& w,
                                              std::optional<DoubleTensor>& b)
{
  TimerSectionGuard timer("InterleavedConvolutionLayer::initFilters");
  markInitWeights();
  TTConvConfig config(he, inputTtShapes.at(0), convNode.kernelRows,
                      convNode.kernelCols, filtersPerGroup, b.has_value());
  config.setStrides(convInfo.strideRows, convInfo.strideCols);
  config.setInternalStrides(convInfo.internalStrideRows,
                            convInfo.internalStrideCols);
  config.setDims(rowsDim, colsDim, filtersDim, {channelsDim});
  config.setPadding(convNode.padding);
  config.setSumOverChannels(!convNode.hasMultiGroups());
  config.setAllInterleaved(
    !NeuralNetModes::isConvInternalStrideFlattening(getMode()));
  // The lazy files are named only when there is a lazy mode (and so a
  // lazy-load directory).
  const LazyMode lazy = getProfile().getLazyMode();
  // lazy holds the profile's lazy mode; with NONE the names passed are empty, so
  // getWeightLazyLoadFile is not called and cannot throw for a missing directory.
  config.setLazyMode(lazy, lazy == NONE ? "" : getWeightLazyLoadFile(0),
                     lazy == NONE ? "" : getWeightLazyLoadFile(1));
  // The extra-low-memory setting makes the filters be encoded on the fly.
  config.setEncodeOnTheFly(getNnContext().getConfig().getExtraLowMemory());
  config.setEncrypted(convNode.isEncryptedParameters());
  // Called here, after the config is set up, because it may set reduceInputChainIndex, which
  // forward reads.
  const auto [filtersCi, biasesCi] = getFiltersAndBiasesChainIndexes();
  config.setChainIndices(filtersCi, biasesCi);
  // On a debug-empty context, tensors with only the right shapes take the place of the plain
  // weights.
  if (he.getTraits().getIsDebugEmpty()) {
    w = DoubleTensor(std::vector<int>{convNode.kernelRows, convNode.kernelCols,
                                      inputChannels, filtersPerGroup});
    if (b.has_value())
      b = DoubleTensor(std::vector<int>{convNode.numFilters});
  }
  convFilters = std::make_shared<TTConvFilters>(config, &w,
                                                b.has_value() ? &*b : nullptr);
}

// ---- Running -----------------------------------------------------------------------

void InterleavedConvolutionLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& out) const
{
  TimerSectionGuard timer("InterleavedConvolutionLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  if (isVerbose()) {
    TileTensor::printTtInfo(convFilters->getFilters(), "filters", std::cout);
    TileTensor::printTtInfo(convFilters->getBiases(), "biases", std::cout);
  }
  std::shared_ptr<const CTileTensor> x;
  std::shared_ptr<CTileTensor> changed;
  // Input preparation is chosen in this priority: remap external sizes, else clear unknowns, else
  // a plain copy when duplication or chain-index lowering is needed. With none of these, the const
  // input is used directly without a copy.
  if (!convInfo.externalSizes.empty())
    changed = std::make_shared<CTileTensor>(TTRemapOps::getModifyInterleavedDims(
      *inputs.at(0), convInfo.externalSizes, 1.0));
  else if (requiresClear()) {
    changed = std::make_shared<CTileTensor>(*inputs.at(0));
    changed->clearUnknowns();
  } else if (requiresDuplicate() || reduceInputChainIndex)
    changed = std::make_shared<CTileTensor>(*inputs.at(0));
  if (changed) {
    if (requiresDuplicate())
      changed->duplicateOverDim(getDimDuplicated());
    if (reduceInputChainIndex) {
      // At the minimal chain index for bootstrapping, the input is bootstrapped first so that
      // lowering it does not go below that index.
      if (he.getAutomaticBootstrapping() &&
          changed->getChainIndex() == he.getMinChainIndexForBootstrapping())
        changed->bootstrap();
      changed->reduceChainIndex();
    }
    x = changed;
  } else {
    x = inputs.at(0);
  }
  const bool lazy = getProfile().getLazyMode() != NONE;
  // Filters are awake only for the convolution and are put back to sleep on both the normal and
  // the exception path.
  if (lazy)
    convFilters->wakeup();
  try {
    TTConvolutionInterleaved conv(x, *convFilters);
    out = conv.getConvolution();
  } catch (...) {
    if (lazy)
      convFilters->sleep();
    throw;
  }
  if (lazy)
    convFilters->sleep();
  if (NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    flattenCTileTensor(out, getLayoutAfterConv());
}

// Counts the tiles of filters and biases by chain index; the always-awake memory estimate prices
// these counts.
std::map<int, int> InterleavedConvolutionLayer::getUsedTiles() const
{
  validateInitWeights();
  std::map<int, int> counts;
  if (convFilters) {
    addUsedTilesCount(counts, convFilters->getFilters());
    addUsedTilesCount(counts, convFilters->getBiases());
  }
  return counts;
}

std::pair<int64_t, int64_t>
InterleavedConvolutionLayer::getEstimatedMemoryUsageBytes() const
{
  std::vector<std::shared_ptr<TileTensor>> list;
  if (convFilters) {
    list.push_back(
      std::const_pointer_cast<TileTensor>(convFilters->getFilters()));
    list.push_back(
      std::const_pointer_cast<TileTensor>(convFilters->getBiases()));
  }
  // Uses sum=true because filters and biases are awake together during forward.
  return getEstimatedMemoryUsageBytesForList(list, true);
}

// ---- Persistence ---------------------------------------------------------------------

std::streamoff InterleavedConvolutionLayer::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  HeLayer::save(out);
  BinIoUtils::writeBool(out, convFilters != nullptr);
  if (convFilters)
    convFilters->save(out);
  convInfo.save(out);
  BinIoUtils::writeBool(out, physicalPadding);
  BinIoUtils::writeBool(out, reduceInputChainIndex);
  // The order of these seven integers must match the ints[0..6] assignments in load.
  for (int v : {filtersPerGroup, inputChannels, outputChannelsDim, rowsDim,
                colsDim, channelsDim, filtersDim})
    BinIoUtils::writeDimInt(out, v);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff InterleavedConvolutionLayer::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  HeLayer::load(in);
  // A false flag keeps the current filters; every field is read into locals and assigned only
  // after the whole record has been read.
  std::shared_ptr<TTConvFilters> filters = convFilters;
  if (BinIoUtils::readBool(in))
    filters =
      Saveable::loadAndVerifyClass<TTConvFilters>(he, in, "TTConvFilters");
  ConvInfo info;
  info.load(in);
  const bool physical = BinIoUtils::readBool(in);
  const bool reduce = BinIoUtils::readBool(in);
  int ints[7];
  for (int& v : ints)
    v = BinIoUtils::readDimInt(in);
  convFilters = filters;
  convInfo = info;
  physicalPadding = physical;
  reduceInputChainIndex = reduce;
  filtersPerGroup = ints[0];
  inputChannels = ints[1];
  outputChannelsDim = ints[2];
  rowsDim = ints[3];
  colsDim = ints[4];
  channelsDim = ints[5];
  filtersDim = ints[6];
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace tilecrypt
