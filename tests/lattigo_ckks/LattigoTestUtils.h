/*
 * Provides shared helpers for the Lattigo CKKS tests. They build contexts from requirements, keep
 * one insecure context for the whole test binary, make reproducible random slot values, encrypt
 * and decrypt through a temporary LattigoEncoder, compare vectors by their largest absolute
 * difference, and check that a call throws an exception of a given type with a given message. Most
 * tests use insecureContext() and pair encrypt with decrypt and maxError.
 */
#ifndef TESTS_LATTIGO_CKKS_LATTIGOTESTUTILS_H
#define TESTS_LATTIGO_CKKS_LATTIGOTESTUTILS_H

// Shared Lattigo CKKS contexts of the tests, made once, and small helpers.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/lattigo/LattigoCiphertext.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/lattigo/LattigoEncoder.h"
#include "hebase/lattigo/LattigoPlaintext.h"

namespace tilecrypt::lattigotest {

// The smallest insecure context: 4096 slots (logN 13), Q [40, 30, 30], P [30].
inline HeConfigRequirement insecureRequirement()
{
  // The arguments are slots, multiplication depth, fractional bits and integer bits, in that
  // order.
  return HeConfigRequirement::insecure(4096, 2, 30, 10);
}

inline std::shared_ptr<LattigoContext> makeContext(const HeConfigRequirement& req)
{
  // If init throws, the exception propagates and no half-built context is returned.
  auto he = std::make_shared<LattigoContext>();
  he->init(req);
  return he;
}

inline LattigoContext& insecureContext()
{
  // This function-local static is built on the first call and shared by every test in the binary,
  // so tests must not leave it in a changed state.
  static std::shared_ptr<LattigoContext> he = makeContext(insecureRequirement());
  return *he;
}

inline std::vector<double> randomValues(size_t n, uint64_t seed)
{
  // A fixed seed gives the same values on every run, so a failure reproduces; values lie in [-1,
  // 1).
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
  // A length mismatch returns infinity, so any `EXPECT_LT(..., tol)` fails instead of comparing
  // only the common prefix; two empty vectors give 0.
  return a.size() == b.size() ? e : INFINITY;
}

inline LattigoCiphertext encrypt(const LattigoContext& he, const std::vector<double>& v, int chainIndex = -1)
{
  LattigoCiphertext c(he);
  // A negative chainIndex (the default -1) means the context's top chain index.
  LattigoEncoder(he).encodeEncrypt(c, v, chainIndex < 0 ? he.getTopChainIndex() : chainIndex);
  return c;
}

inline std::vector<double> decrypt(const LattigoContext& he, const AbstractCiphertext& c)
{
  // A temporary encoder is enough, since it is built from the context alone on each call.
  return LattigoEncoder(he).decryptDecodeDouble(c);
}

// The exception's type is E and its message contains `text`.
template <class E = std::runtime_error>
void expectError(const std::function<void()>& f, const std::string& text)
{
  // If f returns normally, a failure is recorded. An exception of a type other than E is not
  // caught here and reaches gtest as an unexpected exception. The text is matched as a substring
  // of what().
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const E& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

} // namespace tilecrypt::lattigotest

#endif
