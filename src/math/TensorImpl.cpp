#include "math/TensorImpl.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "hebase/utils/PrintOptions.h"
#include "math/TensorUtils.h"

namespace tilecrypt {

template <typename T>
TensorImpl<T>::TensorImpl(const std::vector<int>& shape)
{
  TensorUtils::getCheckedNumElements(shape);
  order = static_cast<int>(shape.size());
  if (order == 1)
    vec.assign(shape[0], T{});
  else if (order >= 2)
    tensor = StoreTensor(TensorUtils::toExtents(shape));
}

template <typename T>
int TensorImpl<T>::size() const
{
  if (order == 0)
    return 1;
  if (order == 1)
    return static_cast<int>(vec.size());
  return static_cast<int>(tensor.size());
}

template <typename T>
int TensorImpl<T>::getDimSize(int dim) const
{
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
  int oldSize = size();
  if (!allowSizeChange) {
    // The count is formed in 64 bits so that a huge shape is reported as a
    // mismatch rather than wrapped around to a matching count.
    int64_t n = 1;
    bool negative = false;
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
  const int n = static_cast<int>(TensorUtils::getCheckedNumElements(shape));
  const int newOrder = static_cast<int>(shape.size());

  if (newOrder == 0) {
    if (order != 0) {
      scalar = oldSize > 0 ? data()[0] : T{};
      std::vector<T>().swap(vec);
      tensor = StoreTensor();
    }
  } else if (newOrder == 1) {
    if (order == 1) {
      vec.resize(n, T{});
    } else {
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
      StoreTensor newTensor(extents);
      const T* old = data();
      std::copy(old, old + std::min(oldSize, n), newTensor.data());
      tensor = std::move(newTensor);
      std::vector<T>().swap(vec);
    }
  }
  order = newOrder;
}

template <typename T>
std::ostream& operator<<(std::ostream& out, const TensorImpl<T>& t)
{
  if (t.order == 0) {
    out << t.scalar;
  } else if (t.order == 1) {
    const PrintOptions& po = getPrintOptions();
    const int count = static_cast<int>(t.vec.size());
    const int first = std::max(0, po.numPrintedElements);
    out << "[";
    int i = 0;
    for (; i < std::min(count, first); ++i) {
      if (i > 0)
        out << ",";
      out << t.vec[i];
    }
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

template class TensorImpl<double>;
template class TensorImpl<std::complex<double>>;
template std::ostream& operator<<(std::ostream& out, const TensorImpl<double>& t);
template std::ostream& operator<<(std::ostream& out,
                                  const TensorImpl<std::complex<double>>& t);

} // namespace tilecrypt
