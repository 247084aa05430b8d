// Refusals, encrypted coefficients, products of many tensors, comparison,
// Lagrange bases and bootstrapping of the tile-tensor function evaluator.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TtFuncTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"
#include "math/PTileTensor.h"
#include "math/TTFunctionEvaluator.h"

using namespace tilecrypt;
using namespace tilecrypt::ttfunc_test;

namespace {

// Top chain index of the mockup; the tests measure spent depth as TOP minus the result's chain
// index.
constexpr int TOP = 20;

class TTFunctionEvaluatorTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = makeMockup(32, TOP);
  // Declared after he, so the context already exists when the evaluator is built from *he;
  // swapping the two members would dereference an empty pointer.
  TTFunctionEvaluator ev{*he};
  const Layout layout = layouts()[1]; // three tiles with unused slots

  // With the default chainIndex of -1 the tensor comes out at chain index TOP, which
  // RefusesBadInput relies on.
  CTileTensor encryptIn(double lo, double hi, int chainIndex = -1) const
  {
    return encrypt(*he, layout.shape, valuesIn(layout.sizes, lo, hi),
                   chainIndex);
  }

  // Encrypts one scalar as a whole tile, used as an encrypted polynomial coefficient.
  CTile constantTile(double v) const
  {
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, v);
    return c;
  }
};

/// Whether every element of got is f of the matching elements of the inputs.
void expectElementwise(const DoubleTensor& got,
                       const std::vector<DoubleTensor>& inputs,
                       const std::function<double(const std::vector<double>&)>& f,
                       double tolerance)
{
  // Elements are matched by flat index, so every input must have at least got.size() elements in
  // the same order; ASSERT_NEAR returns from this helper at the first mismatch and names its
  // index.
  for (int i = 0; i < got.size(); ++i) {
    std::vector<double> args;
    for (const DoubleTensor& in : inputs)
      args.push_back(in.data()[i]);
    ASSERT_NEAR(got.data()[i], f(args), tolerance) << "element " << i;
  }
}

} // namespace

TEST_F(TTFunctionEvaluatorTest, RefusesBadInput)
{
  struct Case
  {
    std::string name;
    std::function<void(CTileTensor&)> call;
    std::string message; // "" when only the kind of exception matters
  };
  // The coefficients 1e-11 and 1e-9 are small enough to be refused as a zero polynomial.
  const std::vector<Case> cases = {
    {"zero polynomial",
     [&](CTileTensor& t) { ev.polyEvalInPlace(t, {1e-11, 1e-9}, MIN_DEPTH); },
     "Can't evaluate a zero polynomial"},
    {"sigmoid by sign, range 29.9",
     [&](CTileTensor& t) { ev.sigmoidBySignScaled(t, 29.9, 1); },
     "GeLU approximation currently supports only range of [-30,30]"},
    {"GELU, range 20", [&](CTileTensor& t) { ev.geluBySigmoid(t, 20); },
     "GeLU approximation currently supports only range of [-30,30]"},
    {"inverse square root, bound 0",
     [&](CTileTensor& t) { ev.goldschmitInverseSqrt(t, 3, 0, 1, 1); },
     "1/sqrt approximation failed: the given maxAbsVal (0.000000) is not "
     "positive."},
    {"negative power", [&](CTileTensor& t) { ev.powInPlace(t, -1); },
     "degree must be >= 0"},
    {"inverse, bounds swapped",
     [&](CTileTensor& t) { ev.inversePositive(t, 2, 1, 5); },
     "FunctionEvaluator::inversePositive() failed: The given \"lowerBound\" "
     "(2.000000) is larger than \"upperBound\" (1.000000)."},
    {"sign, bound 0", [&](CTileTensor& t) { ev.signInPlace(t, 1, 1, 0); },
     "\"maxAbsVal\" must be a positive number"},
    {"ReLU, bounds 0", [&](CTileTensor& t) { ev.relu(t, 0, 0); },
     "\"bound\" must be a positive number"},
    {"no encrypted coefficients",
     [&](CTileTensor& t) { ev.polyEvalInPlace(t, std::vector<CTile>{}); },
     "no coefficients were given"},
  };
  // Each case gets a freshly encrypted tensor, so a case that did change t could not hide a later
  // one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTileTensor t = encryptIn(-1, 1);
    const DoubleTensor before = decrypt(t);
    const std::string err = errorOf([&] { c.call(t); });
    // A substring match, so the thrown message may carry more text around the expected part.
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_FALSE(err.empty());
    // Refused before anything changed.
    EXPECT_EQ(t.getChainIndex(), TOP);
    // The chain index is still TOP and every decrypted slot is bit-identical, so each refusal must
    // happen before any level is spent or any tile rewritten.
    const DoubleTensor after = decrypt(t);
    for (int i = 0; i < after.size(); ++i)
      ASSERT_EQ(after.data()[i], before.data()[i]);
  }

  // These refusals are checked only by exception type: an empty plain coefficient list raises
  // std::out_of_range, and an out-of-range SigmoidType value raises assert_error.
  CTileTensor t = encryptIn(-1, 1);
  EXPECT_THROW(ev.polyEvalInPlace(t, std::vector<double>{}, MIN_DEPTH),
               std::out_of_range);
  EXPECT_THROW(ev.sigmoidInPlace(t, static_cast<SigmoidType>(3)),
               assert_error);
  // Built from a shape only and never encoded, so it is not packed and polyEvalInPlace refuses it.
  CTileTensor unpacked(*he, layout.shape);
  EXPECT_EQ(errorOf([&] { ev.polyEvalInPlace(unpacked, {1, 2}, MIN_DEPTH); }),
            "This tile tensor has not been packed");
}

TEST_F(TTFunctionEvaluatorTest, LagrangeBasis)
{
  // Values in [-1, 2] span every interpolation point used below.
  const DoubleTensor xs = valuesIn(layout.sizes, -1, 2);
  const CTileTensor x = encrypt(*he, layout.shape, xs);
  const std::vector<std::vector<double>> pointSets = {{-1, 0.5, 2},
                                                      {-1, -0.5, 0, 0.5, 1.5},
                                                      {0.25, 1}};
  for (const std::vector<double>& points : pointSets) {
    // m is the degree and must be a power of two; the expected depth is log2(m) + 1. For example,
    // five points give m = 4 and 3 levels, and two points give m = 1 and 1 level.
    const int m = static_cast<int>(points.size()) - 1;
    for (int index = 0; index <= m; ++index) {
      CTileTensor res(*he);
      ev.computeLagrangeBasis(res, x, points, index);
      // The reference basis polynomial is the product over i != index of (x - p_i) / (p_index -
      // p_i). For points {-1, 0.5, 2} and index 0 this is (x - 0.5)(x - 2) / 4.5.
      expectElementwise(decrypt(res), {xs},
                        [&](const std::vector<double>& a) {
                          double r = 1;
                          for (int i = 0; i <= m; ++i)
                            if (i != index)
                              r *= (a[0] - points[i]) /
                                   (points[index] - points[i]);
                          return r;
                        },
                        1e-9);
      // log2(m) products and the division.
      EXPECT_EQ(TOP - res.getChainIndex(), static_cast<int>(std::log2(m)) + 1);
      EXPECT_NO_THROW(res.assertIntegrity(1e-6));
    }
  }

  // These point counts give m = -1, 0 and 3, none a power of two, so all three are refused with
  // the same message.
  CTileTensor res(*he);
  for (const std::vector<double>& points :
       std::vector<std::vector<double>>{{}, {1}, {1, 2, 3, 4}})
    EXPECT_EQ(errorOf([&] { ev.computeLagrangeBasis(res, x, points, 0); }),
              "we don't support non powers of 2 right now");
  // Index 3 is past m = 2, and the repeated point 1 would make a denominator zero; both raise
  // std::invalid_argument.
  EXPECT_THROW(ev.computeLagrangeBasis(res, x, {0, 1, 2}, 3),
               std::invalid_argument);
  EXPECT_THROW(ev.computeLagrangeBasis(res, x, {0, 1, 1}, 1),
               std::invalid_argument);
}

TEST_F(TTFunctionEvaluatorTest, EncryptedCoefficients)
{
  const DoubleTensor xs = valuesIn(layout.sizes, -1, 1);
  struct Case
  {
    std::vector<double> coefs;
    // When set, the encrypted list leaves out a leading coefficient of 1.
    bool normalized;
  };
  for (const Case& c : std::vector<Case>{{{0.5, -1, 0.25}, false},
                                         {{0.5, -1, 0.25, 0.3}, false},
                                         {{0.5, -1}, true},
                                         {{0.7}, true},
                                         {{0.7}, false}}) {
    SCOPED_TRACE(::testing::PrintToString(c.coefs) +
                 (c.normalized ? " normalized" : ""));
    std::vector<CTile> coefs;
    for (double v : c.coefs)
      coefs.push_back(constantTile(v));
    std::vector<double> plain = c.coefs;
    // The plain reference gets that leading 1 appended, so {0.5, -1} normalized is 0.5 - x + x^2
    // and {0.7} normalized is 0.7 + x.
    if (c.normalized)
      plain.push_back(1);
    CTileTensor t = encrypt(*he, layout.shape, xs);
    ev.polyEvalInPlace(t, coefs, c.normalized);
    expectElementwise(decrypt(t), {xs},
                      [&](const std::vector<double>& a) {
                        return evalPoly(plain, a[0]);
                      },
                      1e-9);
    EXPECT_NO_THROW(t.assertIntegrity(1e-6));
    // The depth predictions are checked only for n > 1.
    const int n = static_cast<int>(c.coefs.size());
    // The prediction is exact without the normalizing term, an upper bound
    // with it.
    if (n > 1 && !c.normalized) {
      EXPECT_EQ(TOP - t.getChainIndex(),
                FunctionEvaluator::getPolyEvalMulDepth(n, false));
    }
    if (n > 1 && c.normalized) {
      EXPECT_LE(TOP - t.getChainIndex(),
                FunctionEvaluator::getPolyEvalMulDepth(n, true));
    }
  }
}

TEST_F(TTFunctionEvaluatorTest, MultiplyMany)
{
  // Ranges that are mixed in sign, all negative and all positive, so the sign of the product is
  // tested as well.
  const std::vector<DoubleTensor> vals = {
    valuesIn(layout.sizes, -1, 1), valuesIn(layout.sizes, 0.5, 1.5),
    valuesIn(layout.sizes, -2, -1), valuesIn(layout.sizes, 1, 2),
    valuesIn(layout.sizes, -1.5, 0.5), valuesIn(layout.sizes, 0.2, 0.9)};
  auto product = [](const std::vector<double>& a) {
    double r = 1;
    for (double v : a)
      r *= v;
    return r;
  };
  struct Case
  {
    std::vector<int> chainIndexes;
    // For {TOP, TOP - 1, TOP, TOP - 2}: the two TOPs meet at TOP - 1, that product meets the TOP -
    // 1 factor at TOP - 2, and the last product lands at TOP - 3.
    int resultChainIndex;
  };
  // Equal chain indexes meet first: four at one index cost two levels.
  for (const Case& c : std::vector<Case>{{{TOP}, TOP},
                                         {{TOP, TOP, TOP, TOP}, TOP - 2},
                                         {{TOP, TOP - 1, TOP, TOP - 2}, TOP - 3},
                                         {{TOP - 2, TOP, TOP, TOP, TOP},
                                          TOP - 3}}) {
    SCOPED_TRACE(::testing::PrintToString(c.chainIndexes));
    std::vector<CTileTensor> factors;
    std::vector<DoubleTensor> inputs;
    // Factor i always takes vals[i], so at most six factors can be used.
    for (size_t i = 0; i < c.chainIndexes.size(); ++i) {
      factors.push_back(
        encrypt(*he, layout.shape, vals[i], c.chainIndexes[i]));
      inputs.push_back(vals[i]);
    }
    CTileTensor res(*he);
    ev.multiplyMany(res, factors);
    expectElementwise(decrypt(res), inputs, product, 1e-9);
    EXPECT_EQ(res.getChainIndex(), c.resultChainIndex);
  }
  CTileTensor res(*he);
  // Through the evaluator object an empty list raises assert_error, whereas the static overload
  // below throws with a message.
  EXPECT_THROW(ev.multiplyMany(res, {}), assert_error);

  // The balanced tree: m tensors at one chain index cost ceil(log2 m).
  for (int m = 1; m <= 6; ++m) {
    // For m = 1 to 6 the expected depth is 0, 1, 2, 2, 3, 3.
    std::vector<CTileTensor> factors;
    for (int i = 0; i < m; ++i)
      factors.push_back(encrypt(*he, layout.shape, vals[i]));
    const CTileTensor p = FunctionEvaluator::multiplyMany(factors);
    expectElementwise(decrypt(p),
                      std::vector<DoubleTensor>(vals.begin(), vals.begin() + m),
                      product, 1e-9);
    EXPECT_EQ(TOP - p.getChainIndex(),
              static_cast<int>(std::ceil(std::log2(m))));
    if (m == 6) {
      // The range overload multiplies only factors 2, 3 and 4, matching the reference vals.begin()
      // + 2 up to vals.begin() + 5.
      FunctionEvaluator::multiplyMany(res, factors, 2, 5);
      expectElementwise(
        decrypt(res),
        std::vector<DoubleTensor>(vals.begin() + 2, vals.begin() + 5),
        product, 1e-9);
    }
  }
  EXPECT_EQ(errorOf([] { FunctionEvaluator::multiplyMany({}); }),
            "FunctionEvaluator::multiplyMany: no tile tensors were given.");
  // With two factors, the empty range [1, 1) and the range [0, 3) that runs past the end both
  // raise std::invalid_argument.
  std::vector<CTileTensor> two = {encryptIn(0, 1), encryptIn(0, 1)};
  EXPECT_THROW(FunctionEvaluator::multiplyMany(res, two, 1, 1),
               std::invalid_argument);
  EXPECT_THROW(FunctionEvaluator::multiplyMany(res, two, 0, 3),
               std::invalid_argument);
}

TEST_F(TTFunctionEvaluatorTest, CompareWithBroadcast)
{
  const DoubleTensor a = valuesIn(layout.sizes, -1, 1);
  const DoubleTensor b = valuesIn(layout.sizes, -0.5, 0.5);
  // The reference result for the arguments 1, 1, 2 used below, where d is a - b.
  auto expected = [](double d) { return f3(g3(d / 2)) / 2 + 0.5; };

  // b as a plaintext tile tensor of the same shape.
  PTileTensor bp(*he);
  // Encoded in the same shape as a, so the comparison needs no broadcasting.
  TTEncoder(*he).encode(bp, layout.shape, b);
  CTileTensor r = ev.compare(encrypt(*he, layout.shape, a), bp, 1, 1, 2);
  expectElementwise(decrypt(r), {a, b},
                    [&](const std::vector<double>& v) {
                      return expected(v[0] - v[1]);
                    },
                    1e-9);
  EXPECT_NO_THROW(r.assertIntegrity(1e-6));

  // b as one row, duplicated over the first dimension.
  const TTShape rowShape = shapeOf({TTDim(1, 4, 4), TTDim(7, 8)});
  const DoubleTensor row = valuesIn({1, 7}, -0.5, 0.5);
  r = ev.compare(encrypt(*he, layout.shape, a), encrypt(*he, rowShape, row), 1,
                 1, 2);
  // The shapes of a and row differ, so the check indexes by (i, j) and reads column j of the
  // single row.
  const DoubleTensor got = decrypt(r);
  for (int i = 0; i < layout.sizes[0]; ++i)
    for (int j = 0; j < layout.sizes[1]; ++j)
      EXPECT_NEAR(got.at(i, j), expected(a.at(i, j) - row.at(0, j)), 1e-9);
}

TEST(TTFunctionEvaluatorBootstrapTest, BootstrapsAheadAndAroundProducts)
{
  // Top 12, bootstrapping back to 10 from chain index 2 and up.
  auto he = makeMockup(32, 12, true, true, 10, 2);
  // The mockup is built with bootstrapping enabled, unlike the other mockups in this file.
  TTFunctionEvaluator ev(*he);
  const Layout l = layouts()[1];
  const DoubleTensor xs = valuesIn(l.sizes, -1, 1);
  const DoubleTensor ys = valuesIn(l.sizes, 0.5, 2);

  // Bootstrapping ahead: every tile is bootstrapped before the evaluation.
  CTileTensor t = encrypt(*he, l.shape, xs, 4);
  // Chain index 4 is first bootstrapped to 10; the cubic then spends 2 levels and leaves 8.
  ev.polyEvalInPlace(t, {0.3, -1.2, 0.5, 0.8}, MIN_DEPTH);
  EXPECT_EQ(t.getChainIndex(), 8);
  // Every used tile is checked, not only the chain index the tensor reports.
  for (int i = 0; i < t.getNumUsedTiles(); ++i)
    EXPECT_EQ(t.getTileByFlatIndex(i).getChainIndex(), 8);
  EXPECT_LT(maxError(decrypt(t), xs,
                     [](double x) {
                       return evalPoly({0.3, -1.2, 0.5, 0.8}, x);
                     }),
            1e-9);

  t = encrypt(*he, l.shape, xs, 5);
  // Going from 5 by depth 3 reaches 2, still at the threshold, so nothing changes; depth 4 would
  // reach 1, so the tensor is bootstrapped to 10.
  TTFunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(t, 3);
  EXPECT_EQ(t.getChainIndex(), 5);
  TTFunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(t, 4);
  EXPECT_EQ(t.getChainIndex(), 10);

  // The sign needs 13 levels in all: bootstrapped between its steps.
  t = encrypt(*he, l.shape, xs);
  ev.signInPlace(t, 2, 2, 1, true);
  EXPECT_LT(maxError(decrypt(t), xs,
                     [](double x) { return f3(f3(g3(g3(x)))) / 2 + 0.5; }),
            1e-9);

  // A product that reaches the bootstrap threshold is scaled around the
  // bootstrap and bootstrapped.
  t = encrypt(*he, l.shape, xs, 4);
  // Without bootstrapping this product of chain indexes 4 and 6 lands at 3, as the next test
  // shows.
  ev.multiplyAndBootstrapIfNeeded(t, encrypt(*he, l.shape, ys, 6), 3);
  EXPECT_EQ(t.getChainIndex(), 10);
  expectElementwise(decrypt(t), {xs, ys},
                    [](const std::vector<double>& a) { return a[0] * a[1]; },
                    1e-9);
  // Passing the same tensor as both operands is refused.
  EXPECT_THROW(ev.multiplyAndBootstrapIfNeeded(t, t, 1), assert_error);

  // The inverse square root bootstraps inside its iterations.
  t = encrypt(*he, l.shape, ys);
  // ys lie in [0.5, 2], which is positive, and the tolerance is looser than for the polynomial
  // checks.
  ev.goldschmitInverseSqrt(t, 6, 2, 1, 1);
  EXPECT_LT(maxError(decrypt(t), ys, [](double x) { return 1 / std::sqrt(x); }),
            1e-6);
}

TEST(TTFunctionEvaluatorBootstrapTest, ProductWithoutAutomaticBootstrapping)
{
  // No bootstrapping flags are passed, so multiplyAndBootstrapIfNeeded can only multiply.
  auto he = makeMockup(32, 12);
  TTFunctionEvaluator ev(*he);
  const Layout l = layouts()[0];
  const DoubleTensor xs = valuesIn(l.sizes, -1, 1);
  CTileTensor t = encrypt(*he, l.shape, xs, 4);
  ev.multiplyAndBootstrapIfNeeded(t, encrypt(*he, l.shape, xs, 6), 3);
  // No scaling (which would cost a level) and no bootstrap.
  EXPECT_EQ(t.getChainIndex(), 3);
  EXPECT_LT(maxError(decrypt(t), xs, [](double x) { return x * x; }), 1e-9);
}

TEST(TTFunctionEvaluatorBootstrapTest, TileFailureInLoopIsRethrown)
{
  auto he = makeMockup(32, 12);
  TTFunctionEvaluator ev(*he);
  const Layout l = layouts()[1];
  // Any exception type passes; the test only requires that a failure inside the per-tile loop
  // reaches the caller.
  CTileTensor t = encrypt(*he, l.shape, valuesIn(l.sizes, -1, 1), 1);
  // Two chain indexes are not enough for x^8.
  EXPECT_ANY_THROW(ev.powInPlace(t, 8));
}
