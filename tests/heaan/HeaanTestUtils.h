#ifndef TESTS_HEAAN_HEAANTESTUTILS_H
#define TESTS_HEAAN_HEAANTESTUTILS_H

// Shared HEaaN CKKS contexts of the tests: small insecure custom parameters,
// each made once.

#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <functional>
#include <string>
#include <complex>
#include <memory>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/heaan/HeaanContext.h"

namespace tilecrypt::heaantest {

using Complex = std::complex<double>;
using CVec = std::vector<Complex>;

// 512 slots (N = 1024), depth 4, 40 fractional and 10 integer bits.
inline HeConfigRequirement smallRequirement(int depth = 4)
{
  return HeConfigRequirement::insecure(512, depth, 40, 10);
}

inline std::shared_ptr<HeaanContext> makeContext(const HeConfigRequirement& req)
{
  auto he = std::make_shared<HeaanContext>();
  he->init(req);
  return he;
}

// Default public functions.
inline HeaanContext& smallContext()
{
  static std::shared_ptr<HeaanContext> he = makeContext(smallRequirement());
  return *he;
}

// A context that takes presets for secure requirements.
class PresetHeaanContext : public HeaanContext
{
public:
  PresetHeaanContext() { alwaysUsePresets = true; }
};

inline CVec testValues(int n, double offset = 0)
{
  CVec v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    v[static_cast<size_t>(i)] = Complex(std::sin(0.37 * i + offset), 0.5 * std::cos(0.61 * i - offset));
  return v;
}

inline void expectError(const std::function<void()>& f, const std::string& text)
{
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

inline double maxDiff(const CVec& a, const CVec& b)
{
  double m = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

} // namespace tilecrypt::heaantest

#endif
