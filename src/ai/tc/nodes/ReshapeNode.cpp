/*
 * Implements the reshape node. Validation requires an equal element count and the same
 * channels-last flag, and it takes newShape as the output shape. The cleartext pass copies the
 * input and reinterprets it under the target sizes.
 */
#include "ai/tc/nodes/ReshapeNode.h"

#include <stdexcept>

#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

ReshapeNode::ReshapeNode() = default;

ReshapeNode::~ReshapeNode() = default;

std::streamoff ReshapeNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  newShape.save(out);
  return out.tellp() - start;
}

std::streamoff ReshapeNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  TcNode::load(in);
  newShape.load(in);
  return in.tellg() - start;
}

std::shared_ptr<TcNode> ReshapeNode::cloneWithoutWeights() const
{
  return std::make_shared<ReshapeNode>(*this);
}

void ReshapeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  if (in.getNumElements() != newShape.getNumElements())
    throw std::runtime_error("NN reshape: existing shape " +
                             in.toString(VERBOSITY_REGULAR) + " and new shape " +
                             newShape.toString(VERBOSITY_REGULAR) +
                             " have different number of elements");
  // A reshape must not switch between channels-first and channels-last layout.
  always_assert(inputShapes.at(0).getChannelsLast() ==
                newShape.getChannelsLast());
  outputShape = newShape;
}

DoubleTensor ReshapeNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("ReshapeNode::tcComputeForwardPlain");
  const DoubleTensor& in = inputs.at(0);
  // With an open batch size, the runtime batch comes from the input's dimension 0; for example,
  // input [8, 12] with newShape [?, 3, 4] gives [8, 3, 4].
  const std::vector<int> target =
    newShape.getModelSpecifiedFixedBatchSize()
      ? newShape.getDimSizes()
      : newShape.getDimSizesWithBatchSize(in.getDimSize(0));
  DoubleTensor res = in;
  res.reshape(target, false, false);
  return res;
}

} // namespace tilecrypt
