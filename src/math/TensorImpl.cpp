/*
 * Implements the dense value store for double and complex values. The order selects which of three
 * members holds the data (scalar, vector or Boost tensor), and every accessor branches on order to
 * reach it. Values are stored first dimension fastest; init, getFlattened and reshapeLastOrder
 * convert to and from row-major order by permuting over reversed dimensions. save writes the shape
 * and then the raw values. load builds a temporary and assigns it only at the end.
 */
#include "math/TensorImpl.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/TensorLayoutUtils.h"
#include "math/TensorUtils.h"

namespace tilecrypt {

namespace {

/// The reversed list 0..n-1: reordering by it turns storage order into
/// row-major order and back.
std::vector<int> reversedDims(int n)
{
  // For example, n = 3 gives [2, 1, 0].
  std::vector<int> res(n);
  for (int d = 0; d < n; ++d)
    res[d] = n - 1 - d;
  return res;
}

/// Number of values that load reads per step: a stream that claims a huge
/// tensor but ends early fails before a matching allocation is made.
constexpr int64_t LOAD_CHUNK = 1 << 20;

void writeValue(std::ostream& out, double v) { BinIoUtils::writeDouble(out, v); }

void writeValue(std::ostream& out, const std::complex<double>& v)
{
  BinIoUtils::writeComplex(out, v);
}

void readValue(std::istream& in, double& v) { v = BinIoUtils::readDouble(in); }

void readValue(std::istream& in, std::complex<double>& v)
{
  v = BinIoUtils::readComplex(in);
}

} // namespace

template <typename T>
TensorImpl<T>::TensorImpl(const std::vector<int>& shape)
{
  // Called only for its check, which throws on a negative size or on an element count past int
  // before any storage is made.
  TensorUtils::getCheckedNumElements(shape);
  order = static_cast<int>(shape.size());
  // Order 0 leaves scalar at its default, zero.
  if (order == 1)
    vec.assign(shape[0], T{});
  else if (order >= 2)
    tensor = StoreTensor(TensorUtils::toExtents(shape));
}

template <typename T>
int TensorImpl<T>::size() const
{
  // Order 0 counts as one element because scalar always exists.
  if (order == 0)
    return 1;
  if (order == 1)
    return static_cast<int>(vec.size());
  return static_cast<int>(tensor.size());
}

template <typename T>
int TensorImpl<T>::getDimSize(int dim) const
{
  // An order-0 tensor has no dimensions to ask about.
  always_assert(order > 0);
  if (order == 1) {
    always_assert(dim == 0);
    return static_cast<int>(vec.size());
  }
  return static_cast<int>(tensor.extents().at(dim));
}

template <typename T>
std::vector<int> TensorImpl<T>::getShape() const
{
  std::vector<int> res(order);
  for (int d = 0; d < order; ++d)
    res[d] = getDimSize(d);
  return res;
}

template <typename T>
void TensorImpl<T>::setVal(const T& v)
{
  if (order == 0)
    scalar = v;
  else if (order == 1)
    std::fill(vec.begin(), vec.end(), v);
  else
    std::fill(tensor.begin(), tensor.end(), v);
}

template <typename T>
T* TensorImpl<T>::data()
{
  if (order == 0)
    return &scalar;
  if (order == 1)
    return vec.data();
  return tensor.data();
}

template <typename T>
const T* TensorImpl<T>::data() const
{
  if (order == 0)
    return &scalar;
  if (order == 1)
    return vec.data();
  return tensor.data();
}

template <typename T>
void TensorImpl<T>::reshape(const std::vector<int>& shape, bool allowSizeChange)
{
  // Taken before any change, since size() branches on the current order.
  int oldSize = size();
  if (!allowSizeChange) {
    // The count is formed in 64 bits so that a huge shape is reported as a
    // mismatch rather than wrapped around to a matching count.
    int64_t n = 1;
    bool negative = false;
    // Multiplication stops once n passes int max, which keeps n inside 64 bits. For [65536, 65536,
    // 4], n reaches 2^32 after two factors, the third factor is skipped, and the result can never
    // equal an int size.
    for (int s : shape) {
      if (s < 0)
        negative = true;
      else if (n <= std::numeric_limits<int>::max())
        n *= s;
    }
    if (negative || n != oldSize)
      throw std::runtime_error(
          "Trying to reshape a tensor of shape " +
          TensorUtils::shapeToString(getShape(), -1) + " with " +
          std::to_string(oldSize) + " elements to a new shape " +
          TensorUtils::shapeToString(shape, -1) + " with " +
          (negative ? std::string("an invalid number of")
                    : std::to_string(n)) +
          " elements");
  }
  // A shape too large to count throws here even when a size change is allowed.
  const int n = static_cast<int>(TensorUtils::getCheckedNumElements(shape));
  const int newOrder = static_cast<int>(shape.size());

  if (newOrder == 0) {
    if (order != 0) {
      // The first stored value survives, or zero if the old tensor was empty. Swapping with an
      // empty vector releases vec's capacity.
      scalar = oldSize > 0 ? data()[0] : T{};
      std::vector<T>().swap(vec);
      tensor = StoreTensor();
    }
  } else if (newOrder == 1) {
    if (order == 1) {
      vec.resize(n, T{});
    } else {
      // Keeps the leading min(oldSize, n) storage values. For example, a 2x3 tensor reshaped to
      // [4] keeps storage positions 0 to 3, and any extra positions stay zero.
      std::vector<T> newVec(n, T{});
      const T* old = data();
      std::copy(old, old + std::min(oldSize, n), newVec.begin());
      vec.swap(newVec);
      tensor = StoreTensor();
    }
  } else {
    auto extents = TensorUtils::toExtents(shape);
    if (order >= 2) {
      tensor.reshape(extents);
    } else {
      // data() still reaches the old scalar or vec here, because order is updated only at the end.
      StoreTensor newTensor(extents);
      const T* old = data();
      std::copy(old, old + std::min(oldSize, n), newTensor.data());
      tensor = std::move(newTensor);
      std::vector<T>().swap(vec);
    }
  }
  // Updated last, because data() and size() above must still see the old layout.
  order = newOrder;
}

// The check compares an int size with a container size; its text is kept
// as it reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
template <typename T>
void TensorImpl<T>::init(const std::vector<T>& vals, bool storageOrder)
{
  always_assert(size() == vals.size());
  if (vals.empty())
    return;
  // With order 0 or 1, storage order and row-major order coincide.
  if (storageOrder || getOrder() <= 1) {
    std::copy(vals.begin(), vals.end(), data());
    return;
  }
  // vals is the storage sequence of the tensor with reversed shape.
  std::vector<int> shape = getShape();
  std::reverse(shape.begin(), shape.end());
  // Row-major values of shape [a, b, c] are the storage sequence of a tensor of shape [c, b, a].
  // For shape [2, 3] and vals 1..6, element (0, 1) gets 2 and lands at storage position 2.
  TensorLayoutUtils::permute(vals.data(), shape, reversedDims(getOrder()), data());
}
#pragma GCC diagnostic pop

template <typename T>
std::vector<T> TensorImpl<T>::getFlattened(bool storageOrder) const
{
  std::vector<T> res(size());
  if (res.empty())
    return res;
  if (storageOrder || getOrder() <= 1) {
    std::copy(data(), data() + size(), res.begin());
    return res;
  }
  // The inverse of init: the values are written out as the storage sequence of the reversed shape.
  TensorLayoutUtils::permute(data(), getShape(), reversedDims(getOrder()),
                             res.data());
  return res;
}

template <typename T>
void TensorImpl<T>::reshapeLastOrder(const std::vector<int>& shape,
                                     bool allowSizeChange)
{
  // The row-major values are captured before any change is made.
  std::vector<T> v = getFlattened(false);
  // Worked on a copy so that a refused shape leaves this tensor unchanged.
  TensorImpl<T> res(*this);
  res.reshape(shape, allowSizeChange);
  res.init(v, false);
  *this = std::move(res);
}

template <typename T>
std::streamoff TensorImpl<T>::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  BinIoUtils::writeDimIntVector(out, getShape());
  const T* vals = data();
  const int n = size();
  // Values go out in storage order, so load can copy them back without permuting.
  for (int k = 0; k < n; ++k)
    writeValue(out, vals[k]);
  return out.tellp() - start;
}

template <typename T>
std::streamoff TensorImpl<T>::load(std::istream& in)
{
  std::streampos start = in.tellg();
  std::vector<int> shape = BinIoUtils::readDimIntVector(in, 100000);
  // Refuses negative sizes and counts that do not fit before any allocation.
  const int64_t n = TensorUtils::getCheckedNumElements(shape);
  // The result is discarded; the call is kept for any error it raises for order 2 or more before
  // values are read.
  if (shape.size() >= 2)
    TensorUtils::toExtents(shape);
  std::vector<T> vals;
  // The reservation is capped, and the vector grows only as values actually arrive.
  vals.reserve(static_cast<size_t>(std::min(n, LOAD_CHUNK)));
  for (int64_t k = 0; k < n; ++k) {
    T v;
    readValue(in, v);
    vals.push_back(v);
  }
  // Built only after every value has been read, so an exception during reading leaves this tensor
  // as it was.
  TensorImpl<T> res(shape);
  std::copy(vals.begin(), vals.end(), res.data());
  *this = std::move(res);
  return in.tellg() - start;
}

template <typename T>
void TensorImpl<T>::debugPrint(const std::string& title,
                               int verbosity,
                               std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  out << "Tensor" << PrintUtils::toString(getShape(), false, false) << std::endl;
  if (verbosity == 0 || getOrder() == 0)
    return;
  std::ios_base::fmtflags flags = out.flags();
  // precision() returns the old value, so both it and the flags can be restored after printing.
  std::streamsize precision = out.precision(getPrintOptions().precision);
  out << *this << std::endl;
  out.flags(flags);
  out.precision(precision);
}

template <typename T>
std::ostream& operator<<(std::ostream& out, const TensorImpl<T>& t)
{
  if (t.order == 0) {
    out << t.scalar;
  } else if (t.order == 1) {
    const PrintOptions& po = getPrintOptions();
    const int count = static_cast<int>(t.vec.size());
    // A negative count of leading elements is treated as 0.
    const int first = std::max(0, po.numPrintedElements);
    out << "[";
    int i = 0;
    for (; i < std::min(count, first); ++i) {
      if (i > 0)
        out << ",";
      out << t.vec[i];
    }
    // With count 10, first 3 and 2 last elements, this prints indices 0 to 2, then " ... ", then 8
    // and 9. When the two ranges meet or overlap, printing continues from first with no gap.
    int s = count - po.numPrintedLastElements;
    if (first < s) {
      out << " ... ";
      i = s;
    } else {
      i = first;
    }
    for (; i < count; ++i) {
      if (i > 0)
        out << " ";
      out << t.vec[i];
    }
    out << "]";
  } else {
    ::operator<<(out, t.tensor);
  }
  return out;
}

// These definitions match the extern template declarations in the header.
template class TensorImpl<double>;
template class TensorImpl<std::complex<double>>;
template std::ostream& operator<<(std::ostream& out, const TensorImpl<double>& t);
template std::ostream& operator<<(std::ostream& out,
                                  const TensorImpl<std::complex<double>>& t);

} // namespace tilecrypt
