/*
 * Solves an encrypted square system by Cramer's rule. The constructor checks the layouts and
 * stores n. solve builds 1/det(A) from an approximated inverse of det(A)^2, then scales the
 * determinant of each column-replaced matrix built by replaceColumn. checkDomain decrypts
 * det(A)^2, and only on debugging runs.
 */
#include "math/LinearEquationsSolver.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/DeterminantCalculator.h"
#include "math/FunctionEvaluator.h"

namespace tilecrypt {

namespace {

Verbosity toVerbosity(int v)
{
  // Clamps out-of-range verbose values to the nearest Verbosity level, so any value above the
  // extra-detailed level prints at that level.
  return static_cast<Verbosity>(
    std::clamp(v, static_cast<int>(VERBOSITY_NONE),
               static_cast<int>(VERBOSITY_EXTRA_DETAILED)));
}

/// shape with the unused slots of dimension d marked unknown (when it has
/// unused slots).
TTShape withUnknownDim(TTShape shape, int d)
{
  // The shape is taken by value, so the caller's shape is never modified.
  TTDim& dim = shape.getDim(d);
  if (dim.getNumUnusedSlots() > 0)
    dim.setAreUnusedSlotsUnknown(true);
  return shape;
}

} // namespace

LinearEquationsSolver::LinearEquationsSolver(const HeContext& he,
                                             const CTileTensor& lhs,
                                             const CTileTensor& rhs)
  : numUnknowns(0), he(he), lhs(lhs), rhs(rhs)
{
  const TTShape& bShape = rhs.getShape();
  bShape.validateDimExists(0);
  // n comes from b's first dimension, and the checks on A below compare against it.
  const int n = bShape.getDim(0).getOriginalSize();

  const TTShape& aShape = lhs.getShape();
  if (aShape.getNumDims() != 3 || aShape.getDim(0).getOriginalSize() != n ||
      aShape.getDim(1).getOriginalSize() != n ||
      aShape.getDim(2).getOriginalSize() != 1 ||
      aShape.getDim(0).getTileSize() != 1 ||
      aShape.getDim(1).getTileSize() != 1)
    aShape.reportError("expecting lhs tensor to be of shape nxnx1", -1);
  if (bShape.getNumDims() != 2 || bShape.getDim(1).getOriginalSize() != 1 ||
      bShape.getDim(0).getTileSize() != 1)
    bShape.reportError("expecting rhs tensor to be of shape nx1", -1);
  // n is stored only after both layout checks have passed.
  numUnknowns = n;
}

LinearEquationsSolver::~LinearEquationsSolver() = default;

void LinearEquationsSolver::replaceColumn(CTileTensor& res, int col)
{
  const int n = numUnknowns;
  if (col < 0 || col >= n)
    throw std::invalid_argument("LinearEquationsSolver::replaceColumn: column " +
                                std::to_string(col) +
                                " is outside the matrix of order " +
                                std::to_string(n));
  std::vector<CTile> tiles;
  tiles.reserve(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      // Entry (j, i) of A is read at outer index i. Each column of A, or b when i equals col, is
      // therefore gathered consecutively.
      if (i == col)
        tiles.push_back(
          static_cast<const CTile&>(rhs.getTileAt(std::vector<int>{j, 0})));
      else
        tiles.push_back(
          static_cast<const CTile&>(lhs.getTileAt(std::vector<int>{j, i, 0})));
    }
  res = CTileTensor::internalCreateFromCTileVector(
    he, withUnknownDim(lhs.getShape(), 2), tiles);
}

void LinearEquationsSolver::checkDomain(const CTile& detSquared) const
{
  // Decryption needs the secret key, so the check runs only on a verbose run with that key.
  if (verbose == 0 || !he.hasSecretKey())
    return;
  Encoder enc(he);
  const std::vector<double> vals = enc.decryptDecodeDouble(detSquared);
  // Only the slots used by dimension 2 of A are checked. The min guards against a decoded vector
  // shorter than that count.
  const int used = std::min<int>(
    lhs.getShape().getDim(2).getMaxUsedSlotsInTile(), vals.size());
  // Decryption carries the scheme's noise: a value at a bound is accepted.
  const double eps = 1e-6 * std::max(1.0, upperBound);
  for (int i = 0; i < used; ++i) {
    const double v = vals[i];
    // Written in negated form so that a NaN value also fails.
    if (!(v >= lowerBound - eps && v <= upperBound + eps)) {
      std::ostringstream msg;
      msg << "LinearEquationsSolver::solve failed: det(A)^2 = " << v
          << " (slot " << i << ") lies outside [" << lowerBound << ", "
          << upperBound
          << "], where the inverse approximation holds; scale the system or "
             "set lowerBound and upperBound";
      throw std::runtime_error(msg.str());
    }
  }
}

void LinearEquationsSolver::solve(CTileTensor& res)
{
  // The settings are validated before any ciphertext operation is spent.
  FunctionEvaluator::inverseValidateBounds(lowerBound, upperBound);
  if (numIterations < 0)
    throw std::invalid_argument(
      "LinearEquationsSolver::solve failed: numIterations must be "
      "non-negative, while it is " +
      std::to_string(numIterations));
  const int n = numUnknowns;
  const Verbosity v = toVerbosity(verbose);
  if (verbose != 0) {
    std::cout << "Solving a system of " << n << " equations with " << n
              << " unknowns" << std::endl;
    std::cout << "LHS=" << lhs << std::endl;
    std::cout << "RHS=" << rhs << std::endl;
  }

  CTile d(he);
  {
    // The calculator lives only inside this block and is destroyed before the inverse is computed.
    DeterminantCalculator dc(he, lhs);
    dc.calcDeterminant(d);
  }
  d.debugPrint("determinant", v, std::cout);

  // Squaring makes the input to inversePositive positive, and multiplying by d afterwards restores
  // the sign. For example, det = -2 gives s = 4, then 1/4, then 0.25 * -2 = -0.5, which is 1/det.
  CTile s(d);
  s.square();
  s.debugPrint("determinant^2", v, std::cout);
  checkDomain(s);

  // The evaluator runs silently; progress is printed here instead.
  FunctionEvaluator fe(he, VERBOSITY_NONE);
  fe.inversePositive(s, lowerBound, upperBound, numIterations);
  s.debugPrint("1/determinant^2", v, std::cout);
  s.multiply(d);
  s.debugPrint("detInverse", v, std::cout);

  std::vector<CTile> xs;
  xs.reserve(n);
  // Each A_i is rebuilt and its determinant computed from scratch, so a solve costs n + 1
  // determinants. x_i = det(A_i) * (1/det(A)).
  for (int i = 0; i < n; ++i) {
    CTileTensor ai(he);
    replaceColumn(ai, i);
    DeterminantCalculator dc(he, ai);
    CTile x(he);
    dc.calcDeterminant(x);
    x.multiply(s);
    xs.push_back(std::move(x));
  }
  // The solution takes b's shape, with any unused slots of dimension 1 marked unknown.
  res = CTileTensor::internalCreateFromCTileVector(
    he, withUnknownDim(rhs.getShape(), 1), xs);
}

void LinearEquationsSolver::debugPrint(const std::string& title,
                                       Verbosity verbosity,
                                       std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "LinearEquationSolver", title);
  out << std::endl;
}

} // namespace tilecrypt
