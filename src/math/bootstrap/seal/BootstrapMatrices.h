#ifndef SRC_MATH_BOOTSTRAP_SEAL_BOOTSTRAPMATRICES_H
#define SRC_MATH_BOOTSTRAP_SEAL_BOOTSTRAPMATRICES_H

#include <complex>

#include "math/FunctionalMatrix.h"

namespace tilecrypt {

class SealBootstrapUtils;

/// The matrices of the linear transforms of bootstrapping, computed on
/// demand from the roots of unity (n slots, w = e^{2 pi i / 4n},
/// zeta(j, k) = w^(k 5^j)).

/// (r, c) -> zeta(c, -r) / 2n for c < n, zeta(c - n, r) / 2n otherwise
/// (indexes modulo 2n). Scope 2n x 2n.
class EncodingMatrix : public FunctionalMatrix
{
public:
  explicit EncodingMatrix(const SealBootstrapUtils& utils);
  std::complex<double> getter(int row, int col) const override;

private:
  const SealBootstrapUtils& utils;
};

/// (r, c) -> zeta(r, c) for r < n (indexes modulo 2n); scope n x 2n.
class DecodingMatrix : public FunctionalMatrix
{
public:
  explicit DecodingMatrix(const SealBootstrapUtils& utils);
  std::complex<double> getter(int row, int col) const override;

private:
  const SealBootstrapUtils& utils;
};

/// (r, c) -> zeta(r, 0) for c = 0, zeta(r, c) - i zeta(r, n - c) otherwise,
/// for r, c < n: the slots of a real-slot plaintext from its first n
/// coefficients.
class DecodingRealsMatrix : public FunctionalMatrix
{
public:
  explicit DecodingRealsMatrix(const SealBootstrapUtils& utils);
  std::complex<double> getter(int row, int col) const override;

private:
  const SealBootstrapUtils& utils;
};

} // namespace tilecrypt

#endif
