#include "math/SQLUtils.h"

#include <stdexcept>
#include <string>

#include "math/FunctionEvaluator.h"

namespace tilecrypt {

namespace {

/// 1 - x.
CTile oneMinus(const CTile& x)
{
  CTile r(x);
  r.negate();
  r.addScalar(1);
  return r;
}

/// The largest power of two strictly below len (len >= 2).
int largestPowerOfTwoBelow(int len)
{
  int c = 1;
  while (2 * c < len)
    c *= 2;
  return c;
}

} // namespace

SQLUtils::SQLUtils(const HeContext& he) : he(he) {}

SQLUtils::~SQLUtils() = default;

void SQLUtils::validateOperands(const std::vector<CTile>& a,
                                const std::vector<CTile>& b,
                                const char* operation)
{
  if (a.empty() || a.size() != b.size())
    throw std::invalid_argument(
      std::string("SQLUtils::") + operation +
      " failed: expecting two bit vectors of the same length of at least 1, "
      "but received lengths " +
      std::to_string(a.size()) + " and " + std::to_string(b.size()));
}

void SQLUtils::validateRange(const std::vector<CTile>& a,
                             const std::vector<CTile>& b,
                             int from,
                             int to,
                             const char* operation)
{
  validateOperands(a, b, operation);
  if (from < 0 || from > to || to >= static_cast<int>(a.size()))
    throw std::invalid_argument(std::string("SQLUtils::") + operation +
                                " failed: invalid bit range [" +
                                std::to_string(from) + ", " +
                                std::to_string(to) + "] for " +
                                std::to_string(a.size()) + " bits");
}

// ---------------------------------------------------------------------------
// Equality

CTile SQLUtils::isEqual(const std::vector<CTile>& a,
                        const std::vector<CTile>& b,
                        bool inverseForm) const
{
  return inverseForm ? isEqualInverse(a, b) : isEqualNoOptimization(a, b);
}

CTile SQLUtils::isEqualNoOptimization(const std::vector<CTile>& a,
                                      const std::vector<CTile>& b) const
{
  validateOperands(a, b, "isEqualNoOptimization");
  return isEqBitsImpl(a, b, 0, static_cast<int>(a.size()) - 1);
}

CTile SQLUtils::isEqBits(const std::vector<CTile>& a,
                         const std::vector<CTile>& b,
                         int from,
                         int to) const
{
  validateRange(a, b, from, to, "isEqBits");
  return isEqBitsImpl(a, b, from, to);
}

CTile SQLUtils::isEqBitsImpl(const std::vector<CTile>& a,
                             const std::vector<CTile>& b,
                             int from,
                             int to) const
{
  if (from == to)
    return isEqBitsPairs(a[to], b[to]);
  if (to == from + 1) {
    CTile r = isEqBitsPairs(a[to], b[to]);
    r.multiply(isEqBitsPairs(a[from], b[from]));
    return r;
  }
  const int mid = from + (to - from) / 2;
  CTile r = isEqBitsImpl(a, b, from, mid);
  r.multiply(isEqBitsImpl(a, b, mid + 1, to));
  return r;
}

CTile SQLUtils::isEqBitsPairs(const CTile& x, const CTile& y) const
{
  CTile r(x);
  r.sub(y);
  r.square();
  r.negate();
  r.addScalar(1);
  return r;
}

CTile SQLUtils::isEqualInverse(const std::vector<CTile>& a,
                               const std::vector<CTile>& b) const
{
  validateOperands(a, b, "isEqualInverse");
  std::shared_ptr<CTile> p =
    isEqBitsInverseImpl(a, b, 0, static_cast<int>(a.size()) - 1);
  p->square();
  return *p;
}

std::shared_ptr<CTile> SQLUtils::isEqBitsInverse(const std::vector<CTile>& a,
                                                 const std::vector<CTile>& b,
                                                 int from,
                                                 int to) const
{
  validateRange(a, b, from, to, "isEqBitsInverse");
  return isEqBitsInverseImpl(a, b, from, to);
}

std::shared_ptr<CTile> SQLUtils::isEqBitsInverseImpl(
  const std::vector<CTile>& a,
  const std::vector<CTile>& b,
  int from,
  int to) const
{
  if (from == to)
    return isEqBitsPairsInverse(a[to], b[to]);
  if (to == from + 1) {
    std::shared_ptr<CTile> r = isEqBitsPairsInverse(a[to], b[to]);
    r->multiply(*isEqBitsPairsInverse(a[from], b[from]));
    return r;
  }
  const int mid = from + (to - from) / 2;
  std::shared_ptr<CTile> r = isEqBitsInverseImpl(a, b, from, mid);
  r->multiply(*isEqBitsInverseImpl(a, b, mid + 1, to));
  return r;
}

std::shared_ptr<CTile> SQLUtils::isEqBitsPairsInverse(const CTile& x,
                                                      const CTile& y) const
{
  auto r = std::make_shared<CTile>(x);
  r->sub(y);
  return r;
}

// ---------------------------------------------------------------------------
// Suffix products

CTile SQLUtils::createSuffixEqualsRec(
  const std::vector<CTile>& a,
  const std::vector<CTile>& b,
  int from,
  int to,
  std::map<std::pair<int, int>, std::shared_ptr<CTile>>& memo) const
{
  validateRange(a, b, from, to, "createSuffixEqualsRec");
  return createSuffixEqualsRecImpl(a, b, from, to, memo);
}

CTile SQLUtils::createSuffixEqualsRecImpl(
  const std::vector<CTile>& a,
  const std::vector<CTile>& b,
  int from,
  int to,
  std::map<std::pair<int, int>, std::shared_ptr<CTile>>& memo) const
{
  const std::pair<int, int> key(from, to);
  auto found = memo.find(key);
  if (found != memo.end())
    return *found->second;

  std::shared_ptr<CTile> value;
  if (from == to) {
    value = isEqBitsPairsInverse(a[from], b[from]);
  } else {
    // The right part always ends at `to` and has a power-of-two length, so
    // the ranges needed by different suffixes coincide.
    const int c = largestPowerOfTwoBelow(to - from + 1);
    value = std::make_shared<CTile>(
      createSuffixEqualsRecImpl(a, b, to - c + 1, to, memo));
    value->multiply(createSuffixEqualsRecImpl(a, b, from, to - c, memo));
  }
  memo[key] = value;
  return *value;
}

std::vector<CTile> SQLUtils::createSuffixEquals(
  const std::vector<CTile>& a,
  const std::vector<CTile>& b) const
{
  validateOperands(a, b, "createSuffixEquals");
  const int n = static_cast<int>(a.size());
  std::map<std::pair<int, int>, std::shared_ptr<CTile>> memo;
  std::vector<CTile> reversed;
  reversed.reserve(n);
  for (int i = n - 1; i >= 0; --i)
    reversed.push_back(createSuffixEqualsRecImpl(a, b, i, n - 1, memo));
  return std::vector<CTile>(std::make_move_iterator(reversed.rbegin()),
                            std::make_move_iterator(reversed.rend()));
}

// ---------------------------------------------------------------------------
// Order comparison

CTile SQLUtils::bitwiseCompareOptimized(const std::vector<CTile>& a,
                                        const std::vector<CTile>& b,
                                        ComparisonType type,
                                        bool signedTopBit) const
{
  validateOperands(a, b, "bitwiseCompareOptimized");
  if (type != IS_GREATER && type != IS_SMALLER && type != IS_GREATER_EQUAL &&
      type != IS_SMALLER_EQUAL)
    throw std::invalid_argument(
      "SQLUtils::bitwiseCompareOptimized failed: comparison type " +
      std::to_string(static_cast<int>(type)) +
      " is not an order comparison (test equality with isEqual)");

  const std::vector<CTile> s = createSuffixEquals(a, b);
  const int k = static_cast<int>(a.size()) - 1;
  const bool g = type == IS_GREATER || type == IS_SMALLER_EQUAL;

  CTile r(he);
  if ((g && signedTopBit) ||
      ((type == IS_SMALLER || type == IS_GREATER_EQUAL) && !signedTopBit)) {
    r = oneMinus(b[k]);
    r.multiply(oneMinus(a[k]));
  } else {
    r = b[k];
    r.multiply(a[k]);
  }
  for (int j = 0; j < k; ++j) {
    CTile t(he);
    if (g) {
      t = b[j];
      t.multiply(a[j]);
    } else {
      t = oneMinus(b[j]);
      t.multiply(oneMinus(a[j]));
    }
    t.multiply(s[j + 1]);
    r.add(t);
  }
  CTile rr(r);
  r.multiply(rr);
  if (type == IS_GREATER_EQUAL || type == IS_SMALLER_EQUAL)
    r = oneMinus(r);
  return r;
}

// ---------------------------------------------------------------------------
// Inverse

CTile SQLUtils::inverse(const CTile& x, int iterations) const
{
  if (iterations < 0)
    throw std::invalid_argument(
      "SQLUtils::inverse failed: the number of iterations must be "
      "non-negative, while it is " +
      std::to_string(iterations));
  CTile r(x);
  r.negate();
  r.addScalar(2);
  CTile t = oneMinus(x);
  FunctionEvaluator fe(he, VERBOSITY_NONE);
  for (int i = 0; i < iterations; ++i) {
    fe.powInPlace(t, 2, false, false, 0);
    CTile f(t);
    f.addScalar(1);
    r.multiply(f);
  }
  return r;
}

} // namespace tilecrypt
