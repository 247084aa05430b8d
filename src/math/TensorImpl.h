#ifndef SRC_MATH_TENSORIMPL_H
#define SRC_MATH_TENSORIMPL_H

#include <complex>
#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "math/BoostTensor.h"

#include "hebase/utils/Assert.h"

namespace tilecrypt {

/// Dense value store of the cleartext tensors. Values are kept first
/// dimension fastest. Order 0 keeps a single value, order 1 a vector, and
/// order 2 or more a Boost uBLAS tensor with first-order layout.
///
/// The number of elements always fits in an int: shapes whose element count
/// does not are refused with std::length_error before anything is allocated.
template <typename T>
class TensorImpl
{
public:
  using StoreTensor =
      boost::numeric::ublas::tensor<T, boost::numeric::ublas::first_order>;

  /// A tensor of the given shape, every element zero.
  explicit TensorImpl(const std::vector<int>& shape);

  TensorImpl(const TensorImpl& src) = default;
  TensorImpl(TensorImpl&& src) noexcept = default;
  TensorImpl& operator=(const TensorImpl& src) = default;
  TensorImpl& operator=(TensorImpl&& src) noexcept = default;

  int getOrder() const { return order; }

  /// Number of elements (1 for order 0).
  int size() const;

  int getDimSize(int dim) const;

  std::vector<int> getShape() const;

  /// Element access. Order 0: only at(0). Order 1: range-checked element i.
  /// Order 2 or more: one index is a flat storage position; several indices
  /// are combined with the strides. Unchecked for order 2 or more.
  template <typename... Is>
  const T& at(int i, Is... is) const
  {
    if (order == 0) {
      always_assert(i == 0);
      always_assert(sizeof...(is) == 0);
      return scalar;
    }
    if (order == 1) {
      always_assert(sizeof...(is) == 0);
      return vec.at(i);
    }
    return tensor.data()[offsetOf(i, is...)];
  }

  template <typename... Is>
  T& at(int i, Is... is)
  {
    return const_cast<T&>(static_cast<const TensorImpl&>(*this).at(i, is...));
  }

  /// Sets every element to v.
  void setVal(const T& v);

  /// Gives the tensor a new shape; values keep their flat storage positions,
  /// truncated or zero-padded at the end when allowSizeChange is true.
  void reshape(const std::vector<int>& shape, bool allowSizeChange);

  /// The values in storage order, contiguous (size() of them).
  T* data();
  const T* data() const;

  /// Fills every element from exactly size() values, read in storage order
  /// (true) or row-major order (false).
  void init(const std::vector<T>& vals, bool storageOrder);

  /// The values in storage order (true) or row-major order (false).
  std::vector<T> getFlattened(bool storageOrder) const;

  /// Reshape preserving the row-major sequence of values. A refused shape
  /// leaves this tensor unchanged.
  void reshapeLastOrder(const std::vector<int>& shape, bool allowSizeChange);

  /// Writes the shape, then the values in storage order. Returns the number
  /// of bytes written.
  std::streamoff save(std::ostream& out) const;

  /// Reads what save wrote. Returns the number of bytes read. On failure
  /// this tensor is unchanged.
  std::streamoff load(std::istream& in);

  /// The title line (when title is not empty), the shape line and, unless
  /// verbosity is 0 or the order is 0, the values with the print options'
  /// precision.
  void debugPrint(const std::string& title, int verbosity, std::ostream& out) const;

private:
  StoreTensor tensor;
  std::vector<T> vec;
  T scalar{};
  int order = 0;

  template <typename... Is>
  std::size_t offsetOf(int i, Is... is) const
  {
    if constexpr (sizeof...(is) == 0) {
      return static_cast<std::size_t>(i);
    } else {
      const auto& strides = tensor.strides();
      std::size_t off = static_cast<std::size_t>(i) * strides[0];
      std::size_t k = 1;
      ((off += static_cast<std::size_t>(is) * strides[k++]), ...);
      return off;
    }
  }

  template <typename U>
  friend std::ostream& operator<<(std::ostream& out, const TensorImpl<U>& t);
};

/// Text form: order 0 the value; order 1 an abbreviated list by the print
/// options; order 2 or more the Boost tensor's own text form.
template <typename T>
std::ostream& operator<<(std::ostream& out, const TensorImpl<T>& t);

extern template class TensorImpl<double>;
extern template class TensorImpl<std::complex<double>>;
extern template std::ostream& operator<<(std::ostream& out,
                                         const TensorImpl<double>& t);
extern template std::ostream& operator<<(
    std::ostream& out,
    const TensorImpl<std::complex<double>>& t);

} // namespace tilecrypt

#endif
