/*
 * Integer and floating helpers that handle edge cases: remainders and ceiling division are
 * corrected for sign, and work that could overflow an int is widened to 64 bits or treated as a
 * special case. Floating comparisons switch between absolute and relative tolerance. A partial
 * permutation is completed from its unused values, and random integers come either from a freshly
 * seeded generator or from the caller's. Failures surface through always_assert or standard
 * exceptions.
 */
#include "math/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include "hebase/utils/Assert.h"

namespace tilecrypt {

int MathUtils::mod(int a, int modulus)
{
  always_assert(modulus != 0);
  // INT_MIN % -1 traps on x86; its remainder is 0.
  if (modulus == -1)
    return 0;
  // The built-in remainder takes the sign of a; e.g. mod(-7, 3): -7 % 3 is -1, plus 3 gives 2.
  int r = a % modulus;
  return r < 0 ? r + modulus : r;
}

double MathUtils::mod(double a, double modulus)
{
  always_assert(modulus != 0.0);
  // std::fmod also keeps the sign of a: mod(-0.5, 2.0) gives -0.5 + 2.0 = 1.5.
  double r = std::fmod(a, modulus);
  return r < 0 ? r + modulus : r;
}

int MathUtils::integerDivisionCeil(int a, int denominator)
{
  always_assert(denominator != 0);
  // Done in 64 bits: -INT_MIN and INT_MIN / -1 do not fit in an int.
  long long n = a;
  long long d = denominator;
  long long res;
  // Three cases give the ceiling. Both operands non-positive: a = -7, denominator -2 gives (2 - 1
  // + 7) / 2 = 4, the ceiling of 3.5. Signs differ: the quotient is negative, so truncation toward
  // zero already rounds up, e.g. -7 / 2 = -3. Both non-negative: (7 + 2 - 1) / 2 = 4.
  if (n <= 0 && d < 0)
    res = (-d - 1 - n) / (-d);
  else if (n < 0 || d < 0)
    res = n / d;
  else
    res = (n + d - 1) / d;
  // E.g. a = INT_MIN with denominator -1 gives 2^31 in the first case and throws here.
  if (res > std::numeric_limits<int>::max() ||
      res < std::numeric_limits<int>::min())
    throw std::overflow_error(
        "MathUtils::integerDivisionCeil: result does not fit in an int");
  return static_cast<int>(res);
}

int MathUtils::getConvolutionOutputSize(int inputSize,
                                        int filterSize,
                                        int stride,
                                        int paddingBefore,
                                        int paddingAfter)
{
  if (paddingBefore < 0 || paddingAfter < 0)
    throw std::invalid_argument("Illegal padding");
  if (stride <= 0)
    throw std::invalid_argument("Illegal stride: " + std::to_string(stride));
  // Widened so that large padding cannot overflow; e.g. input 5, filter 3, stride 2, no padding:
  // span 2, then 2 / 2 + 1 = 2 outputs.
  long long span = static_cast<long long>(inputSize) + paddingBefore +
                   paddingAfter - filterSize;
  long long res = span / stride + 1;
  if (res > std::numeric_limits<int>::max() ||
      res < std::numeric_limits<int>::min())
    throw std::invalid_argument("Convolution output size does not fit in an int");
  return static_cast<int>(res);
}

unsigned long MathUtils::roundDownToPowerOf2(unsigned long x)
{
  if (x == 0)
    return 0;
  unsigned long res = 1;
  // Each shift of x doubles res once, so res ends at the highest set bit of x: 10 (binary 1010)
  // shifts three times, giving 8.
  while (x >>= 1)
    res <<= 1;
  return res;
}

unsigned long MathUtils::roundUpToPowerOf2(unsigned long x)
{
  if (x == 0)
    return 0;
  unsigned long res = 1;
  // At most 63 doublings, so res never exceeds 2^63, and any larger x fails the check below.
  for (int i = 0; i < 63 && res < x; ++i)
    res <<= 1;
  if (res < x)
    throw std::invalid_argument("Can't round up, value to large: " +
                                std::to_string(x));
  return res;
}

bool MathUtils::isPowerOf2(unsigned long x)
{
  // x & (x - 1) clears the lowest set bit, which leaves 0 only when x has a single set bit.
  return x != 0 && (x & (x - 1)) == 0;
}

bool MathUtils::isInt(double x)
{
  // NaN fails the comparisons and infinities fail the bounds, so both give false.
  return x > -2147483648.0 && x < 2147483647.0 && std::round(x) == x;
}

bool MathUtils::isEqual(double a, double b, double eps)
{
  double d = std::fabs(a - b);
  // An exact zero gives no scale for a relative tolerance, so eps is absolute here: isEqual(0,
  // 1e-9, 1e-6) holds, while isEqual(1000, 1000.5, 1e-6) fails because 0.5 exceeds 1e-6 * 1000.5.
  if (a == 0 || b == 0)
    return d <= eps;
  return d <= eps * std::max(std::fabs(a), std::fabs(b));
}

bool MathUtils::isLess(double a, double b, double eps)
{
  // Values within tolerance count as equal, so isLess needs a clear gap while isLessOrEqual
  // accepts them.
  return a < b && !isEqual(a, b, eps);
}

bool MathUtils::isLessOrEqual(double a, double b, double eps)
{
  return a < b || isEqual(a, b, eps);
}

double MathUtils::getRelativeError(double a, double b)
{
  if (a == 0 && b == 0)
    return 0;
  // Relative to the larger magnitude, so the result lies in [0, 2]; e.g. 1 and -1 give 2.
  return std::fabs(a - b) / std::max(std::fabs(a), std::fabs(b));
}

std::string MathUtils::toString(double value, int precision)
{
  std::ostringstream out;
  out.precision(precision);
  out << value;
  return out.str();
}

void MathUtils::fillPerm(std::vector<int>& perm)
{
  int n = static_cast<int>(perm.size());
  // Marks the values already placed; entries that are neither -1 nor in range are ignored and are
  // never changed.
  std::vector<bool> used(n, false);
  for (int v : perm)
    if (v >= 0 && v < n)
      used[v] = true;
  std::set<int> freeVals;
  for (int j = 0; j < n; ++j)
    if (!used[j])
      freeVals.insert(j);
  // The first pass keeps fixed points: a hole at k takes k when k is unused. E.g. {-1, 0, -1} has
  // free values {1, 2}; position 2 takes 2, then the second pass gives position 0 the value 1, so
  // the result is {1, 0, 2}.
  for (int k = 0; k < n; ++k) {
    if (perm[k] == -1 && freeVals.count(k) > 0) {
      perm[k] = k;
      freeVals.erase(k);
    }
  }
  // Remaining holes take free values in ascending order, because std::set iterates in sorted
  // order.
  for (int l = 0; l < n; ++l) {
    if (perm[l] == -1) {
      // More holes than free values only arises from repeated entries, which
      // callers do not pass; fail clearly rather than read an empty set.
      always_assert(!freeVals.empty());
      perm[l] = *freeVals.begin();
      freeVals.erase(freeVals.begin());
    }
  }
}

std::vector<double> MathUtils::getInverse(const std::vector<double>& v)
{
  std::vector<double> res;
  res.reserve(v.size());
  for (double x : v) {
    // Only an exact zero (including -0) is rejected.
    if (x == 0)
      throw std::invalid_argument(
          "Cannot inverse vector that contains zero value(s)");
    res.push_back(1.0 / x);
  }
  return res;
}

int MathUtils::safeCast(double v)
{
  const double eps = 1e-6;
  // Truncation toward zero: 3.0000001 gives 3 and passes, while 2.9999999 gives 2 and fails the
  // 1e-6 check, as does -2.5, which gives -2.
  const double t = std::trunc(v);
  // Out of range (or NaN) converts to 0, which then fails the check below.
  const bool inRange =
    t >= static_cast<double>(std::numeric_limits<int>::min()) &&
    t <= static_cast<double>(std::numeric_limits<int>::max());
  const int res = inRange ? static_cast<int>(t) : 0;
  always_assert(fabs(v - res) < eps);
  return res;
}

int MathUtils::randInt(int a, int b)
{
  always_assert(a <= b);
  // A new device and generator are seeded on every call, so results cannot be reproduced; the
  // overload below takes a caller's generator for a fixed seed.
  std::random_device rd("default");
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> dist(a, b);
  return dist(gen);
}

int MathUtils::randInt(int a, int b, std::mt19937& gen)
{
  always_assert(a <= b);
  std::uniform_int_distribution<int> dist(a, b);
  return dist(gen);
}

// An empty vector prints as [].
std::ostream& operator<<(std::ostream& out, const std::vector<int>& v)
{
  out << "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0)
      out << ", ";
    out << v[i];
  }
  out << "]";
  return out;
}

} // namespace tilecrypt
