/*
 * Implements the tile-tensor function evaluator. Each public operation validates that src is
 * packed, may bootstrap the whole tensor through CTileTensor::bootstrap so that every tile keeps
 * one chain index, and then runs a FunctionEvaluator routine on every tile through forEachTile.
 * Afterwards it repairs the packing metadata. Free coefficients and constants enter through
 * addScalar, and unused slots that the tile routine overwrote are flagged unknown through
 * markUnusedSlotsUnknown. Composed operations such as sign, sigmoid, ReLU, products and the
 * inverse square root chain these steps with bootstrap checks sized to each stage's depth. The
 * only state is the context reference and the per-tile evaluator fe built from it.
 */
#include "math/TTFunctionEvaluator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/TileTensor.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

// Runs f on every tile of the packed src in one parallel loop; the first
// exception thrown by a tile is rethrown after the loop.
void forEachTile(CTileTensor& src, const std::function<void(CTile&)>& f)
{
  TileLoop::run(src.getNumUsedTiles(), src.shouldParallelize(),
                [&](int i) { f(src.getTileByFlatIndexImpl(i)); });
}

// Marks every unused slot of src as holding an unknown value.
void markUnusedSlotsUnknown(CTileTensor& src)
{
  // Only the shape metadata changes, and the tiles' contents are left untouched.
  TTShape shape(src.getShape());
  shape.setAllUnusedSlotsUnknown();
  src.internalChangeMetadata(shape);
}

// src becomes value in every used slot and 0 in every unused one, each tile
// freshly encrypted at its own chain index.
void setConstantInUsedSlots(CTileTensor& src, double value)
{
  const HeContext& he = src.getHeContext();
  forEachTile(src, [&he](CTile& tile) {
    // Each tile is replaced by a fresh encryption of 0 at its own chain index, so none of its old
    // values survive. The unknown flags are then cleared because every slot now holds 0, and value
    // is added to the used slots only.
    const int chainIndex = tile.getChainIndex();
    CTile zero(he);
    Encoder(he).encodeEncrypt(zero, 0.0, chainIndex);
    tile = std::move(zero);
  });
  TTShape shape(src.getShape());
  shape.clearUnknowns();
  src.internalChangeMetadata(shape);
  src.addScalar(value, true);
}

// Whether every coefficient of x^1 and above is too small for the per-tile
// evaluation of the type to use it, so that the polynomial is the constant
// coefs[0].
bool isConstantPolynomial(const std::vector<double>& coefs, EvalType type)
{
  // The threshold follows the evaluation type: POLY_EVAL_EPS by default, epsilonMin for
  // NUMERICAL_STABILITY and 1e-10 for PATERSONSTOCKMAYER. The negated comparison makes a NaN
  // coefficient count as non-constant. For example, {0.5, 1e-12} under PATERSONSTOCKMAYER counts
  // as the constant 0.5.
  double eps = FunctionEvaluator::POLY_EVAL_EPS;
  if (type == NUMERICAL_STABILITY)
    eps = FunctionEvaluator::epsilonMin;
  else if (type == PATERSONSTOCKMAYER)
    eps = 1e-10;
  for (size_t i = 1; i < coefs.size(); ++i)
    if (!(std::abs(coefs[i]) <= eps))
      return false;
  return true;
}

std::string formatDouble(double v)
{
  char buf[512];
  // snprintf cuts the text to the buffer instead of writing past it.
  std::snprintf(buf, sizeof(buf), "%f", v);
  return buf;
}

// Refuses a bound that cannot scale the input into [-1, 1].
void validateBound(const std::string& function,
                   const std::string& name,
                   double bound)
{
  // The negated test also refuses NaN, infinity, zero and negative bounds.
  if (!(std::isfinite(bound) && bound > 0))
    throw std::invalid_argument(function + " - \"" + name +
                                "\" must be a positive number, while the "
                                "given value is " + formatDouble(bound) + ".");
}

} // namespace

TTFunctionEvaluator::TTFunctionEvaluator(const HeContext& he)
    : he(he), fe(he, VERBOSITY_NONE)
{
}

TTFunctionEvaluator::~TTFunctionEvaluator() = default;

void TTFunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(
  CTileTensor& src,
  int depth)
{
  const HeContext& ctx = src.getHeContext();
  // For example, with minimal chain index 2 for bootstrapping and depth 3, chain index 4
  // bootstraps (4 < 5) and chain index 5 does not.
  if (ctx.getBootstrappable() &&
      src.getChainIndex() < depth + ctx.getMinChainIndexForBootstrapping())
    src.bootstrap();
}

// ---------------------------------------------------------------------------
// Polynomials

void TTFunctionEvaluator::polyEvalInPlace(CTileTensor& src,
                                          const std::vector<double>& coefs,
                                          EvalType type) const
{
  TimerSectionGuard section(
    "TTFunctionEvaluator::polyEvalInPlace(CTileTensor, vector<double>, "
    "EvalType)");
  src.validatePacked();
  // A copy is made so that the free coefficient can be zeroed for the per-tile evaluation without
  // changing the caller's coefs.
  std::vector<double> perTile(coefs);
  const double c0 = perTile.at(0);
  // The free coefficient counts as present when it differs from 0 by more than the 1e-10 tolerance
  // of isEqual.
  const bool addFreeCoef = !MathUtils::isEqual(c0, 0, 1e-10);

  if (isConstantPolynomial(coefs, type)) {
    if (!addFreeCoef) {
      // A zero polynomial: refused before anything changes.
      FunctionEvaluator::polyEvalGetMaxExponent(coefs);
      throw std::runtime_error(
        "Can't evaluate a zero polynomial to a CTileTensor: the result "
        "will be a clear-text zero");
    }
    setConstantInUsedSlots(src, c0);
    return;
  }

  // The free coefficient is removed from the per-tile evaluation, which cannot tell used slots
  // from unused ones. It is added back afterwards through addScalar to the used slots only.
  if (addFreeCoef)
    perTile[0] = 0;
  // The need for a bootstrap is judged from tile 0 alone, and the whole tensor is bootstrapped so
  // its tiles stay at one chain index. The last argument is true for every type except
  // PATERSONSTOCKMAYER.
  if (fe.polyEvalNeedBs(src.getTileByFlatIndex(0),
                        static_cast<int>(perTile.size()),
                        type != PATERSONSTOCKMAYER))
    src.bootstrap();
  forEachTile(src,
              [&](CTile& tile) { fe.polyEvalInPlace(tile, perTile, type); });
  if (addFreeCoef)
    src.addScalar(c0, true);
}

void TTFunctionEvaluator::polyEvalInPlace(CTileTensor& src,
                                          const std::vector<CTile>& coefs,
                                          bool normalized) const
{
  TimerSectionGuard section(
    "TTFunctionEvaluator::polyEvalInPlace(CTileTensor, vector<CTile>, bool)");
  src.validatePacked();
  if (coefs.empty())
    throw std::invalid_argument(
      "TTFunctionEvaluator::polyEvalInPlace: no coefficients were given.");

  // duplicateAndMaskTile builds the constant from the coefficient tile, and the result takes src's
  // shape with the unknown flags cleared.
  if (coefs.size() == 1 && !normalized) {
    // The constant coefs[0], in the used slots only.
    CTileTensor constant = src.duplicateAndMaskTile(coefs[0]);
    TTShape shape(src.getShape());
    shape.clearUnknowns();
    constant.internalChangeMetadata(shape);
    src = std::move(constant);
    return;
  }

  // The masked free coefficient is built before any bootstrap or evaluation and added at the end.
  // With a single normalized coefficient the loop is skipped, so src becomes src + coefs[0],
  // matching p(x) = c0 + x.
  const CTileTensor freeCoef = src.duplicateAndMaskTile(coefs[0]);
  if (coefs.size() > 1) {
    if (fe.polyEvalNeedBs(src.getTileByFlatIndex(0),
                          static_cast<int>(coefs.size()), normalized))
      src.bootstrap();
    forEachTile(src, [&](CTile& tile) {
      fe.polyEvalInPlace(tile, coefs, normalized, true);
    });
  }
  src.add(freeCoef);
}

void TTFunctionEvaluator::powInPlace(CTileTensor& src, int degree) const
{
  TimerSectionGuard section("TTFunctionEvaluator::powInPlace");
  src.validatePacked();
  // A negative degree is refused before src changes. Degree 0 gives the constant 1 through the
  // same path as a constant polynomial.
  if (degree < 0)
    throw std::runtime_error("degree must be >= 0");
  if (degree == 0) {
    setConstantInUsedSlots(src, 1.0);
    return;
  }
  forEachTile(src, [&](CTile& tile) {
    fe.powInPlace(tile, degree, false, false, 0);
  });
}

void TTFunctionEvaluator::sqrt(CTileTensor& src, int iterations) const
{
  TimerSectionGuard section("TTFunctionEvaluator::sqrt");
  src.validatePacked();
  forEachTile(src, [&](CTile& tile) { fe.sqrt(tile, iterations); });
}

void TTFunctionEvaluator::inversePositive(CTileTensor& src,
                                          double lowerBound,
                                          double upperBound,
                                          int bitResolution) const
{
  TimerSectionGuard section("TTFunctionEvaluator::inversePositive");
  src.validatePacked();
  // The bounds are checked before anything changes. The unused slots are then flagged unknown
  // because the per-tile routine writes into them too.
  FunctionEvaluator::inverseValidateBounds(lowerBound, upperBound);
  markUnusedSlotsUnknown(src);
  forEachTile(src, [&](CTile& tile) {
    fe.inversePositive(tile, lowerBound, upperBound, bitResolution);
  });
}

// ---------------------------------------------------------------------------
// Sigmoid

void TTFunctionEvaluator::sigmoidInPlace(CTileTensor& src,
                                         SigmoidType type) const
{
  // Each known type returns from its case. Any other value falls through to the assertion.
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
  always_assert_msg(false, "unknown sigmoid type " + std::to_string(type));
}

void TTFunctionEvaluator::sigmoid3InPlace(CTileTensor& src) const
{
  TimerSectionGuard section("TTFunctionEvaluator::sigmoid3InPlace");
  src.validatePacked();
  // The degree-3 evaluation needs two levels above the minimal chain index for bootstrapping, so
  // it bootstraps when fewer remain.
  if (he.getAutomaticBootstrapping() &&
      src.getChainIndex() - he.getMinChainIndexForBootstrapping() < 2)
    src.bootstrap();
  const std::vector<double>& c = FunctionEvaluator::sig3Coeffs;
  const double f = FunctionEvaluator::sig3Factor;
  // Folding the input scale f into the coefficients gives c0 + c1(f x) + c3(f x)^3 without first
  // multiplying src by f. That is, a1 = c1 f and a3 = c3 f^3.
  const double a1 = c.at(1) * f;
  const double a3 = c.at(3) * f * f * f;
  // t becomes a3 x times x^2. The scalar is applied to the single factor before the ciphertext
  // product.
  CTileTensor t = src.getMultiplyScalar(a3);
  t.multiply(src.getSquare());
  src.multiplyScalar(a1);
  src.add(t);
  src.addScalar(c.at(0), true);
}

void TTFunctionEvaluator::sigmoid7InPlace(CTileTensor& src) const
{
  TimerSectionGuard section("TTFunctionEvaluator::sigmoid7InPlace");
  src.validatePacked();
  // The input is scaled first, and the polynomial, including its masked free coefficient, goes
  // through polyEvalInPlace.
  src.multiplyScalar(FunctionEvaluator::sig7Factor);
  polyEvalInPlace(src, FunctionEvaluator::sig7Coeffs, MIN_DEPTH);
}

void TTFunctionEvaluator::sigmoid9InPlace(CTileTensor& src) const
{
  TimerSectionGuard section("TTFunctionEvaluator::sigmoid9InPlace");
  src.validatePacked();
  src.multiplyScalar(FunctionEvaluator::sig9Factor);
  polyEvalInPlace(src, FunctionEvaluator::sig9Coeffs, MIN_DEPTH);
}

// ---------------------------------------------------------------------------
// Sign and comparison

void TTFunctionEvaluator::signInPlace(CTileTensor& src,
                                      int gRep,
                                      int fRep,
                                      double maxAbsVal,
                                      bool binaryRes) const
{
  TimerSectionGuard section("TTFunctionEvaluator::signInPlace");
  src.validatePacked();
  validateBound("TTFunctionEvaluator::signInPlace", "maxAbsVal", maxAbsVal);
  // The flags are set before any step writes into the unused slots.
  markUnusedSlotsUnknown(src);
  if (maxAbsVal != 1) {
    src.multiplyScalar(1 / maxAbsVal);
    // The scaling zeroes the unused slots and clears their flags; the steps
    // below may write into them again.
    markUnusedSlotsUnknown(src);
  }
  for (int i = 0; i < gRep; ++i) {
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
    // binaryRes applies only to the very last step overall. That is the last g-step when fRep is 0
    // and otherwise the last f-step. For example, gRep 2, fRep 0 and binaryRes put the flag on i =
    // 1.
    const bool flag = binaryRes && fRep == 0 && i == gRep - 1;
    forEachTile(src, [&](CTile& tile) { fe.signGiant(tile, 3, flag); });
  }
  if (fRep > 0) {
    bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
    // fRep - 1 plain f-steps each run with a bootstrap check after them, then the final f-step
    // uses binaryRes.
    for (int i = 0; i < fRep - 1; ++i) {
      forEachTile(src, [&](CTile& tile) { fe.signBaby(tile, 3, false); });
      bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
    }
    forEachTile(src, [&](CTile& tile) { fe.signBaby(tile, 3, binaryRes); });
  }
}

CTileTensor TTFunctionEvaluator::compare(const CTileTensor& a,
                                         const TileTensor& b,
                                         int gRep,
                                         int fRep,
                                         double maxDiff) const
{
  TimerSectionGuard section("TTFunctionEvaluator::compare");
  // r holds a - b, and a binary sign then maps the difference to [0, 1], scaled by maxDiff.
  CTileTensor r = a.getSubTileTensor(b);
  signInPlace(r, gRep, fRep, maxDiff, true);
  return r;
}

void TTFunctionEvaluator::sigmoidBySignScaled(CTileTensor& src,
                                              double range,
                                              double scale) const
{
  if (range != 30)
    throw std::runtime_error(
      "GeLU approximation currently supports only range of [-30,30]");
  src.validatePacked();
  // The input is scaled by scale / SIGMOID_FROM_SIGN_SCALE. The three tile steps use depths 3, 1
  // and 3, each preceded by a bootstrap check of depth 3, 2 and 3.
  src.multiplyScalar(scale / FunctionEvaluator::SIGMOID_FROM_SIGN_SCALE);
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
  forEachTile(src, [&](CTile& tile) { fe.signGiant(tile, 3, false); });
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 2);
  forEachTile(src, [&](CTile& tile) { fe.signGiant(tile, 1, false); });
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 3);
  // The last step adds 1/2 to every slot, the unused ones included.
  markUnusedSlotsUnknown(src);
  forEachTile(src, [&](CTile& tile) { fe.signBaby(tile, 3, true); });
}

void TTFunctionEvaluator::geluBySigmoid(CTileTensor& src, double range) const
{
  // A copy of the input is kept because sigmoidBySignScaled overwrites src before the final
  // product.
  CTileTensor x(src);
  sigmoidBySignScaled(src, range, 1.702);
  src.multiply(x);
}

void TTFunctionEvaluator::relu(CTileTensor& src,
                               double bound1,
                               double bound2) const
{
  src.validatePacked();
  // The larger magnitude bounds the input. For example, bounds -3 and 2 give 3, so src is scaled
  // by 1/3 before the two depth-4 product-of-polynomial passes.
  const double bound = std::max(std::abs(bound1), std::abs(bound2));
  validateBound("TTFunctionEvaluator::relu", "bound", bound);
  CTileTensor x(src);
  src.multiplyScalar(1 / bound);
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 4);
  forEachTile(src, [](CTile& tile) {
    FunctionEvaluator::evalProductOfPolyDeg4Or3(
      tile, FunctionEvaluator::sign15Apolys);
  });
  bootstrapAheadOfUncomposedComputationOfGivenDepth(src, 4);
  forEachTile(src, [](CTile& tile) {
    FunctionEvaluator::evalProductOfPolyDeg4Or3(
      tile, FunctionEvaluator::sign15Bpolys);
  });
  // 0.5 is added and the result is multiplied by the unscaled copy x saved before the passes.
  src.addScalar(0.5, false);
  src.multiply(x);
}

// ---------------------------------------------------------------------------
// Products

void TTFunctionEvaluator::multiplyAndBootstrapIfNeeded(
  CTileTensor& src,
  const CTileTensor& other,
  int chainIndexForBootstrapping) const
{
  src.validatePacked();
  other.validatePacked();
  const bool automatic = he.getAutomaticBootstrapping();
  if (automatic)
    always_assert(chainIndexForBootstrapping >=
                  he.getMinChainIndexForBootstrapping());
  const int ciA = src.getChainIndex();
  const int ciB = other.getChainIndex();
  const bool otherIsHigher = ciB > ciA;
  // Scaling applies only with automatic bootstrapping, when the product can land at or below the
  // bootstrapping threshold and the higher operand lies above the minimal chain index. For
  // example, chain indexes 5 and 7 with threshold 4 and minimum 3 give 4 >= 4 and 7 > 3, so
  // other's copy is scaled.
  const bool scaleDown = automatic &&
                         chainIndexForBootstrapping >= std::min(ciA, ciB) - 1 &&
                         std::max(ciA, ciB) > he.getMinChainIndexForBootstrapping();
  std::unique_ptr<CTileTensor> otherCopy;
  // When other is the higher operand it is copied, so the caller's tensor is never scaled.
  if (otherIsHigher)
    otherCopy = std::make_unique<CTileTensor>(other);
  if (scaleDown) {
    // The higher operand is multiplied by 1/3000 here, and the product is multiplied by 3000 after
    // any bootstrap, so the two scalings cancel.
    const double down = 0.0003333333333333333;
    if (otherIsHigher)
      otherCopy->multiplyScalar(down);
    else
      src.multiplyScalar(down);
  }
  src.multiply(otherIsHigher ? *otherCopy : other);
  if (automatic && src.getChainIndex() <= chainIndexForBootstrapping)
    src.bootstrap();
  if (scaleDown)
    src.multiplyScalar(3000);
}

void TTFunctionEvaluator::multiplyMany(
  CTileTensor& res,
  const std::vector<CTileTensor>& factors) const
{
  // Keyed by chain index, highest first.
  std::multimap<int, CTileTensor, std::greater<int>> cIToCTileTensor;

  // Multiplies the two entries at first and second (first's key not below
  // second's) and files the product under its own chain index.
  auto multiplyPair = [&cIToCTileTensor](auto first, auto second) {
    // first is moved from, both entries are erased, and the product is filed under its own chain
    // index, which is returned so the caller can keep merging.
    CTileTensor product = std::move(first->second);
    product.multiply(second->second);
    cIToCTileTensor.erase(second);
    cIToCTileTensor.erase(first);
    const int ci = product.getChainIndex();
    cIToCTileTensor.emplace(ci, std::move(product));
    return ci;
  };

  for (const CTileTensor& factor : factors)
    factor.validatePacked();
  // Each new factor is merged while another entry shares its key. find gives the first entry at k,
  // and next is a second entry only if its key is still k. For example, two factors at 10 merge
  // into one product at, say, 9, which then merges with any entry already at 9.
  for (const CTileTensor& factor : factors) {
    int k = factor.getChainIndex();
    cIToCTileTensor.emplace(k, factor);
    while (true) {
      auto it = cIToCTileTensor.find(k);
      always_assert(it != cIToCTileTensor.end());
      auto next = std::next(it);
      if (next == cIToCTileTensor.end() || next->first != k)
        break;
      k = multiplyPair(it, next);
    }
  }
  // The leftovers, all at distinct chain indexes, are multiplied pairwise from the highest down
  // until one remains.
  while (cIToCTileTensor.size() > 1) {
    auto first = cIToCTileTensor.begin();
    multiplyPair(first, std::next(first));
  }
  // Both loops do nothing on an empty input, so the empty case is caught only here.
  always_assert_msg(!cIToCTileTensor.empty(),
                    "no factors were given to multiply");
  res = std::move(cIToCTileTensor.begin()->second);
}

// ---------------------------------------------------------------------------
// Inverse square root and Lagrange basis

void TTFunctionEvaluator::goldschmitInverseSqrt(CTileTensor& src,
                                                int iterations,
                                                double maxAbsVal,
                                                double inputScale,
                                                double outputScale) const
{
  // The negated test also refuses NaN.
  if (!(maxAbsVal > 0))
    throw std::invalid_argument(
      "1/sqrt approximation failed: the given maxAbsVal (" +
      formatDouble(maxAbsVal) + ") is not positive.");
  src.validatePacked();
  // Scales the input into (0, 1]. For example, maxAbsVal 4 and inputScale 1 divide src by 4.
  const double s = maxAbsVal * inputScale;
  if (!MathUtils::isEqual(s, 1, 1e-10))
    src.multiplyScalar(1 / s);

  int m = 0;
  // m stays 0 without automatic bootstrapping, and m + 1 is the threshold passed to each product
  // below.
  if (he.getAutomaticBootstrapping()) {
    m = he.getMinChainIndexForBootstrapping();
    if (src.getChainIndex() <= m + 1)
      src.bootstrap();
  }

  std::vector<CTileTensor> factors;
  // y0 = 2 - x, a first estimate of 1/sqrt(x) for x in (0, 1].
  CTileTensor y0(src);
  y0.negate();
  y0.addScalar(2, false);
  factors.push_back(y0);

  // h = x y^2 / 2 and r = 3/2 - h, the Newton step y <- y r.
  CTileTensor h = src.getMultiplyScalar(0.5);
  h.multiply(y0.getSquare());
  CTileTensor r(h);
  r.negate();
  r.addScalar(1.5, false);
  factors.push_back(r);

  // Each iteration updates h by the square of the latest factor and adds the next factor r = 3/2 -
  // h. The estimate is the product y0 r1 r2 ..., formed in one multiplyMany at the end.
  for (int i = 1; i < iterations; ++i) {
    multiplyAndBootstrapIfNeeded(h, factors.back().getSquare(), m + 1);
    CTileTensor next(h);
    next.negate();
    next.addScalar(1.5, false);
    factors.push_back(std::move(next));
  }

  src = FunctionEvaluator::multiplyMany(factors);
  // For example, maxAbsVal 4 with both scales 1 gives 1/sqrt(x/4) = 2/sqrt(x), which g = 1/2 turns
  // into 1/sqrt(x).
  const double g = outputScale / std::sqrt(maxAbsVal);
  if (!MathUtils::isEqual(g, 1, 1e-10))
    src.multiplyScalar(g);
}

void TTFunctionEvaluator::computeLagrangeBasis(
  CTileTensor& res,
  const CTileTensor& x,
  const std::vector<double>& points,
  int index) const
{
  // The empty case is refused first so that size() - 1 cannot wrap. For example, 5 points give m =
  // 4 factors, a power of two.
  if (points.empty() ||
      !MathUtils::isPowerOf2(static_cast<unsigned long>(points.size() - 1)))
    throw std::runtime_error("we don't support non powers of 2 right now");
  if (index < 0 || static_cast<size_t>(index) >= points.size())
    throw std::invalid_argument(
      "TTFunctionEvaluator::computeLagrangeBasis: index " +
      std::to_string(index) + " does not name one of the " +
      std::to_string(points.size()) + " points.");
  int m = static_cast<int>(points.size()) - 1;
  std::vector<double> denominators;
  // The denominators are points[index] - points[i] over the other points. A zero or non-finite
  // difference is refused before x is touched.
  for (int i = 0; i <= m; ++i) {
    if (i == index)
      continue;
    const double d = points[index] - points[i];
    if (d == 0 || !std::isfinite(d))
      throw std::invalid_argument(
        "TTFunctionEvaluator::computeLagrangeBasis: the points must be "
        "distinct finite numbers.");
    denominators.push_back(d);
  }
  x.validatePacked();

  std::vector<CTileTensor> factors(m, CTileTensor(he));
  int k = 0;
  for (int i = 0; i <= m; ++i) {
    if (i == index)
      continue;
    factors[k] = x.getAddScalar(-points[i]);
    ++k;
  }
  // The factors are folded pairwise, j with m - 1 - j, halving m each round. For example, m = 4
  // multiplies (0,3) and (1,2), then (0,1). The denominators are folded the same way, so
  // denominators[0] ends as their full product.
  while (m > 1) {
    const int h = m / 2;
    for (int j = 0; j < h; ++j) {
      factors[j].multiply(factors[m - 1 - j]);
      denominators[j] *= denominators[m - 1 - j];
    }
    m = h;
  }
  // Dividing by the product of the denominators gives the basis polynomial, which is 1 at
  // points[index] and 0 at every other point.
  factors[0].multiplyScalar(1 / denominators[0]);
  res = std::move(factors[0]);
}

} // namespace tilecrypt
