#ifndef SRC_MATH_LINEAREQUATIONSSOLVER_H
#define SRC_MATH_LINEAREQUATIONSSOLVER_H

#include <ostream>
#include <string>

#include "hebase/utils/Printable.h"

namespace tilecrypt {

class HeContext;
class CTile;
class CTileTensor;

/// Solves a system of n linear equations in n unknowns, A x = b, whose
/// coefficients and right-hand side are encrypted, by Cramer's rule:
/// x_i = det(A_i) / det(A), where A_i is A with column i replaced by b.
///
/// Layouts: A is a CTileTensor of three dimensions with original sizes n, n
/// and 1 and tile size 1 in the first two dimensions (tile (r, c) holds
/// A[r][c]); b is a CTileTensor of two dimensions with original sizes n and 1
/// and tile size 1 in the first dimension (tile r holds b[r]). The solution
/// has the layout of b.
///
/// Domain. The one division is a multiplication by 1/det(A), computed as
/// det(A) times an iterative polynomial approximation of 1/det(A)^2. That
/// approximation is only valid while det(A)^2 lies within
/// [lowerBound, upperBound] (by default [0.001, 10]) in every slot of the
/// computation; outside it the result is not the solution, and under
/// encryption this cannot be detected. Callers must therefore scale their
/// systems, or set the bounds, so that det(A)^2 stays inside: for instance
/// with every |A[r][c]| <= m, Hadamard's inequality gives
/// det(A)^2 <= (n m^2)^n. The closer det(A)^2 gets to lowerBound relative to
/// upperBound, the more iterations (numIterations) the approximation needs.
///
/// Checks made where they are possible: the bounds and the iteration count
/// are validated before any ciphertext is touched; and when verbose is not 0
/// and the context holds the secret key (a debugging run), det(A)^2 is
/// decrypted and a value outside the bounds throws std::runtime_error instead
/// of returning a wrong solution.
///
/// The solver keeps references to A and b, which must outlive it and stay
/// unchanged while it is used. Not for use from several threads at once.
class LinearEquationsSolver : public Printable
{
public:
  /// Validates both layouts; a wrong layout is reported through the shape
  /// (std::invalid_argument).
  LinearEquationsSolver(const HeContext& he,
                        const CTileTensor& lhs,
                        const CTileTensor& rhs);
  ~LinearEquationsSolver() override;

  LinearEquationsSolver(const LinearEquationsSolver&) = delete;
  LinearEquationsSolver& operator=(const LinearEquationsSolver&) = delete;

  /// res becomes the solution x. On failure res is left as it was.
  void solve(CTileTensor& res);

  /// res becomes A with column col replaced by b. Throws
  /// std::invalid_argument for a column outside [0, n).
  void replaceColumn(CTileTensor& res, int col);

  /// Nothing at VERBOSITY_NONE; otherwise a title line.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  /// n.
  int numUnknowns;
  /// Lower end of the interval where det(A)^2 must lie (non-negative).
  double lowerBound = 0.001;
  /// Upper end of that interval (positive, at least lowerBound).
  double upperBound = 10.0;
  /// Iterations of the inverse approximation (non-negative).
  int numIterations = 13;
  /// When not 0, solve writes its progress to standard output and debug
  /// prints the intermediate results at this verbosity.
  int verbose = 0;

private:
  const HeContext& he;
  const CTileTensor& lhs;
  const CTileTensor& rhs;

  /// On a debugging run (verbose and secret key), throws when a used slot of
  /// detSquared lies outside [lowerBound, upperBound].
  void checkDomain(const CTile& detSquared) const;
};

} // namespace tilecrypt

#endif
