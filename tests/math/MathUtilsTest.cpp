/*
 * Tests the MathUtils helpers: modulo and ceiling division with negative operands, convolution
 * output size, power-of-two rounding, tolerant comparisons, permutation filling, vector inversion,
 * bounded random integers, the checked double-to-int cast and the stream form of an int vector.
 * Table-driven cases hold the expected results beside the inputs, and invalid inputs are matched
 * against the assertion or exception text they produce.
 */
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"
#include "TensorTestUtils.h"

namespace tilecrypt {
namespace {

TEST(MathUtilsTest, IntegerModuloAndCeilingDivision)
{
  struct Case
  {
    int a, b, mod, ceil;
  };
  // mod gives a non-negative remainder here: -1 mod 3 is 2 and -7 mod 2 is 1. Ceiling division
  // rounds the exact quotient up: 7/2 gives 4, -7/2 gives -3 and -3/3 is exactly -1.
  for (const Case& c : std::vector<Case>{{-1, 3, 2, 0},
                                         {7, 3, 1, 3},
                                         {-3, 3, 0, -1},
                                         {7, 2, 1, 4},
                                         {-7, 2, 1, -3},
                                         {0, 5, 0, 0}}) {
    EXPECT_EQ(MathUtils::mod(c.a, c.b), c.mod) << c.a << " mod " << c.b;
    EXPECT_EQ(MathUtils::integerDivisionCeil(c.a, c.b), c.ceil) << c.a << "/" << c.b;
  }
  // Negative denominators work too: -7/-2 = 3.5 rounds up to 4 and 7/-2 = -3.5 rounds up to -3.
  EXPECT_EQ(MathUtils::integerDivisionCeil(-7, -2), 4);
  EXPECT_EQ(MathUtils::integerDivisionCeil(7, -2), -3);
  // INT_MIN mod -1 is expected to give 0; the plain INT_MIN % -1 would overflow.
  EXPECT_EQ(MathUtils::mod(std::numeric_limits<int>::min(), -1), 0);
  // The double overload also returns a non-negative result: -1.5 mod 1 is 0.5.
  EXPECT_DOUBLE_EQ(MathUtils::mod(-1.5, 1.0), 0.5);
  expectAssert([] { MathUtils::mod(1, 0); }, "modulus != 0");
  expectAssert([] { MathUtils::mod(1.0, 0.0); }, "modulus != 0.0");
  expectAssert([] { MathUtils::integerDivisionCeil(1, 0); }, "denominator != 0");
}

TEST(MathUtilsTest, ConvolutionOutputSize)
{
  // Input 5, filter 3, stride 1 and padding 1 on each side give (5 + 1 + 1 - 3) / 1 + 1 = 5;
  // stride 2 without padding gives (5 - 3) / 2 + 1 = 2.
  EXPECT_EQ(MathUtils::getConvolutionOutputSize(5, 3, 1, 1, 1), 5);
  EXPECT_EQ(MathUtils::getConvolutionOutputSize(5, 3, 2, 0, 0), 2);
  expectThrowWith<std::invalid_argument>(
      [] { MathUtils::getConvolutionOutputSize(5, 3, 1, -1, 0); }, "Illegal padding");
  expectThrowWith<std::invalid_argument>(
      [] { MathUtils::getConvolutionOutputSize(5, 3, 0, 0, 0); }, "Illegal stride");
}

TEST(MathUtilsTest, PowersOfTwo)
{
  // The top bit of a 64-bit unsigned long, the largest power of two it holds.
  const unsigned long p63 = 1UL << 63;
  // 0 stays 0 when rounding in either direction rather than becoming 1.
  EXPECT_EQ(MathUtils::roundUpToPowerOf2(0), 0UL);
  EXPECT_EQ(MathUtils::roundUpToPowerOf2(1), 1UL);
  EXPECT_EQ(MathUtils::roundUpToPowerOf2(5), 8UL);
  // 2^63 is already a power of two; any larger value has no representable power to round up to, so
  // it throws with the value in the message.
  EXPECT_EQ(MathUtils::roundUpToPowerOf2(p63), p63);
  expectThrowWith<std::invalid_argument>(
      [&] { MathUtils::roundUpToPowerOf2(p63 + 1); },
      "Can't round up, value to large: 9223372036854775809");
  EXPECT_EQ(MathUtils::roundDownToPowerOf2(5), 4UL);
  EXPECT_EQ(MathUtils::roundDownToPowerOf2(0), 0UL);
  // All bits set rounds down to the top bit.
  EXPECT_EQ(MathUtils::roundDownToPowerOf2(~0UL), p63);
  EXPECT_FALSE(MathUtils::isPowerOf2(0));
  EXPECT_TRUE(MathUtils::isPowerOf2(1));
  EXPECT_FALSE(MathUtils::isPowerOf2(6));
}

TEST(MathUtilsTest, TolerantComparisons)
{
  const double nan = std::nan("");
  EXPECT_TRUE(MathUtils::isInt(3.0));
  EXPECT_FALSE(MathUtils::isInt(3.5));
  // Only integers strictly between INT_MIN and INT_MAX count: both ends are refused while -INT_MAX
  // is accepted.
  EXPECT_FALSE(MathUtils::isInt(2147483647.0));
  EXPECT_TRUE(MathUtils::isInt(-2147483647.0));
  EXPECT_FALSE(MathUtils::isInt(-2147483648.0));
  EXPECT_FALSE(MathUtils::isInt(nan));
  EXPECT_FALSE(MathUtils::isInt(INFINITY));

  // Near zero the tolerance acts as an absolute bound (1e-12 against 1e-10); for large values as a
  // relative one, since 1000 and 1000.05 differ by 5e-5 relative, under 1e-4. NaN never compares
  // equal.
  EXPECT_TRUE(MathUtils::isEqual(0, 1e-12, 1e-10));
  EXPECT_TRUE(MathUtils::isEqual(1000, 1000.05, 1e-4));
  EXPECT_FALSE(MathUtils::isEqual(1, 1.1, 0.01));
  EXPECT_FALSE(MathUtils::isEqual(nan, nan, 1));
  EXPECT_FALSE(MathUtils::isEqual(0, nan, 1));
  // isLess needs a gap beyond the tolerance: 1 and 1.001 count as equal at 0.01, so 1 is not less,
  // and isLessOrEqual accepts 1.001 against 1.
  EXPECT_TRUE(MathUtils::isLess(1, 2, 0.01));
  EXPECT_FALSE(MathUtils::isLess(1, 1.001, 0.01));
  EXPECT_TRUE(MathUtils::isLessOrEqual(1.001, 1, 0.01));
  EXPECT_FALSE(MathUtils::isLessOrEqual(2, 1, 0.01));

  // Two zeros give 0 instead of a division by zero; 2 and 1 give the difference 1 over 2.
  EXPECT_EQ(MathUtils::getRelativeError(0, 0), 0);
  EXPECT_EQ(MathUtils::getRelativeError(2, 1), 0.5);
  // The second argument counts significant digits, so 3 gives 3.14.
  EXPECT_EQ(MathUtils::toString(3.14159, 3), "3.14");
}

TEST(MathUtilsTest, FillPermAndInverse)
{
  std::vector<int> p1 = {-1, 0, -1, -1};
  // Fixed entries stay put and the free slots receive the unused values, so the result is a
  // permutation: {-1,0,-1,-1} becomes {1,0,2,3} and {2,-1,-1} becomes {2,1,0}.
  MathUtils::fillPerm(p1);
  EXPECT_EQ(p1, (std::vector<int>{1, 0, 2, 3}));
  std::vector<int> p2 = {2, -1, -1};
  MathUtils::fillPerm(p2);
  EXPECT_EQ(p2, (std::vector<int>{2, 1, 0}));

  // Element-wise reciprocal; -0.0 counts as zero and throws.
  EXPECT_EQ(MathUtils::getInverse({2, 0.5}), (std::vector<double>{0.5, 2}));
  expectThrowWith<std::invalid_argument>(
      [] { MathUtils::getInverse({1, -0.0}); },
      "Cannot inverse vector that contains zero value(s)");
}

TEST(MathUtilsTest, RandomIntegersStayInRange)
{
  std::mt19937 gen(7);
  for (int i = 0; i < 200; ++i) {
    // One overload uses no caller generator and the other takes the engine; both bounds are
    // inclusive.
    int a = MathUtils::randInt(100000, 999999);
    EXPECT_GE(a, 100000);
    EXPECT_LE(a, 999999);
    int b = MathUtils::randInt(-2, 2, gen);
    EXPECT_GE(b, -2);
    EXPECT_LE(b, 2);
  }
  // Equal bounds yield that value, and reversed bounds fail an assertion.
  EXPECT_EQ(MathUtils::randInt(5, 5), 5);
  expectAssert([] { MathUtils::randInt(2, 1); }, "a <= b");
}

TEST(MathUtilsTest, SafeCastAcceptsOnlyNearIntegers)
{
  EXPECT_EQ(MathUtils::safeCast(2.0), 2);
  // The results fit a cast that drops the fraction and then checks the input is within a small
  // tolerance of it: 2.0000001 casts to 2 and passes, while 2.9999999 would cast to 2 and lies too
  // far off.
  EXPECT_EQ(MathUtils::safeCast(2.0000001), 2);
  EXPECT_EQ(MathUtils::safeCast(-3.0), -3);
  EXPECT_EQ(MathUtils::safeCast(-0.0), 0);
  EXPECT_EQ(MathUtils::safeCast(2147483647.0), 2147483647);
  // Fractions, values outside int range, NaN and infinity all fail the tolerance assertion.
  for (double v : {2.5, 2.9999999, -0.5, 1e12, -1e12,
                   std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()})
    expectAssert([v] { MathUtils::safeCast(v); }, "fabs(v - res) < eps");
}

TEST(MathUtilsTest, IntVectorStreamForm)
{
  std::ostringstream out;
  out << std::vector<int>{2, 3} << std::vector<int>{};
  // An int vector prints as bracketed values separated by a comma and space; an empty one prints
  // as [].
  EXPECT_EQ(out.str(), "[2, 3][]");
}

} // namespace
} // namespace tilecrypt
