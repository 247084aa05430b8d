/*
 * Tests FunctionEvaluator's polynomial evaluation on a 16-slot mockup whose top chain index is 40,
 * with inputs over [-1.2, 1.1]. Every strategy must match double evaluation, and the chain indexes
 * it consumes must equal getPolyEvalMulDepth's prediction. The file also pins the depth rules and
 * constant and zero polynomial handling. Other checks cover monomials cached in a power store,
 * powers, polynomials with encrypted coefficients, composition and coefficient scaling. A separate
 * mockup checks that evaluation bootstraps ahead when the remaining levels cannot hold the depth.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "FuncEvalTestUtils.h"
#include "math/FunctionEvaluator.h"

using namespace tilecrypt;
using namespace tilecrypt::funceval_test;

namespace {

// The four strategies iterated by the accuracy and bootstrap tests.
const std::vector<EvalType> ALL_TYPES = {PATERSONSTOCKMAYER, EFFICIENT_POWERS,
                                         MIN_DEPTH, NUMERICAL_STABILITY};

class PolyEvalTest : public ::testing::Test
{
protected:
  static constexpr int SLOTS = 16;
  static constexpr int TOP = 40;
  std::shared_ptr<MockupContext> he = makeMockup(SLOTS, TOP);
  FunctionEvaluator fe{*he, VERBOSITY_NONE};
  std::vector<double> xs = grid(-1.2, 1.1, SLOTS);
};

} // namespace

// Every strategy computes the polynomial and consumes exactly the predicted
// number of chain indexes.
TEST_F(PolyEvalTest, EveryStrategyMatchesDoubleAndItsPredictedDepth)
{
  const std::vector<std::vector<double>> polys = {
    {0.5, 2},
    {1, -1.5, 0.25},
    {0, 0, 1},
    {0, 0, 0, 1},
    {-0.3, 1, 0, 2},
    {1, 1, 1, 1, 1},
    {0, 0, 0, 0, 0.5},
    {0.25, 0, -3, 0, 0, 0.5, 1e-12},
    {0.5, 1.20096, 0, -0.81562, 0, 0, 0, 0.01},
    {2, -1, 0.5, -0.25, 0.125, 3, -2, 1, 0.75, -0.5, 0.3},
    {0.1, 0.2, -0.3, 0.4, -0.5, 0.6, -0.7, 0.8, -0.9, 1.0, -1.1, 1.2, -1.3,
     1.4, -1.5, 1.6, -1.7},
  };
  std::vector<double> p27(28, 0);
  for (int i = 0; i <= 27; ++i)
    p27[i] = std::cos(i) / (1 + i);
  std::vector<std::vector<double>> all = polys;
  all.push_back(p27);

  for (EvalType type : ALL_TYPES) {
    for (const auto& coefs : all) {
      // Labels any failure with the strategy and degree being run.
      SCOPED_TRACE("type " + std::to_string(type) + ", degree " +
                   std::to_string(coefs.size() - 1));
      CTile x = encrypt(*he, xs, 30);
      fe.polyEvalInPlace(x, coefs, type);
      double err = maxError(decrypt(x), xs,
                            [&](double v) { return evalPoly(coefs, v); });
      EXPECT_LT(err, 1e-9);
      // The levels actually consumed from 30 must equal the static prediction exactly, not just
      // bound it.
      EXPECT_EQ(30 - x.getChainIndex(),
                FunctionEvaluator::getPolyEvalMulDepth(coefs, type));
    }
  }
}

TEST_F(PolyEvalTest, DepthRules)
{
  struct Case
  {
    std::vector<double> coefs;
    EvalType type;
    int depth;
  };
  // A non-unit leading coefficient can cost a level: x^4 with coefficient 1 needs depth 2 but with
  // 0.5 needs 3. The 1e-9 term makes {3, 1e-9} a constant with depth 0.
  const std::vector<Case> cases = {
    {{0, 0, 0, 0, 1}, MIN_DEPTH, 2},
    {{0, 0, 0, 0, 0.5}, MIN_DEPTH, 3},
    {{0, 0, 0, 0, 0, 0.5}, MIN_DEPTH, 3},
    {{0, 0, 0, 0.5, 1}, EFFICIENT_POWERS, 3},
    {{0, 0.5, 0, 0, 1}, EFFICIENT_POWERS, 2},
    {{3, 1e-9}, MIN_DEPTH, 0},
    {{0, 0.5}, MIN_DEPTH, 1},
    {{0, 2}, EFFICIENT_POWERS, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(c.coefs, c.type), c.depth);
  // The integer overload counts encrypted coefficients and a normalisation flag: 5 coefficients
  // need depth 3, 4 need 2, or 3 when normalised.
  EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(5, false), 3);
  EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(4, false), 2);
  EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(4, true), 3);
  EXPECT_EQ(FunctionEvaluator::getPolyEvalMulDepth(1, false), 0);
  // An unknown strategy value trips an assertion in the depth rule.
  EXPECT_THROW(FunctionEvaluator::getPolyEvalMulDepth({1, 2},
                                                      static_cast<EvalType>(7)),
               assert_error);
}

TEST_F(PolyEvalTest, ConstantAndZeroPolynomials)
{
  for (EvalType type : {MIN_DEPTH, EFFICIENT_POWERS}) {
    for (const auto& coefs : std::vector<std::vector<double>>{{2.5}, {2.5, 0, 0}}) {
      CTile x = encrypt(*he, xs, 12);
      fe.polyEvalInPlace(x, coefs, type);
      // Constants, including ones padded with zero coefficients, fill every slot with 2.5 and
      // consume no level.
      EXPECT_EQ(x.getChainIndex(), 12);
      EXPECT_EQ(decrypt(x), std::vector<double>(SLOTS, 2.5));
    }
  }
  const std::string zeroMsg =
    "Can't evaluate a zero polynomial (all coefficients are smaller than ";
  // The numerically stable strategy drops negligible products instead.
  for (EvalType type : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH}) {
    CTile x = encrypt(*he, xs, 12);
    std::string err = errorOf([&] { fe.polyEvalInPlace(x, {1e-12, 1e-11}, type); });
    EXPECT_EQ(err.rfind(zeroMsg, 0), 0u) << err;
  }
  CTile x = encrypt(*he, xs, 12);
  // Evaluation with an unknown strategy fails with a message rather than an assertion.
  EXPECT_EQ(errorOf([&] {
              fe.polyEvalInPlace(x, {1, 2}, static_cast<EvalType>(9));
            }),
            "Evaluation type not supported");
}

TEST_F(PolyEvalTest, MonomialsStoreTheirPowers)
{
  CTile x = encrypt(*he, xs, 20);
  // Empty tiles mark powers not yet computed; store[1] must hold x before computeMonomial is
  // called.
  std::vector<CTile> store(8, CTile(*he));
  store[1] = x;
  CTile m3 = fe.computeMonomial(3, store, 0.5);
  EXPECT_FALSE(store[2].isEmpty());
  // x^2 is cached for reuse while x^3 is not, and the result ends two levels down: 20 to 18.
  EXPECT_TRUE(store[3].isEmpty()); // carries a coefficient: not stored
  EXPECT_EQ(m3.getChainIndex(), 18);
  EXPECT_LT(maxError(decrypt(m3), xs, [](double v) { return 0.5 * v * v * v; }),
            1e-12);

  CTile m6 = fe.computeMonomial(6, store, 0.5);
  EXPECT_FALSE(store[4].isEmpty());
  EXPECT_TRUE(store[6].isEmpty());
  // x^6 reuses the cached x^2 and caches x^4, ending three levels down at 17; only the
  // coefficient-1 call below caches x^6.
  EXPECT_EQ(m6.getChainIndex(), 17);
  fe.computeMonomial(6, store, 1.0);
  EXPECT_FALSE(store[6].isEmpty());

  std::vector<CTile> bad(3, CTile(*he));
  // A store without x at index 1 is rejected, even for degree 1.
  EXPECT_THROW(fe.computeMonomial(3, bad, 1.0), assert_error);
  EXPECT_THROW(fe.computeMonomial(1, bad, 1.0), assert_error);

  std::vector<int> deps(14, 0);
  FunctionEvaluator::polyEvalPowerDeps(13, deps);
  std::vector<int> marked;
  for (int i = 0; i < 14; ++i)
    if (deps[i])
      marked.push_back(i);
  // The powers needed for x^13 are 13 = 8 + 5, 8 = 4 + 4, 5 = 4 + 1, 4 = 2 + 2 and 2 = 1 + 1.
  EXPECT_EQ(marked, std::vector<int>({1, 2, 4, 5, 8, 13}));
}

TEST_F(PolyEvalTest, Powers)
{
  for (int degree : {2, 3, 5, 8, 13}) {
    CTile x = encrypt(*he, xs, 20);
    fe.powInPlace(x, degree, false, false, 0);
    EXPECT_LT(maxError(decrypt(x), xs,
                       [&](double v) { return std::pow(v, degree); }),
              1e-12);
    // bits is ceil(log2(degree)): degree 5 gives 3 because 4 < 5 <= 8, and degree 13 gives 4.
    int bits = 0;
    while ((1 << bits) < degree)
      ++bits;
    EXPECT_EQ(x.getChainIndex(), 20 - bits);
  }
  // Lazy: the final multiplication stays raw at the requested chain index.
  CTile lazy = encrypt(*he, xs, 20);
  fe.powInPlace(lazy, 3, true, true, 15);
  EXPECT_EQ(lazy.getChainIndex(), 15);
  CTile rescaled = encrypt(*he, xs, 20);
  // Without the lazy flag, degree 3 lands at 18, like the non-lazy powers above.
  fe.powInPlace(rescaled, 3, true, false, 0);
  EXPECT_EQ(rescaled.getChainIndex(), 18);

  CTile x = encrypt(*he, xs, 20);
  CTile res(*he);
  fe.pow(res, x, 1);
  EXPECT_EQ(decrypt(res), decrypt(x));
  // Degree 0 yields all ones and keeps the input's chain index of 20.
  fe.pow(res, x, 0);
  EXPECT_EQ(decrypt(res), std::vector<double>(SLOTS, 1));
  EXPECT_EQ(res.getChainIndex(), 20);
  EXPECT_EQ(errorOf([&] { fe.powInPlace(x, -1, false, false, 0); }),
            "degree must be >= 0");
}

TEST_F(PolyEvalTest, EncryptedCoefficients)
{
  std::vector<double> c = {0.5, -2, 1.5, 0.25};
  std::vector<CTile> coefs;
  for (double v : c)
    coefs.push_back(encrypt(*he, std::vector<double>(SLOTS, v), 25));

  struct Case
  {
    int n;
    bool normalized;
    bool ignoreFree;
  };
  // n is the number of encrypted coefficients used. normalized adds an implicit x^n with
  // coefficient 1, and ignoreFree drops c[0]; for example {3, true, true} expects -2x + 1.5x^2 +
  // x^3.
  for (Case k : {Case{4, false, false}, Case{4, true, false}, Case{3, true, true},
                 Case{2, false, false}, Case{1, true, false}}) {
    std::vector<CTile> sub(coefs.begin(), coefs.begin() + k.n);
    CTile x = encrypt(*he, xs, 25);
    fe.polyEvalInPlace(x, sub, k.normalized, k.ignoreFree);
    auto f = [&](double v) {
      double r = k.ignoreFree ? 0 : c[0];
      for (int e = 1; e < k.n; ++e)
        r += c[e] * std::pow(v, e);
      return k.normalized ? r + std::pow(v, k.n) : r;
    };
    EXPECT_LT(maxError(decrypt(x), xs, f), 1e-12);
    // Exact without normalization; with it the rule counts x^n like an
    // encrypted-coefficient term and may predict one level more.
    int predicted = FunctionEvaluator::getPolyEvalMulDepth(k.n, k.normalized);
    if (k.normalized)
      EXPECT_LE(25 - x.getChainIndex(), predicted);
    else
      EXPECT_EQ(25 - x.getChainIndex(), predicted);
  }

  CTile x = encrypt(*he, xs, 25);
  // One coefficient without normalisation, or none with it, is rejected, and x is left unchanged.
  EXPECT_THROW(fe.polyEvalInPlace(x, std::vector<CTile>{coefs[0]}, false, false),
               std::invalid_argument);
  EXPECT_THROW(fe.polyEvalInPlace(x, std::vector<CTile>{}, true, false),
               std::invalid_argument);
  EXPECT_EQ(decrypt(x), xs);
}

TEST_F(PolyEvalTest, CompositionAndCoefficientScaling)
{
  CTile x = encrypt(*he, xs, 20);
  CTile res(*he);
  // The second polynomial is applied to the output of the first, giving (1 + 2x)^2; the result
  // goes to res and x is left unchanged.
  fe.compositePolynomialEvaluation(res, x, {{1, 2}, {0, 0, 1}}, MIN_DEPTH);
  EXPECT_LT(maxError(decrypt(res), xs,
                     [](double v) { return (1 + 2 * v) * (1 + 2 * v); }),
            1e-12);
  EXPECT_EQ(decrypt(x), xs);

  std::vector<double> c = {1, 1, 1};
  // scalePolyInput multiplies coefficient i by 2^i, the polynomial of 2x; scalePolyRes multiplies
  // every coefficient by the scalar.
  fe.scalePolyInput(c, 2);
  EXPECT_EQ(c, std::vector<double>({1, 2, 4}));
  fe.scalePolyRes(c, -0.5);
  EXPECT_EQ(c, std::vector<double>({-0.5, -1, -2}));
}

TEST(PolyEvalBootstrapTest, BootstrapsAheadWhenTheDepthDoesNotFit)
{
  // Bootstraps to chain index 12, from chain index 2 up.
  auto he = makeMockup(8, 14, true, true, 12, 2);
  FunctionEvaluator fe(*he, VERBOSITY_NONE);
  std::vector<double> xs = grid(-1, 1, 8);
  // A degree-8 polynomial; at chain index 5 it does not fit above the minimum of 2.
  std::vector<double> coefs = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};

  for (EvalType type : ALL_TYPES) {
    CTile x = encrypt(*he, xs, 5); // 3 levels above the minimum; 4 needed
    EXPECT_TRUE(fe.polyEvalNeedBs(x, coefs, type));
    fe.polyEvalInPlace(x, coefs, type);
    int depth = FunctionEvaluator::getPolyEvalMulDepth(coefs, type);
    // After bootstrapping to 12, the evaluation consumes its predicted depth from there.
    EXPECT_EQ(x.getChainIndex(), 12 - depth);
    EXPECT_LT(maxError(decrypt(x), xs,
                       [&](double v) { return evalPoly(coefs, v); }),
              1e-9);

    CTile y = encrypt(*he, xs, 12);
    EXPECT_FALSE(fe.polyEvalNeedBs(y, coefs, type));
  }

  // polyEval never bootstraps the caller's tile.
  CTile x = encrypt(*he, xs, 5);
  CTile res(*he);
  fe.polyEval(res, x, coefs, PATERSONSTOCKMAYER);
  EXPECT_EQ(x.getChainIndex(), 5);
  // Only the copy is bootstrapped: res ends at 12 minus the four levels used here, while x stays
  // at 5.
  EXPECT_EQ(res.getChainIndex(), 8);

  // Encrypted coefficients: 8 coefficients need depth 3.
  EXPECT_TRUE(fe.polyEvalNeedBs(x, 9, false));
  EXPECT_FALSE(fe.polyEvalNeedBs(x, 8, false));

  CTile z = encrypt(*he, xs, 4);
  // Chain index 4 leaves two levels above the minimum: depth 2 fits and nothing changes, while
  // depth 3 forces a bootstrap to 12.
  FunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(z, 2);
  EXPECT_EQ(z.getChainIndex(), 4);
  FunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(z, 3);
  EXPECT_EQ(z.getChainIndex(), 12);
}
