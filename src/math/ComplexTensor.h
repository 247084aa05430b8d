#ifndef SRC_MATH_COMPLEXTENSOR_H
#define SRC_MATH_COMPLEXTENSOR_H

#include <complex>
#include <initializer_list>
#include <ios>
#include <ostream>
#include <string>
#include <vector>

#include "math/TensorImpl.h"

namespace tilecrypt {

class DoubleTensor;

/// Dense tensor of complex numbers of any order, stored first dimension
/// fastest like DoubleTensor. Where an operation takes a storageOrder flag,
/// false selects row-major order (last dimension fastest).
///
/// Complex packing puts two real elements of one dimension into one complex
/// element: along that dimension the source is cut into blocks of 2 * chunk
/// elements, whose first halves become the real parts and second halves the
/// imaginary parts of chunk consecutive complex elements.
class ComplexTensor
{
public:
  /// Shape [0]: order 1 with no elements.
  ComplexTensor();
  explicit ComplexTensor(const std::vector<int>& shape);
  ComplexTensor(std::initializer_list<int> shape);

  ComplexTensor(const ComplexTensor& src) = default;
  ComplexTensor(ComplexTensor&& src) noexcept = default;
  ComplexTensor& operator=(const ComplexTensor& src) = default;
  ComplexTensor& operator=(ComplexTensor&& src) noexcept = default;

  int getOrder() const { return impl.getOrder(); }
  int size() const { return impl.size(); }
  int getDimSize(int dim) const { return impl.getDimSize(dim); }
  std::vector<int> getShape() const { return impl.getShape(); }

  template <typename... Is>
  const std::complex<double>& at(int i, Is... is) const
  {
    return impl.at(i, is...);
  }
  template <typename... Is>
  std::complex<double>& at(int i, Is... is)
  {
    return impl.at(i, is...);
  }

  void setVal(const std::complex<double>& v) { impl.setVal(v); }

  std::complex<double>* data() { return impl.data(); }
  const std::complex<double>* data() const { return impl.data(); }

  /// Fills every element from exactly size() values, read in storage order
  /// (true) or row-major order (false).
  void init(const std::vector<std::complex<double>>& vals, bool storageOrder);

  /// reshape(shape, true, true), then init(vals, storageOrder).
  void init(const std::vector<int>& shape,
            const std::vector<std::complex<double>>& vals,
            bool storageOrder);

  std::vector<std::complex<double>> getFlattened(bool storageOrder) const;

  void reshape(const std::vector<int>& newShape,
               bool allowSizeChange,
               bool storageOrder);
  void reshape(std::initializer_list<int> newShape,
               bool allowSizeChange,
               bool storageOrder);

  /// Reshape preserving the row-major sequence of values.
  void reshapeLastOrder(const std::vector<int>& newShape, bool allowSizeChange);

  /// The complex-packed form of src along dim with the given chunk.
  static ComplexTensor createPacked(const DoubleTensor& src, int dim, int chunk);

  /// The inverse of createPacked: a tensor of originalSize real elements
  /// along dim.
  DoubleTensor unpack(int dim, int chunk, int originalSize) const;

  /// Writes the shape and the values in storage order; returns the number of
  /// bytes written.
  std::streamoff save(std::ostream& out) const;

  /// Reads what save wrote; returns the number of bytes read. On failure the
  /// tensor is left unchanged.
  std::streamoff load(std::istream& in);

  void debugPrint(const std::string& title, int verbosity, std::ostream& out) const;

private:
  TensorImpl<std::complex<double>> impl;
};

/// debugPrint with an empty title and verbosity 1.
std::ostream& operator<<(std::ostream& out, const ComplexTensor& t);

} // namespace tilecrypt

#endif
