/*
 * Implements a node that reorders tensor dimensions by the permutation perm. Validation checks
 * perm and derives the output shape from the input shape. The forward pass applies perm to a copy
 * of the single input. The backward pass applies the inverse permutation to the output gradient,
 * which returns it to the input layout. save and load handle the base node fields first and perm
 * after them, and each returns the number of bytes it moved.
 */
#include "ai/tc/nodes/TransposeNode.h"

#include <algorithm>
#include <stdexcept>

#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

TransposeNode::TransposeNode() = default;

TransposeNode::~TransposeNode() = default;

std::streamoff TransposeNode::save(std::ostream& out) const
{
  // The size is the difference of the two stream positions, and load must read the same fields in
  // this same order.
  const std::streampos start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeDimIntVector(out, perm);
  return out.tellp() - start;
}

std::streamoff TransposeNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  TcNode::load(in);
  perm = BinIoUtils::readDimIntVector(in, MAX_VECTOR);
  // This check runs after both reads, so a truncation in either the base fields or perm ends in
  // this one exception.
  if (!in)
    throw std::runtime_error(
      "Input stream is corrupt: transpose node is truncated");
  return in.tellg() - start;
}

std::shared_ptr<TcNode> TransposeNode::cloneWithoutWeights() const
{
  return std::make_shared<TransposeNode>(*this);
}

void TransposeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& s = inputShapes.at(0);
  const int r = s.getOrder();
  const std::string start = "NN transpose illegal permutation " +
                            PrintUtils::toString(perm, false, true) +
                            " for tensor of shape " +
                            s.toString(VERBOSITY_REGULAR);
  if (static_cast<int>(perm.size()) != r)
    throw std::runtime_error(
      start + ", permutation and tensor must have the same order");
  // perm already has r entries, so requiring each of 0..r-1 also rejects repeats: for r=3, {0,2,2}
  // lacks 1 and throws.
  for (int i = 0; i < r; ++i)
    if (std::find(perm.begin(), perm.end(), i) == perm.end())
      throw std::runtime_error(
        start + ", permutation must include all dimensions, missing dimension " +
        std::to_string(i));
  // Unless the model fixes the batch size, dimension 0 must stay in place.
  if (!s.getModelSpecifiedFixedBatchSize() && perm[0] != 0)
    throw std::runtime_error(
      start + ", permutation cannot move the batch dimension (0)");
  NnDataShape res = s;
  // Output dimension n takes the size of input dimension perm[n]: shape [B,3,5] with perm {0,2,1}
  // gives [B,5,3].
  for (int n = 0; n < r; ++n)
    res.setDimSize(n, s.getDimSize(perm[n]));
  outputShape = res;
}

DoubleTensor TransposeNode::tcComputeForwardPlain(
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("TransposeNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  res.reorderDims(perm);
  return res;
}

std::vector<DoubleTensor> TransposeNode::tcComputeBackwardPlain(
  const DoubleTensor& outputGradient,
  const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("TransposeNode::tcComputeBackwardPlain");
  // Setting inverse[perm[i]] = i undoes the forward reordering: perm {0,2,3,1} gives inverse
  // {0,3,1,2}.
  std::vector<int> inverse(perm.size(), 0);
  for (size_t i = 0; i < perm.size(); ++i)
    inverse.at(perm.at(i)) = static_cast<int>(i);
  // inputs is used only for this count check, because the gradient of a transpose depends on the
  // output gradient alone.
  always_assert(inputs.size() == 1);
  DoubleTensor res = outputGradient;
  res.reorderDims(inverse);
  return {res};
}

} // namespace tilecrypt
