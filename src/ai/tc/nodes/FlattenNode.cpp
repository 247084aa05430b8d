/*
 * Implements the flatten layer for plain data: a 4-D input becomes a 2-D [batch, features] shape.
 * stepValidateAndInitPlainInfo computes the output shape, and the forward pass merges every
 * dimension after the first. save and load carry performFlatten after the TcNode data.
 */
#include "ai/tc/nodes/FlattenNode.h"

#include <stdexcept>

#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

FlattenNode::FlattenNode() = default;

FlattenNode::~FlattenNode() = default;

std::streamoff FlattenNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeBool(out, performFlatten);
  return out.tellp() - start;
}

std::streamoff FlattenNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  TcNode::load(in);
  performFlatten = BinIoUtils::readBool(in);
  return in.tellg() - start;
}

std::shared_ptr<TcNode> FlattenNode::cloneWithoutWeights() const
{
  return std::make_shared<FlattenNode>(*this);
}

void FlattenNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  if (in.getOrder() != 4)
    throw std::runtime_error(
      "Flatten layer must have a 4D input, received the following input: " +
      in.toString(VERBOSITY_REGULAR));
  std::vector<int> sizes;
  // With a fixed batch size, the features are the elements per batch entry, so [2,3,4,5] gives
  // 120/2 and an output of [2,60]. Otherwise the batch entry is 0 and every element counted by
  // getNumElements goes into the feature dimension.
  if (in.getModelSpecifiedFixedBatchSize()) {
    const int d0 = in.getDimSize(0);
    sizes = {d0, static_cast<int>(in.getNumElements() / d0)};
  } else {
    sizes = {0, static_cast<int>(in.getNumElements())};
  }
  outputShape = in.copyWithNewDimSizes(sizes);
}

DoubleTensor FlattenNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("FlattenNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  // Dimensions from 1 onward are merged, leaving dimension 0 as the batch.
  res.flatten(1, false);
  return res;
}

void FlattenNode::stepRunHe(
  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
  CTileTensor& output) const
{
  throw std::runtime_error("FlattenNode::stepRunHe not implemented");
}

} // namespace tilecrypt
