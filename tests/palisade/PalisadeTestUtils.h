/*
 * Shared helpers for the PALISADE CKKS tests: a requirement builder, a context factory, a lazily
 * built default context and two numeric helpers. defaultContext keeps one context for the whole
 * process, so tests using it share its keys and state.
 */
#ifndef TESTS_PALISADE_PALISADETESTUTILS_H
#define TESTS_PALISADE_PALISADETESTUTILS_H

// Shared PALISADE CKKS contexts of the tests, made once.

#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/palisade/PalisadeCkksContext.h"

namespace tilecrypt::palisadetest {

// 2048 slots (ring 4096), depth 4, fractional 40, integer 10, insecure.
inline HeConfigRequirement smallRequirement(int depth = 4)
{
  return HeConfigRequirement::insecure(2048, depth, 40, 10);
}

inline std::shared_ptr<PalisadeCkksContext> makeContext(const HeConfigRequirement& req)
{
  auto he = std::make_shared<PalisadeCkksContext>();
  // The context is usable only after init succeeds; init errors propagate to the caller.
  he->init(req);
  return he;
}

// Default public functions (power-of-two rotations, relinearization).
inline PalisadeCkksContext& defaultContext()
{
  // A function-local static, built on first call and shared by every later caller.
  static std::shared_ptr<PalisadeCkksContext> he = makeContext(smallRequirement());
  return *he;
}

inline std::vector<double> randomValues(size_t n, uint64_t seed)
{
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> v(n);
  for (auto& x : v)
    x = d(rng);
  return v;
}

inline double maxError(const std::vector<double>& a, const std::vector<double>& b)
{
  double e = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    e = std::max(e, std::fabs(a[i] - b[i]));
  // Mismatched lengths return INFINITY, so any tolerance check fails; e.g. sizes 3 and 4 never
  // pass.
  return a.size() == b.size() ? e : INFINITY;
}

} // namespace tilecrypt::palisadetest

#endif
