/*
 * Walks every index tuple of a dense shape, keeping the per-dimension indices and the matching
 * flat position in step. The walk is in storage order (first dimension fastest) or in its reverse.
 * Clamping fixes a dimension's index and drops it from the scan list, and that list is recomputed
 * whenever clamping changes. setTarget pushes the current indices to a target, which later changes
 * also reach.
 */
#include "math/TensorIterator.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/MathUtils.h"
#include "math/TensorUtils.h"

namespace tilecrypt {

TensorIterator::TensorIterator(const std::vector<int>& dims, bool storageOrder)
    : dims(dims), storageOrder(storageOrder), indices(dims.size(), 0)
{
  calcDimSteps();
  calcScanDims();
}

void TensorIterator::calcDimSteps()
{
  const int n = static_cast<int>(dims.size());
  // The product is checked so that a huge index space is refused here rather
  // than wrapping the flat positions around.
  TensorUtils::getCheckedNumElements(dims);
  dimSteps.assign(n, 0);
  dimMaxOffsets.assign(n, 0);
  int p = 1;
  for (int k = 0; k < n; ++k) {
    // For dims [2, 3, 4], storage order gives steps [1, 2, 6] and the reverse gives [12, 4, 1];
    // both give a total of 24.
    int d = storageOrder ? k : n - 1 - k;
    dimSteps[d] = p;
    p *= dims[d];
  }
  // This is the flat distance to the last index of a dimension, for example 3 * 6 = 18 for the
  // last dimension above.
  for (int d = 0; d < n; ++d)
    dimMaxOffsets[d] = (dims[d] - 1) * dimSteps[d];
  totalSize = p;
}

void TensorIterator::calcScanDims()
{
  const int n = static_cast<int>(dims.size());
  scanDims.clear();
  for (int k = 0; k < n; ++k) {
    int d = storageOrder ? k : n - 1 - k;
    // Dimensions of size 1 and clamped dimensions never change, so the scan lists only the others,
    // fastest first.
    if (dims[d] > 1 && !isClamped(d))
      scanDims.push_back(d);
  }
}

void TensorIterator::setTarget(TensorIteratorTarget& t)
{
  target = &t;
  for (int d = 0; d < static_cast<int>(dims.size()); ++d)
    target->set(d, indices[d]);
}

bool TensorIterator::next()
{
  always_assert(isValid());
  // Tries the scan dimensions fastest first and stops at the first one that advances.
  for (int d : scanDims)
    if (nextDimImpl(d))
      return true;
  return false;
}

bool TensorIterator::nextDim(int dim)
{
  if (isClamped(dim) || dims.at(dim) == 1)
    return false;
  return nextDimImpl(dim);
}

bool TensorIterator::nextFromDim(int dim)
{
  always_assert(isValid());
  const int n = static_cast<int>(dims.size());
  // In storage order the faster dimensions have lower numbers, so the search moves upward from
  // dim. Otherwise it moves downward.
  if (storageOrder) {
    for (int i = dim; i < n; ++i)
      if (nextDim(i))
        return true;
  } else {
    for (int i = dim; i >= 0; --i)
      if (nextDim(i))
        return true;
  }
  return false;
}

void TensorIterator::setPos(int p)
{
  if (!clamped.empty())
    throw std::runtime_error(
        "Setting flat index to a clamped iterator not supported");
  always_assert(p >= 0 && p < totalSize);
  pos = p;
  const int n = static_cast<int>(dims.size());
  // Splits p, fastest dimension first. For dims [2, 3] in storage order, p = 5 gives indices [1,
  // 2].
  for (int k = 0; k < n; ++k) {
    int d = storageOrder ? k : n - 1 - k;
    indices[d] = p % dims[d];
    updateTarget(d);
    p /= dims[d];
  }
}

void TensorIterator::set(int dim, int index)
{
  if (index == indices.at(dim))
    return;
  if (isClamped(dim))
    throw std::runtime_error("Cannot set value to clamped dim " +
                             std::to_string(dim));
  // The flat position moves by the index change times the dimension's step, with no full
  // recomputation.
  pos += (index - indices[dim]) * dimSteps[dim];
  indices[dim] = index;
  updateTarget(dim);
}

void TensorIterator::clamp(int dim, int index)
{
  // Allocated lazily; an empty vector means no dimension is clamped.
  if (clamped.empty())
    clamped.assign(dims.size(), false);
  if (clamped.at(dim)) {
    if (indices[dim] == index)
      return;
    throw std::invalid_argument(
        "Can't clamp dim " + std::to_string(dim) + " to " +
        std::to_string(index) +
        ", it is already clamped to a different value " +
        std::to_string(indices[dim]));
  }
  set(dim, index);
  clamped[dim] = true;
  calcScanDims();
}

void TensorIterator::reset()
{
  // Clamps are dropped first so that set can zero every index and keep pos and the target in step.
  bool hadClamped = !clamped.empty();
  clamped.clear();
  for (int d = 0; d < static_cast<int>(dims.size()); ++d)
    set(d, 0);
  if (hadClamped)
    calcScanDims();
}

void TensorIterator::debugPrint(std::ostream& out) const
{
  out << "TensorIterator for " << dims << std::endl;
  out << "\tCurrent indices: " << indices << std::endl;
  out << "\tPos: " << pos;
  if (!clamped.empty()) {
    out << std::endl << "\tClamped:";
    for (bool c : clamped)
      out << " " << PrintUtils::boolToString(c);
  }
}

std::ostream& operator<<(std::ostream& out, const TensorIterator& it)
{
  it.debugPrint(out);
  return out;
}

} // namespace tilecrypt
