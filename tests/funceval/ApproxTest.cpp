/*
 * Checks FunctionEvaluator's polynomial approximations of sign, comparison, absolute value, ReLU,
 * sigmoid, GELU, inverse, square root and one-hot encoding on a mockup HE context. Each case
 * encrypts cleartext points at the top chain index through the fixture's run helper, applies the
 * operation and decrypts. It then compares the result slot by slot with a cleartext formula using
 * maxError, and checks how many chain indexes the operation consumed. Refused calls must throw a
 * given message or type and leave their ciphertext unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "FuncEvalTestUtils.h"
#include "hebase/PTile.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/PlainPolyApprox.h"

using namespace tilecrypt;
using namespace tilecrypt::funceval_test;

namespace {

// Cleartext references for comparison; signRef gives 0 at exactly 0.
double sigmoidRef(double x) { return 1 / (1 + std::exp(-x)); }

double geluRef(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }

double signRef(double x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }

/// Product of the factors of a sign15 table at x.
double product(const std::vector<std::vector<double>>& polys, double x)
{
  // Multiplies the values of every factor at x; evalPoly takes coefficients in ascending order of
  // power.
  double r = 1;
  for (const auto& p : polys)
    r *= evalPoly(p, x);
  return r;
}

// The expanded sign steps.
double f3(double x)
{
  // The baby and giant sign steps are written out as explicit odd polynomials, so the encrypted
  // evaluation is checked against formulas independent of FunctionEvaluator's own code.
  return (35 * x - 35 * std::pow(x, 3) + 21 * std::pow(x, 5) -
          5 * std::pow(x, 7)) / 16;
}
double g3(double x)
{
  return (4589 * x - 16577 * std::pow(x, 3) + 25614 * std::pow(x, 5) -
          12860 * std::pow(x, 7)) / 1024;
}
double g1(double x) { return (2126 * x - 1359 * std::pow(x, 3)) / 1024; }

class ApproxTest : public ::testing::Test
{
protected:
  // 64 slots and a top chain index of 60, enough for the deepest chain used here (24 levels for
  // the square root).
  static constexpr int SLOTS = 64;
  static constexpr int TOP = 60;
  // Each test gets a fresh context. he is declared before fe because fe is built from *he and
  // members are initialised in declaration order.
  std::shared_ptr<MockupContext> he = makeMockup(SLOTS, TOP);
  FunctionEvaluator fe{*he, VERBOSITY_NONE};

  /// Runs op on an encryption of xs at the top chain index; returns the
  /// decrypted result and sets depth to the chain indexes consumed.
  std::vector<double> run(const std::vector<double>& xs,
                          const std::function<void(CTile&)>& op,
                          int* depth = nullptr)
  {
    // Encrypting at TOP makes TOP minus the final chain index the number of levels the operation
    // consumed.
    CTile c = encrypt(*he, xs, TOP);
    op(c);
    if (depth)
      *depth = TOP - c.getChainIndex();
    return decrypt(c);
  }

  /// Points of [lo, hi] at least gap away from 0.
  static std::vector<double> awayFromZero(double lo, double hi, double gap)
  {
    // Samples SLOTS + 1 evenly spaced points, drops those closer than gap to 0, and pads with hi
    // back to exactly SLOTS. For [-4, 4] the step is 0.125, so -0.125, 0 and 0.125 are dropped and
    // two copies of 4 are appended.
    std::vector<double> v;
    for (double x : grid(lo, hi, SLOTS + 1))
      if (std::abs(x) >= gap)
        v.push_back(x);
    v.resize(SLOTS, hi);
    return v;
  }
};

} // namespace

TEST_F(ApproxTest, SignStepsAreTheirPolynomials)
{
  std::vector<double> xs = grid(-1, 1, SLOTS);
  struct Case
  {
    std::function<void(CTile&)> op;
    std::function<double(double)> f;
    int depth;
  };
  // Passing true maps a step's output y to y / 2 + 0.5 at no extra depth. signInPlace(c, gRep,
  // fRep, scale, half) divides by scale, applies g3 gRep times and then f3 fRep times, each step
  // costing 3 levels. Scaling by 1 is free and other scales cost one level, so (2, 2, 1) uses 12
  // levels and (1, 1, 2.5) uses 1 + 3 + 3 = 7.
  const std::vector<Case> cases = {
    {[&](CTile& c) { fe.signBaby(c, 3, false); }, f3, 3},
    {[&](CTile& c) { fe.signBaby(c, 3, true); },
     [](double x) { return f3(x) / 2 + 0.5; }, 3},
    {[&](CTile& c) { fe.signGiant(c, 3, false); }, g3, 3},
    {[&](CTile& c) { fe.signGiant(c, 3, true); },
     [](double x) { return g3(x) / 2 + 0.5; }, 3},
    {[&](CTile& c) { fe.signGiant(c, 1, false); }, g1, 2},
    {[&](CTile& c) { fe.signGiant(c, 1, true); },
     [](double x) { return g1(x) / 2 + 0.5; }, 2},
    {[&](CTile& c) { fe.signInPlace(c, 0, 1, 1, true); },
     [](double x) { return f3(x) / 2 + 0.5; }, 3},
    {[&](CTile& c) { fe.signInPlace(c, 1, 0, 1, true); },
     [](double x) { return g3(x) / 2 + 0.5; }, 3},
    {[&](CTile& c) { fe.signInPlace(c, 2, 2, 1, true); },
     [](double x) { return f3(f3(g3(g3(x)))) / 2 + 0.5; }, 12},
    {[&](CTile& c) { fe.signInPlace(c, 1, 1, 2.5, false); },
     [](double x) { return f3(g3(x / 2.5)); }, 7},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    int depth = 0;
    std::vector<double> got = run(xs, cases[i].op, &depth);
    // The mockup's result must match the closed form to 1e-12 across [-1, 1].
    EXPECT_LT(maxError(got, xs, cases[i].f), 1e-12) << i;
    EXPECT_EQ(depth, cases[i].depth) << i;
  }

  // c is encrypted at the default chain index and used only for refused calls; it is checked
  // unchanged at the end.
  CTile c = encrypt(*he, xs);
  EXPECT_EQ(errorOf([&] { fe.signGiant(c, 2, false); }),
            "Giant step functions for sign (g1, g2, ...) supported only for "
            "index 1 or 3 (i.e. g1 or g3)");
  EXPECT_EQ(errorOf([&] { fe.signBaby(c, 1, false); }),
            "baby step functions for sign (f1, f2, ...) supported only for "
            "index 3 (i.e. f3)");
  // Both repetition counts zero, or either one negative, are refused with the same message.
  for (auto reps : {std::pair<int, int>{0, 0}, {-1, 2}, {2, -1}})
    EXPECT_EQ(errorOf([&] { fe.signInPlace(c, reps.first, reps.second, 1, false); }),
              "FunctionEvaluator::signInPlace - given gRep and fRep are invalid.");
  // A zero or negative scale throws invalid_argument.
  EXPECT_THROW(fe.signInPlace(c, 1, 1, 0, false), std::invalid_argument);
  EXPECT_THROW(fe.signInPlace(c, 1, 1, -2, false), std::invalid_argument);
  EXPECT_EQ(decrypt(c), xs);
}

TEST_F(ApproxTest, SignComparisonAndAbs)
{
  // Away from 0 the composite is the sign within 1e-6.
  std::vector<double> xs = awayFromZero(-4, 4, 0.2);
  // The gap of 0.2 keeps points out of the region near 0, where the composite has not yet reached
  // ±1.
  std::vector<double> got = run(xs, [&](CTile& c) {
    c = fe.sign(c, 2, 2, 4, false);
  });
  EXPECT_LT(maxError(got, xs, signRef), 1e-6);

  got = run(xs, [&](CTile& c) { c = fe.abs(c, 2, 2, 4); });
  EXPECT_LT(maxError(got, xs, [](double x) { return std::abs(x); }), 4e-6);

  // compare(a, b): 1 where a > b, 0 where a < b, 0.5 where equal.
  std::vector<double> a = grid(-1, 1, SLOTS);
  std::vector<double> b(SLOTS);
  for (int i = 0; i < SLOTS; ++i)
    b[i] = i % 3 == 0 ? a[i] : a[i] + (i % 3 == 1 ? 0.5 : -0.5);
  CTile ca = encrypt(*he, a, TOP);
  CTile cb = encrypt(*he, b, TOP);
  PTile pb(*he);
  Encoder(*he).encode(pb, b);
  // The second operand may be a ciphertext or a plaintext, and both must give the same results.
  for (const Tile* other : std::vector<const Tile*>{&cb, &pb}) {
    std::vector<double> r = decrypt(fe.compare(ca, *other, 2, 2, 2));
    for (int i = 0; i < SLOTS; ++i)
      EXPECT_NEAR(r[i], i % 3 == 0 ? 0.5 : (i % 3 == 1 ? 0 : 1), 1e-6) << i;
  }
  // Zero repetitions for both steps are refused, and the next check shows ca untouched.
  EXPECT_THROW(fe.compareInPlace(ca, cb, 0, 0, 2), std::invalid_argument);
  EXPECT_EQ(decrypt(ca), a);
}

// Check values: B(A(0.1)) = 0.498328, B(A(0.01)) = 0.310456;
// p3(p2(p1(0.01))) = 0.99974, p3(p2(p1(0.003))) = 0.98720.
TEST_F(ApproxTest, CompositeSignTables)
{
  // The tables are first checked in cleartext, applying the B product after the A product as the
  // heading comment gives.
  EXPECT_NEAR(product(FunctionEvaluator::sign15Bpolys,
                      product(FunctionEvaluator::sign15Apolys, 0.1)),
              0.498328, 5e-7);
  EXPECT_NEAR(product(FunctionEvaluator::sign15Bpolys,
                      product(FunctionEvaluator::sign15Apolys, 0.01)),
              0.310456, 5e-7);

  std::vector<double> xs = {0.1, 0.01, -0.01, 0.003, -0.5, 1, 0.25, -0.1};
  xs.resize(SLOTS, 0.5);
  int depth = 0;
  std::vector<double> got = run(xs, [&](CTile& c) {
    // Applying the A table and then the B table costs 8 levels together. The result is odd in x,
    // so -0.01 gives the negative of the value at 0.01.
    FunctionEvaluator::evalProductOfPolyDeg4Or3(c, FunctionEvaluator::sign15Apolys);
    FunctionEvaluator::evalProductOfPolyDeg4Or3(c, FunctionEvaluator::sign15Bpolys);
  }, &depth);
  EXPECT_NEAR(got[0], 0.498328, 5e-7);
  EXPECT_NEAR(got[1], 0.310456, 5e-7);
  EXPECT_NEAR(got[2], -0.310456, 5e-7);
  EXPECT_EQ(depth, 8);

  // The call costs 12 levels, and the slots at ±0.01 and 0.003 match the heading's check values.
  got = run(xs, [&](CTile& c) { fe.compositeRemezDepth12SignInPlace(c, 1, false); },
            &depth);
  EXPECT_NEAR(got[1], 0.99974, 5e-6);
  EXPECT_NEAR(got[2], -0.99974, 5e-6);
  EXPECT_NEAR(got[3], 0.98720, 5e-6);
  EXPECT_EQ(depth, 12);
  // With true, this variant halves the result without adding 0.5, unlike signBaby and signGiant.
  std::vector<double> half = run(xs, [&](CTile& c) {
    c = fe.compositeRemezDepth12Sign(c, 1, true);
  });
  for (int i = 0; i < SLOTS; ++i)
    EXPECT_NEAR(half[i], got[i] / 2, 1e-12);

  // On [-1, 1] at least 0.01 away from 0 the composite is the sign within
  // 3e-4.
  std::vector<double> ys = awayFromZero(-3, 3, 0.03);
  // ys spans [-3, 3] and is passed 3, so its gap of 0.03 becomes the 0.01 of the comment above
  // after dividing by 3.
  got = run(ys, [&](CTile& c) { fe.compositeRemezDepth12SignInPlace(c, 3, false); });
  EXPECT_LT(maxError(got, ys, signRef), 3e-4);
}

TEST_F(ApproxTest, LowDegreeFactors)
{
  std::vector<double> xs = grid(-1, 1, SLOTS);
  int depth = 0;
  std::vector<double> got = run(xs, [&](CTile& c) {
    // Coefficients are in ascending order of power, so {0, 1, 0, 1} is x + x^3.
    FunctionEvaluator::deg3PolyEvalInPlace(c, {0, 1, 0, 1});
  }, &depth);
  EXPECT_LT(maxError(got, xs, [](double x) { return x + x * x * x; }), 1e-12);
  EXPECT_EQ(depth, 2); // integer coefficients cost no level

  CTile c = encrypt(*he, xs);
  // Five coefficients exceed degree 3.
  EXPECT_EQ(errorOf([&] {
              FunctionEvaluator::deg3PolyEvalInPlace(c, {1, 2, 3, 4, 5});
            }),
            "Expecting polynomial of degree 3 or lower");
  // A zero, absent or empty cubic coefficient is refused with one message.
  for (const auto& bad : std::vector<std::vector<double>>{{1, 2, 3, 0}, {1, 2, 3}, {}})
    EXPECT_EQ(errorOf([&] { FunctionEvaluator::deg3PolyEvalInPlace(c, bad); }),
              "Expecting non negligent coefficient for monom of degree 3");

  // The factors are a degree-3 polynomial and a monic degree-4 polynomial with a non-zero x^3
  // coefficient; their product costs 3 levels.
  const std::vector<std::vector<double>> factors = {{1, 2, 3, 4.5},
                                                    {1, 2, 3, 4.5, 1}};
  got = run(xs, [&](CTile& t) {
    FunctionEvaluator::evalProductOfPolyDeg4Or3(t, factors);
  }, &depth);
  EXPECT_LT(maxError(got, xs, [&](double x) { return product(factors, x); }),
            1e-12);
  EXPECT_EQ(depth, 3);

  const std::string msg =
    "Expecting polynomial of degree 3 or a polynomial of degree 4 with a "
    "non-zero coefficient for x^3 and a coefficient of 1 for x^4.";
  // The refused factors have an x^4 coefficient of 2, an x^3 coefficient of 0, too few
  // coefficients, or degree 5. Each sits second after a valid factor, so factors past the first
  // are checked too.
  for (const auto& bad : std::vector<std::vector<double>>{
         {1, 2, 3, 4, 2}, {1, 2, 3, 0}, {1, 2, 3}, {1, 2, 3, 4, 1, 1}})
    EXPECT_EQ(errorOf([&] {
                FunctionEvaluator::evalProductOfPolyDeg4Or3(c, {{1, 2, 3, 4}, bad});
              }),
              msg);
  // An empty factor list throws invalid_argument.
  EXPECT_THROW(FunctionEvaluator::evalProductOfPolyDeg4Or3(c, {}),
               std::invalid_argument);
  EXPECT_EQ(decrypt(c), xs);
}

TEST_F(ApproxTest, ReluSigmoidGelu)
{
  // ReLU: the same values as the cleartext approximation; within 2e-3 of
  // max(x, 0) per unit of range.
  for (double range : {1.0, 10.0}) {
    std::vector<double> xs = grid(-range, range, SLOTS);
    int depth = 0;
    // For each range, the encrypted result must match PlainPolyApprox::reluBySign15 on the same
    // points to 1e-9.
    std::vector<double> got =
      run(xs, [&](CTile& c) { fe.reluBySign15(c, range); }, &depth);
    DoubleTensor plain({SLOTS});
    for (int i = 0; i < SLOTS; ++i)
      plain.at(i) = xs[i];
    PlainPolyApprox::reluBySign15(plain, range);
    for (int i = 0; i < SLOTS; ++i)
      EXPECT_NEAR(got[i], plain.at(i), 1e-9);
    EXPECT_LT(maxError(got, xs, [](double x) { return std::max(x, 0.0); }),
              2e-3 * range);
    EXPECT_EQ(depth, range == 1 ? 9 : 10); // scaling by 1 costs nothing
  }

  // Sigmoid and GELU through the sign steps, on [-30, 30].
  std::vector<double> xs = grid(-30, 30, SLOTS);
  int depth = 0;
  std::vector<double> got =
    run(xs, [&](CTile& c) { fe.sigmoidBySignScaled(c, 30, 1); }, &depth);
  EXPECT_LT(maxError(got, xs, sigmoidRef), 0.045);
  // The expected value is f3(g1(g3(x / SIGMOID_FROM_SIGN_SCALE))) / 2 + 0.5. Its cost is 3 + 2 + 3
  // levels for the steps plus one for the scaling, giving the 9 checked below.
  EXPECT_LT(maxError(got, xs,
                     [](double x) {
                       return f3(g1(g3(x / FunctionEvaluator::SIGMOID_FROM_SIGN_SCALE))) /
                                2 + 0.5;
                     }),
            1e-12);
  EXPECT_EQ(depth, 9);

  // GELU must match PlainPolyApprox::geluBySigmoid to 1e-6, but the exact GELU only to 0.17.
  got = run(xs, [&](CTile& c) { fe.geluBySigmoid(c, 30); });
  DoubleTensor plain({SLOTS});
  for (int i = 0; i < SLOTS; ++i)
    plain.at(i) = xs[i];
  PlainPolyApprox::geluBySigmoid(plain, 30);
  for (int i = 0; i < SLOTS; ++i)
    EXPECT_NEAR(got[i], plain.at(i), 1e-6);
  EXPECT_LT(maxError(got, xs, geluRef), 0.17);

  CTile c = encrypt(*he, xs);
  // Any range other than 30, even 29.9, is refused; ReLU with range 0 throws invalid_argument.
  const std::string msg =
    "Sigmoid approximation currently supports only range of [-30,30]";
  EXPECT_EQ(errorOf([&] { fe.sigmoidBySignScaled(c, 20, 1); }), msg);
  EXPECT_EQ(errorOf([&] { fe.geluBySigmoid(c, 29.9); }), msg);
  EXPECT_THROW(fe.reluBySign15(c, 0), std::invalid_argument);
  EXPECT_EQ(decrypt(c), xs);
}

TEST_F(ApproxTest, PolynomialSigmoids)
{
  struct Case
  {
    SigmoidType type;
    double range;
    double maxErr;
    int depth;
  };
  // Each polynomial sigmoid is checked on its own symmetric range. Degrees 3, 7 and 9 cost 3, 4
  // and 5 levels, with shrinking error bounds.
  for (const Case& k : {Case{SIGMOID_DEGREE_3_POLYNOMIAL, 7, 0.099, 3},
                        Case{SIGMOID_DEGREE_7_POLYNOMIAL, 7.7, 0.023, 4},
                        Case{SIGMOID_DEGREE_9_POLYNOMIAL, 7.8, 0.011, 5}}) {
    std::vector<double> xs = grid(-k.range, k.range, SLOTS);
    int depth = 0;
    std::vector<double> got = run(xs, [&](CTile& c) {
      CTile r(*he);
      // The result goes to a separate tile r and is copied back into c, so run measures its chain
      // index.
      fe.sigmoid(r, c, k.type);
      c = r;
    }, &depth);
    EXPECT_LT(maxError(got, xs, sigmoidRef), k.maxErr) << k.type;
    EXPECT_EQ(depth, k.depth) << k.type;
  }
  CTile c = encrypt(*he, grid(-1, 1, SLOTS));
  // The value 3 cast to SigmoidType is refused with assert_error.
  EXPECT_THROW(fe.sigmoidInPlace(c, static_cast<SigmoidType>(3)), assert_error);
}

TEST_F(ApproxTest, InverseAndSquareRoot)
{
  struct Case
  {
    double lb, ub;
    int bits;
    double relErr;
  };
  // inversePositive(c, lb, ub, bits) costs bits + 2 levels. Five bits on [0.5, 3] reach only a
  // 2.2e-5 relative error, while eight bits reach 1e-12 on the other two intervals.
  for (const Case& k : {Case{0.5, 3, 5, 2.2e-5}, Case{1, 10, 8, 1e-12},
                        Case{0.1, 1, 8, 1e-12}}) {
    std::vector<double> xs = grid(k.lb, k.ub, SLOTS);
    int depth = 0;
    std::vector<double> got =
      run(xs, [&](CTile& c) { fe.inversePositive(c, k.lb, k.ub, k.bits); },
          &depth);
    // Relative error is measured as |got * x - 1|.
    for (int i = 0; i < SLOTS; ++i)
      EXPECT_LT(std::abs(got[i] * xs[i] - 1), k.relErr) << xs[i];
    EXPECT_EQ(depth, k.bits + 2);
  }
  std::vector<double> xs = grid(0.1, 1.9, SLOTS);
  int depth = 0;
  std::vector<double> got =
    run(xs, [&](CTile& c) { fe.inversePositiveWithoutScaling(c, 1); }, &depth);
  EXPECT_LT(maxError(got, xs, [](double x) { return 2 - x; }), 1e-12);
  EXPECT_EQ(depth, 0);

  const std::string prefix = "FunctionEvaluator::inversePositive() failed: ";
  // The bound checks refuse a lower bound above the upper one, a negative lower bound and a
  // non-positive upper bound; a lower bound of 0 is allowed.
  EXPECT_EQ(errorOf([] { FunctionEvaluator::inverseValidateBounds(2, 1); }),
            prefix + "The given \"lowerBound\" (2.000000) is larger than "
                     "\"upperBound\" (1.000000).");
  EXPECT_EQ(errorOf([] { FunctionEvaluator::inverseValidateBounds(-1, 1); }),
            prefix + "\"lowerBound\" must be non-negative, while the given "
                     "\"lowerBound\" is -1.000000.");
  EXPECT_EQ(errorOf([] { FunctionEvaluator::inverseValidateBounds(0, 0); }),
            prefix + "\"upperBound\" must be strictly positive, while the "
                     "given \"upperBound\" is 0.000000.");
  EXPECT_NO_THROW(FunctionEvaluator::inverseValidateBounds(0, 1));

  // Square root on [0.05, 1]: 12 iterations reach double precision.
  xs = grid(0.05, 1, SLOTS);
  // Each square-root iteration costs two levels, so 12 iterations use 24.
  got = run(xs, [&](CTile& c) { fe.sqrt(c, 12); }, &depth);
  EXPECT_LT(maxError(got, xs, [](double x) { return std::sqrt(x); }), 1e-12);
  EXPECT_EQ(depth, 24);
  // Zero iterations return the input unchanged.
  got = run(xs, [&](CTile& c) { fe.sqrt(c, 0); });
  EXPECT_EQ(got, xs);
}

TEST_F(ApproxTest, OneHot)
{
  std::vector<double> xs(SLOTS);
  // Slots cycle through the five values, so slot i holds values[i % 5].
  const std::vector<double> values = {-1, 0.5, 2, 3, 7};
  for (int i = 0; i < SLOTS; ++i)
    xs[i] = values[i % values.size()];
  CTile src = encrypt(*he, xs, TOP);

  // For each n, only slots holding one of the first n values are checked: result v must be 1 where
  // the slot holds vals[v] and 0 where it holds another listed value.
  for (size_t n = 2; n <= values.size(); ++n) {
    std::vector<double> vals(values.begin(), values.begin() + n);
    std::vector<CTile> res;
    fe.oneHot(res, src, vals);
    ASSERT_EQ(res.size(), n);
    for (size_t v = 0; v < n; ++v) {
      std::vector<double> got = decrypt(res[v]);
      for (int i = 0; i < SLOTS; ++i) {
        size_t which = i % values.size();
        if (which < n) { // slots holding one of the values
          EXPECT_NEAR(got[i], which == v ? 1 : 0, 1e-12) << n << " " << v;
        }
      }
    }
  }
  // {0, 1}: 1 - x and x.
  std::vector<double> ys = grid(-1, 2, SLOTS);
  std::vector<CTile> res;
  // For {0, 1} the results are the linear 1 - x and x, checked on [-1, 2], beyond the two values
  // themselves.
  fe.oneHot(res, encrypt(*he, ys), {0, 1});
  EXPECT_LT(maxError(decrypt(res[0]), ys, [](double x) { return 1 - x; }), 1e-12);
  EXPECT_LT(maxError(decrypt(res[1]), ys, [](double x) { return x; }), 1e-12);

  // No values give no results, while a single value gives an all-ones tile that consumes no
  // levels.
  fe.oneHot(res, src, {});
  EXPECT_TRUE(res.empty());
  fe.oneHot(res, src, {4});
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(decrypt(res[0]), std::vector<double>(SLOTS, 1));
  EXPECT_EQ(res[0].getChainIndex(), TOP);

  // res is preset to two tiles, so the size check below shows the refused call left it at two.
  res.assign(2, src);
  EXPECT_EQ(errorOf([&] { fe.oneHot(res, src, {1, 2, 1}); }),
            "FunctionEvaluator::oneHot - the possible values must be distinct, "
            "while 1.000000 is given more than once.");
  EXPECT_EQ(res.size(), 2u);
}
