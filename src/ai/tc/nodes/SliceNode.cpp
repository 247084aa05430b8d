/*
 * Implements three nodes whose extra state is a set of integer axis lists: slice, squeeze and
 * unsqueeze. Two shared helpers write and read the base form followed by the lists, so each node's
 * save and load must pass the same lists in the same order. Slice validation checks every start,
 * end and axis triple and derives the output sizes. Squeeze and unsqueeze normalize their axes
 * through DoubleTensorOperators, refuse axis 0 when the batch size is open, and take their output
 * sizes from the matching shape helper.
 */
#include "ai/tc/nodes/SliceNode.h"

#include <set>
#include <stdexcept>

#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensorOperators.h"

namespace tilecrypt {

namespace {

std::streamoff saveAxisLists(const TcNode& node,
                             std::ostream& out,
                             const std::vector<const std::vector<int>*>& lists)
{
  const std::streampos start = out.tellp();
  // The qualified call runs the base save directly instead of the node's override, which would
  // call back into this helper.
  node.TcNode::save(out);
  for (const std::vector<int>* l : lists)
    BinIoUtils::writeDimIntVector(out, *l);
  return out.tellp() - start;
}

/// Reads the base form and the lists; the lists change only when all were
/// read.
std::streamoff loadAxisLists(TcNode& node,
                             std::istream& in,
                             const std::vector<std::vector<int>*>& lists)
{
  const std::streampos start = in.tellg();
  node.TcNode::load(in);
  std::vector<std::vector<int>> read;
  // Each list is bounded by MAX_VECTOR while it is read.
  for (size_t i = 0; i < lists.size(); ++i)
    read.push_back(BinIoUtils::readDimIntVector(in, TcNode::MAX_VECTOR));
  for (size_t i = 0; i < lists.size(); ++i)
    *lists[i] = std::move(read[i]);
  return in.tellg() - start;
}

} // namespace

SliceNode::~SliceNode() = default;

std::streamoff SliceNode::save(std::ostream& out) const
{
  // The order is starts, ends, axes, and load passes them in the same order.
  return saveAxisLists(*this, out, {&starts, &ends, &axes});
}

std::streamoff SliceNode::load(std::istream& in)
{
  return loadAxisLists(*this, in, {&starts, &ends, &axes});
}

std::shared_ptr<TcNode> SliceNode::cloneWithoutWeights() const
{
  return std::make_shared<SliceNode>(*this);
}

void SliceNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  std::vector<int> sizes = in.getDimSizes();
  // Each refusal throws with all three lists and the input shape in the message.
  auto refuse = [&](const std::string& why) {
    throw std::runtime_error(
      "Node " + getTypeAndNameAsString() + " has invalid slice (starts " +
      PrintUtils::toString(starts) + ", ends " + PrintUtils::toString(ends) +
      ", axes " + PrintUtils::toString(axes) + ") for input " +
      in.toString(VERBOSITY_REGULAR) + ": " + why);
  };
  if (starts.size() != axes.size() || ends.size() != axes.size())
    refuse("the three lists must have the same length");
  if (axes.empty())
    refuse("no axis is sliced");
  // The set detects an axis that is listed twice.
  std::set<int> seen;
  for (size_t k = 0; k < axes.size(); ++k) {
    const int a = axes[k];
    // Axes must already be non-negative; negative axes are not converted here.
    if (a < 0 || a >= in.getOrder())
      refuse("axis " + std::to_string(a) + " is outside the input");
    if (!seen.insert(a).second)
      refuse("axis " + std::to_string(a) + " is listed twice");
    // For example, an axis of size 10 with start 2 and end 7 becomes size 5. An empty range, where
    // start equals end, is refused.
    if (starts[k] < 0 || starts[k] >= ends[k] || ends[k] > sizes[a])
      refuse("the range along axis " + std::to_string(a) +
             " must satisfy 0 <= start < end <= " + std::to_string(sizes[a]));
    sizes[a] = ends[k] - starts[k];
  }
  outputShape = in.copyWithNewDimSizes(sizes);
}

DoubleTensor SliceNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("SliceNode::tcComputeForwardPlain");
  return inputs.at(0).getMultiDimSlice(starts, ends, axes);
}

SqueezeNode::~SqueezeNode() = default;

std::streamoff SqueezeNode::save(std::ostream& out) const
{
  return saveAxisLists(*this, out, {&axes});
}

std::streamoff SqueezeNode::load(std::istream& in)
{
  return loadAxisLists(*this, in, {&axes});
}

std::shared_ptr<TcNode> SqueezeNode::cloneWithoutWeights() const
{
  return std::make_shared<SqueezeNode>(*this);
}

void SqueezeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  const std::vector<int>& d = in.getDimSizes();
  // The normalized axes are stored back, so the forward pass squeezes exactly the validated axes.
  axes = DoubleTensorOperators::modifySqueezeAxes(axes, d);
  // When the batch size is open, dimension 0 is the batch, which must stay in place.
  if (!in.getModelSpecifiedFixedBatchSize())
    for (int a : axes)
      if (a == 0)
        throw std::runtime_error(
          "Illegal axis 0 for squeeze, cannot squeeze the batch dimension");
  outputShape =
    in.copyWithNewDimSizes(DoubleTensorOperators::getSqueezeOutputShape(axes, d));
}

DoubleTensor SqueezeNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("SqueezeNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::squeeze(res, axes);
  return res;
}

UnsqueezeNode::~UnsqueezeNode() = default;

std::streamoff UnsqueezeNode::save(std::ostream& out) const
{
  return saveAxisLists(*this, out, {&axes});
}

std::streamoff UnsqueezeNode::load(std::istream& in)
{
  return loadAxisLists(*this, in, {&axes});
}

std::shared_ptr<TcNode> UnsqueezeNode::cloneWithoutWeights() const
{
  return std::make_shared<UnsqueezeNode>(*this);
}

void UnsqueezeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  const std::vector<int>& d = in.getDimSizes();
  // The normalized axes are stored back for the forward pass, as in squeeze.
  axes = DoubleTensorOperators::modifyUnsqueezeAxes(axes, d);
  if (!in.getModelSpecifiedFixedBatchSize())
    for (int a : axes)
      if (a == 0)
        throw std::runtime_error("Illegal axis 0 for unsqueeze, cannot "
                                 "unsqueeze before the batch dimension");
  outputShape = in.copyWithNewDimSizes(
    DoubleTensorOperators::getUnsqueezeOutputShape(axes, d));
}

DoubleTensor UnsqueezeNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("UnsqueezeNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::unsqueeze(res, axes);
  return res;
}

} // namespace tilecrypt
