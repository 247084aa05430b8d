/*
 * Slicing of DoubleTensor along axes of its first-dimension-fastest storage. Each operation
 * converts a possibly negative axis with computeDim and checks ranges. Data moves as rectangular
 * boxes through TensorLayoutUtils::copyBox, which is given the source shape and corner, the
 * destination shape and corner, and the box size. getSlice and fillSlice build on getMultiDimSlice
 * and putSlice, while getSlices and joinSlices split and reassemble along one axis.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "math/DoubleTensor.h"
#include "math/TensorLayoutUtils.h"

// The checks compare int sizes with container sizes; their texts are kept
// as they read.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace tilecrypt {

DoubleTensor DoubleTensor::getSlice(int dimArg,
                                    int startIndexArg,
                                    int sliceDepthArg) const
{
  // 64-bit copies keep the range checks free of overflow.
  const int dim = computeDim(dimArg, getOrder());
  const int64_t startIndex = startIndexArg;
  const int64_t sliceDepth = sliceDepthArg;
  always_assert(dim < order());
  always_assert(dim >= 0);
  always_assert(startIndex + sliceDepth <= getDimSize(dim));
  // A slice that covers the whole axis is returned as a copy of the tensor, without going through
  // copyBox.
  if (startIndex == 0 && sliceDepth == getDimSize(dim))
    return *this;
  // A depth of 0 or a negative start is refused in getMultiDimSlice, which requires 0 <= start <
  // end.
  return getMultiDimSlice({startIndexArg}, {startIndexArg + sliceDepthArg}, {dim});
}

DoubleTensor DoubleTensor::getMultiDimSlice(const std::vector<int>& starts,
                                            const std::vector<int>& ends,
                                            const std::vector<int>& axes) const
{
  always_assert(starts.size() == ends.size());
  always_assert(starts.size() == axes.size());
  always_assert(!starts.empty());
  always_assert(starts.size() <= order());
  const std::vector<int> shape = getShape();
  std::vector<int> resShape = shape;
  std::vector<int> corner(shape.size(), 0);
  // Each listed axis is narrowed to [start, end) and the box corner moves to start, while other
  // axes keep their full range. E.g. shape {4,5} with starts {1}, ends {3} and axes {0} gives
  // {2,5}, copied from corner {1,0}. A repeated axis takes its last entry.
  for (size_t i = 0; i < axes.size(); ++i) {
    const int axis = axes[i];
    always_assert(axis >= 0);
    always_assert(axis < order());
    always_assert(starts.at(i) >= 0);
    always_assert(starts.at(i) < getDimSize(axis));
    always_assert(ends.at(i) <= getDimSize(axis));
    always_assert(starts.at(i) < ends.at(i));
    resShape[axis] = ends[i] - starts[i];
    corner[axis] = starts[i];
  }
  DoubleTensor res(resShape);
  std::vector<int> zeros(shape.size(), 0);
  TensorLayoutUtils::copyBox(data(), shape, corner, res.data(), resShape, zeros,
                             resShape);
  return res;
}

std::vector<std::shared_ptr<DoubleTensor>> DoubleTensor::getSlices(
    int dimArg,
    int sliceDepth) const
{
  const int dim = computeDim(dimArg, getOrder());
  always_assert(dim < order());
  always_assert(dim >= 0);
  always_assert(sliceDepth > 0);
  const int n = getDimSize(dim);
  // E.g. n 10 and depth 4 give 3 slices of sizes 4, 4 and 2 from positions 0, 4 and 8. When count
  // is at most 1, including an empty axis, the result is one copy of the whole tensor.
  const int count = static_cast<int>(std::ceil(static_cast<double>(n) / sliceDepth));
  std::vector<std::shared_ptr<DoubleTensor>> res;
  if (count <= 1) {
    res.push_back(std::make_shared<DoubleTensor>(*this));
    return res;
  }
  const std::vector<int> shape = getShape();
  std::vector<int> zeros(shape.size(), 0);
  for (int k = 0; k < count; ++k) {
    std::vector<int> sliceShape = shape;
    sliceShape[dim] = k < count - 1 ? sliceDepth : n - sliceDepth * (count - 1);
    std::vector<int> corner = zeros;
    corner[dim] = k * sliceDepth;
    auto slice = std::make_shared<DoubleTensor>(sliceShape);
    TensorLayoutUtils::copyBox(data(), shape, corner, slice->data(), sliceShape,
                               zeros, sliceShape);
    res.push_back(std::move(slice));
  }
  return res;
}

void DoubleTensor::removeSlice(int dimArg, int startIndexArg, int sliceDepthArg)
{
  const int dim = computeDim(dimArg, getOrder());
  // Unlike the other methods here, bad arguments throw std::invalid_argument instead of asserting.
  if (dim < 0 || dim >= getOrder())
    throw std::invalid_argument("dim does not exist.");
  const int64_t startIndex = startIndexArg;
  const int64_t sliceDepth = sliceDepthArg;
  const int n = getDimSize(dim);
  if (startIndex < 0 || sliceDepth < 0 || startIndex + sliceDepth > n)
    throw std::invalid_argument("slice out of range");
  // Removing the whole axis leaves a default-constructed tensor, and a zero depth leaves the
  // tensor as it is.
  if (startIndex == 0 && sliceDepth == n) {
    *this = DoubleTensor();
    return;
  }
  if (sliceDepth == 0)
    return;
  const std::vector<int> shape = getShape();
  std::vector<int> newShape = shape;
  newShape[dim] = static_cast<int>(n - sliceDepth);
  DoubleTensor res(newShape);
  std::vector<int> zeros(shape.size(), 0);
  // The part before the slice, then the part after it.
  std::vector<int> box = shape;
  // E.g. n 10, start 3, depth 4: positions 0..2 are copied in place, then positions 7..9 move to
  // 3..5, giving size 6.
  box[dim] = startIndexArg;
  TensorLayoutUtils::copyBox(data(), shape, zeros, res.data(), newShape, zeros,
                             box);
  box[dim] = static_cast<int>(n - startIndex - sliceDepth);
  std::vector<int> srcCorner = zeros;
  srcCorner[dim] = static_cast<int>(startIndex + sliceDepth);
  std::vector<int> dstCorner = zeros;
  dstCorner[dim] = startIndexArg;
  TensorLayoutUtils::copyBox(data(), shape, srcCorner, res.data(), newShape,
                             dstCorner, box);
  *this = std::move(res);
}

std::shared_ptr<DoubleTensor> DoubleTensor::joinSlices(
    const std::vector<std::shared_ptr<const DoubleTensor>>& slices,
    int dimArg)
{
  always_assert(!slices.empty());
  const int dim = computeDim(dimArg, slices.at(0)->getOrder());
  always_assert(dim < slices.at(0)->order());
  always_assert(dim >= 0);
  if (slices.size() == 1)
    return std::make_shared<DoubleTensor>(*slices[0]);
  // Sizes along dim are summed in 64 bits, so an oversize join throws std::length_error instead of
  // wrapping.
  int64_t total = 0;
  for (const auto& slice : slices) {
    always_assert(slice != nullptr);
    slice->assertSameShape(*slices[0], "", dim);
    total += slice->getDimSize(dim);
  }
  std::vector<int> resShape = slices[0]->getShape();
  if (total > std::numeric_limits<int>::max())
    throw std::length_error("DoubleTensor::joinSlices - joined size too large");
  resShape[dim] = static_cast<int>(total);
  auto res = std::make_shared<DoubleTensor>(resShape);
  std::vector<int> zeros(resShape.size(), 0);
  std::vector<int> dstCorner = zeros;
  // Slices are laid end to end in list order, each at the running offset along dim.
  for (const auto& slice : slices) {
    const std::vector<int> sliceShape = slice->getShape();
    TensorLayoutUtils::copyBox(slice->data(), sliceShape, zeros, res->data(),
                               resShape, dstCorner, sliceShape);
    dstCorner[dim] += sliceShape[dim];
  }
  return res;
}

void DoubleTensor::putSlice(int dimArg, int startIndexArg, const DoubleTensor& slice)
{
  const int dim = computeDim(dimArg, getOrder());
  always_assert(dim < order());
  always_assert(dim >= 0);
  assertSameShape(slice, "", dim);
  // A start of -1 appends after the current end of the axis.
  const int startIndex = startIndexArg == -1 ? getDimSize(dim) : startIndexArg;
  always_assert(startIndex <= getDimSize(dim));
  always_assert(startIndex >= 0);
  const int64_t end = static_cast<int64_t>(startIndex) + slice.getDimSize(dim);
  if (end > std::numeric_limits<int>::max())
    throw std::length_error("DoubleTensor::putSlice - resulting size too large");
  // The axis is grown with resizeDim before copying, and getShape() is read after that, so copyBox
  // sees the grown shape.
  if (end > getDimSize(dim))
    resizeDim(dim, static_cast<int>(end));
  const std::vector<int> sliceShape = slice.getShape();
  std::vector<int> zeros(sliceShape.size(), 0);
  std::vector<int> dstCorner = zeros;
  dstCorner[dim] = startIndex;
  TensorLayoutUtils::copyBox(slice.data(), sliceShape, zeros, data(), getShape(),
                             dstCorner, sliceShape);
}

void DoubleTensor::fillSlice(int dim, int index, double value)
{
  // The depth-1 slice is filled, then written back over the same position by putSlice.
  DoubleTensor s = getSlice(dim, index, 1);
  s.setVal(value);
  putSlice(dim, index, s);
}

} // namespace tilecrypt
