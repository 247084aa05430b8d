/*
 * Implements the storage, filling, shape-changing and casting operations of DoubleTensor on a
 * TensorImpl<double> that stores values first dimension fastest. Most shape changes build a new
 * shape, or a fresh TensorImpl holding the moved values, and only then replace the current one. A
 * refused request that fails before that point leaves the tensor unchanged. Values are permuted or
 * copied through TensorLayoutUtils. Random filling uses a local generator that starts from the
 * same seed on every call, so its results repeat.
 */
#include "math/DoubleTensor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "math/TensorLayoutUtils.h"
#include "math/TensorUtils.h"

// The checks compare int sizes with container sizes; their texts are kept
// as they read.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace tilecrypt {

namespace {

/// The minimal-standard linear congruential generator (seed 1) and its
/// uniform draw in [0, 1) from two consecutive outputs.
class MinStdUniform
{
public:
  // Two consecutive outputs make one fraction, with the second as the high part. Raw outputs lie
  // in 1..2147483646, so x1 and x2 lie in 0..range-1 and the exact quotient is below 1. Rounding
  // in the division can still reach 1.0, and that result is pulled back to the largest double
  // below 1.
  double draw()
  {
    const double range = 2147483646.0;
    double x1 = static_cast<double>(nextRaw() - 1);
    double x2 = static_cast<double>(nextRaw() - 1);
    double res = (x1 + x2 * range) / (range * range);
    if (res >= 1.0)
      res = std::nextafter(1.0, 0.0);
    return res;
  }

private:
  // Seed 1: the first nextRaw returns 16807, and the second returns 16807 * 16807 % 2147483647 =
  // 282475249.
  uint64_t state = 1;

  uint64_t nextRaw()
  {
    // A state below 2147483647 times 16807 fits easily in 64 bits, so nothing overflows before the
    // modulo.
    state = (state * 16807ULL) % 2147483647ULL;
    return state;
  }
};

} // namespace

DoubleTensor::DoubleTensor() : impl({0}) {}

DoubleTensor::DoubleTensor(const std::vector<int>& shape) : impl(shape) {}

DoubleTensor::DoubleTensor(std::initializer_list<int> shape)
    : impl(std::vector<int>(shape))
{}

void DoubleTensor::init(const std::vector<std::vector<double>>& matrix)
{
  always_assert(order() == 2);
  // init does not reshape: the tensor must already have order 2 and as many rows as matrix.
  always_assert(getDimSize(0) == matrix.size());
  const int rows = getDimSize(0);
  const int cols = getDimSize(1);
  // Every row is checked before any is copied, so a bad matrix leaves the
  // tensor unchanged.
  for (int row = 0; row < rows; ++row)
    always_assert(getDimSize(1) == matrix.at(row).size());
  double* vals = data();
  for (int row = 0; row < rows; ++row) {
    const std::vector<double>& r = matrix[row];
    // Element (row, col) goes to flat index row + rows * col; with 2 rows and 3 columns, (1, 2)
    // lands at 1 + 2 * 2 = 5.
    for (int col = 0; col < cols; ++col)
      vals[row + static_cast<int64_t>(rows) * col] = r[col];
  }
}

void DoubleTensor::init(const std::vector<double>& vals, bool storageOrder)
{
  impl.init(vals, storageOrder);
}

void DoubleTensor::init(const std::vector<int>& shape,
                        const std::vector<double>& vals,
                        bool storageOrder)
{
  // Filled aside so that a refused shape or count leaves this tensor as it
  // was.
  DoubleTensor res(shape);
  res.init(vals, storageOrder);
  *this = std::move(res);
}

void DoubleTensor::init(const std::vector<int>& shape, double value)
{
  reshape(shape, true, true);
  setVal(value);
}

void DoubleTensor::initRandom(double min, double max, double sparseRate)
{
  always_assert(sparseRate >= 0 && sparseRate <= 1);
  always_assert(min <= max);
  // Both generators start alike. sparseGen draws once per element, while valueGen draws only for
  // kept elements, so kept elements take consecutive value draws. Draws lie in [0, 1): sparseRate
  // 0 zeroes nothing and sparseRate 1 zeroes everything.
  MinStdUniform sparseGen;
  MinStdUniform valueGen;
  double* vals = data();
  const int n = size();
  for (int k = 0; k < n; ++k) {
    double u = sparseGen.draw();
    if (sparseRate > u) {
      vals[k] = 0;
    } else {
      double v = valueGen.draw();
      vals[k] = (max - min) * v + min;
    }
  }
}

void DoubleTensor::initRandom() { initRandom(-0.5, 0.5, 0); }

std::vector<double> DoubleTensor::getFlattened(bool storageOrder) const
{
  return impl.getFlattened(storageOrder);
}

void DoubleTensor::reshape(const std::vector<int>& newShape,
                           bool allowSizeChange,
                           bool storageOrder)
{
  if (storageOrder)
    impl.reshape(newShape, allowSizeChange);
  else
    reshapeLastOrder(newShape, allowSizeChange);
}

void DoubleTensor::reshape(std::initializer_list<int> newShape,
                           bool allowSizeChange,
                           bool storageOrder)
{
  reshape(std::vector<int>(newShape), allowSizeChange, storageOrder);
}

void DoubleTensor::reshapeLastOrder(const std::vector<int>& newShape,
                                    bool allowSizeChange)
{
  impl.reshapeLastOrder(newShape, allowSizeChange);
}

void DoubleTensor::flatten(int axis, bool storageOrder)
{
  // axis may equal the order, which gives [size(), 1]; axis 0 gives [1, size()]. Shape [2, 3, 4]
  // with axis 1 becomes [2, 12].
  always_assert(axis <= order());
  always_assert(axis >= 0);
  std::vector<int> shape = getShape();
  int64_t a = 1;
  int64_t b = 1;
  for (int d = 0; d < axis; ++d)
    a *= shape[d];
  for (int d = axis; d < getOrder(); ++d)
    b *= shape[d];
  reshape({static_cast<int>(a), static_cast<int>(b)}, false, storageOrder);
}

void DoubleTensor::changeOrder(int numDims)
{
  always_assert(numDims > 0);
  if (numDims == getOrder())
    return;
  std::vector<int> newShape = getShape();
  // Only trailing size-1 dimensions can be dropped, and storage positions do not change, so
  // reshape keeps every value in place.
  while (static_cast<int>(newShape.size()) < numDims)
    newShape.push_back(1);
  while (static_cast<int>(newShape.size()) > numDims) {
    always_assert(newShape.back() == 1);
    newShape.pop_back();
  }
  reshape(newShape, false, true);
}

void DoubleTensor::reorderDims(const std::vector<int>& order)
{
  const std::vector<int> oldShape = getShape();
  std::vector<int> newShape(order.size());
  // newShape uses at(), so an index outside the dimensions throws std::out_of_range before the
  // permutation check. Shape [2, 3, 4] with order [2, 0, 1] gives [4, 2, 3].
  for (size_t d = 0; d < order.size(); ++d)
    newShape[d] = oldShape.at(order[d]);
  std::vector<bool> seen(oldShape.size(), false);
  // A repeated index or a wrong count marks the order as invalid. Every order[d] is already known
  // to be in range from the at() above.
  bool isPerm = order.size() == oldShape.size();
  for (size_t d = 0; isPerm && d < order.size(); ++d) {
    if (seen[order[d]])
      isPerm = false;
    else
      seen[order[d]] = true;
  }
  if (!isPerm)
    throw std::invalid_argument(
        "DoubleTensor::reorderDims - order " + TensorUtils::shapeToString(order, -1) +
        " is not a permutation of the dimensions of a tensor of shape " +
        TensorUtils::shapeToString(oldShape, -1));
  if (getOrder() <= 1)
    return;
  TensorImpl<double> res(newShape);
  TensorLayoutUtils::permute(data(), oldShape, order, res.data());
  impl = std::move(res);
}

void DoubleTensor::transpose(int dim1, int dim2)
{
  always_assert(order() >= 2);
  std::vector<int> perm(getOrder());
  std::iota(perm.begin(), perm.end(), 0);
  std::swap(perm.at(dim1), perm.at(dim2));
  reorderDims(perm);
}

void DoubleTensor::addDim(int dim, int size)
{
  always_assert(order() >= dim);
  always_assert(dim >= 0);
  std::vector<int> newShape = getShape();
  newShape.insert(newShape.begin() + dim, 1);
  // The final shape is checked first so that a refused size leaves this
  // tensor unchanged.
  std::vector<int> finalShape = newShape;
  finalShape[dim] = size;
  TensorUtils::getCheckedNumElements(finalShape);
  if (finalShape.size() >= 2)
    TensorUtils::toExtents(finalShape);
  // Example: shape [2, 3] with addDim(1, 4) becomes [2, 1, 3] with the same storage positions,
  // then [2, 4, 3]. The old values sit at index 0 of dimension 1 and zeros fill the rest.
  reshape(newShape, false, true);
  resizeDim(dim, size);
}

void DoubleTensor::removeDim(int dim)
{
  if (dim < 0 || dim >= getOrder())
    throw std::invalid_argument(
        "DoubleTensor::removeDim - given dim is out of range.");
  if (getDimSize(dim) != 1)
    throw std::invalid_argument(
        "DoubleTensor::removeDim - given dim is not of size 1, this is not "
        "supported.");
  std::vector<int> newShape = getShape();
  newShape.erase(newShape.begin() + dim);
  reshape(newShape, false, true);
}

void DoubleTensor::resizeDim(int dim, int newSize)
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  const std::vector<int> oldShape = getShape();
  if (oldShape[dim] == newSize)
    return;
  std::vector<int> newShape = oldShape;
  newShape[dim] = newSize;
  // The new impl starts all zeros. Only the box with the smaller size along dim is copied from the
  // origin, so growing zero-pads at the end and shrinking drops the highest indices.
  TensorImpl<double> res(newShape);
  std::vector<int> box = oldShape;
  box[dim] = std::min(oldShape[dim], newSize);
  std::vector<int> zeros(oldShape.size(), 0);
  TensorLayoutUtils::copyBox(data(), oldShape, zeros, res.data(), newShape,
                             zeros, box);
  impl = std::move(res);
}

void DoubleTensor::duplicateOverDim(int dim)
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  const std::vector<int> shape = getShape();
  const int64_t n = shape[dim];
  if (n <= 1)
    return;
  int64_t inner = 1;
  for (int d = 0; d < dim; ++d)
    inner *= shape[d];
  int64_t outer = 1;
  for (int d = dim + 1; d < getOrder(); ++d)
    outer *= shape[d];
  double* vals = data();
  // Each block of n * inner contiguous values shares one index combination on the dimensions after
  // dim. Its first inner values are index 0 along dim and are copied over slabs 1..n-1. For shape
  // [2, 3, 2] and dim 1, inner is 2 and block b starts at b * 6.
  for (int64_t b = 0; b < outer; ++b) {
    double* block = vals + b * n * inner;
    for (int64_t x = 1; x < n; ++x)
      std::copy(block, block + inner, block + x * inner);
  }
}

int DoubleTensor::computeDim(int axis, int order)
{
  always_assert(order >= 0);
  // There is no range check: for order 3, axis -1 gives 2 and axis -4 gives -1.
  return axis < 0 ? axis + order : axis;
}

void DoubleTensor::castToInt()
{
  double* vals = data();
  const int n = size();
  // In-range values truncate toward zero through the int cast, so -2.7 becomes -2.
  for (int k = 0; k < n; ++k) {
    double x = vals[k];
    // Values outside the int range saturate; NaN becomes 0.
    if (std::isnan(x))
      vals[k] = 0;
    else if (x >= 2147483647.0)
      vals[k] = 2147483647.0;
    else if (x <= -2147483648.0)
      vals[k] = -2147483648.0;
    else
      vals[k] = static_cast<double>(static_cast<int>(x));
  }
}

void DoubleTensor::castToBool()
{
  double* vals = data();
  const int n = size();
  // NaN compares unequal to 0 and becomes 1; -0.0 becomes 0.
  for (int k = 0; k < n; ++k)
    vals[k] = vals[k] != 0 ? 1 : 0;
}

std::streamoff DoubleTensor::save(std::ostream& out) const
{
  return impl.save(out);
}

std::streamoff DoubleTensor::load(std::istream& in)
{
  return impl.load(in);
}

} // namespace tilecrypt
