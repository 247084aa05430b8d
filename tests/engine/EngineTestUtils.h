#ifndef TILECRYPT_TESTS_ENGINE_ENGINETESTUTILS_H
#define TILECRYPT_TESTS_ENGINE_ENGINETESTUTILS_H

// Random complex messages and their comparison, shared by the engine tests.

#include <algorithm>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace tilecrypt::engine::testing {

using cvec = std::vector<std::complex<double>>;

// Real and imaginary parts uniform in [-1, 1].
inline cvec randomVector(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  cvec v(n);
  for (auto& x : v) x = {d(rng), d(rng)};
  return v;
}

inline double maxError(const cvec& a, const cvec& b) {
  double e = 0;
  for (size_t i = 0; i < a.size(); ++i) e = std::max(e, std::abs(a[i] - b[i]));
  return e;
}

}  // namespace tilecrypt::engine::testing

#endif
