#ifndef TESTS_SEAL_SEALTESTUTILS_H
#define TESTS_SEAL_SEALTESTUTILS_H

// Shared SEAL CKKS contexts of the tests: one per parameter set, made once.

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"

namespace tilecrypt::sealtest {

// 512 slots (degree 1024), depth 4, primes of 40, 30 x 4, 40 bits.
inline HeConfigRequirement smallRequirement(int depth = 4)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, depth, 30, 10);
  return req;
}

inline std::shared_ptr<SealCkksContext> makeContext(const HeConfigRequirement& req,
                                                    bool accurateScaling)
{
  auto he = std::make_shared<SealCkksContext>();
  he->setUseAccurateScaling(accurateScaling);
  he->init(req);
  return he;
}

// Default public functions, accurate scaling on.
inline SealCkksContext& accurateContext()
{
  static std::shared_ptr<SealCkksContext> he = makeContext(smallRequirement(), true);
  return *he;
}

// Default public functions, accurate scaling off.
inline SealCkksContext& plainScaleContext()
{
  static std::shared_ptr<SealCkksContext> he = makeContext(smallRequirement(), false);
  return *he;
}

// Custom rotations {3, -5} with conjugation, accurate scaling off.
inline SealCkksContext& customRotationContext()
{
  static std::shared_ptr<SealCkksContext> he = [] {
    HeConfigRequirement req = smallRequirement();
    req.publicFunctions.rotate = CUSTOM_ROTATIONS;
    req.publicFunctions.rotationSteps = {3, -5};
    req.publicFunctions.conjugate = CONJUGATION_SUPPORT_TRUE;
    return makeContext(req, false);
  }();
  return *he;
}

// No public keys at all but the public key for encryption is also left out.
inline SealCkksContext& bareContext()
{
  static std::shared_ptr<SealCkksContext> he = [] {
    HeConfigRequirement req = smallRequirement();
    req.publicFunctions.clear();
    return makeContext(req, false);
  }();
  return *he;
}

inline std::vector<double> testValues(int n, double offset = 0)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = std::sin(0.37 * i + offset) * 2.0;
  return v;
}

inline double maxDiff(const std::vector<double>& a, const std::vector<double>& b)
{
  double m = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

} // namespace tilecrypt::sealtest

#endif
