/*
 * Checks the cleartext approximation helpers of PlainPolyApprox on scalars and on small
 * one-dimensional tensors, against exact values or fixed reference numbers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "math/PlainPolyApprox.h"

using namespace tilecrypt;

namespace {

DoubleTensor vec(const std::vector<double>& vals)
{
  DoubleTensor t({static_cast<int>(vals.size())});
  t.init(vals, true);
  return t;
}

} // namespace

TEST(PlainPolyApproxTest, GoldschmitInverseSqrt)
{
  // An input of 1.0 with bound 1.0 gives exactly 1.0 for any iteration count, zero included.
  for (int n : {0, 1, 2, 7})
    EXPECT_EQ(PlainPolyApprox::goldschmitInverseSqrt(1.0, n, 1.0), 1.0);
  EXPECT_EQ(PlainPolyApprox::goldschmitInverseSqrt(0.25, 1, 1.0), 1.955078125);
  EXPECT_NEAR(PlainPolyApprox::goldschmitInverseSqrt(0.25, 2, 1.0), 1.99850,
              1e-5);
  // For 0.25 the result nears 1/sqrt(0.25) = 2 as iterations grow: about 1.955 after one, 1.9985
  // after two, and 2 within 1e-15 after six.
  EXPECT_NEAR(PlainPolyApprox::goldschmitInverseSqrt(0.25, 6, 1.0), 2.0, 1e-15);
  for (int n : {1, 3, 5})
    EXPECT_EQ(PlainPolyApprox::goldschmitInverseSqrt(4.0, n, 4.0), 0.5);

  DoubleTensor t = vec({0.25, 4.0, 1.0});
  PlainPolyApprox::goldschmitInverseSqrt(t, 6, 4.0);
  // The tensor overload works element by element; with the bound raised to 4.0, six iterations
  // bring 0.25 only within 1e-2 of 2.
  EXPECT_NEAR(t.at(0), 2.0, 1e-2);
  EXPECT_EQ(t.at(1), 0.5);
  EXPECT_EQ(t.at(2), PlainPolyApprox::goldschmitInverseSqrt(1.0, 6, 4.0));
}

TEST(PlainPolyApproxTest, PolyEval)
{
  DoubleTensor t = vec({0, 1, 2});
  // Coefficients are in ascending powers: 1 + 2x + 3x^2 gives 1, 6 and 17 for x = 0, 1, 2.
  PlainPolyApprox::polyEvalPlainInPlace(t, {1, 2, 3});
  EXPECT_EQ(t.getFlattened(true), std::vector<double>({1, 6, 17}));
  // An empty coefficient list turns every element into zero.
  PlainPolyApprox::polyEvalPlainInPlace(t, {});
  EXPECT_EQ(t.getFlattened(true), std::vector<double>({0, 0, 0}));
}

TEST(PlainPolyApproxTest, ReluAndGelu)
{
  DoubleTensor r = vec({5, -5, 0});
  // The result is not exact away from zero: 5 becomes about 4.9983 and -5 about -0.0017.
  PlainPolyApprox::reluBySign15(r, 10);
  EXPECT_NEAR(r.at(0), 4.9983, 1e-4);
  EXPECT_NEAR(r.at(1), -0.0017, 1e-4);
  EXPECT_EQ(r.at(2), 0.0);

  DoubleTensor g = vec({0, 1, -1, 20});
  DoubleTensor before = g;
  // A range of 29.5 is refused even though every input lies inside it; the inner handler checks
  // the message and then rethrows so EXPECT_THROW still sees the exception.
  EXPECT_THROW(
      {
        try {
          PlainPolyApprox::geluBySigmoid(g, 29.5);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(),
                       "GeLU approximation currently supports only range of "
                       "[-30,30]");
          throw;
        }
      },
      std::runtime_error);
  // The refused call must leave the tensor untouched.
  EXPECT_EQ(g.getFlattened(true), before.getFlattened(true));

  PlainPolyApprox::geluBySigmoid(g, 30);
  EXPECT_EQ(g.at(0), 0.0);
  EXPECT_NEAR(g.at(1), 0.80387, 1e-5);
  EXPECT_NEAR(g.at(2), -0.19613, 1e-5);
  EXPECT_NEAR(g.at(3), 20.0, 1e-3);
}
