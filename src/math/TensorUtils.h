#ifndef SRC_MATH_TENSORUTILS_H
#define SRC_MATH_TENSORUTILS_H

#include <cstdint>
#include <string>
#include <vector>

#include "math/BoostTensor.h"

namespace tilecrypt {

/// Static helpers for tensor shapes.
class TensorUtils
{
public:
  TensorUtils() = delete;

  /// Boost extents of a shape. An empty shape gives empty extents; a
  /// one-entry shape, or a shape holding 0, is refused with std::length_error.
  static boost::numeric::ublas::shape getExtents(const std::vector<int>& shape);

  /// Same as getExtents.
  static boost::numeric::ublas::shape toExtents(const std::vector<int>& shape);

  /// "[" sizes separated by "," "]"; a size equal to anyValue is written "any".
  static std::string shapeToString(const std::vector<int>& shape, int anyValue);

  /// Throws std::runtime_error unless actual matches expected, where an entry
  /// of expected equal to anyValue matches any size.
  static void assertShapeEquals(const std::vector<int>& expected,
                                const std::vector<int>& actual,
                                int anyValue);

  /// Number of elements of a shape (1 for an empty shape), computed in 64
  /// bits. Throws std::length_error for a negative size or a count that does
  /// not fit in an int, so a shape from outside never reaches an allocation
  /// unchecked.
  static int64_t getCheckedNumElements(const std::vector<int>& shape);
};

} // namespace tilecrypt

#endif
