/*
 * Permutes the original dimensions of an encrypted tensor by relabelling its layout, without
 * touching the ciphertext. init takes the permutation from the graph node and derives packedPerm,
 * the same permutation expressed over packed dimensions. calculateOutputLayout builds the output
 * layout from the node's permutation, while forward and backward pass the ciphertext and the
 * gradient through unchanged. save and load write and read packedPerm and then perm after the base
 * HeLayer record, so both must keep that order.
 */
#include "ai/nn/layers/he/TransposeLayer.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "ai/tc/nodes/TransposeNode.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

TransposeLayer::TransposeLayer(const HeContext& he,
                               const NeuralNetContext& nnContext,
                               int layerIndex)
  : HeLayer(he, nnContext, layerIndex, {})
{
  type = TRANSPOSE_NODE;
}

TransposeLayer::~TransposeLayer() = default;

std::shared_ptr<HeLayer> TransposeLayer::shallowClone() const
{
  // Uses the defaulted copy constructor, so perm and packedPerm are copied along with the base
  // state.
  return std::make_shared<TransposeLayer>(*this);
}

void TransposeLayer::init(const TcNode& node)
{
  // The node must be a TransposeNode, because a reference dynamic_cast throws std::bad_cast
  // otherwise.
  perm = dynamic_cast<const TransposeNode&>(node).perm;
  initCommonInfo(node, true);
  const TensorDimensionMapping& in = inputLayouts.at(0);
  packedPerm.clear();
  // A general mapping does not tie each packed dimension to one original dimension, so packedPerm
  // stays empty for it.
  if (!in.isGeneralMapping()) {
    for (int i = 0; i < in.getOrder(); ++i) {
      const std::optional<int> o = in.packedToOrigDim(i);
      // Packed dimension i, which holds original dimension o, takes the packed dimension of
      // original dimension perm[o], and a packed dimension with no original one keeps i. Example:
      // packed dimensions holding originals 0, 1 and none, with perm [1,0], give packedPerm
      // [1,0,2].
      packedPerm.push_back(o ? in.origToPackedDim(perm.at(*o)) : i);
    }
  }
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping TransposeLayer::calculateOutputLayout(
  const TcNode& node) const
{
  validateInit();
  const std::vector<int>& p = dynamic_cast<const TransposeNode&>(node).perm;
  const TensorDimensionMapping& in = inputLayouts.at(0);
  // Checks that the node's permutation, not the stored one, covers every original dimension of the
  // input.
  always_assert_msg(static_cast<int>(p.size()) == in.getOrigOrder(),
                    "ai/nn/layers/he/TransposeLayer: "
                    "perm.size() == inputLayouts.at(0).getOrigOrder()");
  if (in.isGeneralMapping()) {
    TensorDimensionMapping res = in;
    res.reorderOriginalDims(perm);
    return res;
  }
  // Starts from the input's packed-to-original labels and relabels only the packed dimensions that
  // carry an original dimension, so free packed dimensions stay empty.
  std::vector<std::optional<int>> list = in.getPackedToOrigMapping();
  for (size_t i = 0; i < p.size(); ++i)
    list.at(in.origToPackedDim(p.at(i))) = static_cast<int>(i);
  TensorDimensionMapping res(list);
  always_assert_msg(res.getOrigOrder() == node.outputShape.getOrder(),
                    "ai/nn/layers/he/TransposeLayer: "
                    "res.getOrigOrder() == layerSpec.outputShape.getOrder()");
  return res;
}

void TransposeLayer::forward(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  TimerSectionGuard timer("TransposeLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  if (isVerbose()) {
    std::cout << "   Metadata change only, apply permutation:[";
    for (size_t i = 0; i < perm.size(); ++i)
      std::cout << (i ? ", " : "") << perm[i];
    std::cout << "]" << std::endl;
  }
  // Copies the ciphertext only, because the permutation exists solely in the layout that
  // calculateOutputLayout returns.
  output = *inputs.at(0);
}

void TransposeLayer::backward(
  const CTileTensor& outputGradient,
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSectionGuard timer("TransposeLayer::backward");
  if (inputLayouts.at(0).isGeneralMapping())
    throw std::runtime_error("not implemented for generalized");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 1);
  // The scale factors must match, because the gradient is passed back without rescaling.
  always_assert(getTcNode().getInputScaleFactor() ==
                getTcNode().getOutputScaleFactor());
  // Appends rather than replaces. The gradient needs no reordering because forward moved no data.
  inputGradients.push_back(std::make_shared<CTileTensor>(outputGradient));
}

std::streamoff TransposeLayer::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  HeLayer::save(out);
  BinIoUtils::writeDimIntVector(out, packedPerm);
  BinIoUtils::writeDimIntVector(out, perm);
  // Returns the number of bytes written, taken from the stream positions before and after.
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff TransposeLayer::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  HeLayer::load(in);
  // Reads the vectors in the order save writes them, each capped at MAX_PERM entries.
  std::vector<int> pp = BinIoUtils::readDimIntVector(in, MAX_PERM);
  std::vector<int> p = BinIoUtils::readDimIntVector(in, MAX_PERM);
  // Every entry must lie in [0, size) before anything is assigned, so a record that fails here
  // leaves packedPerm and perm as they were.
  for (int v : pp)
    if (v < 0 || v >= static_cast<int>(pp.size()))
      throw std::runtime_error("Transpose layer record: packed permutation "
                               "entry " + std::to_string(v) + " out of range");
  for (int v : p)
    if (v < 0 || v >= static_cast<int>(p.size()))
      throw std::runtime_error("Transpose layer record: permutation entry " +
                               std::to_string(v) + " out of range");
  packedPerm = std::move(pp);
  perm = std::move(p);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace tilecrypt
