// Every function of the tile-tensor evaluator against the same function
// computed in double, over several layouts: values, chain indexes consumed,
// and the unused slots (zero unless the shape marks them unknown).

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "TtFuncTestUtils.h"
#include "hebase/mockup/MockupContext.h"
#include "math/TTFunctionEvaluator.h"

using namespace tilecrypt;
using namespace tilecrypt::ttfunc_test;

namespace {

// Starting chain index; a case's depth is counted as TOP minus the chain index left after it runs.
constexpr int TOP = 40;

// lo and hi bound the input values, and apply runs the evaluator in place. expected computes the
// reference for one element. tolerance bounds the largest error, and depth is the exact number of
// chain indexes consumed.
struct FunctionCase
{
  std::string name;
  double lo;
  double hi;
  std::function<void(const TTFunctionEvaluator&, CTileTensor&)> apply;
  std::function<double(double)> expected;
  double tolerance;
  int depth;
  /// Whether the unused slots must end marked unknown (1), known (0), or
  /// either (-1); only checked on layouts that have unused slots.
  int unknownUnused;
};

double sigmoidBySign(double x, double scale)
{
  // Scales x by scale / SIGMOID_FROM_SIGN_SCALE, applies g3, then g1, then f3, and maps the sign
  // range [-1, 1] to [0, 1] with / 2 + 0.5.
  double y = x * scale / FunctionEvaluator::SIGMOID_FROM_SIGN_SCALE;
  return f3(g1(g3(y))) / 2 + 0.5;
}

// Goldschmidt iteration for 1/sqrt(x) on x / maxAbsVal, rescaled by 1/sqrt(maxAbsVal). For x = 4
// and maxAbsVal = 4: xs = 1, y = 1, h = 0.5, r = 1 and prod = 1; later steps keep r = 1, giving
// 1/2 = 1/sqrt(4).
double goldschmidt(double x, int iterations, double maxAbsVal)
{
  double xs = x / maxAbsVal;
  double y = 2 - xs;
  double h = 0.5 * xs * y * y;
  double r = 1.5 - h;
  double prod = y * r;
  for (int i = 1; i < iterations; ++i) {
    h *= r * r;
    r = 1.5 - h;
    prod *= r;
  }
  return prod / std::sqrt(maxAbsVal);
}

// Iteration for sqrt(x) with a = x and b = x - 1. At x = 1, b stays 0 and a stays 1. At x = 0.25,
// one step gives a = 0.25 * 1.375 = 0.34375 and b ≈ -0.527, moving toward 0.5.
double sqrtIterations(double x, int iterations)
{
  double a = x;
  double b = x - 1;
  for (int i = 0; i < iterations; ++i) {
    a *= 1 - b / 2;
    b = b * b * (b - 3) / 4;
  }
  return a;
}

std::function<void(const TTFunctionEvaluator&, CTileTensor&)> poly(
  std::vector<double> coefs,
  EvalType type)
{
  // coefs is captured by value, so the returned function outlives the vector passed in.
  return [coefs, type](const TTFunctionEvaluator& ev, CTileTensor& t) {
    ev.polyEvalInPlace(t, coefs, type);
  };
}

std::vector<FunctionCase> cases()
{
  const std::vector<double> cubic = {0.3, -1.2, 0.5, 0.8};
  const std::vector<double> quintic = {0.1, 0.4, 0, -0.7, 0.2, 0.05};
  const std::vector<double> septic = {-0.2, 1, 0.3, 0, -0.5, 0.1, 0, 0.25};
  auto polyCase = [](const std::string& name, const std::vector<double>& c,
                     EvalType type) {
    // Polynomial cases run on [-1, 1] and take their depth from getPolyEvalMulDepth for the same
    // coefficients and type. They do not constrain how unused slots end up.
    return FunctionCase{name,
                        -1,
                        1,
                        poly(c, type),
                        [c](double x) { return evalPoly(c, x); },
                        1e-7,
                        FunctionEvaluator::getPolyEvalMulDepth(c, type),
                        -1};
  };
  using Ev = const TTFunctionEvaluator&;
  // Constant polynomials and power 0 must consume no depth and keep unused slots known. Power 8
  // needs 3 squarings, and power 5 also needs depth 3 since 4 < 5 ≤ 8.
  return {
    polyCase("cubic, min depth", cubic, MIN_DEPTH),
    polyCase("quintic, efficient powers", quintic, EFFICIENT_POWERS),
    polyCase("septic, Paterson-Stockmeyer", septic, PATERSONSTOCKMAYER),
    polyCase("septic, numerical stability", septic, NUMERICAL_STABILITY),
    {"constant polynomial", -1, 1, poly({2.5, 0, 1e-9}, MIN_DEPTH),
     [](double) { return 2.5; }, 1e-9, 0, 0},
    {"constant polynomial, Paterson-Stockmeyer", -1, 1,
     poly({-1.5}, PATERSONSTOCKMAYER), [](double) { return -1.5; }, 1e-9, 0,
     0},
    {"power 0", -1, 1, [](Ev ev, CTileTensor& t) { ev.powInPlace(t, 0); },
     [](double) { return 1.0; }, 1e-9, 0, 0},
    {"power 1", -1, 1, [](Ev ev, CTileTensor& t) { ev.powInPlace(t, 1); },
     [](double x) { return x; }, 1e-9, 0, -1},
    {"power 5", -1, 1, [](Ev ev, CTileTensor& t) { ev.powInPlace(t, 5); },
     [](double x) { return std::pow(x, 5); }, 1e-9, 3, -1},
    {"power 8", -1, 1, [](Ev ev, CTileTensor& t) { ev.powInPlace(t, 8); },
     [](double x) { return std::pow(x, 8); }, 1e-9, 3, -1},
    {"square root", 0.05, 1, [](Ev ev, CTileTensor& t) { ev.sqrt(t, 3); },
     [](double x) { return sqrtIterations(x, 3); }, 1e-9, 6, -1},
    {"inverse", 0.5, 2,
     [](Ev ev, CTileTensor& t) { ev.inversePositive(t, 0.5, 2, 5); },
     [](double x) { return 1 / x; }, 1e-5, 7, 1},
    {"sigmoid degree 3", -7, 7,
     [](Ev ev, CTileTensor& t) {
       // Each sigmoid reference evaluates the matching coefficient table at x times its factor.
       ev.sigmoidInPlace(t, SIGMOID_DEGREE_3_POLYNOMIAL);
     },
     [](double x) {
       return evalPoly(FunctionEvaluator::sig3Coeffs,
                       FunctionEvaluator::sig3Factor * x);
     },
     1e-7, 2, 0},
    {"sigmoid degree 7", -7, 7,
     [](Ev ev, CTileTensor& t) {
       ev.sigmoidInPlace(t, SIGMOID_DEGREE_7_POLYNOMIAL);
     },
     [](double x) {
       return evalPoly(FunctionEvaluator::sig7Coeffs,
                       FunctionEvaluator::sig7Factor * x);
     },
     1e-7, 4, 0},
    {"sigmoid degree 9", -7, 7,
     [](Ev ev, CTileTensor& t) {
       ev.sigmoidInPlace(t, SIGMOID_DEGREE_9_POLYNOMIAL);
     },
     [](double x) {
       return evalPoly(FunctionEvaluator::sig9Coeffs,
                       FunctionEvaluator::sig9Factor * x);
     },
     1e-7, 5, 0},
    {"sign", -2, 2, [](Ev ev, CTileTensor& t) { ev.signInPlace(t, 2, 1, 2); },
     [](double x) { return f3(g3(g3(x / 2))); }, 1e-7, 10, 1},
    {"sign 0/1 from g-steps only", -2, 2,
     [](Ev ev, CTileTensor& t) { ev.signInPlace(t, 1, 0, 2, true); },
     [](double x) { return g3(x / 2) / 2 + 0.5; }, 1e-7, 4, 1},
    {"sign 0/1 from f-steps only", -1, 1,
     [](Ev ev, CTileTensor& t) { ev.signInPlace(t, 0, 2, 1, true); },
     [](double x) { return f3(f3(x)) / 2 + 0.5; }, 1e-7, 6, 1},
    {"sigmoid by sign", -30, 30,
     [](Ev ev, CTileTensor& t) { ev.sigmoidBySignScaled(t, 30, 1.5); },
     [](double x) { return sigmoidBySign(x, 1.5); }, 1e-7, 9, 1},
    {"GELU", -30, 30, [](Ev ev, CTileTensor& t) { ev.geluBySigmoid(t, 30); },
     [](double x) { return x * sigmoidBySign(x, 1.702); }, 1e-6, 10, -1},
    {"ReLU", -2, 2, [](Ev ev, CTileTensor& t) { ev.relu(t, -2, 1.5); },
     [](double x) {
       // Reference ReLU: x times (the sign15B product at the sign15A product of x / 2, plus 0.5).
       double a = productOfPolys(FunctionEvaluator::sign15Apolys, x / 2);
       return x *
              (productOfPolys(FunctionEvaluator::sign15Bpolys, a) + 0.5);
     },
     1e-6, 10, -1},
    {"inverse square root", 0.5, 4,
     [](Ev ev, CTileTensor& t) { ev.goldschmitInverseSqrt(t, 4, 4, 1, 1); },
     [](double x) { return goldschmidt(x, 4, 4); }, 1e-9, 11, -1},
  };
}

// Lets gtest print a case by its name.
void PrintTo(const FunctionCase& c, std::ostream* os)
{
  *os << c.name;
}

class TTFunctionAccuracyTest : public ::testing::TestWithParam<FunctionCase>
{
};

// gtest parameter names allow only letters, digits and underscores, so every other character
// becomes '_'; "cubic, min depth" becomes "cubic__min_depth".
std::string caseName(const ::testing::TestParamInfo<FunctionCase>& info)
{
  std::string s;
  for (char c : info.param.name)
    s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return s;
}

// True if any dimension has unused slots; only then is the unknown-unused flag of a case checked.
bool hasUnusedSlots(const TTShape& shape)
{
  for (int d = 0; d < shape.getNumDims(); ++d)
    if (shape.getDim(d).getNumUnusedSlots() > 0)
      return true;
  return false;
}

} // namespace

// Each case gets a fresh 32-slot mockup context and is run over every layout from layouts(). The
// test checks the error against the double reference, the exact depth, slot integrity to 1e-6 and,
// where relevant, the unknown-unused flag.
TEST_P(TTFunctionAccuracyTest, MatchesDoubleOverLayouts)
{
  const FunctionCase& c = GetParam();
  auto he = makeMockup(32, TOP);
  TTFunctionEvaluator ev(*he);
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    const DoubleTensor x = valuesIn(l.sizes, c.lo, c.hi);
    CTileTensor t = encrypt(*he, l.shape, x);
    c.apply(ev, t);
    EXPECT_LT(maxError(decrypt(t), x, c.expected), c.tolerance);
    EXPECT_EQ(TOP - t.getChainIndex(), c.depth);
    // Unused slots hold zero unless marked unknown.
    EXPECT_NO_THROW(t.assertIntegrity(1e-6));
    if (c.unknownUnused >= 0 && hasUnusedSlots(l.shape)) {
      EXPECT_EQ(t.getShape().containsUnknownUnusedSlots(),
                c.unknownUnused == 1);
    }
  }
}

// One test instance per entry of cases(), named by caseName.
INSTANTIATE_TEST_SUITE_P(Functions,
                         TTFunctionAccuracyTest,
                         ::testing::ValuesIn(cases()),
                         caseName);
