/*
 * Implements DoubleTensor's element-wise arithmetic, its reductions and scalings along one
 * dimension, and its comparison checks. Element-wise operations walk the flat storage arrays
 * directly; elements line up only because assertSameShape has confirmed equal shapes.
 * Per-dimension operations use splitAt to view storage as outer blocks of n slabs, each slab
 * holding inner contiguous values. The element at index x along dim, in block b and inner position
 * i, therefore sits at i + inner * (x + n * b). Comparison methods signal mismatches by throwing,
 * after printing details to standard output where a title or failure calls for it.
 */
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/TensorUtils.h"

// The checks compare int sizes with container sizes; their texts are kept
// as they read.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace tilecrypt {

namespace {

/// Sizes of the dimensions before dim, of dim, and after dim.
struct DimSplit
{
  // inner is the product of the sizes before dim and also the stride between neighbours along dim;
  // outer is the number of blocks.
  int64_t inner = 1;
  int64_t n = 1;
  int64_t outer = 1;
};

// Shape [2, 3, 4] with dim 1 gives inner 2, n 3 and outer 4. A dim outside the shape throws
// std::out_of_range from shape.at.
DimSplit splitAt(const std::vector<int>& shape, int dim)
{
  DimSplit s;
  for (int d = 0; d < dim; ++d)
    s.inner *= shape[d];
  s.n = shape.at(dim);
  for (size_t d = dim + 1; d < shape.size(); ++d)
    s.outer *= shape[d];
  return s;
}

double sumReducer(const std::vector<double>& vals)
{
  double sum = 0;
  for (double v : vals)
    sum += v;
  return sum;
}

// Returns the position of the first minimum as a double, since strict < keeps the earliest on
// ties. argMinOverDim therefore stores indices as values. With no elements, or only NaN and
// +infinity, it returns -1.
double argMinReducer(const std::vector<double>& vals)
{
  double best = std::numeric_limits<double>::infinity();
  int index = -1;
  for (size_t i = 0; i < vals.size(); ++i) {
    if (vals[i] < best) {
      best = vals[i];
      index = static_cast<int>(i);
    }
  }
  return index;
}

} // namespace

void DoubleTensor::elementAdd(const DoubleTensor& other)
{
  // Equal shapes mean equal storage layouts, so matching flat positions hold matching elements.
  assertSameShape(other, "", -1);
  double* a = data();
  const double* b = other.data();
  const int n = size();
  for (int k = 0; k < n; ++k)
    a[k] += b[k];
}

void DoubleTensor::elementSub(const DoubleTensor& other)
{
  assertSameShape(other, "", -1);
  double* a = data();
  const double* b = other.data();
  const int n = size();
  for (int k = 0; k < n; ++k)
    a[k] -= b[k];
}

void DoubleTensor::elementMultiply(const DoubleTensor& other)
{
  assertSameShape(other, "", -1);
  double* a = data();
  const double* b = other.data();
  const int n = size();
  for (int k = 0; k < n; ++k)
    a[k] *= b[k];
}

void DoubleTensor::elementInverse()
{
  double* a = data();
  const int n = size();
  // Checked before any element changes, so a refused tensor stays as it was.
  for (int k = 0; k < n; ++k)
    if (MathUtils::isEqual(a[k], 0, 1e-10))
      throw std::runtime_error(
          "Cannot apply element-wise inverse on a tensor with zero values");
  for (int k = 0; k < n; ++k)
    a[k] = 1.0 / a[k];
}

void DoubleTensor::addVector(const DoubleTensor& vector)
{
  always_assert(vector.order() == 2);
  always_assert(vector.getDimSize(1) == 1);
  always_assert(order() == 3);
  always_assert(getDimSize(0) == vector.getDimSize(0));
  always_assert(getDimSize(1) == 1);
  const int64_t rows = getDimSize(0);
  const int64_t cols = getDimSize(2);
  double* a = data();
  const double* v = vector.data();
  // The tensor is [rows, 1, cols], so element (i, 0, j) sits at i + rows * j. The vector [rows, 1]
  // stores entry i at i.
  for (int64_t j = 0; j < cols; ++j)
    for (int64_t i = 0; i < rows; ++i)
      a[i + rows * j] += v[i];
}

void DoubleTensor::addScalar(double v)
{
  double* a = data();
  const int n = size();
  for (int k = 0; k < n; ++k)
    a[k] += v;
}

void DoubleTensor::subtractScalar(double v)
{
  double* a = data();
  const int n = size();
  for (int k = 0; k < n; ++k)
    a[k] -= v;
}

void DoubleTensor::multiplyScalar(double v)
{
  // Multiplying by 1 leaves every value as it is, so the loop is skipped.
  if (v == 1)
    return;
  double* a = data();
  const int n = size();
  for (int k = 0; k < n; ++k)
    a[k] *= v;
}

void DoubleTensor::elementPolyEval(const std::vector<double>& coefs)
{
  double* a = data();
  const int n = size();
  for (int k = 0; k < n; ++k) {
    const double x = a[k];
    // Powers of x grow as coefficients are read: coefs [1, 2, 3] with x = 2 give 1 + 2 * 2 + 3 * 4
    // = 17. Empty coefs give 0 for every element.
    double result = 0;
    double power = 1;
    for (double c : coefs) {
      result = result + c * power;
      power = power * x;
    }
    a[k] = result;
  }
}

void DoubleTensor::sign()
{
  double* a = data();
  const int n = size();
  for (int k = 0; k < n; ++k) {
    // -0.0 compares equal to 0 and is stored as +0.
    if (a[k] == 0)
      a[k] = 0;
    else if (a[k] > 0)
      a[k] = 1;
    else
      a[k] = -1;
  }
}

int DoubleTensor::argmax() const
{
  // Starting from lowest() with >= lets any finite value qualify, and the last of equal maxima
  // wins. NaN and negative infinity never qualify, so an empty tensor or one holding only those
  // values gives -1.
  double best = std::numeric_limits<double>::lowest();
  int index = -1;
  const double* a = data();
  const int n = size();
  for (int k = 0; k < n; ++k) {
    if (a[k] >= best) {
      best = a[k];
      index = k;
    }
  }
  return index;
}

double DoubleTensor::maxAbs() const
{
  // res starts at 0, so an empty tensor gives 0. std::max returns its first argument when compared
  // with NaN, so NaN elements leave res unchanged.
  double res = 0;
  const double* a = data();
  const int n = size();
  for (int k = 0; k < n; ++k)
    res = std::max(res, std::fabs(a[k]));
  return res;
}

double DoubleTensor::sumOfElements() const
{
  double sum = 0;
  const double* a = data();
  const int n = size();
  for (int k = 0; k < n; ++k)
    sum += a[k];
  return sum;
}

void DoubleTensor::reduceDim(int dim, Reducer reducer)
{
  always_assert(order() > dim);
  std::vector<int> shape = getShape();
  const DimSplit s = splitAt(shape, dim);
  // The order is kept with dim shrunk to 1, so shape [2, 3, 4] reduced on dim 1 becomes [2, 1, 4].
  shape[dim] = 1;
  TensorImpl<double> res(shape);
  const double* a = data();
  double* r = res.data();
  std::vector<double> vals(s.n);
  for (int64_t b = 0; b < s.outer; ++b) {
    for (int64_t i = 0; i < s.inner; ++i) {
      // src points at index 0 along dim for inner position i of block b, and successive indices
      // are inner apart. The reduced value goes to i + b * inner because dim now has size 1. vals
      // is reused and always holds n values.
      const double* src = a + i + b * s.n * s.inner;
      for (int64_t x = 0; x < s.n; ++x)
        vals[x] = src[x * s.inner];
      r[i + b * s.inner] = reducer(vals);
    }
  }
  impl = std::move(res);
}

void DoubleTensor::sumOverDim(int dim) { reduceDim(dim, sumReducer); }

void DoubleTensor::argMinOverDim(int dim) { reduceDim(dim, argMinReducer); }

void DoubleTensor::batchNorm(int dim,
                             const std::vector<double>& means,
                             const std::vector<double>& vars,
                             const std::vector<double>& scales,
                             const std::vector<double>& biases,
                             double epsilon)
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  const int numFeatures = getDimSize(dim);
  always_assert(means.size() == numFeatures);
  always_assert(vars.size() == numFeatures);
  always_assert(scales.size() == numFeatures);
  always_assert(biases.size() == numFeatures);
  const DimSplit s = splitAt(getShape(), dim);
  double* a = data();
  for (int64_t b = 0; b < s.outer; ++b) {
    for (int64_t f = 0; f < s.n; ++f) {
      // p is the contiguous run of inner values for feature f in block b; the square root is
      // computed once per run.
      double* p = a + (b * s.n + f) * s.inner;
      const double root = std::sqrt(vars[f] + epsilon);
      for (int64_t i = 0; i < s.inner; ++i)
        p[i] = scales[f] * (p[i] - means[f]) / root + biases[f];
    }
  }
}

void DoubleTensor::multiplyScalarsDimWise(int dim, const std::vector<double>& vals)
{
  always_assert(order() > dim);
  always_assert(dim >= 0);
  always_assert(vals.size() == getDimSize(dim));
  const DimSplit s = splitAt(getShape(), dim);
  double* a = data();
  for (int64_t b = 0; b < s.outer; ++b) {
    for (int64_t f = 0; f < s.n; ++f) {
      double* p = a + (b * s.n + f) * s.inner;
      for (int64_t i = 0; i < s.inner; ++i)
        p[i] *= vals[f];
    }
  }
}

void DoubleTensor::rotateAlongDim(int dim)
{
  always_assert(dim < order());
  always_assert(dim >= 0);
  const int64_t total = size();
  if (total == 0)
    return;
  // A group holds the elements with equal indices on dimensions 0..dim-1:
  // the storage positions g, g + inner, g + 2 inner, ...
  int64_t inner = 1;
  const std::vector<int> shape = getShape();
  for (int d = 0; d < dim; ++d)
    inner *= shape[d];
  // Each group has groupLen = size() / inner elements; size() is non-zero here, so inner is too.
  // For shape [2, 3] and dim 1, inner is 2 and group 0 holds positions 0, 2 and 4, so values (a,
  // b, c) become (c, a, b). With dim 0, inner is 1 and the whole storage rotates by one.
  const int64_t groupLen = total / inner;
  double* a = data();
  for (int64_t g = 0; g < inner; ++g) {
    double last = a[g + (groupLen - 1) * inner];
    for (int64_t m = groupLen - 1; m > 0; --m)
      a[g + m * inner] = a[g + (m - 1) * inner];
    a[g] = last;
  }
}

void DoubleTensor::calculateError(const DoubleTensor& other,
                                  double& mse,
                                  double& maxAbsError,
                                  int& maxAbsErrorIndex,
                                  double& maxRelError,
                                  int& maxRelErrorIndex) const
{
  // Elements are paired by flat storage index over this tensor's size only, so extra values in a
  // larger other are ignored.
  always_assert(other.size() >= size());
  mse = 0;
  maxAbsError = -1;
  maxRelError = -1;
  const double* x = data();
  const double* y = other.data();
  const int n = size();
  for (int k = 0; k < n; ++k) {
    const double a = x[k];
    const double b = y[k];
    // A non-finite value here against a finite one in other ends the scan at once. Both errors
    // become the largest double at that index, and no later elements are examined.
    if (!std::isfinite(a) && std::isfinite(b)) {
      maxAbsError = std::numeric_limits<double>::max();
      maxRelError = std::numeric_limits<double>::max();
      maxAbsErrorIndex = k;
      maxRelErrorIndex = k;
      return;
    }
    const double d = a - b;
    mse += d * d;
    if (std::fabs(d) > maxAbsError) {
      maxAbsError = std::fabs(d);
      maxAbsErrorIndex = k;
    }
    const double r = MathUtils::getRelativeError(a, b);
    if (r > maxRelError) {
      maxRelError = r;
      maxRelErrorIndex = k;
    }
  }
  mse /= n;
}

double DoubleTensor::testMse(const DoubleTensor& other,
                             const std::string& title,
                             double maxAllowed) const
{
  assertSameShape(other, "", -1);
  const double* x = data();
  const double* y = other.data();
  const int n = size();
  double mse = 0;
  for (int k = 0; k < n; ++k)
    mse += (x[k] - y[k]) * (x[k] - y[k]);
  mse /= n;
  if (!title.empty())
    std::cout << title << " MSE: " << mse << std::endl;
  // The MSE is printed before the bound is checked, so a failing value still appears on standard
  // output.
  if (maxAllowed >= 0 && mse > maxAllowed)
    throw std::runtime_error(title + " MSE too large: " + std::to_string(mse) +
                             ", max-allowed: " + std::to_string(maxAllowed));
  return mse;
}

double DoubleTensor::assertEquals(const DoubleTensor& other,
                                  const std::string& title,
                                  double eps,
                                  bool relative) const
{
  assertSameShape(other, title, -1);
  const double* x = data();
  const double* y = other.data();
  const int n = size();
  double sum = 0;
  for (int k = 0; k < n; ++k) {
    const double d = x[k] - y[k];
    bool failed = false;
    // A negative eps skips every check and leaves only the MSE. A NaN difference always fails; it
    // arises from a NaN on either side or from infinities of equal sign. Relative mode defers to
    // MathUtils::isEqual.
    if (eps >= 0) {
      if (std::isnan(std::fabs(d)))
        failed = true;
      else if (relative)
        failed = !MathUtils::isEqual(x[k], y[k], eps);
      else
        failed = std::fabs(d) > eps;
    }
    if (failed) {
      // std::cout precision is set to 8 digits for the report and restored before the throw.
      std::streamsize oldPrecision = std::cout.precision(8);
      std::cout << "Error in checking diff:" << std::endl;
      std::cout << title << ", at index " << k << ", this value: " << x[k]
                << ", other value: " << y[k] << ", diff: " << std::fabs(d)
                << ", epsilon: " << eps << std::endl;
      std::cout.precision(oldPrecision);
      throw std::runtime_error("Assert Equals Failed");
    }
    sum += d * d;
  }
  return sum / n;
}

void DoubleTensor::assertSameShape(const DoubleTensor& other,
                                   const std::string& title,
                                   int ignoreDim) const
{
  std::string detail;
  if (getOrder() != other.getOrder()) {
    detail = "Orders mismatch: " + std::to_string(getOrder()) + " vs " +
             std::to_string(other.getOrder());
  } else {
    // Only the first mismatching dimension is named in the message. ignoreDim -1 matches no
    // dimension, so every dimension is compared.
    for (int d = 0; d < getOrder(); ++d) {
      if (d != ignoreDim && getDimSize(d) != other.getDimSize(d)) {
        detail = "Dimension " + std::to_string(d) + " size mismatch";
        break;
      }
    }
  }
  if (detail.empty())
    return;
  std::string msg = title.empty() ? "" : title + ": ";
  msg += "Tensors shape mismatch: " +
         TensorUtils::shapeToString(getShape(), -1) + " vs " +
         TensorUtils::shapeToString(other.getShape(), -1) + ": " + detail;
  throw std::invalid_argument(msg);
}

void DoubleTensor::assertShapeEquals(const std::vector<int>& shape) const
{
  TensorUtils::assertShapeEquals(shape, getShape(), 0);
}

std::vector<int> DoubleTensor::getNonTrivialDims(const std::vector<int>& shape)
{
  std::vector<int> res;
  // Shape [1, 3, 1, 2] gives [1, 3]; an all-ones or empty shape gives an empty list.
  for (int d = 0; d < static_cast<int>(shape.size()); ++d)
    if (shape[d] > 1)
      res.push_back(d);
  return res;
}

std::vector<int> DoubleTensor::getNonTrivialDims() const
{
  return getNonTrivialDims(getShape());
}

} // namespace tilecrypt
