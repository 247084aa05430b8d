/*
 * Tests SQLUtils bitwise equality, order comparisons, suffix products and inverse approximation on
 * a mockup context, checking each decrypted slot against the same test in plain integers. AllPairs
 * puts every pair of n-bit numbers one per slot, and its bits() turns a column of values into one
 * ciphertext per bit, with bit i in tile i. expectIndicator decrypts a result and checks that each
 * slot is 1 exactly where the expected predicate holds. Order comparisons take the second operand
 * as complemented bits; equality is tried with plain bits and, with the inverse flag, with
 * complemented bits. Chain index drops pin the depth of equality.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "NumAlgoTestUtils.h"
#include "math/SQLUtils.h"

using namespace tilecrypt;
using namespace tilecrypt::numalgo_test;

namespace {

/// Every pair (a, c) of n-bit numbers, one pair per slot: slot s holds
/// a = s mod 2^n and c = s / 2^n.
struct AllPairs
{
  // n is the bit width; a and c get 2^(2n) entries, so 5 bits need 1024 slots, which is why the
  // tests build a 1024-slot mockup.
  int n;
  std::vector<int> a;
  std::vector<int> c;

  explicit AllPairs(int n) : n(n)
  {
    // Example: n = 2 gives 16 slots, and s = 9 yields a = 9 mod 4 = 1 and c = 9 >> 2 = 2.
    for (int s = 0; s < (1 << (2 * n)); ++s) {
      a.push_back(s % (1 << n));
      c.push_back(s >> n);
    }
  }

  /// The bit vector of values; complemented bits when complement is true.
  std::vector<CTile> bits(const HeContext& he,
                          const std::vector<int>& values,
                          bool complement) const
  {
    std::vector<CTile> res;
    // Tile i holds bit i of every value, so tile 0 is the lowest bit; the comparisons read the
    // operand in this order.
    for (int i = 0; i < n; ++i) {
      std::vector<double> v(values.size());
      for (size_t s = 0; s < values.size(); ++s) {
        const int bit = (values[s] >> i) & 1;
        v[s] = complement ? 1 - bit : bit;
      }
      res.push_back(encrypt(he, v));
    }
    return res;
  }

  /// The value of v read as an n-bit two's complement number.
  int asSigned(int v) const { return v >= (1 << (n - 1)) ? v - (1 << n) : v; }
};

// Plain reference for a ComparisonType; any value outside the four order types, IS_EQUAL included,
// falls to equality.
bool holds(ComparisonType type, int a, int c)
{
  switch (type) {
  case IS_GREATER:
    return a > c;
  case IS_SMALLER:
    return a < c;
  case IS_GREATER_EQUAL:
    return a >= c;
  case IS_SMALLER_EQUAL:
    return a <= c;
  default:
    return a == c;
  }
}

void expectIndicator(const CTile& res,
                     const AllPairs& p,
                     const std::function<bool(int, int)>& expected,
                     const std::string& what)
{
  // ASSERT_NEAR in this void helper stops only the helper at the first bad slot; the test is still
  // marked failed.
  const std::vector<double> got = decrypt(res);
  for (size_t s = 0; s < p.a.size(); ++s)
    ASSERT_NEAR(got[s], expected(p.a[s], p.c[s]) ? 1 : 0, 1e-9)
      << what << ": a=" << p.a[s] << " c=" << p.c[s] << " bits=" << p.n;
}

} // namespace

// Every pair of numbers of 1 to 5 bits, both equality forms.
TEST(SQLUtilsTest, EqualityOfAllPairs)
{
  auto he = makeMockup(1024);
  SQLUtils sql(*he);
  for (int n = 1; n <= 5; ++n) {
    const AllPairs p(n);
    const std::vector<CTile> a = p.bits(*he, p.a, false);
    const std::vector<CTile> c = p.bits(*he, p.c, false);
    const std::vector<CTile> notC = p.bits(*he, p.c, true);
    auto eq = [](int x, int y) { return x == y; };
    // Both forms must give the same equality indicator: the plain form takes c as is, the inverse
    // form its complement.
    expectIndicator(sql.isEqual(a, c, false), p, eq, "plain");
    expectIndicator(sql.isEqual(a, notC, true), p, eq, "inverse");
    // Depths: one squaring and a product tree, or a product tree and one
    // squaring.
    const int tree = static_cast<int>(std::ceil(std::log2(n)));
    // Depth expected is ceil(log2 n) + 1 levels: n = 1 gives 1, n = 5 gives ceil(2.32) + 1 = 4.
    EXPECT_EQ(a[0].getChainIndex() -
                sql.isEqualNoOptimization(a, c).getChainIndex(),
              tree + 1);
    EXPECT_EQ(a[0].getChainIndex() - sql.isEqualInverse(a, notC).getChainIndex(),
              tree + 1);
  }
}

// Every pair of numbers of 1 to 5 bits, the four order comparisons, read as
// unsigned and as two's complement numbers.
TEST(SQLUtilsTest, OrderComparisonsOfAllPairs)
{
  auto he = makeMockup(1024);
  SQLUtils sql(*he);
  for (int n = 1; n <= 5; ++n) {
    const AllPairs p(n);
    const std::vector<CTile> a = p.bits(*he, p.a, false);
    const std::vector<CTile> notC = p.bits(*he, p.c, true);
    for (ComparisonType type :
         {IS_GREATER, IS_SMALLER, IS_GREATER_EQUAL, IS_SMALLER_EQUAL}) {
      // The second operand is always the complement of c; the predicate is checked on the original
      // c values kept in p.
      expectIndicator(sql.bitwiseCompareOptimized(a, notC, type, false), p,
                      [&](int x, int y) { return holds(type, x, y); },
                      "unsigned type " + std::to_string(type));
      // With the signed flag the top bit is a sign: on 3 bits a = 5 reads as -3 and c = 6 as -2.
      expectIndicator(
        sql.bitwiseCompareOptimized(a, notC, type, true), p,
        [&](int x, int y) { return holds(type, p.asSigned(x), p.asSigned(y)); },
        "signed type " + std::to_string(type));
    }
  }
}

// 5 against 3 on 3 bits, and their reading as -3 and 3.
TEST(SQLUtilsTest, FiveAgainstThree)
{
  auto he = makeMockup();
  SQLUtils sql(*he);
  // Each bit is encrypted alone in slot 0; a lists bits lowest first, so 1, 0, 1 is 5, and notC 0,
  // 0, 1 complements 1, 1, 0, which is 3.
  const auto bit = [&](double v) { return encrypt(*he, {v}); };
  const std::vector<CTile> a = {bit(1), bit(0), bit(1)};
  const std::vector<CTile> notC = {bit(0), bit(0), bit(1)};
  // Unsigned 5 against 3: greater and greater-or-equal hold, the other two do not.
  const std::vector<std::pair<ComparisonType, double>> cases = {
    {IS_GREATER, 1}, {IS_SMALLER, 0}, {IS_GREATER_EQUAL, 1},
    {IS_SMALLER_EQUAL, 0}};
  for (const auto& [type, want] : cases)
    EXPECT_NEAR(decrypt(sql.bitwiseCompareOptimized(a, notC, type, false))[0],
                want, 1e-12)
      << type;
  // Signed, 5 on 3 bits is -3, and -3 > 3 is false, so the indicator must be 0.
  EXPECT_NEAR(
    decrypt(sql.bitwiseCompareOptimized(a, notC, IS_GREATER, true))[0], 0,
    1e-12);
}

// IS_EQUAL is not an order comparison, and the operands must match.
TEST(SQLUtilsTest, RefusesWhatItDoesNotCompute)
{
  auto he = makeMockup();
  SQLUtils sql(*he);
  const std::vector<CTile> two = {encrypt(*he, {1}), encrypt(*he, {0})};
  const std::vector<CTile> one = {encrypt(*he, {1})};
  const std::vector<CTile> none;
  // errorOf gives the exception text, which must name the refusal reason rather than just throw.
  EXPECT_NE(errorOf([&] { sql.bitwiseCompareOptimized(two, two, IS_EQUAL, false); })
              .find("not an order comparison"),
            std::string::npos);
  EXPECT_THROW(
    sql.bitwiseCompareOptimized(two, two, static_cast<ComparisonType>(7), false),
    std::invalid_argument);
  // Operands of different lengths (two bits against one) are refused, as they are for equality
  // below.
  EXPECT_THROW(sql.bitwiseCompareOptimized(two, one, IS_GREATER, false),
               std::invalid_argument);
  EXPECT_THROW(sql.isEqual(two, one, false), std::invalid_argument);
  // Empty operands are refused by equality and by the suffix products.
  EXPECT_THROW(sql.isEqual(none, none, true), std::invalid_argument);
  EXPECT_THROW(sql.createSuffixEquals(none, none), std::invalid_argument);
  EXPECT_THROW(sql.isEqBits(two, two, 1, 2), std::invalid_argument);
  EXPECT_THROW(sql.isEqBitsInverse(two, two, 1, 0), std::invalid_argument);
  // A negative iteration count for inverse is refused.
  EXPECT_THROW(sql.inverse(two[0], -1), std::invalid_argument);
}

// The suffix products over random bits against the products in double.
TEST(SQLUtilsTest, SuffixProducts)
{
  auto he = makeMockup();
  SQLUtils sql(*he);
  std::mt19937 gen(5);
  for (int n = 1; n <= 9; ++n) {
    std::vector<std::vector<double>> av(n), bv(n);
    std::vector<CTile> a, b;
    for (int i = 0; i < n; ++i) {
      for (int s = 0; s < he->slotCount(); ++s) {
        av[i].push_back(gen() % 2);
        bv[i].push_back(gen() % 2);
      }
      a.push_back(encrypt(*he, av[i]));
      b.push_back(encrypt(*he, bv[i]));
    }
    // suffix[i] must equal the product of (a_j - b_j) for j from i to n - 1, compared exactly;
    // differences 1, -1, 1 give suffix[2] = 1, suffix[1] = -1, suffix[0] = -1.
    const std::vector<CTile> suffix = sql.createSuffixEquals(a, b);
    ASSERT_EQ(static_cast<int>(suffix.size()), n);
    for (int i = 0; i < n; ++i) {
      const std::vector<double> got = decrypt(suffix[i]);
      for (int s = 0; s < he->slotCount(); ++s) {
        double want = 1;
        for (int j = i; j < n; ++j)
          want *= av[j][s] - bv[j][s];
        ASSERT_EQ(got[s], want) << "n=" << n << " i=" << i << " slot " << s;
      }
    }
  }
}

// One bit: 1 - (a - b)^2, (a - b)^2 and a comparison without lower bits.
TEST(SQLUtilsTest, OneBit)
{
  auto he = makeMockup();
  SQLUtils sql(*he);
  const std::vector<CTile> a = {encrypt(*he, {0, 0, 1, 1})};
  const std::vector<CTile> b = {encrypt(*he, {0, 1, 0, 1})};
  // isEqualInverse gets b directly here, so its (a - b)^2 is 1 where a equals the number whose
  // complement b is.
  const std::vector<double> plain = decrypt(sql.isEqualNoOptimization(a, b));
  const std::vector<double> inv = decrypt(sql.isEqualInverse(a, b));
  const std::vector<double> gt =
    decrypt(sql.bitwiseCompareOptimized(a, b, IS_GREATER, false));
  const std::vector<double> av = {0, 0, 1, 1}, bv = {0, 1, 0, 1};
  for (int s = 0; s < 4; ++s) {
    const double d = av[s] - bv[s];
    EXPECT_EQ(plain[s], 1 - d * d);
    EXPECT_EQ(inv[s], d * d);
    // b holds the complement of c: a > c exactly where a = 1 and b = 1.
    EXPECT_EQ(gt[s], av[s] * bv[s]);
  }
}

TEST(SQLUtilsTest, Inverse)
{
  auto he = makeMockup();
  SQLUtils sql(*he);
  std::vector<double> xs;
  for (int s = 0; s < he->slotCount(); ++s)
    xs.push_back(0.05 + 1.9 * s / he->slotCount());
  const CTile x = encrypt(*he, xs);
  for (int k = 0; k <= 6; ++k) {
    const std::vector<double> got = decrypt(sql.inverse(x, k));
    for (size_t s = 0; s < xs.size(); ++s) {
      // The reference is the geometric partial sum (1 - (1 - x)^(2^(k+1))) / x; k = 0 gives (1 -
      // (1 - x)^2) / x = 2 - x, checked directly below.
      const double want =
        (1 - std::pow(1 - xs[s], std::pow(2.0, k + 1))) / xs[s];
      ASSERT_NEAR(got[s], want, 1e-9) << "k=" << k << " x=" << xs[s];
    }
  }
  const std::vector<double> r0 = decrypt(sql.inverse(x, 0));
  EXPECT_NEAR(r0[3], 2 - xs[3], 1e-12);
  // Inside (0.5, 1.5) eight iterations give 1/x.
  const std::vector<double> r8 = decrypt(sql.inverse(x, 8));
  for (size_t s = 0; s < xs.size(); ++s)
    if (xs[s] > 0.5 && xs[s] < 1.5) {
      EXPECT_NEAR(r8[s], 1 / xs[s], 1e-12);
    }
}

// Several numbers compared with one at once: each result is the indicator
// of its own number (the stages must not mix numbers or bits), at the chain
// index of a comparison alone; an operand of another length is refused
// before any work.
TEST(SQLUtilsTest, ManyNumbersAtOnce)
{
  auto he = makeMockup(64);
  SQLUtils sql(*he);
  std::mt19937 gen(3);
  for (int n : {1, 2, 5, 8}) {
    // Values are drawn from [0, 2^n), so each fits in n bits.
    const int size = 1 << n;
    const auto bitsOf = [&](const std::vector<int>& values, bool complement) {
      std::vector<CTile> res;
      for (int i = 0; i < n; ++i) {
        std::vector<double> v;
        for (int x : values)
          v.push_back(((x >> i) & 1) != (complement ? 1 : 0) ? 1 : 0);
        res.push_back(encrypt(*he, v));
      }
      return res;
    };
    std::vector<int> c;
    std::vector<std::vector<int>> values(3);
    for (int s = 0; s < he->slotCount(); ++s) {
      c.push_back(int(gen() % size));
      for (auto& v : values)
        v.push_back(int(gen() % size));
    }
    std::vector<std::vector<CTile>> numbers;
    for (const auto& v : values)
      numbers.push_back(bitsOf(v, false));
    // The pointers are taken only after numbers is fully built, so no later push_back can move the
    // vectors they point into.
    std::vector<const std::vector<CTile>*> as;
    for (const auto& a : numbers)
      as.push_back(&a);
    const std::vector<CTile> plainC = bitsOf(c, false);
    const std::vector<CTile> notC = bitsOf(c, true);
    // Two's complement reading on n bits: values from size / 2 upward are shifted down by size.
    const auto asSigned = [&](int v) { return v >= size / 2 ? v - size : v; };
    const auto expect = [&](const std::vector<CTile>& got, const CTile& alone,
                            const std::function<bool(int, int)>& holdsFor,
                            const std::string& what) {
      ASSERT_EQ(got.size(), numbers.size()) << what;
      for (size_t k = 0; k < got.size(); ++k) {
        // Each batched result must sit at the chain index of a single comparison, so batching must
        // cost no extra depth.
        EXPECT_EQ(got[k].getChainIndex(), alone.getChainIndex()) << what;
        const std::vector<double> d = decrypt(got[k]);
        for (int s = 0; s < he->slotCount(); ++s)
          ASSERT_NEAR(d[s], holdsFor(values[k][s], c[s]) ? 1 : 0, 1e-9)
            << what << " bits=" << n << " number " << k << " slot " << s;
      }
    };
    const auto eq = [](int x, int y) { return x == y; };
    // The lone comparison of numbers[0] only supplies the chain index to match; its values are not
    // checked here.
    expect(sql.isEqualEach(as, plainC, false),
           sql.isEqual(numbers[0], plainC, false), eq, "plain equality");
    expect(sql.isEqualEach(as, notC, true), sql.isEqual(numbers[0], notC, true),
           eq, "inverse equality");
    for (ComparisonType type :
         {IS_GREATER, IS_SMALLER, IS_GREATER_EQUAL, IS_SMALLER_EQUAL})
      for (bool signedTopBit : {false, true})
        expect(sql.bitwiseCompareOptimizedEach(as, notC, type, signedTopBit),
               sql.bitwiseCompareOptimized(numbers[0], notC, type, signedTopBit),
               [&](int x, int y) {
                 return signedTopBit ? holds(type, asSigned(x), asSigned(y))
                                     : holds(type, x, y);
               },
               "type " + std::to_string(type) +
                 (signedTopBit ? " signed" : ""));
  }
  const std::vector<CTile> two = {encrypt(*he, {1}), encrypt(*he, {0})};
  const std::vector<CTile> three = {two[0], two[1], two[0]};
  // three has three bits against two, so the batch is refused as a whole.
  EXPECT_THROW(
    sql.bitwiseCompareOptimizedEach({&two, &three}, two, IS_GREATER, true),
    std::invalid_argument);
  EXPECT_THROW(sql.isEqualEach({&two, &three}, two, true),
               std::invalid_argument);
  // An empty batch yields an empty result instead of an error.
  EXPECT_TRUE(sql.isEqualEach({}, two, true).empty());
}
