#ifndef SRC_MATH_FUNCTIONALMATRIX_H
#define SRC_MATH_FUNCTIONALMATRIX_H

#include <complex>

namespace tilecrypt {

/// A matrix whose elements are computed on demand by a generator, viewed
/// through a rectangular scope that can be cropped, optionally read along
/// generalised diagonals and with bit-reversed column order.
///
/// Derived classes provide the generator and set the fields when they are
/// constructed; users narrow the scope with crop(). Derived objects are held
/// by value, never deleted through a pointer to this class.
class FunctionalMatrix
{
public:
  /// Matrix size n: the modulus of diagonal reading and the source of the bit
  /// count of bit reversal.
  int size = 0;

  /// Top-left corner of the scope in generator coordinates.
  int startRow = 0;
  int startCol = 0;

  /// Bottom-right corner of the scope, inclusive.
  int endRow = -1;
  int endCol = -1;

  /// Read generalised diagonals instead of rows.
  bool diagonalMode = false;

  /// Bit-reverse the column index.
  bool bitReverse = false;

  /// The element generator.
  virtual std::complex<double> getter(int row, int col) const = 0;

  /// The element at (row, col) relative to the scope's top-left corner. In
  /// diagonal mode, get(d, j) walks the d-th generalised diagonal: generator
  /// row j, column (d + j) mod size.
  std::complex<double> get(int row, int col) const;

  /// Narrows the scope to rows fromRow..toRow and columns fromCol..toCol of
  /// the current scope (inclusive). Extending beyond the current scope is
  /// allowed but reported with a warning on standard output.
  void crop(int fromRow, int fromCol, int toRow, int toCol);

  /// Prints the scope, one row per line, with 16 digits of precision.
  void print() const;

  /// Prints, for every element v of the scope, the real part of
  /// log(v * factor) / log(base) rounded to the nearest integer.
  void printLogScale(double factor, std::complex<double> base) const;

  /// index with its log2(n) low bits in reverse order; higher bits are
  /// dropped. 0 when n is below 2.
  static int bitReverseIndex(int index, int n);

protected:
  FunctionalMatrix() = default;

  /// A matrix of size n with the full scope [0, n-1] x [0, n-1].
  explicit FunctionalMatrix(int n);

  FunctionalMatrix(const FunctionalMatrix&) = default;
  FunctionalMatrix& operator=(const FunctionalMatrix&) = default;

  ~FunctionalMatrix() = default;
};

} // namespace tilecrypt

#endif
