/*
 * Keeps a [start, end) range along each axis of its SliceNode in one encrypted input, and the
 * output layout is input 0's. forward slices all axes at once with TTRemapOps::getSlice when
 * needsGeneralSlice finds a start off a tile boundary on a non-interleaved dim. Otherwise it cuts
 * one axis after another with CTileTensor::getSlice.
 */
#include "ai/nn/layers/he/SliceLayer.h"

#include <iostream>

#include "ai/tc/nodes/SliceNode.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "math/CTileTensor.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {

SliceLayer::SliceLayer(const HeContext& he,
                       const NeuralNetContext& nnContext,
                       int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {}),
    node(&dynamic_cast<const SliceNode&>(getTcNode()))
{
  type = SLICE_NODE;
}

SliceLayer::~SliceLayer() = default;

std::shared_ptr<HeLayer> SliceLayer::shallowClone() const
{
  return std::make_shared<SliceLayer>(*this);
}

void SliceLayer::init(const TcNode& n)
{
  initCommonInfo(n, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(n);
}

TensorDimensionMapping SliceLayer::calculateOutputLayout(const TcNode&) const
{
  validateInit();
  return inputLayouts.at(0);
}

bool SliceLayer::needsGeneralSlice(const TTShape& input) const
{
  const TensorDimensionMapping& layout = inputLayouts.at(0);
  bool general = false;
  for (size_t k = 0; k < node->axes.size(); ++k) {
    const int packed = layout.origToPackedDim(node->axes[k]);
    // Each axis's packed dim is passed through allowDimPacking with the listed tiling kinds and
    // dim kinds before its tile size is read.
    input.allowDimPacking(packed, {BASIC_TILING, INTERLEAVED_TILING},
                          {UNKNOWN_VALUES_DIM, FULLY_DUPLICATED_DIM,
                           CUSTOM_DUPLICATED_DIM},
                          "SliceLayer");
    const TTDim& dim = input.getDim(packed);
    // A start must be a multiple of the tile size to keep the per-axis path; e.g. with tile size
    // 8, start 16 keeps it and start 3 does not. Interleaved dims never force the general slice.
    if (!dim.isInterleaved() && node->starts.at(k) % dim.getTileSize() != 0)
      general = true;
  }
  return general;
}

void SliceLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("SliceLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  const CTileTensor& input = *inputs.at(0);
  const TensorDimensionMapping& layout = inputLayouts.at(0);
  std::vector<int> packed;
  for (int axis : node->axes)
    packed.push_back(layout.origToPackedDim(axis));
  const bool general = needsGeneralSlice(input.getShape());
  if (isVerbose())
    for (size_t k = 0; k < packed.size(); ++k)
      std::cout << "   Slicing dim " << packed[k] << " into the range ["
                << node->starts.at(k) << "," << node->ends.at(k) << ")"
                << std::endl;
  if (general) {
    output = TTRemapOps::getSlice(input, node->starts, node->ends, packed);
    return;
  }
  // A node without axes hands its input on unchanged.
  CTileTensor res = input;
  for (size_t k = 0; k < packed.size(); ++k)
    res = res.getSlice(packed[k], node->starts.at(k),
                       node->ends.at(k) - node->starts.at(k));
  output = std::move(res);
}

} // namespace tilecrypt
