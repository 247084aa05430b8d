/*
 * Tests the numerically stable evaluation path on a 16-slot mockup with inputs over [-1, 1].
 * Polynomials matching a saved entry are evaluated through their stored roots. Others are built
 * from monomials and summed. Further checks cover the choice of scalar multiplication and
 * root-to-coefficient expansion. They also cover root-block evaluation with a scale, complex
 * coefficients over cached powers, and whether the saved roots really reproduce the saved
 * coefficients. Depths are compared against getPolyEvalMulDepth throughout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <stdexcept>
#include <vector>

#include "FuncEvalTestUtils.h"
#include "math/FunctionEvaluator.h"

using namespace tilecrypt;
using namespace tilecrypt::funceval_test;

namespace {

using Cd = std::complex<double>;

class StableEvalTest : public ::testing::Test
{
protected:
  static constexpr int SLOTS = 16;
  std::shared_ptr<MockupContext> he = makeMockup(SLOTS, 40);
  FunctionEvaluator fe{*he, VERBOSITY_NONE};
  std::vector<double> xs = grid(-1, 1, SLOTS);

  /// prod (x - r) at a real x.
  static Cd productOfRoots(const std::vector<Cd>& roots, double x)
  {
    Cd r = 1;
    for (const Cd& z : roots)
      r *= Cd(x, 0) - z;
    return r;
  }
};

} // namespace

TEST_F(StableEvalTest, SavedPolynomialsAreEvaluatedByTheirRoots)
{
  struct Case
  {
    std::vector<double> coefs;
    int depth;
  };
  // Two blocks of one root, multiplied (and scaled by sqrt(2) for the
  // second); the third is not saved and is built from monomials.
  for (const Case& c : {Case{{2, 3, 1}, 1}, Case{{4, 6, 2}, 2},
                        Case{{2, 3.05, 1}, 1}}) {
    CTile x = encrypt(*he, xs, 30);
    fe.polyEvalInPlace(x, c.coefs, NUMERICAL_STABILITY);
    EXPECT_LT(maxError(decrypt(x), xs,
                       [&](double v) { return evalPoly(c.coefs, v); }),
              1e-12);
    EXPECT_EQ(30 - x.getChainIndex(), c.depth);
    EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(c.coefs, NUMERICAL_STABILITY),
              c.depth);
  }
  // The odd sign-like polynomials of degree 27, 15 and 29.
  for (size_t i = 2; i < FunctionEvaluator::savedPolynomials.size(); ++i) {
    std::vector<double> coefs = FunctionEvaluator::savedPolynomials[i].getCoefs();
    for (double& v : coefs)
      v *= 3;
    CTile x = encrypt(*he, xs, 30);
    fe.polyEvalInPlace(x, coefs, NUMERICAL_STABILITY);
    std::vector<double> got = decrypt(x);
    for (int s = 0; s < SLOTS; ++s)
      EXPECT_NEAR(got[s], evalPoly(coefs, xs[s]),
                  1e-9 * (1 + std::abs(evalPoly(coefs, xs[s]))));
    EXPECT_EQ(30 - x.getChainIndex(),
              FunctionEvaluator::getPolyEvalMulDepth(coefs, NUMERICAL_STABILITY));
  }
}

TEST_F(StableEvalTest, MonomialsAndRawSum)
{
  // Negative, tiny and unit coefficients; a linear coefficient of exactly 1.
  const std::vector<std::vector<double>> polys = {
    {0.5, 1, -0.25, 2},
    {0, -3, 0, 0, 0.5},
    {1, 1},
    {-2, 0.5},
    {0, 0, 1e-70, 1},
    {0.3, 1, 1e-12, -2, 0.25, 0, -1.5},
  };
  for (const auto& coefs : polys) {
    CTile x = encrypt(*he, xs, 30);
    fe.numericalStabilityPolyEvalInPlace(x, coefs);
    EXPECT_LT(maxError(decrypt(x), xs,
                       [&](double v) { return evalPoly(coefs, v); }),
              1e-9);
    EXPECT_EQ(30 - x.getChainIndex(),
              FunctionEvaluator::getPolyEvalMulDepth(coefs, NUMERICAL_STABILITY));
  }

  CTile x = encrypt(*he, xs, 30);
  // A constant is rejected by the monomial path, and an empty list by the dispatcher; x is left
  // unchanged.
  EXPECT_THROW(fe.numericalStabilityPolyEvalInPlace(x, {2.5}),
               std::invalid_argument);
  EXPECT_THROW(fe.polyEvalInPlace(x, {}, NUMERICAL_STABILITY),
               std::invalid_argument);
  EXPECT_EQ(decrypt(x), xs);

  CTile m(*he);
  // A negative coefficient with an odd and then an even exponent; both calls report success.
  EXPECT_TRUE(fe.numericallyStableComputeMonomial(m, -8, x, 3, false, false, 0));
  EXPECT_LT(maxError(decrypt(m), xs, [](double v) { return -8 * v * v * v; }),
            1e-12);
  EXPECT_TRUE(fe.numericallyStableComputeMonomial(m, -4, x, 2, false, false, 0));
  EXPECT_LT(maxError(decrypt(m), xs, [](double v) { return -4 * v * v; }), 1e-12);
  EXPECT_EQ(errorOf([&] {
              // A coefficient of 1e-70 is refused; at six decimals both numbers in the message
              // print as 0.000000.
              fe.numericallyStableComputeMonomial(m, 1e-70, x, 1, false, false, 0);
            }),
            "expRootOfCoef: 0.000000 smaller than epsilon: 0.000000");
}

TEST_F(StableEvalTest, ScalarMultiplicationChoice)
{
  CTile x = encrypt(*he, xs, 30);
  CTile y(x);
  // A scalar of 1 is skipped: true is returned, no level is consumed and the values are unchanged.
  EXPECT_TRUE(fe.multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(y, 1, false));
  EXPECT_EQ(y.getChainIndex(), 30);
  EXPECT_EQ(decrypt(y), xs);
  // Tiny scalars go through a plaintext; raw, the product is dropped.
  EXPECT_FALSE(fe.multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(y, 1e-9, true));
  y = x;
  EXPECT_TRUE(fe.multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(y, 1e-9, false));
  // Through the non-raw path, 1e-9 is applied and costs one level: 30 to 29.
  EXPECT_EQ(y.getChainIndex(), 29);
  y = x;
  EXPECT_TRUE(fe.multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(y, 0.5, false));
  EXPECT_EQ(y.getChainIndex(), 29);
}

TEST_F(StableEvalTest, ExpandPoly)
{
  std::vector<Cd> c = FunctionEvaluator::expandPoly({Cd(1, 0), Cd(2, 0)});
  // Coefficients are in ascending order: (x - 1)(x - 2) = 2 - 3x + x^2; no roots give the constant
  // 1.
  EXPECT_EQ(c, std::vector<Cd>({Cd(2, 0), Cd(-3, 0), Cd(1, 0)}));
  EXPECT_EQ(FunctionEvaluator::expandPoly({}), std::vector<Cd>({Cd(1, 0)}));

  // Thirty roots, the most accepted.
  std::vector<Cd> roots;
  for (int i = 0; i < 30; ++i)
    roots.push_back(Cd(0.9 * std::cos(i), 0.5 * std::sin(3 * i)));
  c = FunctionEvaluator::expandPoly(roots);
  ASSERT_EQ(c.size(), 31u);
  for (double x : {-1.0, -0.3, 0.2, 0.95}) {
    Cd v = 0;
    for (size_t i = c.size(); i-- > 0;)
      v = v * x + c[i];
    Cd want = productOfRoots(roots, x);
    EXPECT_LT(std::abs(v - want), 1e-9 * (1 + std::abs(want))) << x;
  }
  roots.push_back(Cd(0, 0));
  // A thirty-first root exceeds the limit and trips an assertion.
  EXPECT_THROW(FunctionEvaluator::expandPoly(roots), assert_error);
}

TEST_F(StableEvalTest, EvaluationByRoots)
{
  std::vector<Cd> roots;
  for (int i = 0; i < 10; ++i)
    roots.push_back(Cd(0.8 * std::cos(2 * i), i % 2 ? 0.3 : -0.2));
  // -1 selects the default block size, and the scales include a negative one.
  for (int blockSize : {-1, 1, 4, 10}) {
    for (double scale : {1.0, 2.5, -0.75}) {
      CTile x = encrypt(*he, xs, 30);
      fe.polyEvalByRootsInPlace(x, roots, scale, blockSize);
      std::vector<Cd> got = Encoder(*he).decryptDecodeComplex(x);
      for (int s = 0; s < SLOTS; ++s) {
        Cd want = scale * productOfRoots(roots, xs[s]);
        EXPECT_LT(std::abs(got[s] - want), 1e-9) << blockSize << " " << scale;
      }
    }
  }
  // Default blocks of 3 (the rounded square root of 10): three blocks at
  // depth 2 (x^3 with coefficient 1, c x^2) and one of a single root at depth
  // 0; the reducer pairs the equal ones first: depth 4.
  CTile x = encrypt(*he, xs, 30);
  fe.polyEvalByRootsInPlace(x, roots, 1.0, -1);
  EXPECT_EQ(x.getChainIndex(), 30 - 4);

  // One root: one addition and one multiplication by the scale.
  CTile y = encrypt(*he, xs, 30);
  CTile res(*he);
  fe.polyEvalByRoots(res, y, {Cd(0.5, 0)}, 2, -1);
  EXPECT_LT(maxError(decrypt(res), xs, [](double v) { return 2 * (v - 0.5); }),
            1e-12);
  // A single root with scale 2 gives 2(x - 0.5) with no level consumed.
  EXPECT_EQ(res.getChainIndex(), 30);

  EXPECT_EQ(errorOf([&] { fe.polyEvalByRootsInPlace(y, roots, 1, 31); }),
            "polyEvalByRoots requires \"blockSize\" to be no more than 30. The "
            "given value is 31");
  // An empty root list trips an assertion, and y is left unchanged by both rejected calls.
  EXPECT_THROW(fe.polyEvalByRootsInPlace(y, {}, 1, -1), assert_error);
  EXPECT_EQ(decrypt(y), xs);
}

TEST_F(StableEvalTest, ComplexCoefficientsOverStoredPowers)
{
  CTile x = encrypt(*he, xs, 30);
  std::vector<CTile> store(4, CTile(*he));
  store[1] = x;
  store[2] = x;
  store[2].square();
  CTile res(*he);
  // Powers come from the store: store[1] is x and store[2] is x^2. Coefficient i multiplies
  // store[i].
  FunctionEvaluator::polyEvalInPlace(res, {Cd(1, 1), Cd(1, 0), Cd(0, 2)}, store);
  std::vector<Cd> got = Encoder(*he).decryptDecodeComplex(res);
  for (int s = 0; s < SLOTS; ++s)
    EXPECT_LT(std::abs(got[s] - (Cd(1, 1) + xs[s] + Cd(0, 2) * xs[s] * xs[s])),
              1e-12);

  // Rejected inputs are a single coefficient, a zero leading coefficient, and degree 3 while
  // store[3] is empty.
  EXPECT_THROW(FunctionEvaluator::polyEvalInPlace(res, {Cd(1, 0)}, store),
               assert_error);
  EXPECT_THROW(FunctionEvaluator::polyEvalInPlace(res, {Cd(1, 0), Cd(0, 0)}, store),
               assert_error);
  EXPECT_THROW(FunctionEvaluator::polyEvalInPlace(
                 res, {Cd(1, 0), Cd(0, 0), Cd(0, 0), Cd(1, 0)}, store),
               assert_error);
}

// The stored roots are the roots of the stored polynomials.
TEST(SavedPolynomialsTest, RootsMatchCoefficients)
{
  const auto& saved = FunctionEvaluator::savedPolynomials;
  // Five polynomials are saved, with the root counts listed at the end.
  ASSERT_EQ(saved.size(), 5u);
  std::vector<size_t> degrees;
  for (const PolyRootsSaver& p : saved) {
    degrees.push_back(p.getRoots().size());
    std::vector<Cd> expanded = FunctionEvaluator::expandPoly(p.getRoots());
    const std::vector<double>& coefs = p.getCoefs();
    ASSERT_EQ(expanded.size(), coefs.size());
    double norm = 0;
    for (double c : coefs)
      norm = std::max(norm, std::abs(c));
    for (size_t i = 0; i < coefs.size(); ++i) {
      // Each expanded coefficient must be within 1e-6 of the largest coefficient's magnitude.
      EXPECT_LT(std::abs(expanded[i] - coefs[i]), 1e-6 * norm) << i;
      if (coefs.size() > 3 && i % 2 == 0) { // odd polynomials
        // Entries with more than three coefficients are odd, so their even-index coefficients must
        // be negligible.
        EXPECT_LT(std::abs(coefs[i] * coefs.size()), 1e-35);
      }
    }
  }
  EXPECT_EQ(degrees, std::vector<size_t>({2, 2, 27, 15, 29}));
}
