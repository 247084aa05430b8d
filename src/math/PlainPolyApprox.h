#ifndef SRC_MATH_PLAINPOLYAPPROX_H
#define SRC_MATH_PLAINPOLYAPPROX_H

#include <vector>

#include "math/DoubleTensor.h"

namespace tilecrypt {

/// Polynomial approximations computed on cleartext values, so that plain runs
/// of a network see the same approximated functions as encrypted runs.
/// Coefficient vectors are in the power basis: entry i multiplies x^i.
class PlainPolyApprox
{
public:
  PlainPolyApprox() = delete;

  /// Approximation of 1/sqrt(x) by `iterations` Newton steps for 1/sqrt(x/b)
  /// started at 2 - x/b, scaled back by sqrt(1/b).
  static double goldschmitInverseSqrt(double x, int iterations, double b);

  /// Applies the scalar form to every element.
  static void goldschmitInverseSqrt(DoubleTensor& t, int iterations, double b);

  /// Replaces every element x by the sum of coefficients[i] * x^i.
  static void polyEvalPlainInPlace(DoubleTensor& t,
                                   const std::vector<double>& coefficients);

  /// Approximate ReLU through a composite sign polynomial; inputs in
  /// [-bound, bound] are brought to [-1, 1] for the sign.
  static void reluBySign15(DoubleTensor& t, double bound);

  /// Approximate GeLU through a composite sigmoid; bound must be 30.
  static void geluBySigmoid(DoubleTensor& t, double bound);
};

} // namespace tilecrypt

#endif
