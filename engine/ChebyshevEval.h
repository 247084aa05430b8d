#ifndef TILECRYPT_ENGINE_CHEBYSHEVEVAL_H
#define TILECRYPT_ENGINE_CHEBYSHEVEVAL_H

// Polynomials in the Chebyshev basis, evaluated on ciphertexts whose slots
// lie in [-1, 1], landing on a chosen level and an exact chosen scale.
//
// Evaluation is baby-step/giant-step: T_1 .. T_{bs-1} (baby steps) and
// T_bs, T_2bs, ... (giant steps, powers of two) are computed once with
// T_{a+b} = 2 T_a T_b - T_|a-b|; p = Q * T_G + R with G the largest giant
// not above deg p (T_{G+m} = 2 T_G T_m - T_{G-m}) is split recursively, and
// the leaves sum c_i T_i with constants encoded at the scale that makes the
// final rescale land on the wanted scale. Every term is brought to the level
// and scale of the term it is added to by a constant multiplication and a
// rescale, so the scales of the chain's primes need not match.

#include <cstddef>
#include <functional>
#include <vector>

#include "engine/Ciphertext.h"
#include "engine/Evaluator.h"
#include "engine/Keys.h"

namespace tilecrypt::engine {

// Chebyshev interpolant of f on [-1, 1] at degree+1 Chebyshev nodes:
// coefficients c_0 .. c_degree of sum c_k T_k.
std::vector<double> chebyshevInterpolate(const std::function<long double(long double)>& f, size_t degree);
// sum c_k T_k(x) in cleartext.
long double chebyshevValue(const std::vector<double>& coeffs, long double x);

class ChebyshevEvaluator {
 public:
  // Baby steps T_1 .. T_{babySteps-1}; babySteps is a power of two >= 2.
  ChebyshevEvaluator(size_t degree, size_t babySteps);
  // A baby-step count suited to the degree.
  static size_t defaultBabySteps(size_t degree);

  size_t degree() const { return degree_; }
  // Levels consumed from the input's level to the result's.
  size_t depth() const;
  // Ciphertext products (relinearizations) one evaluation makes.
  size_t productCount() const;

  // x at level l with slots in [-1, 1]: the result holds p(x) at level
  // l - depth() with scale exactly `scale` (std::invalid_argument when the
  // level is too low; x is not changed).
  Ciphertext evaluate(const Evaluator& eval, const RelinKeys& relin, const Ciphertext& x,
                      const std::vector<double>& coeffs, double scale) const;

 private:
  size_t degree_, babySteps_;
};

// `a` brought to `level` (below its own) with scale exactly `scale` by a
// constant multiplication and one rescale.
void bringToLevelScale(const Evaluator& eval, Ciphertext& a, size_t level, double scale);

}  // namespace tilecrypt::engine

#endif
