#include "math/SQLUtils.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "math/FunctionEvaluator.h"
#include "math/impl/TileLoop.h"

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

/// Products over the bit ciphertexts of several numbers, made stage by
/// stage. Every step makes one ciphertext per number from the operands and
/// from the results of steps of lower stages; a stage runs as one parallel
/// loop over (numbers x its steps), so that all threads have work even when
/// the numbers are fewer than the threads. Results no later stage reads are
/// released after each stage.
class ProductStages
{
public:
  /// Makes step's result for one number from the results of earlier steps.
  using Make = std::function<CTile(int number, const std::vector<CTile>&)>;

  struct Ref
  {
    int id;
    int stage;
  };

  /// A step of the given stage reading the results of inputs (all of lower
  /// stages).
  Ref add(int stage, std::vector<int> inputs, Make make)
  {
    steps.push_back({stage, std::move(inputs), std::move(make)});
    return {static_cast<int>(steps.size()) - 1, stage};
  }

  /// Runs every step for each of numbers numbers and returns the result of
  /// step result for each.
  std::vector<CTile> run(const HeContext& he, int numbers, int result) const
  {
    const int numSteps = static_cast<int>(steps.size());
    int lastStage = 0;
    std::vector<int> lastRead(numSteps, -1);
    for (const Step& s : steps) {
      lastStage = std::max(lastStage, s.stage);
      for (int in : s.inputs)
        lastRead[in] = std::max(lastRead[in], s.stage);
    }
    lastRead[result] = lastStage + 1;
    std::vector<std::vector<CTile>> values(
      numbers, std::vector<CTile>(numSteps, CTile(he)));
    for (int stage = 0; stage <= lastStage; ++stage) {
      std::vector<int> ids;
      for (int i = 0; i < numSteps; ++i)
        if (steps[i].stage == stage)
          ids.push_back(i);
      if (ids.empty())
        continue;
      const int perNumber = static_cast<int>(ids.size());
      TileLoop::run(numbers * perNumber, true, [&](int item) {
        const int number = item / perNumber;
        const int id = ids[item % perNumber];
        values[number][id] = steps[id].make(number, values[number]);
      });
      for (int i = 0; i < numSteps; ++i)
        if (lastRead[i] == stage)
          for (std::vector<CTile>& v : values)
            v[i] = CTile(he);
    }
    std::vector<CTile> res;
    res.reserve(values.size());
    for (std::vector<CTile>& v : values)
      res.push_back(std::move(v[result]));
    return res;
  }

private:
  struct Step
  {
    int stage;
    std::vector<int> inputs;
    Make make;
  };
  std::vector<Step> steps;
};

using Ref = ProductStages::Ref;

/// The step x * y (a copy of x multiplied by y), one stage after both.
Ref addProduct(ProductStages& st, Ref x, Ref y)
{
  return st.add(std::max(x.stage, y.stage) + 1, {x.id, y.id},
                [x, y](int, const std::vector<CTile>& v) {
                  CTile r(v[x.id]);
                  r.multiply(v[y.id]);
                  return r;
                });
}

/// The product of leaves[from..to] in the balanced tree of the equality
/// tests: halves split at the middle, pairs multiplied upper by lower.
Ref addTree(ProductStages& st, const std::vector<Ref>& leaves, int from, int to)
{
  if (from == to)
    return leaves[to];
  if (to == from + 1)
    return addProduct(st, leaves[to], leaves[from]);
  const int mid = from + (to - from) / 2;
  const Ref lower = addTree(st, leaves, from, mid);
  return addProduct(st, lower, addTree(st, leaves, mid + 1, to));
}

/// The product of a_j - b_j over from <= j <= to, with the sub-products of
/// createSuffixEquals (the upper part a power of two long), memoised by
/// range; the differences are made at stage 0 when first needed.
Ref addSuffix(ProductStages& st,
              const std::vector<const std::vector<CTile>*>& as,
              const std::vector<CTile>& b,
              int from,
              int to,
              std::map<std::pair<int, int>, Ref>& memo)
{
  const std::pair<int, int> key(from, to);
  auto found = memo.find(key);
  if (found != memo.end())
    return found->second;
  Ref r{};
  if (from == to) {
    const auto* asp = &as;
    const auto* bp = &b;
    r = st.add(0, {}, [asp, bp, from](int number, const std::vector<CTile>&) {
      CTile d((*(*asp)[number])[from]);
      d.sub((*bp)[from]);
      return d;
    });
  } else {
    const int c = largestPowerOfTwoBelow(to - from + 1);
    const Ref upper = addSuffix(st, as, b, to - c + 1, to, memo);
    r = addProduct(st, upper, addSuffix(st, as, b, from, to - c, memo));
  }
  memo.emplace(key, r);
  return r;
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
  return std::move(isEqualEach({&a}, b, false).front());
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
  return std::move(isEqualEach({&a}, b, true).front());
}

std::vector<CTile> SQLUtils::isEqualEach(
  const std::vector<const std::vector<CTile>*>& as,
  const std::vector<CTile>& b,
  bool inverseForm) const
{
  const char* operation =
    inverseForm ? "isEqualInverse" : "isEqualNoOptimization";
  for (const std::vector<CTile>* a : as)
    validateOperands(*a, b, operation);
  if (as.empty())
    return {};
  const int n = static_cast<int>(b.size());
  ProductStages st;
  std::vector<Ref> leaves;
  const auto* asp = &as;
  const auto* bp = &b;
  for (int i = 0; i < n; ++i)
    leaves.push_back(st.add(
      0, {}, [this, asp, bp, inverseForm, i](int number, const std::vector<CTile>&) {
        const CTile& x = (*(*asp)[number])[i];
        const CTile& y = (*bp)[i];
        return inverseForm ? *isEqBitsPairsInverse(x, y) : isEqBitsPairs(x, y);
      }));
  Ref res = addTree(st, leaves, 0, n - 1);
  if (inverseForm)
    res = st.add(res.stage + 1, {res.id}, [res](int, const std::vector<CTile>& v) {
      CTile r(v[res.id]);
      r.square();
      return r;
    });
  return st.run(he, static_cast<int>(as.size()), res.id);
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
  return std::move(
    bitwiseCompareOptimizedEach({&a}, b, type, signedTopBit).front());
}

std::vector<CTile> SQLUtils::bitwiseCompareOptimizedEach(
  const std::vector<const std::vector<CTile>*>& as,
  const std::vector<CTile>& b,
  ComparisonType type,
  bool signedTopBit) const
{
  for (const std::vector<CTile>* a : as)
    validateOperands(*a, b, "bitwiseCompareOptimized");
  if (type != IS_GREATER && type != IS_SMALLER && type != IS_GREATER_EQUAL &&
      type != IS_SMALLER_EQUAL)
    throw std::invalid_argument(
      "SQLUtils::bitwiseCompareOptimized failed: comparison type " +
      std::to_string(static_cast<int>(type)) +
      " is not an order comparison (test equality with isEqual)");
  if (as.empty())
    return {};

  // With s_i the product of a_j - b_j over j >= i (createSuffixEquals), the
  // result is r^2 with r = t_k + sum over j < k of t_j s_{j+1}, where t_j is
  // a_j b_j (or (1 - a_j)(1 - b_j)) and t_k the same for the top bit. The
  // products are staged by their depth over all numbers at once.
  const int k = static_cast<int>(b.size()) - 1;
  const bool g = type == IS_GREATER || type == IS_SMALLER_EQUAL;
  const bool topComplement =
    (g && signedTopBit) ||
    ((type == IS_SMALLER || type == IS_GREATER_EQUAL) && !signedTopBit);
  const auto* asp = &as;
  const auto* bp = &b;
  // t_j at stage 1: both operands complemented or neither.
  const auto bitProduct = [asp, bp](int j, bool complement) {
    return [asp, bp, j, complement](int number, const std::vector<CTile>&) {
      const CTile& x = (*(*asp)[number])[j];
      const CTile& y = (*bp)[j];
      if (!complement) {
        CTile r(y);
        r.multiply(x);
        return r;
      }
      CTile r = oneMinus(y);
      r.multiply(oneMinus(x));
      return r;
    };
  };
  ProductStages st;
  std::map<std::pair<int, int>, Ref> memo;
  std::vector<Ref> terms{st.add(1, {}, bitProduct(k, topComplement))};
  for (int j = 0; j < k; ++j) {
    const Ref t = st.add(1, {}, bitProduct(j, !g));
    terms.push_back(addProduct(st, t, addSuffix(st, as, b, j + 1, k, memo)));
  }
  int stage = 0;
  std::vector<int> ids;
  for (const Ref& t : terms) {
    stage = std::max(stage, t.stage + 1);
    ids.push_back(t.id);
  }
  const bool complementResult =
    type == IS_GREATER_EQUAL || type == IS_SMALLER_EQUAL;
  const Ref res = st.add(
    stage, ids, [ids, complementResult](int, const std::vector<CTile>& v) {
      CTile r(v[ids.front()]);
      for (size_t i = 1; i < ids.size(); ++i)
        r.add(v[ids[i]]);
      CTile rr(r);
      r.multiply(rr);
      return complementResult ? oneMinus(r) : r;
    });
  return st.run(he, static_cast<int>(as.size()), res.id);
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
