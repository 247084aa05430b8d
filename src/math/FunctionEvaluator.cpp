/*
 * Evaluates polynomials and powers on a ciphertext tile. polyEvalInPlace checks the strategy, asks
 * polyEvalNeedBs whether the chain indexes left above the bootstrapping minimum cover the depth
 * that getPolyEvalMulDepth predicts, bootstraps when they do not, and then dispatches to the
 * chosen strategy. The min-depth and encrypted-coefficient paths build each monomial with
 * computeMonomial, which splits an exponent at the largest power of two below it and caches the
 * powers it builds in a powers store owned by the caller. Efficient powers first marks the powers
 * it needs with polyEvalPowerDeps. The depth of Paterson-Stockmeyer and of the numerically stable
 * strategy is measured by a dry run on an empty context.
 */
#include "math/FunctionEvaluator.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"
#include "math/PatersonStockmeyerHe.h"

namespace tilecrypt {

namespace {

/// The smallest L with 2^L >= n (0 for n <= 1).
int ceilLog2(long n)
{
  // For example, n = 5: the powers 1, 2 and 4 are below 5, so l stops at 3.
  int l = 0;
  while ((1L << l) < n)
    ++l;
  return l;
}

} // namespace

FunctionEvaluator::FunctionEvaluator(const HeContext& he, Verbosity verbosity)
    : he(he), verbosity(verbosity), lazyRescale(true)
{
}

FunctionEvaluator::~FunctionEvaluator() = default;

void FunctionEvaluator::encryptConstant(CTile& src, double value) const
{
  // Every slot gets the same value, and the new encryption is made at src's current chain index;
  // src's old contents are discarded.
  std::vector<double> vals(he.slotCount(), value);
  int ci = src.getChainIndex();
  CTile res(he);
  Encoder(he).encodeEncrypt(res, vals, ci);
  src = std::move(res);
}

// ---------------------------------------------------------------------------
// Dispatch

void FunctionEvaluator::polyEvalInPlace(CTile& src,
                                        const std::vector<double>& coefs,
                                        EvalType type) const
{
  // The type is checked before the bootstrap decision, so an unsupported value never triggers a
  // bootstrap.
  if (type != PATERSONSTOCKMAYER && type != EFFICIENT_POWERS &&
      type != MIN_DEPTH && type != NUMERICAL_STABILITY)
    throw std::runtime_error("Evaluation type not supported");
  if (polyEvalNeedBs(src, coefs, type))
    src.bootstrap();
  switch (type) {
  case PATERSONSTOCKMAYER:
    // Paterson-Stockmeyer returns a new tile instead of working in place.
    src = patersonStockmeyerPolyEval(src, coefs);
    break;
  case EFFICIENT_POWERS:
    efficientPowersPolyEvalInPlace(src, coefs);
    break;
  case MIN_DEPTH:
    minDepthPolyEvalInPlace(src, coefs);
    break;
  case NUMERICAL_STABILITY:
    numericalStabilityPolyEvalInPlace(src, coefs);
    break;
  }
}

void FunctionEvaluator::polyEval(CTile& res,
                                 const CTile& src,
                                 const std::vector<double>& coefs,
                                 EvalType type) const
{
  // The other strategies work in place, so they run on a copy. Paterson-Stockmeyer reads src
  // directly and copies it only when a bootstrap is needed; src is left untouched either way.
  if (type != PATERSONSTOCKMAYER) {
    CTile tmp(src);
    polyEvalInPlace(tmp, coefs, type);
    res = std::move(tmp);
    return;
  }
  if (polyEvalNeedBs(src, coefs, PATERSONSTOCKMAYER)) {
    CTile copy(src);
    copy.bootstrap();
    res = patersonStockmeyerPolyEval(copy, coefs);
  } else {
    res = patersonStockmeyerPolyEval(src, coefs);
  }
}

void FunctionEvaluator::compositePolynomialEvaluationInPlace(
  CTile& src,
  const std::vector<std::vector<double>>& polys,
  EvalType type) const
{
  // Each polynomial gets its own bootstrap decision inside polyEvalInPlace, based on the chain
  // index that the previous one left.
  for (const auto& p : polys)
    polyEvalInPlace(src, p, type);
}

void FunctionEvaluator::compositePolynomialEvaluation(
  CTile& res,
  const CTile& src,
  const std::vector<std::vector<double>>& polys,
  EvalType type) const
{
  CTile tmp(src);
  compositePolynomialEvaluationInPlace(tmp, polys, type);
  res = std::move(tmp);
}

// ---------------------------------------------------------------------------
// Depth and bootstrap decisions

int FunctionEvaluator::polyEvalGetMaxExponent(const std::vector<double>& coefs)
{
  // Scanning from the top ignores trailing near-zero coefficients: for {1, 2, 1e-9} the result is
  // 1.
  for (int i = static_cast<int>(coefs.size()) - 1; i >= 0; --i)
    if (std::abs(coefs[i]) > POLY_EVAL_EPS)
      return i;
  throw std::runtime_error(
    "Can't evaluate a zero polynomial (all coefficients are smaller than " +
    MathUtils::toString(POLY_EVAL_EPS, 10) +
    ") to a CTile: the result will be a clear-text zero");
}

int FunctionEvaluator::getPolyEvalMulDepth(const std::vector<double>& coefs,
                                           EvalType type)
{
  if (type == EFFICIENT_POWERS || type == MIN_DEPTH) {
    int d = polyEvalGetMaxExponent(coefs);
    // A constant polynomial costs no multiplications.
    if (d == 0)
      return 0;
    int l = ceilLog2(d);
    // When d is a power of two, computeMonomial multiplies the leading coefficient after the final
    // squaring, so a non-integer coefficient counts one more level. For example, d = 4 gives 3
    // with coefs[4] = 0.5 and 2 with coefs[4] = 2.
    if (type == MIN_DEPTH) {
      if (MathUtils::isPowerOf2(d) && !MathUtils::isInt(coefs.at(d)))
        return l + 1;
      return l;
    }
    // Powers above the largest power of two below d are scaled after their final multiplication,
    // so any non-integer coefficient among them adds a level. For example, d = 6 gives p = 4, so
    // coefs[5] and coefs[6] are checked.
    int p = static_cast<int>(MathUtils::roundDownToPowerOf2(d - 1));
    for (int i = p + 1; i <= d; ++i)
      if (!MathUtils::isInt(coefs.at(i)))
        return l + 1;
    return l;
  }
  if (type != NUMERICAL_STABILITY)
    always_assert(type == PATERSONSTOCKMAYER);

  // A dry run on a context that only tracks chain indexes.
  EmptyContext ctx;
  ctx.init(HeConfigRequirement::insecure(1, 100, -1, -1));
  CTile x(ctx);
  // Nothing meaningful is encrypted: the tile is encoded from an empty vector, and only its drop
  // in chain index is measured.
  Encoder(ctx).encodeEncrypt(x, std::vector<double>(), -1);
  FunctionEvaluator fe(ctx, VERBOSITY_NONE);
  if (type == NUMERICAL_STABILITY) {
    CTile y(x);
    fe.numericalStabilityPolyEvalInPlace(y, coefs);
    return x.getChainIndex() - y.getChainIndex();
  }
  CTile y = fe.patersonStockmeyerPolyEval(x, coefs);
  return x.getChainIndex() - y.getChainIndex();
}

int FunctionEvaluator::getPolyEvalMulDepth(int numCoefs, bool normalized)
{
  // The normalized form adds x^n, which raises the top exponent by one. For example, 4
  // coefficients give ceilLog2(4) = 2 unnormalized and ceilLog2(5) = 3 normalized.
  return ceilLog2(normalized ? static_cast<long>(numCoefs) + 1 : numCoefs);
}

bool FunctionEvaluator::polyEvalNeedBs(const CTile& src,
                                       const std::vector<double>& coefs,
                                       EvalType type) const
{
  if (!he.getAutomaticBootstrapping())
    return false;
  int avail = src.getChainIndex() - he.getMinChainIndexForBootstrapping();
  // A negative avail cannot be helped by bootstrapping.
  if (avail < 0 || coefs.size() < static_cast<size_t>(avail))
    return false;
  return avail < getPolyEvalMulDepth(coefs, type);
}

bool FunctionEvaluator::polyEvalNeedBs(const CTile& src,
                                       int numCoefs,
                                       bool normalized) const
{
  if (!he.getAutomaticBootstrapping())
    return false;
  int avail = src.getChainIndex() - he.getMinChainIndexForBootstrapping();
  // Unlike the plain-coefficient overload, this one does not screen out a negative avail; a
  // negative avail leads to a bootstrap.
  return avail < getPolyEvalMulDepth(numCoefs, normalized);
}

void FunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(
  CTile& src,
  int depth)
{
  const HeContext& ctx = src.getHeContext();
  // This uses the tile's own context and its bootstrappable flag, not automatic bootstrapping. For
  // example, with depth 3 and a minimum of 2, a tile below chain index 5 is bootstrapped.
  if (ctx.getBootstrappable() &&
      src.getChainIndex() < depth + ctx.getMinChainIndexForBootstrapping())
    src.bootstrap();
}

// ---------------------------------------------------------------------------
// Monomials

CTile FunctionEvaluator::computeMonomial(int exp,
                                         std::vector<CTile>& powersStore,
                                         double coef) const
{
  // exp must index the store, so the store must hold at least exp + 1 tiles.
  always_assert(exp > 0 && exp < (int32_t)powersStore.size());
  if (exp == 1) {
    always_assert(!powersStore[1].isEmpty());
    CTile res(powersStore[1]);
    if (coef != 1)
      res.multiplyScalar(coef);
    return res;
  }
  // Cached tiles carry coefficient 1, so a cached power is returned directly only when coef is 1.
  if (coef == 1 && !powersStore[exp].isEmpty())
    return powersStore[exp];

  // p is the largest power of two below exp, and r is the rest. For example, exp = 6 gives p = 4,
  // r = 2, and exp = 8 gives p = 4, r = 4, a squaring of x^4.
  int p = static_cast<int>(MathUtils::roundDownToPowerOf2(exp - 1));
  int r = exp - p;
  if (r == p) {
    if (powersStore[exp].isEmpty()) {
      CTile sq = computeMonomial(p, powersStore, 1.0);
      sq.square();
      powersStore[exp] = std::move(sq);
    }
    CTile res(powersStore[exp]);
    // The coefficient is applied to a copy after the squaring, so the cached x^exp stays free of
    // it.
    if (coef != 1)
      res.multiplyScalar(coef);
    return res;
  }
  CTile high = computeMonomial(p, powersStore, 1.0);
  CTile low(he);
  // When r exceeds p/2, x^r needs as many levels as x^p, so the coefficient is pushed further down
  // the recursion. Otherwise x^r is shallower, and scaling it afterwards adds no depth. For
  // example, exp = 7 (r = 3) sends coef into x^3, while exp = 5 (r = 1) scales x directly.
  if (r > p / 2) {
    low = computeMonomial(r, powersStore, coef);
  } else {
    low = computeMonomial(r, powersStore, 1.0);
    if (coef != 1)
      low.multiplyScalar(coef);
  }
  high.multiply(low);
  // Only coefficient-free products are cached, so that later calls can reuse them.
  if (coef == 1)
    powersStore[exp] = high;
  return high;
}

CTile FunctionEvaluator::computeMonomial(int exp,
                                         std::vector<CTile>& powersStore,
                                         const CTile& coef) const
{
  always_assert(exp > 0 && exp < (int32_t)powersStore.size());
  if (exp == 1)
    always_assert(!powersStore[1].isEmpty());
  // With an encrypted coefficient, any cached power, including x itself, is multiplied by the
  // coefficient tile directly.
  if (exp == 1 || !powersStore[exp].isEmpty()) {
    CTile res(powersStore[exp]);
    res.multiply(coef);
    return res;
  }
  int p = static_cast<int>(MathUtils::roundDownToPowerOf2(exp - 1));
  int r = exp - p;
  if (r == p) {
    CTile sq = computeMonomial(p, powersStore, 1.0);
    sq.square();
    // The square is cached before the coefficient is applied, so the store keeps x^exp itself.
    powersStore[exp] = sq;
    sq.multiply(coef);
    return sq;
  }
  CTile high = computeMonomial(p, powersStore, 1.0);
  CTile low(he);
  if (r > p / 2) {
    low = computeMonomial(r, powersStore, coef);
  } else {
    low = computeMonomial(r, powersStore, 1.0);
    low.multiply(coef);
  }
  // Unlike the scalar overload, this product is not cached, because it already includes the
  // coefficient.
  high.multiply(low);
  return high;
}

void FunctionEvaluator::polyEvalPowerDeps(int exp, std::vector<int>& deps)
{
  // Marks exp and recurses along the same split that computeMonomial and the efficient-powers loop
  // use, skipping exponents already marked. For example, exp = 7 marks 7, 4, 2, 1 and 3.
  deps.at(exp) = 1;
  if (exp <= 1)
    return;
  int p = static_cast<int>(MathUtils::roundDownToPowerOf2(exp - 1));
  if (deps.at(p) == 0)
    polyEvalPowerDeps(p, deps);
  if (deps.at(exp - p) == 0)
    polyEvalPowerDeps(exp - p, deps);
}

// ---------------------------------------------------------------------------
// Strategies

void FunctionEvaluator::minDepthPolyEvalInPlace(
  CTile& src,
  const std::vector<double>& coefs) const
{
  int d = polyEvalGetMaxExponent(coefs);
  // A constant polynomial becomes a fresh encryption of the constant.
  if (d == 0) {
    encryptConstant(src, coefs[0]);
    return;
  }
  // The store covers indexes 0 to d; entry 0 is never used.
  std::vector<CTile> powersStore(d + 1, CTile(he));
  powersStore[1] = src;
  // Building the leading monomial first caches the power-of-two powers that the lower monomials
  // then reuse.
  CTile result = computeMonomial(d, powersStore, coefs[d]);
  if (std::abs(coefs[0]) > POLY_EVAL_EPS)
    result.addScalar(coefs[0]);
  // Terms at or below POLY_EVAL_EPS are skipped, so a sparse polynomial builds only the monomials
  // it uses.
  for (int e = 1; e < d; ++e)
    if (std::abs(coefs[e]) > POLY_EVAL_EPS)
      result.add(computeMonomial(e, powersStore, coefs[e]));
  src = std::move(result);
}

void FunctionEvaluator::efficientPowersPolyEvalInPlace(
  CTile& src,
  const std::vector<double>& coefs) const
{
  int d = polyEvalGetMaxExponent(coefs);
  if (d == 0) {
    encryptConstant(src, coefs[0]);
    return;
  }
  std::vector<int> deps(d + 1, 0);
  // Only exponents with a significant coefficient seed the marking; the leading exponent d always
  // qualifies.
  for (int i = 1; i <= d; ++i)
    if (std::abs(coefs[i]) > POLY_EVAL_EPS && deps[i] == 0)
      polyEvalPowerDeps(i, deps);

  std::vector<std::shared_ptr<CTile>> powers(d + 1);
  powers[1] = std::make_shared<CTile>(src);
  // g is the largest power of two below i, so x^i = x^g * x^(i-g); for example, x^5 is x^4 * x^1.
  // The marking guarantees that both factors exist.
  int g = 1;
  for (int i = 2; i <= d; ++i) {
    if (deps[i] > 0) {
      powers[i] = std::make_shared<CTile>(*powers[g]);
      powers[i]->multiply(*powers[i - g]);
    }
    if (MathUtils::isPowerOf2(i))
      g = i;
  }

  CTile result(*powers[d]);
  if (coefs[d] != 1)
    result.multiplyScalar(coefs[d]);
  if (std::abs(coefs[0]) > POLY_EVAL_EPS)
    result.addScalar(coefs[0]);
  for (int i = 1; i < d; ++i) {
    if (std::abs(coefs[i]) > POLY_EVAL_EPS) {
      // Scaling the stored powers in place is possible here because every power has already been
      // used to build the higher ones.
      if (coefs[i] != 1)
        powers[i]->multiplyScalar(coefs[i]);
      result.add(*powers[i]);
    }
  }
  src = std::move(result);
}

CTile FunctionEvaluator::patersonStockmeyerPolyEval(
  const CTile& src,
  const std::vector<double>& coefs) const
{
  PatersonStockmeyerHe ps(he);
  return ps.sp(src, coefs);
}

// ---------------------------------------------------------------------------
// Powers

void FunctionEvaluator::powInPlace(CTile& src,
                                   int degree,
                                   bool rescaleFirst,
                                   bool lazy,
                                   int chainIndex) const
{
  if (degree < 0)
    throw std::runtime_error("degree must be >= 0");
  if (degree == 1)
    return;
  if (degree == 0) {
    encryptConstant(src, 1.0);
    return;
  }
  // t is the index of the highest set bit: degree 6 gives t = 2.
  int t = 0;
  while ((degree >> (t + 1)) != 0)
    ++t;
  bool powerOfTwo = degree == (1 << t);

  // The final operation: a squaring of src, or src times acc.
  auto finalOp = [&](const CTile* acc) {
    // Only the final multiplication follows the lazy and rescaleFirst flags; every earlier
    // squaring and accumulation uses the plain multiply and square.
    if (lazy) {
      if (chainIndex != 0)
        src.setChainIndex(chainIndex);
      if (acc)
        src.multiplyRaw(*acc);
      else
        src.squareRaw();
    } else if (rescaleFirst) {
      if (acc)
        src.multiplyRaw(*acc);
      else
        src.squareRaw();
      src.rescale();
      src.relinearize();
    } else {
      if (acc)
        src.multiply(*acc);
      else
        src.square();
    }
  };

  std::unique_ptr<CTile> acc;
  // This is square-and-multiply from the low bit: at step j, src holds the input raised to 2^j,
  // and it is folded into acc when bit j is set. For degree 6 (binary 110), j = 0 only squares, j
  // = 1 sets acc = x^2 and squares src to x^4, and finalOp then gives x^6.
  for (int j = 0; j < t; ++j) {
    if ((degree >> j) & 1) {
      if (!acc)
        acc = std::make_unique<CTile>(src);
      else
        acc->multiply(src);
    }
    // For a power of two, acc stays empty and the last squaring is itself the final operation:
    // degree 8 squares twice normally, then once through finalOp.
    if (powerOfTwo && j == t - 1)
      finalOp(nullptr);
    else
      src.square();
  }
  if (!powerOfTwo)
    finalOp(acc.get());
}

void FunctionEvaluator::pow(CTile& res, const CTile& src, int degree) const
{
  CTile tmp(src);
  powInPlace(tmp, degree, false, false, 0);
  res = std::move(tmp);
}

// ---------------------------------------------------------------------------
// Encrypted coefficients

void FunctionEvaluator::polyEvalInPlace(CTile& src,
                                        const std::vector<CTile>& coefs,
                                        bool normalized,
                                        bool ignoreFreeCoef) const
{
  int n = static_cast<int>(coefs.size());
  if (n == 0)
    throw std::invalid_argument(
      "FunctionEvaluator::polyEvalInPlace: no coefficients were given.");
  if (n == 1 && !normalized)
    throw std::invalid_argument(
      "FunctionEvaluator::polyEvalInPlace: a polynomial with a single "
      "encrypted coefficient is a constant; it is only accepted when "
      "normalized.");
  if (polyEvalNeedBs(src, n, normalized))
    src.bootstrap();
  // The n + 2 entries leave room for x^n at index n in the normalized case, since computeMonomial
  // requires exp to be below the store size.
  std::vector<CTile> powersStore(n + 2, CTile(he));
  powersStore[1] = src;
  int top;
  CTile result(he);
  if (normalized) {
    // When normalized, the leading term is x^n with coefficient 1 and every entry of coefs is a
    // lower coefficient; otherwise coefs[n-1] is the leading coefficient.
    result = computeMonomial(n, powersStore, 1.0);
    top = n;
  } else {
    result = computeMonomial(n - 1, powersStore, coefs[n - 1]);
    top = n - 1;
  }
  // The free coefficient is a tile added directly, without any power of x.
  if (!ignoreFreeCoef)
    result.add(coefs[0]);
  // Descending order lets the top monomial fill the store with the powers that the lower ones
  // reuse.
  for (int e = top - 1; e >= 1; --e)
    result.add(computeMonomial(e, powersStore, coefs[e]));
  src = std::move(result);
}

// ---------------------------------------------------------------------------
// Coefficient scaling

void FunctionEvaluator::scalePolyInput(std::vector<double>& coefs,
                                       double s) const
{
  // f runs through 1, s, s^2 and so on, so coefs[i] is multiplied by s^i: {1, 1, 1} with s = 2
  // becomes {1, 2, 4}.
  double f = 1;
  for (double& c : coefs) {
    c *= f;
    f *= s;
  }
}

void FunctionEvaluator::scalePolyRes(std::vector<double>& coefs,
                                     double s) const
{
  // Every coefficient is multiplied, the free one included.
  for (double& c : coefs)
    c *= s;
}

} // namespace tilecrypt
