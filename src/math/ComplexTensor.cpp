#include "math/ComplexTensor.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/TensorLayoutUtils.h"
#include "math/TensorUtils.h"

// The checks compare int sizes with container sizes; their texts are kept
// as they read.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace tilecrypt {

namespace {

std::vector<int> reversedDims(int n)
{
  std::vector<int> res(n);
  for (int d = 0; d < n; ++d)
    res[d] = n - 1 - d;
  return res;
}

/// Number of values that load reads before the next allocation step.
constexpr int64_t LOAD_CHUNK = 1 << 20;

/// Sizes of the dimensions before dim and after dim.
void splitAround(const std::vector<int>& shape, int dim, int64_t& inner, int64_t& outer)
{
  inner = 1;
  outer = 1;
  for (int d = 0; d < dim; ++d)
    inner *= shape[d];
  for (size_t d = dim + 1; d < shape.size(); ++d)
    outer *= shape[d];
}

} // namespace

ComplexTensor::ComplexTensor() : impl({0}) {}

ComplexTensor::ComplexTensor(const std::vector<int>& shape) : impl(shape) {}

ComplexTensor::ComplexTensor(std::initializer_list<int> shape)
    : impl(std::vector<int>(shape))
{}

void ComplexTensor::init(const std::vector<std::complex<double>>& vals,
                         bool storageOrder)
{
  always_assert(size() == vals.size());
  if (vals.empty())
    return;
  if (storageOrder || getOrder() <= 1) {
    std::copy(vals.begin(), vals.end(), data());
    return;
  }
  std::vector<int> shape = getShape();
  std::reverse(shape.begin(), shape.end());
  TensorLayoutUtils::permute(vals.data(), shape, reversedDims(getOrder()), data());
}

void ComplexTensor::init(const std::vector<int>& shape,
                         const std::vector<std::complex<double>>& vals,
                         bool storageOrder)
{
  // Filled aside so that a refused shape or count leaves this tensor as it
  // was.
  ComplexTensor res(shape);
  res.init(vals, storageOrder);
  *this = std::move(res);
}

std::vector<std::complex<double>> ComplexTensor::getFlattened(bool storageOrder) const
{
  std::vector<std::complex<double>> res(size());
  if (res.empty())
    return res;
  if (storageOrder || getOrder() <= 1) {
    std::copy(data(), data() + size(), res.begin());
    return res;
  }
  TensorLayoutUtils::permute(data(), getShape(), reversedDims(getOrder()),
                             res.data());
  return res;
}

void ComplexTensor::reshape(const std::vector<int>& newShape,
                            bool allowSizeChange,
                            bool storageOrder)
{
  if (storageOrder)
    impl.reshape(newShape, allowSizeChange);
  else
    reshapeLastOrder(newShape, allowSizeChange);
}

void ComplexTensor::reshape(std::initializer_list<int> newShape,
                            bool allowSizeChange,
                            bool storageOrder)
{
  reshape(std::vector<int>(newShape), allowSizeChange, storageOrder);
}

void ComplexTensor::reshapeLastOrder(const std::vector<int>& newShape,
                                     bool allowSizeChange)
{
  std::vector<std::complex<double>> v = getFlattened(false);
  // Worked on a copy so that a refused shape leaves this tensor unchanged.
  ComplexTensor res(*this);
  res.impl.reshape(newShape, allowSizeChange);
  res.init(v, false);
  *this = std::move(res);
}

ComplexTensor ComplexTensor::createPacked(const DoubleTensor& src, int dim, int chunk)
{
  if (chunk < 1)
    throw std::invalid_argument("ComplexTensor::createPacked - chunk must be "
                                "positive, got " +
                                std::to_string(chunk));
  always_assert(dim >= 0 && dim < src.getOrder());
  const std::vector<int> srcShape = src.getShape();
  const int64_t n = srcShape[dim];
  const int64_t c = chunk;
  const int64_t e = n % (2 * c);
  const int64_t m = (n - e) / 2 + std::min(c, e);
  std::vector<int> shape = srcShape;
  shape[dim] = static_cast<int>(m);
  ComplexTensor res(shape);
  int64_t inner;
  int64_t outer;
  splitAround(srcShape, dim, inner, outer);
  const double* s = src.data();
  std::complex<double>* d = res.data();
  for (int64_t b = 0; b < outer; ++b) {
    for (int64_t j = 0; j < m; ++j) {
      const int64_t k = 2 * c * (j / c) + (j % c);
      const double* re = s + (b * n + k) * inner;
      const double* im = k + c < n ? s + (b * n + k + c) * inner : nullptr;
      std::complex<double>* o = d + (b * m + j) * inner;
      for (int64_t i = 0; i < inner; ++i)
        o[i] = std::complex<double>(re[i], im != nullptr ? im[i] : 0.0);
    }
  }
  return res;
}

DoubleTensor ComplexTensor::unpack(int packedDim, int chunk, int originalSize) const
{
  if (chunk < 1)
    throw std::invalid_argument(
        "ComplexTensor::unpack - chunk must be positive, got " +
        std::to_string(chunk));
  always_assert(packedDim >= 0 && packedDim < getOrder());
  const std::vector<int> shape = getShape();
  std::vector<int> newShape = shape;
  newShape.at(packedDim) = originalSize;
  DoubleTensor res(newShape);
  const int64_t m = shape[packedDim];
  const int64_t c = chunk;
  // Every destination index must exist, checked before anything is written.
  for (int64_t j = 0; j < m; ++j) {
    const int64_t dstLogicalInd = 2 * c * (j / c) + (j % c);
    always_assert(dstLogicalInd < newShape.at(packedDim));
  }
  int64_t inner;
  int64_t outer;
  splitAround(shape, packedDim, inner, outer);
  const int64_t n = originalSize;
  const std::complex<double>* s = data();
  double* d = res.data();
  for (int64_t b = 0; b < outer; ++b) {
    for (int64_t j = 0; j < m; ++j) {
      const int64_t k = 2 * c * (j / c) + (j % c);
      const std::complex<double>* in = s + (b * m + j) * inner;
      double* re = d + (b * n + k) * inner;
      for (int64_t i = 0; i < inner; ++i)
        re[i] = in[i].real();
      if (k + c < n) {
        double* im = d + (b * n + k + c) * inner;
        for (int64_t i = 0; i < inner; ++i)
          im[i] = in[i].imag();
      }
    }
  }
  return res;
}

std::streamoff ComplexTensor::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  BinIoUtils::writeDimIntVector(out, getShape());
  const std::complex<double>* vals = data();
  const int n = size();
  for (int k = 0; k < n; ++k)
    BinIoUtils::writeComplex(out, vals[k]);
  return out.tellp() - start;
}

std::streamoff ComplexTensor::load(std::istream& in)
{
  std::streampos start = in.tellg();
  std::vector<int> shape = BinIoUtils::readDimIntVector(in, 100000);
  // Refuses negative sizes and counts that do not fit before any allocation.
  const int64_t n = TensorUtils::getCheckedNumElements(shape);
  if (shape.size() >= 2)
    TensorUtils::toExtents(shape);
  std::vector<std::complex<double>> vals;
  vals.reserve(static_cast<size_t>(std::min(n, LOAD_CHUNK)));
  for (int64_t k = 0; k < n; ++k) {
    std::complex<double> v = BinIoUtils::readComplex(in);
    vals.push_back(v);
  }
  TensorImpl<std::complex<double>> res(shape);
  std::copy(vals.begin(), vals.end(), res.data());
  impl = std::move(res);
  return in.tellg() - start;
}

void ComplexTensor::debugPrint(const std::string& title,
                               int verbosity,
                               std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  out << "Tensor" << PrintUtils::toString(getShape(), false, false) << std::endl;
  if (verbosity == 0 || getOrder() == 0)
    return;
  std::ios_base::fmtflags flags = out.flags();
  std::streamsize precision = out.precision(getPrintOptions().precision);
  out << impl << std::endl;
  out.flags(flags);
  out.precision(precision);
}

std::ostream& operator<<(std::ostream& out, const ComplexTensor& t)
{
  t.debugPrint("", 1, out);
  return out;
}

} // namespace tilecrypt
