#ifndef TESTS_FUNCEVAL_FUNCEVALTESTUTILS_H
#define TESTS_FUNCEVAL_FUNCEVALTESTUTILS_H

#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {
namespace funceval_test {

/// The message of the exception f throws, or "" when it throws none.
inline std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

/// A mockup context with the given slots and top chain index; optionally
/// bootstrappable (to chain index target, from minCi up) with automatic
/// bootstrapping.
inline std::shared_ptr<MockupContext> makeMockup(int slots,
                                                 int depth,
                                                 bool bootstrappable = false,
                                                 bool automatic = false,
                                                 int target = -1,
                                                 int minCi = -1)
{
  auto he = std::make_shared<MockupContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  if (bootstrappable) {
    req.bootstrappable = true;
    req.automaticBootstrapping = automatic;
    req.bootstrapConfig = BootstrapConfig();
    req.bootstrapConfig->targetChainIndex = target;
    req.bootstrapConfig->minChainIndexForBootstrapping = minCi;
  }
  he->init(req);
  return he;
}

inline CTile encrypt(const HeContext& he,
                     const std::vector<double>& vals,
                     int chainIndex = -1)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, vals, chainIndex);
  return c;
}

inline std::vector<double> decrypt(const CTile& c)
{
  return Encoder(c.getHeContext()).decryptDecodeDouble(c);
}

/// n points evenly spread over [lo, hi].
inline std::vector<double> grid(double lo, double hi, int n)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = lo + (hi - lo) * i / (n - 1);
  return v;
}

/// The largest |got[i] - f(x[i])|.
inline double maxError(const std::vector<double>& got,
                       const std::vector<double>& x,
                       const std::function<double(double)>& f)
{
  double err = 0;
  for (size_t i = 0; i < x.size(); ++i)
    err = std::max(err, std::abs(got[i] - f(x[i])));
  return err;
}

/// sum coefs[i] x^i.
inline double evalPoly(const std::vector<double>& coefs, double x)
{
  double r = 0;
  for (size_t i = coefs.size(); i-- > 0;)
    r = r * x + coefs[i];
  return r;
}

} // namespace funceval_test
} // namespace tilecrypt

#endif
