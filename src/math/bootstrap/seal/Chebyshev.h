#ifndef SRC_MATH_BOOTSTRAP_SEAL_CHEBYSHEV_H
#define SRC_MATH_BOOTSTRAP_SEAL_CHEBYSHEV_H

#include <vector>

namespace tilecrypt {

/// Chebyshev coefficients of sin(pi x) and cos(pi x) on [-1, 1]. Row n
/// (4 .. 50) holds the n coefficients of the polynomial of degree at most
/// n - 1 that interpolates the function at the Chebyshev extreme points
/// cos(k pi / (n - 1)), k = 0 .. n - 1; the coefficient of T_0 is used as it
/// stands. Rows 0 .. 3 and 51 hold one zero. The tables are computed when
/// the library is loaded, in extended precision, and every element rounded
/// to double; afterwards they are only read.
extern const std::vector<std::vector<long double>> manyCsins;
extern const std::vector<std::vector<long double>> manyCcoss;

/// Hands out rows of the two tables within the accepted range 13 .. 50.
class Chebyshev
{
public:
  int minIndex = 13;
  int maxIndex = 50;

  /// A copy of row i of the sine table (i coefficients). Throws
  /// std::runtime_error "i too small" or "i too big" outside the range.
  std::vector<long double> getCsin(int i) const;

  /// The same for the cosine table.
  std::vector<long double> getCcos(int i) const;

private:
  void checkIndex(int i) const;
};

} // namespace tilecrypt

#endif
