/*
 * Supplies the entries of the matrices that bootstrapping uses, computed on demand from utils.zeta
 * through getter instead of being stored. EncodingMatrix and DecodingMatrix span 2n by 2n indexes,
 * where n is the slot count, and reduce both indexes modulo 2n. DecodingRealsMatrix is defined
 * only on the first n rows and columns.
 */
#include "math/bootstrap/seal/BootstrapMatrices.h"

#include <algorithm>
#include <stdexcept>

#include "math/MathUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace tilecrypt {

EncodingMatrix::EncodingMatrix(const SealBootstrapUtils& u)
  : FunctionalMatrix(u.getNumSlots()), utils(u)
{
  endRow = 2 * size - 1;
  endCol = 2 * size - 1;
}

std::complex<double> EncodingMatrix::getter(int row, int col) const
{
  const int n = size;
  // Indexes wrap: with n = 4, row -1 becomes 7 and col 9 becomes 1. Left-half columns use zeta(c,
  // -r) and right-half ones zeta(c - n, r), both scaled by getScaleMultiplier.
  const int r = MathUtils::mod(row, 2 * n);
  const int c = MathUtils::mod(col, 2 * n);
  const std::complex<double> z = c < n ? utils.zeta(c, -r) : utils.zeta(c - n, r);
  return z * utils.getScaleMultiplier();
}

DecodingMatrix::DecodingMatrix(const SealBootstrapUtils& u)
  : FunctionalMatrix(u.getNumSlots()), utils(u)
{
  endRow = 2 * size - 1;
  endCol = 2 * size - 1;
}

std::complex<double> DecodingMatrix::getter(int row, int col) const
{
  const int n = size;
  const int r = MathUtils::mod(row, 2 * n);
  const int c = MathUtils::mod(col, 2 * n);
  // Only the first n rows exist. With n = 4, row -1 wraps to 7 and throws.
  if (r >= n)
    throw std::runtime_error("decoding matrix is not defined below the first half");
  return utils.zeta(r, c);
}

DecodingRealsMatrix::DecodingRealsMatrix(const SealBootstrapUtils& u)
  : FunctionalMatrix(u.getNumSlots()), utils(u)
{}

std::complex<double> DecodingRealsMatrix::getter(int row, int col) const
{
  const int n = size;
  if (std::max(row, col) >= n)
    throw std::runtime_error(
      "decoding reals matrix is not defined beyond the first quarter");
  if (col == 0)
    return utils.zeta(row, col);
  // Column col pairs with column n - col. With n = 4, column 1 uses zeta(row, 1) - i·zeta(row, 3).
  // Column 0 is taken alone because n - 0 lies outside the first n columns.
  return utils.zeta(row, col) - std::complex<double>(0, 1) * utils.zeta(row, n - col);
}

} // namespace tilecrypt
