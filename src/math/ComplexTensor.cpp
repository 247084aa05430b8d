/*
 * Wraps a generic complex tensor implementation, forwarding shape, init, reshape, flattening,
 * save, load and printing to it. It also converts to and from a real tensor by complex packing
 * along one dimension. createPacked reads a DoubleTensor's buffer and writes each pair of real
 * elements into one complex element; unpack writes them back into a DoubleTensor of a given length
 * along that dimension. Both address the buffers as first dimension fastest, splitting each
 * position into an inner part for the dims before the packed one, the packed index, and an outer
 * part for the dims after it.
 */
#include "math/ComplexTensor.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "math/DoubleTensor.h"

// The checks compare int sizes with container sizes; their texts are kept
// as they read.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace tilecrypt {

namespace {

/// Sizes of the dimensions before dim and after dim.
void splitAround(const std::vector<int>& shape, int dim, int64_t& inner, int64_t& outer)
{
  // Both products are 1 when there are no dims on that side.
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
  impl.init(vals, storageOrder);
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
  return impl.getFlattened(storageOrder);
}

void ComplexTensor::reshape(const std::vector<int>& newShape,
                            bool allowSizeChange,
                            bool storageOrder)
{
  // Row-major order goes through reshapeLastOrder so that the row-major sequence of values is
  // kept.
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
  impl.reshapeLastOrder(newShape, allowSizeChange);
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
  // e is the length of the trailing incomplete block and m is the complex length; e.g. n = 10, c =
  // 2 gives e = 2 and m = 4 + 2 = 6, and n = 11 gives e = 3 and m = 6, where the element at index
  // 10 becomes the imaginary part of the element at index 8.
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
      // k is the source index of the real part; e.g. c = 2, j = 5 gives k = 9, and with n = 10 the
      // partner index 11 does not exist, so the imaginary part is 0.
      const int64_t k = 2 * c * (j / c) + (j % c);
      // In a first-dimension-fastest buffer, element (inner i, index k, outer b) sits at (b * n +
      // k) * inner + i.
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
      // When the partner index k + c is at or past originalSize, the imaginary part is dropped,
      // which matches the zero that createPacked put there.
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
  return impl.save(out);
}

std::streamoff ComplexTensor::load(std::istream& in)
{
  return impl.load(in);
}

void ComplexTensor::debugPrint(const std::string& title,
                               int verbosity,
                               std::ostream& out) const
{
  impl.debugPrint(title, verbosity, out);
}

std::ostream& operator<<(std::ostream& out, const ComplexTensor& t)
{
  t.debugPrint("", 1, out);
  return out;
}

} // namespace tilecrypt
