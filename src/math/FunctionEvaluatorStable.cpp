// Numerically stable polynomial evaluation and evaluation by roots.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "math/CIBasedReducer.h"
#include "math/FunctionEvaluator.h"
#include "math/MathUtils.h"
#include "math/SimpleCTileReducer.h"

namespace tilecrypt {

// Evaluates sum coefs[e]*x^e by writing each term as (root*x)^e with root = |coefs[e]|^(1/e), so
// the powers are taken of a scaled input rather than multiplied by a large or tiny coefficient
// afterwards.
void FunctionEvaluator::numericalStabilityPolyEvalInPlace(
  CTile& src,
  const std::vector<double>& coefs) const
{
  // A constant polynomial has no monomial to compute, so it is rejected here.
  if (coefs.size() < 2)
    throw std::invalid_argument(
      "FunctionEvaluator::numericalStabilityPolyEvalInPlace: the polynomial "
      "must have at least two coefficients; evaluate a constant with another "
      "evaluation type.");

  PolyRootsSaver saver;
  // When the coefficients match a stored polynomial, its roots are used instead of the monomial
  // path.
  if (findSavedPolynomial(saver, coefs)) {
    // The saved coefficients are normalised: the leading one is the caller's.
    polyEvalByRootsInPlace(src, saver.getRoots(), coefs.back(), -1);
    return;
  }

  // In raw mode every product is left unrelinearized and unrescaled at one
  // common chain index, and the sum is relinearized and rescaled once.
  const bool lazy = lazyRescale;
  // Raw mode needs lazy rescaling and a false answer from polyEvalNeedBs for these coefficients.
  const bool raw = lazy && !polyEvalNeedBs(src, coefs, NUMERICAL_STABILITY);

  CTile sum(he);
  SimpleCTileReducer reducer(sum, &CTile::add);
  const int n = static_cast<int>(coefs.size()) - 1;
  int ci = 0;

  // The top monomial fixes the chain index at which the raw products meet.
  int top = n > 1 ? 1 : n;
  if (n > 1) {
    // Scans from the highest degree down for the first monomial that is kept and computed. In raw
    // mode its chain index becomes ci, which the lower monomials are aligned to, and top marks it
    // so the later loop does not push it again.
    for (int e = n; e >= 2; --e) {
      // Skip test: coefs[e]=1e-12 with e=2 gives root 1e-6, and the term is dropped if that is at
      // most epsilonMin.
      if (std::pow(std::abs(coefs[e]), 1.0 / e) <= epsilonMin)
        continue;
      CTile t(he);
      // The callee takes (rescaleFirst, lazy, chainIndex), so lazy is passed as rescaleFirst and
      // raw as its lazy flag.
      if (numericallyStableComputeMonomial(t, coefs[e], src, e, lazy, raw, 0)) {
        if (raw)
          ci = t.getChainIndex();
        reducer.push(t);
        top = e;
        break;
      }
    }
  }

  CTile lin(he);
  bool linSkipped = true;
  // The linear term is never rescaled first, and in raw mode it is aligned to ci.
  if (std::abs(coefs[1]) > epsilonMin &&
      numericallyStableComputeMonomial(lin, coefs[1], src, 1, false, raw, ci))
    linSkipped = false;
  // Without lazy rescaling lin joins the sum at once. In lazy mode its place depends on coefs[1]
  // below.
  if (!linSkipped && !lazy)
    reducer.push(lin);

  // Monomials of degree 2 up to top-1, each aligned to ci.
  for (int e = 2; e < top; ++e) {
    if (std::pow(std::abs(coefs[e]), 1.0 / e) <= epsilonMin)
      continue;
    CTile t(he);
    if (numericallyStableComputeMonomial(t, coefs[e], src, e, lazy, raw, ci))
      reducer.push(t);
  }

  // In lazy mode the pushed products share one relinearize and, in raw mode, one rescale instead
  // of one per product.
  if (lazy) {
    if (reducer.getCount() > 0)
      sum.relinearize();
    if (coefs[1] == 1) {
      // lin is src itself at the input scale: added after the rescale.
      bool pushed = reducer.getCount() > 0;
      if (raw && pushed)
        sum.rescale();
      if (!linSkipped) {
        if (pushed)
          sum.add(lin);
        else
          sum = lin;
      }
    } else {
      // A scaled lin was multiplied raw: added before the rescale.
      if (!linSkipped)
        reducer.push(lin);
      if (raw && reducer.getCount() > 0)
        sum.rescale();
    }
  }

  // If every term was skipped, the result is coefs[0] encrypted at the input's chain index.
  if (sum.isEmpty()) {
    CTile c(he);
    Encoder(he).encodeEncrypt(c, coefs[0], src.getChainIndex());
    sum = std::move(c);
  } else {
    sum.addScalar(coefs[0]);
  }
  src = std::move(sum);
}

// Computes coef*x^exp as (root*x)^exp. For odd exp the root takes coef's sign: coef=-8, exp=3
// gives root -2 and (-2x)^3 = -8x^3. For even exp the power is negated afterwards: coef=-4, exp=2
// gives (2x)^2 negated. It returns false when the scaling step consumed no level.
bool FunctionEvaluator::numericallyStableComputeMonomial(CTile& res,
                                                         double coef,
                                                         const CTile& src,
                                                         int exp,
                                                         bool rescaleFirst,
                                                         bool lazy,
                                                         int chainIndex) const
{
  if (exp < 1)
    throw std::invalid_argument(
      "FunctionEvaluator::numericallyStableComputeMonomial: the exponent must "
      "be positive, while " + std::to_string(exp) + " was given.");
  res = src;
  double root = std::pow(std::abs(coef), 1.0 / exp);
  // Callers screen terms against epsilonMin first, so reaching this throw means the caller skipped
  // that test.
  if (root < epsilonMin)
    throw std::runtime_error("expRootOfCoef: " + std::to_string(root) +
                             " smaller than epsilon: " +
                             std::to_string(epsilonMin));
  if (coef < 0 && exp % 2 == 1)
    root = -root;
  // A linear term needs only the scalar multiply, optionally moved to the shared chain index first
  // when lazy.
  if (exp == 1) {
    if (chainIndex != 0 && lazy)
      res.setChainIndex(chainIndex);
    return multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(res, root, lazy);
  }
  // The scaling before the power is never raw, so powInPlace receives an ordinary tile.
  if (!multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(res, root, false))
    return false;
  powInPlace(res, exp, rescaleFirst, lazy, chainIndex);
  if (coef < 0 && exp % 2 == 0)
    res.negate();
  return true;
}

// Multiplies by scalar, returning true except when a tiny scalar went through a plaintext multiply
// that left the chain index unchanged. A scalar of exactly 1 is a no-op.
bool FunctionEvaluator::multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(
  CTile& src,
  double scalar,
  bool raw) const
{
  if (scalar == 1)
    return true;
  if (std::abs(scalar) >= POLY_EVAL_EPS) {
    if (raw)
      src.multiplyScalarRaw(scalar);
    else
      src.multiplyScalar(scalar);
    return true;
  }
  // Scalars below POLY_EVAL_EPS are encoded as a plaintext and multiplied as such. The chain index
  // before and after tells whether that multiply consumed a level.
  int ci = src.getChainIndex();
  PTile p(he);
  Encoder(he).encode(p, scalar, -1);
  if (raw)
    src.multiplyPlainRaw(p);
  else
    src.multiplyPlain(p);
  return ci != src.getChainIndex();
}

// Sums coefs[i]*powersStore[i] for i = 1..d plus coefs[0]. powersStore[i] must already hold x^i,
// and the asserts enforce the counts and non-empty entries. Zero coefficients are skipped and
// coefficient 1 is added without a multiply.
void FunctionEvaluator::polyEvalInPlace(
  CTile& res,
  const std::vector<std::complex<double>>& coefs,
  const std::vector<CTile>& powersStore)
{
  always_assert(coefs.size() > 1);
  always_assert((coefs.back().real() != 0) || (coefs.back().imag() != 0));
  always_assert(powersStore.size() >= coefs.size());
  for (size_t i = 1; i < coefs.size(); ++i)
    always_assert(!powersStore[i].isEmpty());

  const size_t d = coefs.size() - 1;
  CTile result(powersStore[d]);
  result.multiplyScalar(coefs[d]);
  // The unsigned counter stops once it reaches 0. When d is 1 the loop does not run.
  for (size_t i = d - 1; i >= 1; --i) {
    const std::complex<double>& c = coefs[i];
    if (c.real() == 0 && c.imag() == 0)
      continue;
    if (c.real() == 1 && c.imag() == 0) {
      result.add(powersStore[i]);
    } else {
      CTile term(powersStore[i]);
      term.multiplyScalar(c);
      result.add(term);
    }
  }
  result.addScalar(coefs[0]);
  res = std::move(result);
}

// Coefficients of the monic product of (x - r), lowest degree first. For roots {1, 2}: [1,0,0]
// becomes [-1,1,0], then [2,-3,1], which is x^2 - 3x + 2.
std::vector<std::complex<double>> FunctionEvaluator::expandPoly(
  const std::vector<std::complex<double>>& roots)
{
  const size_t k = roots.size();
  always_assert(k <= 30);
  // Multiplies by one factor (x - r) at a time: O(k^2).
  std::vector<std::complex<double>> res(k + 1, 0.0);
  res[0] = 1.0;
  for (size_t j = 0; j < k; ++j) {
    // res holds the product of the first j factors, of degree j.
    for (size_t i = j + 1; i >= 1; --i)
      res[i] = res[i - 1] - roots[j] * res[i];
    res[0] = -roots[j] * res[0];
  }
  return res;
}

// Evaluates scale * prod(x - r) in blocks of roots, all sharing the powers x^1..x^blockSize. For
// n=10 the default blockSize is round(sqrt(10)) = 3, giving 4 blocks. With scale=16 each block is
// multiplied by s = 16^(1/4) = 2, and a negative scale is applied as a final negation.
void FunctionEvaluator::polyEvalByRootsInPlace(
  CTile& src,
  const std::vector<std::complex<double>>& roots,
  double scale,
  int blockSize) const
{
  always_assert(roots.size() > 0);
  const int n = static_cast<int>(roots.size());
  if (n == 1) {
    src.addScalar(-roots[0]);
    if (scale != 1)
      src.multiplyScalar(scale);
    return;
  }
  if (blockSize < 1) {
    blockSize = static_cast<int>(std::round(std::sqrt(static_cast<double>(n))));
    always_assert(blockSize >= 1);
    if (blockSize > 16)
      blockSize = 16;
  } else if (blockSize > 30) {
    throw std::invalid_argument(
      "polyEvalByRoots requires \"blockSize\" to be no more than 30. The "
      "given value is " + std::to_string(blockSize));
  }

  const int numBlocks = MathUtils::integerDivisionCeil(n, blockSize);
  const double s = std::pow(std::abs(scale), 1.0 / numBlocks);

  std::vector<CTile> powersStore(blockSize + 1, CTile(he));
  powersStore[1] = src;
  int g = 1;
  // x^i is built as x^(i-g) * x^g with g the largest power of two below i: i=3 uses x^1*x^2, and
  // i=4 uses x^2*x^2. The top power alone carries the factor s.
  for (int i = 2; i <= blockSize; ++i) {
    CTile p(powersStore[i - g]);
    if (s != 1 && i == blockSize)
      p.multiplyScalar(s);
    p.multiply(powersStore[g]);
    powersStore[i] = std::move(p);
    if (i == 2 * g)
      g *= 2;
  }
  // With blockSize 1 the loop does not run, so s is put on x^1, the top power in that case.
  if (blockSize == 1 && s != 1)
    powersStore[1].multiplyScalar(s);

  // The block values are combined into src by CTile::multiply through the reducer, and flush
  // follows the last push.
  CIBasedReducer reducer(src, &CTile::multiply);
  for (int start = 0; start < n; start += blockSize) {
    int end = std::min(n, start + blockSize);
    std::vector<std::complex<double>> run(roots.begin() + start,
                                          roots.begin() + end);
    std::vector<std::complex<double>> c = expandPoly(run);
    // Coefficients below blockSize take s. A full block's leading 1 gets s through x^blockSize,
    // while a shorter last block has all its coefficients scaled, so every block is s times its
    // product.
    for (size_t i = 0; i < c.size() && static_cast<int>(i) < blockSize; ++i)
      c[i] *= s;
    CTile t(he);
    polyEvalInPlace(t, c, powersStore);
    reducer.push(t);
  }
  reducer.flush();
  // s was built from |scale|, so the sign is restored here.
  if (scale < 0)
    src.negate();
}

void FunctionEvaluator::polyEvalByRoots(
  CTile& res,
  const CTile& src,
  const std::vector<std::complex<double>>& roots,
  double scale,
  int blockSize) const
{
  CTile tmp(src);
  polyEvalByRootsInPlace(tmp, roots, scale, blockSize);
  res = std::move(tmp);
}

// The first stored polynomial accepted by isEqual with tolerance 0.01 is copied out, so the order
// of savedPolynomials decides between close matches.
bool FunctionEvaluator::findSavedPolynomial(PolyRootsSaver& out,
                                            const std::vector<double>& coefs)
{
  for (const PolyRootsSaver& p : savedPolynomials) {
    if (p.isEqual(coefs, 0.01)) {
      out = p;
      return true;
    }
  }
  return false;
}

} // namespace tilecrypt
