// Non-linear approximations: sign, comparison, absolute value, ReLU,
// sigmoid, GELU, inverse, square root and one-hot indicators.

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CIBasedReducer.h"
#include "math/FunctionEvaluator.h"
#include "math/MathUtils.h"

namespace tilecrypt {

namespace {

/// Coefficients at or below this magnitude are left out of the fixed
/// polynomial stages.
constexpr double NEGLIGIBLE = FunctionEvaluator::epsilonMin;

/// A number as printf's "%f" writes it.
std::string formatF(double v)
{
  // With a null buffer and size 0, snprintf only measures: it returns the character count without
  // the terminator, or a negative value on failure, in which case the empty string is returned.
  int len = std::snprintf(nullptr, 0, "%f", v);
  std::string s(len > 0 ? len : 0, '\0');
  // The size len + 1 lets the terminator land in the slot std::string keeps after its last
  // character, so the string holds exactly len characters.
  if (len > 0)
    std::snprintf(&s[0], len + 1, "%f", v);
  return s;
}

/// Runs body(i) for i in [0, n) in one OpenMP parallel region with the
/// default team size, the range split statically into consecutive chunks.
/// The first exception thrown by any thread is rethrown after the region.
void parallelFor(int n, const std::function<void(int)>& body)
{
  // Shared by all threads and written only inside the named critical section, so the first
  // recorded exception wins and later ones are dropped.
  std::exception_ptr error;
#pragma omp parallel
  {
    int numThreads = omp_get_num_threads();
    int t = omp_get_thread_num();
    // Block partition: the first r threads take q + 1 indices and the rest take q. For n = 10 on 4
    // threads, q = 2 and r = 2, giving the ranges 0-2, 3-5, 6-7 and 8-9.
    int q = n / numThreads;
    int r = n % numThreads;
    int begin = t < r ? t * (q + 1) : r + t * q;
    int count = t < r ? q + 1 : q;
    // Exceptions may not leave an OpenMP region, so each thread catches its own. A throwing thread
    // stops its chunk while the other threads finish theirs.
    try {
      for (int i = begin; i < begin + count; ++i)
        body(i);
    } catch (...) {
#pragma omp critical(tilecrypt_function_evaluator_error)
      {
        if (!error)
          error = std::current_exception();
      }
    }
  }
  // Rethrown on the calling thread, only after every thread has left the region.
  if (error)
    std::rethrow_exception(error);
}

/// Throws std::invalid_argument unless bound is a positive finite number.
void validateBound(const std::string& function,
                   const std::string& name,
                   double bound)
{
  // The negated conjunction makes zero, negatives, infinities and NaN all fail.
  if (!(std::isfinite(bound) && bound > 0))
    throw std::invalid_argument(function + " - \"" + name +
                                "\" must be a positive number, while the "
                                "given value is " + formatF(bound) + ".");
}

} // namespace

// ---------------------------------------------------------------------------
// Sign

namespace {

// g3(x) = G3_LEAD * x * (x^2 + G3_A) * ((x^2 + G3_B) * x^2 + G3_C), and
// f3 alike; the 0/1 forms halve the leading factor and add 1/2.
constexpr double G3_LEAD = -12.55859375;
constexpr double G3_A = -1.1309851054301223;
constexpr double G3_B = -0.8607722818171561;
constexpr double G3_C = 0.3155151399266237;
constexpr double F3_LEAD = -0.3125;
constexpr double F3_A = -2.525847987286031;
constexpr double F3_B = -1.6741520127139695;
constexpr double F3_C = 2.7713465082755633;

// An odd degree-7 polynomial in x, so it maps -x to minus the result and 0 to 0. signPlain
// composes it in doubles.
double signStepPlain(double x, double lead, double a, double b, double c)
{
  const double s = x * x;
  return lead * x * (s + a) * ((s + b) * s + c);
}

} // namespace

void FunctionEvaluator::signGiant(CTile& src, int index, bool binaryRes) const
{
  // Uses the same factored degree-7 form as signStepPlain, but on a tile. s = x^2 is shared by
  // both factors, and src is first prepared for a computation of depth 3.
  if (index == 3) {
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
    CTile s(src);
    s.square();
    // In the 0/1 form the polynomial is halved and shifted by 0.5, so an output near -1 becomes 0
    // and an output near 1 becomes 1.
    src.multiplyScalar(binaryRes ? G3_LEAD / 2 : G3_LEAD);
    CTile t1(s);
    t1.addScalar(G3_A);
    CTile t2(s);
    t2.addScalar(G3_B);
    t2.multiply(s);
    t2.addScalar(G3_C);
    src.multiply(t1);
    src.multiply(t2);
    if (binaryRes)
      src.addScalar(0.5);
    return;
  }
  // Index 1 is a cubic. Its 0/1 coefficients are half the signed ones, with 0.5 as the constant,
  // e.g. 2.076171875 / 2 = 1.0380859375.
  if (index == 1) {
    if (binaryRes)
      deg3PolyEvalInPlace(src, {0.5, 1.0380859375, 0, -0.66357421875});
    else
      deg3PolyEvalInPlace(src, {0, 2.076171875, 0, -1.3271484375});
    return;
  }
  throw std::runtime_error("Giant step functions for sign (g1, g2, ...) "
                           "supported only for index 1 or 3 (i.e. g1 or g3)");
}

void FunctionEvaluator::signBaby(CTile& src, int index, bool binaryRes) const
{
  if (index != 3)
    throw std::runtime_error("baby step functions for sign (f1, f2, ...) "
                             "supported only for index 3 (i.e. f3)");
  // Same evaluation as the index-3 giant step, with the F3 coefficients.
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
  CTile s(src);
  s.square();
  src.multiplyScalar(binaryRes ? F3_LEAD / 2 : F3_LEAD);
  CTile t1(s);
  t1.addScalar(F3_A);
  CTile t2(s);
  t2.addScalar(F3_B);
  t2.multiply(s);
  t2.addScalar(F3_C);
  src.multiply(t1);
  src.multiply(t2);
  if (binaryRes)
    src.addScalar(0.5);
}

// Plaintext counterpart of signInPlace's step sequence: giant steps first, then baby steps. It
// applies no input scaling and uses only the signed forms, not the 0/1 ones.
double FunctionEvaluator::signPlain(double x, int gRep, int fRep)
{
  for (int i = 0; i < gRep; ++i)
    x = signStepPlain(x, G3_LEAD, G3_A, G3_B, G3_C);
  for (int i = 0; i < fRep; ++i)
    x = signStepPlain(x, F3_LEAD, F3_A, F3_B, F3_C);
  return x;
}

void FunctionEvaluator::validateSignArgs(int gRep, int fRep, double maxAbsVal)
{
  // At least one step is required, and neither count may be negative.
  if (gRep < 0 || fRep < 0 || (gRep == 0 && fRep == 0))
    throw std::invalid_argument(
      "FunctionEvaluator::signInPlace - given gRep and fRep are invalid.");
  validateBound("FunctionEvaluator::signInPlace", "maxAbsVal", maxAbsVal);
}

void FunctionEvaluator::signStepBootstrapCheck(CTile& src) const
{
  const HeContext& ctx = src.getHeContext();
  // Bootstraps only under automatic bootstrapping, and only when the chain index is at most two
  // above the bootstrapping minimum.
  if (ctx.getAutomaticBootstrapping() &&
      src.getChainIndex() <= ctx.getMinChainIndexForBootstrapping() + 2) {
    src.bootstrap();
    src.nullifyImaginaryPart();
  }
}

void FunctionEvaluator::signInPlace(CTile& src,
                                    int gRep,
                                    int fRep,
                                    double maxAbsVal,
                                    bool binaryRes) const
{
  validateSignArgs(gRep, fRep, maxAbsVal);
  // Maps [-maxAbsVal, maxAbsVal] onto [-1, 1]. For example, maxAbsVal = 4 gives r = 0.25, and x =
  // 3 becomes 0.75. When r == 1 the multiplication is skipped.
  double r = 1 / maxAbsVal;
  if (r != 1)
    src.multiplyScalar(r);
  for (int i = 0; i < gRep; ++i) {
    signStepBootstrapCheck(src);
    // Only the very last step of the whole chain may use the 0/1 form: the last baby step if fRep
    // > 0, otherwise the last giant step. Earlier outputs feed the next odd polynomial and must
    // stay signed.
    signGiant(src, 3, i == gRep - 1 && fRep == 0 && binaryRes);
  }
  for (int i = 0; i < fRep; ++i) {
    signStepBootstrapCheck(src);
    signBaby(src, 3, i == fRep - 1 && binaryRes);
  }
}

CTile FunctionEvaluator::sign(const CTile& src,
                              int gRep,
                              int fRep,
                              double maxAbsVal,
                              bool binaryRes) const
{
  CTile res(src);
  signInPlace(res, gRep, fRep, maxAbsVal, binaryRes);
  return res;
}

CTile FunctionEvaluator::abs(const CTile& src,
                             int gRep,
                             int fRep,
                             double maxAbsVal) const
{
  // The sign is taken on a scaled copy but multiplied by the unscaled src, so the result is in
  // src's units: x = -3 gives about (-1) * (-3) = 3.
  CTile res = sign(src, gRep, fRep, maxAbsVal, false);
  res.multiply(src);
  return res;
}

void FunctionEvaluator::compareInPlace(CTile& a,
                                       const Tile& b,
                                       int gRep,
                                       int fRep,
                                       double maxPossibleAbsOfDiff) const
{
  // Validated before subtracting, so bad arguments throw with a left unchanged.
  validateSignArgs(gRep, fRep, maxPossibleAbsOfDiff);
  a.subTile(b);
  // In 0/1 form the result is about 1 where a > b and about 0 where a < b. Where they are equal it
  // is 0.5, since the odd polynomials map 0 to 0.
  signInPlace(a, gRep, fRep, maxPossibleAbsOfDiff, true);
}

CTile FunctionEvaluator::compare(const CTile& a,
                                 const Tile& b,
                                 int gRep,
                                 int fRep,
                                 double maxPossibleAbsOfDiff) const
{
  CTile res(a);
  compareInPlace(res, b, gRep, fRep, maxPossibleAbsOfDiff);
  return res;
}

// ---------------------------------------------------------------------------
// Depth-12 composite sign: p3(p2(p1(x))), with s = x^2 and q = x^4.

void FunctionEvaluator::compositeRemezDepth12Poly1(CTile& src)
{
  // First stage: x times a linear factor and a quadratic factor in s, an odd polynomial of degree
  // 5, prepared for depth 3.
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
  CTile s(src);
  s.square();
  CTile t(s);
  t.addScalar(-0.81359646924872);
  t.multiply(s);
  t.addScalar(0.1671002894451792);
  s.addScalar(-1.001733934208482);
  src.multiplyScalar(-69.0142908232934);
  src.multiply(s);
  src.multiply(t);
}

void FunctionEvaluator::compositeRemezDepth12Poly2(CTile& src)
{
  // Second stage: x times a factor in s times three quartics in x. This is an odd polynomial of
  // degree 1 + 2 + 4 + 4 + 4 = 15.
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 4);
  CTile s(src);
  s.square();
  CTile q(s);
  q.square();
  // q + a s + b, at depth 2.
  auto quadratic = [&](double a, double b) {
    CTile r(s);
    r.multiplyScalar(a);
    r.add(q);
    r.addScalar(b);
    return r;
  };
  CTile P = quadratic(-6.4381750271689, 10.406028342626783);
  CTile Q = quadratic(-3.47207737258835, 3.091802281317467);
  CTile R = quadratic(-0.76712865592315, 0.174711594942524);
  s.addScalar(-3.8532403201229966);
  src.multiplyScalar(-0.445613365723361);
  src.multiply(s);
  src.multiply(R);
  // P is paired with Q apart from the src chain, so the factors are multiplied as a tree rather
  // than one long chain.
  P.multiply(Q);
  src.multiply(P);
}

void FunctionEvaluator::compositeRemezDepth12Poly3(CTile& src, bool halfResult)
{
  // Third stage: each quartic in s has degree 8 in x, so x times the s factor times A, D and E has
  // odd degree 1 + 2 + 8 + 8 + 8 = 27.
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 5);
  CTile s(src);
  s.square();
  CTile q(s);
  q.square();
  // q (q + a) + (q + b)(c s) + d, at depth 3.
  auto quartic = [&](double a, double b, double c, double d) {
    CTile r(q);
    r.addScalar(a);
    r.multiply(q);
    CTile u(q);
    u.addScalar(b);
    CTile cs(s);
    cs.multiplyScalar(c);
    u.multiply(cs);
    r.add(u);
    r.addScalar(d);
    return r;
  };
  CTile A = quartic(36.4861437325013, 6.258944948035531, -9.796892953070389,
                    39.35615139861883);
  CTile D = quartic(11.22399988819429, 2.230094843225788, -5.19814652056648,
                    5.24849575098608);
  CTile E = quartic(0.677433236415669, 0.12732207930330736, -0.865259918121674,
                    0.0480959247884507);
  s.addScalar(-2.8141339555685962);
  // halfResult halves the leading coefficient (0.188101836557879 / 2 = 0.0940509182789395), giving
  // about ±0.5 instead of ±1. Unlike binaryRes in signInPlace, no 0.5 is added.
  src.multiplyScalar(halfResult ? -0.0940509182789395 : -0.188101836557879);
  src.multiply(s);
  src.multiply(E);
  A.multiply(D);
  src.multiply(A);
}

void FunctionEvaluator::compositeRemezDepth12SignInPlace(CTile& src,
                                                         double maxAbsVal,
                                                         bool halfResult) const
{
  TimerSectionGuard section(
    "FunctionEvaluator::compositeRemezDepth12SignInPlace");
  validateBound("FunctionEvaluator::compositeRemezDepth12SignInPlace",
                "maxAbsVal", maxAbsVal);
  double r = 1 / maxAbsVal;
  if (r != 1)
    src.multiplyScalar(r);
  // The stages must run in this order, since each polynomial receives the output of the one
  // before.
  compositeRemezDepth12Poly1(src);
  compositeRemezDepth12Poly2(src);
  compositeRemezDepth12Poly3(src, halfResult);
}

CTile FunctionEvaluator::compositeRemezDepth12Sign(const CTile& src,
                                                   double maxAbsVal,
                                                   bool halfResult) const
{
  CTile res(src);
  compositeRemezDepth12SignInPlace(res, maxAbsVal, halfResult);
  return res;
}

// ---------------------------------------------------------------------------
// Low-degree factors

void FunctionEvaluator::deg3PolyEvalInPlace(CTile& src,
                                            const std::vector<double>& coefs)
{
  // More than four coefficients are rejected. A shorter list is padded with zeros, which leaves c3
  // = 0 and is then rejected below.
  if (coefs.size() > 4)
    throw std::runtime_error("Expecting polynomial of degree 3 or lower");
  // Missing coefficients are zeros.
  auto coef = [&](size_t i) { return i < coefs.size() ? coefs[i] : 0.0; };
  double c0 = coef(0), c1 = coef(1), c2 = coef(2), c3 = coef(3);
  // c3 divides c1 below, so it must be non-negligible.
  if (std::abs(c3) <= NEGLIGIBLE)
    throw std::runtime_error(
      "Expecting non negligent coefficient for monom of degree 3");

  // (c3 x + c2)(x^2 + c1/c3) + c0 - c1 c2 / c3.
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 2);
  // s = x^2 takes one level and the final product another. For {0, 2.076171875, 0, -1.3271484375},
  // c2 and rest are zero and skipped, and ratio is about -1.5644.
  CTile s(src);
  s.square();
  src.multiplyScalar(c3);
  if (std::abs(c2) > NEGLIGIBLE)
    src.addScalar(c2);
  double ratio = c1 / c3;
  if (std::abs(ratio) > NEGLIGIBLE)
    s.addScalar(ratio);
  src.multiply(s);
  double rest = c0 - ratio * c2;
  if (std::abs(rest) > NEGLIGIBLE)
    src.addScalar(rest);
}

void FunctionEvaluator::evalProductOfPolyDeg4Or3(
  CTile& src,
  const std::vector<std::vector<double>>& polys)
{
  TimerSectionGuard section("FunctionEvaluator::evalProductOfPolyDeg4Or3");
  if (polys.empty())
    throw std::invalid_argument(
      "FunctionEvaluator::evalProductOfPolyDeg4Or3: no factors were given.");
  for (const auto& c : polys) {
    // Each factor must be a cubic (4 coefficients) or a monic quartic (5 coefficients, the last
    // equal to 1). c[3] divides c[1] below.
    bool ok = (c.size() == 4 || (c.size() == 5 && c[4] == 1)) &&
              std::abs(c[3]) > NEGLIGIBLE;
    if (!ok)
      throw std::runtime_error(
        "Expecting polynomial of degree 3 or a polynomial of degree 4 with a "
        "non-zero coefficient for x^3 and a coefficient of 1 for x^4.");
  }
  // With default-scale arithmetic, each product is handled by the normal operations. Otherwise q
  // and the cubic part are left raw and relinearized, added at matching scale, and rescaled once
  // per factor.
  const bool defaultScale =
    src.getHeContext().getTraits().getArithmeticRequiresDefaultScale();

  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 4);
  CTile product(src);
  // Factors pushed into the reducer are combined with CTile::multiply into product, which is read
  // only after flush().
  CIBasedReducer reducer(product, &CTile::multiply);
  CTile s(src);
  // s = x^2 and q = x^4 are computed once and shared by every factor.
  s.square();
  CTile q(s);
  if (defaultScale) {
    q.square();
  } else {
    q.squareRaw();
    q.relinearize();
  }

  for (const auto& c : polys) {
    // (c3 x + c2)(x^2 + c1/c3) + c0 - c1 c2 / c3 [+ x^4].
    CTile t(src);
    t.multiplyScalar(c[3]);
    if (std::abs(c[2]) > NEGLIGIBLE)
      t.addScalar(c[2]);
    CTile u(s);
    double ratio = c[1] / c[3];
    if (std::abs(ratio) > NEGLIGIBLE)
      u.addScalar(ratio);
    if (defaultScale) {
      t.multiply(u);
    } else {
      t.multiplyRaw(u);
      t.relinearize();
    }
    double rest = c[0] - ratio * c[2];
    if (std::abs(rest) > NEGLIGIBLE)
      t.addScalar(rest);
    // A 5-coefficient factor adds x^4 to its cubic part.
    if (c.size() == 5)
      t.add(q);
    // Cubic factors are rescaled too, since t was multiplied raw either way.
    if (!defaultScale)
      t.rescale();
    reducer.push(t);
  }
  reducer.flush();
  // src takes over the accumulated product.
  src = std::move(product);
}

// ---------------------------------------------------------------------------
// ReLU, sigmoid, GELU

void FunctionEvaluator::reluBySign15(CTile& src, double range) const
{
  TimerSectionGuard section("reluBySign15");
  validateBound("FunctionEvaluator::reluBySign15", "range", range);
  CTile x0(src);
  // Maps [-range, range] onto [-1, 1].
  src.multiplyScalar(1 / range);
  evalProductOfPolyDeg4Or3(src, sign15Apolys);
  evalProductOfPolyDeg4Or3(src, sign15Bpolys);
  // If the two stages yield p ≈ ±1/2, then x * (p + 0.5) is x for positive x and 0 for negative x.
  src.addScalar(0.5);
  src.multiply(x0);
}

void FunctionEvaluator::sigmoidBySignScaled(CTile& src,
                                            double range,
                                            double scale) const
{
  TimerSectionGuard section("sigmoidBySignScaled");
  // Only a range of exactly 30 is accepted.
  if (range != 30)
    throw std::runtime_error(
      "Sigmoid approximation currently supports only range of [-30,30]");
  src.multiplyScalar(scale / SIGMOID_FROM_SIGN_SCALE);
  // Only the final baby step uses the 0/1 form, so the result lies near 0..1 rather than -1..1.
  signGiant(src, 3, false);
  signGiant(src, 1, false);
  signBaby(src, 3, true);
}

void FunctionEvaluator::geluBySigmoid(CTile& src, double range) const
{
  TimerSectionGuard section("geluBySigmoid");
  CTile x0(src);
  // Uses x * sigmoid(1.702 x), a well-known approximation of GELU. x0 keeps the unscaled input for
  // the final product.
  sigmoidBySignScaled(src, range, 1.702);
  src.multiply(x0);
}

void FunctionEvaluator::sigmoid3InPlace(CTile& src) const
{
  // The polynomial is evaluated at sig3Factor * x rather than at x, and likewise for the degree-7
  // and degree-9 forms.
  src.multiplyScalar(sig3Factor);
  polyEvalInPlace(src, sig3Coeffs, MIN_DEPTH);
}

void FunctionEvaluator::sigmoid7InPlace(CTile& src) const
{
  src.multiplyScalar(sig7Factor);
  polyEvalInPlace(src, sig7Coeffs, MIN_DEPTH);
}

void FunctionEvaluator::sigmoid9InPlace(CTile& src) const
{
  src.multiplyScalar(sig9Factor);
  polyEvalInPlace(src, sig9Coeffs, MIN_DEPTH);
}

void FunctionEvaluator::sigmoidInPlace(CTile& src, SigmoidType type) const
{
  switch (type) {
  case SIGMOID_DEGREE_3_POLYNOMIAL:
    sigmoid3InPlace(src);
    return;
  case SIGMOID_DEGREE_7_POLYNOMIAL:
    sigmoid7InPlace(src);
    return;
  case SIGMOID_DEGREE_9_POLYNOMIAL:
    sigmoid9InPlace(src);
    return;
  }
  // Reached only for a value outside the three enumerators handled above.
  always_assert(false);
}

void FunctionEvaluator::sigmoid(CTile& res,
                                const CTile& src,
                                SigmoidType type) const
{
  // Working on a copy lets res be the same tile as src.
  CTile tmp(src);
  sigmoidInPlace(tmp, type);
  res = std::move(tmp);
}

// ---------------------------------------------------------------------------
// Inverse and square root

void FunctionEvaluator::inverseValidateBounds(double lowerBound,
                                              double upperBound)
{
  std::string msg;
  // Checks run in this order and only the first failing one is reported. lowerBound == upperBound
  // and lowerBound == 0 both pass.
  if (lowerBound > upperBound)
    msg = "The given \"lowerBound\" (" + formatF(lowerBound) +
          ") is larger than \"upperBound\" (" + formatF(upperBound) + ").";
  else if (lowerBound < 0)
    msg = "\"lowerBound\" must be non-negative, while the given "
          "\"lowerBound\" is " + formatF(lowerBound) + ".";
  else if (upperBound <= 0)
    msg = "\"upperBound\" must be strictly positive, while the given "
          "\"upperBound\" is " + formatF(upperBound) + ".";
  if (!msg.empty())
    throw std::invalid_argument(
      "FunctionEvaluator::inversePositive() failed: " + msg);
}

void FunctionEvaluator::inversePositive(CTile& src,
                                        double lowerBound,
                                        double upperBound,
                                        int bitResolution) const
{
  inverseValidateBounds(lowerBound, upperBound);
  // Brings [lowerBound, upperBound] into (0, 2) around 1.
  double m = 2 / (lowerBound + upperBound);
  src.multiplyScalar(m);
  inversePositiveWithoutScaling(src, bitResolution);
  // The second multiplication undoes the scaling: 1/(m x) * m = 1/x. For x = 2 and m = 0.5, the
  // scaled value 1 inverts to 1, then becomes 0.5.
  src.multiplyScalar(m);
}

void FunctionEvaluator::inversePositiveWithoutScaling(CTile& src,
                                                      int bitResolution) const
{
  // 1/x = (2 - x) * prod_{i=1}^{bitResolution-1} (1 + (1 - x)^(2^i)).
  if (verbosity > 1)
    std::cout << "Starting FunctionEvaluator::inversePositiveWithoutScaling"
              << std::endl;
  src.debugPrint("src at start", verbosity, std::cout);
  // After these steps c = 1 - x and src = 2 - x = 1 + c, the first factor of the product.
  src.negate();
  src.addScalar(1.0);
  CTile c(src);
  src.addScalar(1.0);
  // Each iteration squares c to (1 - x)^(2^i) and multiplies src by 1 + c, so the product
  // telescopes to (1 - (1 - x)^(2^bitResolution)) / x. For x = 0.5 src runs 1.5, 1.875, 1.9921875,
  // approaching 2. A bitResolution of 1 or less returns 2 - x.
  for (int i = 1; i < bitResolution; ++i) {
    src.debugPrint("src at start of iteration #" + std::to_string(i),
                   verbosity, std::cout);
    c.debugPrint("c at start of iteration #" + std::to_string(i), verbosity,
                 std::cout);
    c.square();
    CTile t(c);
    t.addScalar(1.0);
    src.multiply(t);
  }
}

void FunctionEvaluator::sqrt(CTile& src, int iterations) const
{
  // a_(n+1) = a_n (1 - b_n / 2), b_(n+1) = b_n^2 (b_n - 3) / 4, with a_0 = x
  // and b_0 = x - 1; a_n tends to sqrt(x).
  CTile b(src);
  // b_0 = x - 1. The update keeps a_n^2 = x (1 + b_n): with x = 0.25, a_1 = 0.34375 and b_1 =
  // -0.52734375, and both sides equal 0.1181640625.
  b.addScalar(-1.0);
  for (int i = 0; i < iterations; ++i) {
    bootstrapAheadOfUncomposedComputationOfGivenDepth(b, 2);
    // src's depth request is tied to b's chain index after its two levels, so src has enough
    // levels for the multiplication by t.
    int r = std::min(b.getChainIndex() - 2, src.getChainIndex() - 1);
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src,
                                                      src.getChainIndex() - r);
    CTile t(b);
    t.multiplyScalar(0.5);
    t.negate();
    t.addScalar(1.0);
    src.multiply(t);
    CTile u(b);
    // u = b^2 is taken before b is changed, since b_(n+1) needs the old b_n in both factors.
    u.square();
    b.addScalar(-3.0);
    b.multiplyScalar(0.25);
    b.multiply(u);
  }
}

// ---------------------------------------------------------------------------
// One-hot indicators

void FunctionEvaluator::oneHot(std::vector<CTile>& res,
                               const CTile& src,
                               const std::vector<double>& possibleValues) const
{
  // The pairwise check runs first because a duplicate would make a product of differences below
  // zero.
  const int n = static_cast<int>(possibleValues.size());
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (possibleValues[i] == possibleValues[j])
        throw std::invalid_argument(
          "FunctionEvaluator::oneHot - the possible values must be distinct, "
          "while " + formatF(possibleValues[i]) + " is given more than once.");

  res.clear();
  // No possible values give an empty result.
  if (n == 0)
    return;
  if (n == 1) {
    // The only possible value: its indicator is 1 everywhere.
    CTile one(src);
    encryptConstant(one, 1.0);
    res.push_back(std::move(one));
    return;
  }

  Encoder encoder(he);
  // a is n rounded up to a power of two, and k = log2(a). For n = 5, a = 8 and k = 3, so leaves
  // 8..12 are used and 13..15 stay not ready.
  const int a = static_cast<int>(MathUtils::roundUpToPowerOf2(n));
  int k = 0;
  while ((1 << k) < a)
    ++k;

  // A heap: node i has the children 2i and 2i + 1, the leaves are a..2a-1.
  // ready marks the nodes holding a value (one byte each, so that threads
  // writing distinct nodes never share a memory location).
  std::vector<CTile> tree(2 * a, CTile(he));
  // Flags start at 0, so unused leaves and unfilled nodes count as absent.
  std::vector<char> ready(2 * a, 0);

  // Leaves: src - v_i.
  parallelFor(n, [&](int i) {
    // Leaf i holds src - v_i, a linear factor of every indicator except the i-th.
    CTile leaf(src);
    PTile p(he);
    encoder.encode(p, possibleValues[i], -1);
    leaf.subPlain(p);
    tree[a + i] = std::move(leaf);
    ready[a + i] = 1;
  });

  // Products of the ready leaves of every subtree, level by level; the root
  // is never needed.
  for (int count = a / 2; count >= 2; count /= 2) {
    const int start = count;
    parallelFor(count, [&](int idx) {
      int j = start + idx;
      // Leaves are filled from the left, so a node whose left child is not ready has no ready
      // descendants. A lone left child is copied up unchanged.
      if (!ready[2 * j])
        return;
      CTile node(tree[2 * j]);
      if (ready[2 * j + 1])
        node.multiply(tree[2 * j + 1]);
      tree[j] = std::move(node);
      ready[j] = 1;
    });
  }

  res.assign(n, CTile(he));

  // Indicator i: the product of the subtrees that do not hold leaf i.
  parallelFor(n, [&](int i) {
    // d is leaf i's top bit, so leaf i lies under node 2 + d, and the whole other subtree 3 - d is
    // taken first. That subtree is always ready because n > a / 2 puts at least one leaf under
    // node 3.
    int d = (i >> (k - 1)) & 1;
    CTile r(tree[3 - d]);
    int m = 2 + d;
    // Walking down, m is the node holding leaf i and sibling is the child without it. For n = 5
    // and i = 2 the factors are tree[3], node 4 (leaves 0 and 1) and leaf 11 (value 3), giving src
    // - v_j for j = 0, 1, 3, 4.
    for (int bit = k - 2; bit >= 0; --bit) {
      int e = (i >> bit) & 1;
      int sibling = 2 * m + 1 - e;
      if (ready[sibling])
        r.multiply(tree[sibling]);
      m = 2 * m + e;
    }
    res[i] = std::move(r);
  });

  parallelFor(n, [&](int i) {
    // p is the product of v_i - v_j over j != i, so the indicator is 1 at x = v_i and 0 at every
    // other v_j. For values {0, 1, 2} and i = 0, p = 2 and the result is (x - 1)(x - 2) / 2.
    double p = 1;
    for (int j = 0; j < n; ++j)
      if (j != i)
        p *= possibleValues[i] - possibleValues[j];
    res[i].multiplyScalar(1 / p);
  });
}

} // namespace tilecrypt
