/*
 * Evaluates a real-coefficient polynomial on a ciphertext tile in three phases. validateSplits
 * first replays the recursive division on the plain coefficients, so a split that cannot be made
 * throws before any ciphertext work. sp0 then builds the baby-step powers x..x^k and the giant
 * powers x^(k 2^j) together with their running products. sp1 recursively splits the polynomial and
 * combines these cached powers, so sp0 must run first: sp1 reads k and the three power vectors
 * that sp0 rebuilds.
 */
#include "math/PatersonStockmeyerHe.h"

#include <cmath>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"

namespace tilecrypt {

namespace {

/// Coefficients below this magnitude count as zero.
constexpr double PS_EPS = 1e-10;

/// One step of the recursive split of a sub-polynomial of degree n >= 2 at level m:
/// with P = p + x^L, P = high (x^s + c) + r2.
struct PsSplit
{
  std::vector<double> high;
  std::vector<double> c;
  std::vector<double> r2;
};

// Adds x^L with L = k(2^m - 1) and cuts P at s = k 2^(m-1) into high, of degree lp = L - s, and
// low part r. It then divides r - x^lp by high, so c always has k coefficients and the remainder
// plus x^lp gives a monic r2 of degree lp; both parts recurse at level m - 1. Example: k = 2, m =
// 3 gives L = 14, s = 8, lp = 6.
PsSplit splitSubPolynomial(const std::vector<double>& coefs, int k, int m)
{
  int n = static_cast<int>(coefs.size()) - 1;
  int L = static_cast<int>(k * (std::pow(2.0, m) - 1));
  always_assert(L >= n);

  std::vector<double> P(coefs);
  if (L > n) {
    P.resize(L, 0.0);
    P.push_back(1.0);
  } else {
    // When L equals n the added x^L folds into the top coefficient, so a top coefficient of -1
    // leaves high with a zero lead.
    P[L] += 1.0;
  }

  int h = m - 1;
  int s = k * (1 << h);
  int lp = k * ((1 << h) - 1);

  PsSplit res;
  std::vector<double> r(P.begin(), P.begin() + s);
  res.high.assign(P.begin() + s, P.end());
  r[lp] -= 1.0;

  double lead = res.high.back();
  if (!(std::abs(lead) > PS_EPS))
    throw std::invalid_argument(
      "Paterson-Stockmeyer evaluation cannot evaluate this polynomial: its "
      "recursive split divides by a vanishing leading coefficient (" +
      MathUtils::toString(lead, 10) +
      "), as happens for leading coefficients such as -1. Use another "
      "evaluation type.");

  // Long division of r by high.
  res.c.assign(r.size() - res.high.size() + 1, 0.0);
  std::vector<double> rem(r);
  while (rem.size() >= res.high.size()) {
    size_t d = rem.size() - res.high.size();
    res.c[d] = rem.back() / lead;
    for (size_t i = 0; i < res.high.size(); ++i)
      rem[d + i] -= res.c[d] * res.high[i];
    rem.pop_back();
  }
  res.r2 = rem;
  res.r2.push_back(1.0);
  return res;
}

void validateSubPolynomial(const std::vector<double>& coefs, int k, int m)
{
  if (coefs.size() <= 2) {
    if (PatersonStockmeyerHe::isZeroPolynomial(coefs))
      throw std::invalid_argument(
        "Paterson-Stockmeyer evaluation cannot evaluate this polynomial: a "
        "sub-polynomial of its recursive split vanishes. Use another "
        "evaluation type.");
    return;
  }
  PsSplit split = splitSubPolynomial(coefs, k, m);
  // Mirrors sp1's recursion on plain coefficients, checking each level's division and each leaf.
  validateSubPolynomial(split.high, k, m - 1);
  validateSubPolynomial(split.r2, k, m - 1);
}

} // namespace

PatersonStockmeyerHe::PatersonStockmeyerHe(const HeContext& he)
    : he(he), encoder(he), fe(he, VERBOSITY_NONE)
{
}

PatersonStockmeyerHe::~PatersonStockmeyerHe() = default;

int PatersonStockmeyerHe::chooseK(int n)
{
  // n / 2 is integer division: n = 10 gives sqrt(5), rounded to k = 2, and every n >= 2 gives k >=
  // 1.
  return static_cast<int>(std::round(std::sqrt(static_cast<double>(n / 2))));
}

int PatersonStockmeyerHe::chooseM(int n, int k)
{
  long double ratio = static_cast<long double>(n) / k;
  // Smallest m with k(2^m - 1) >= n, the bound splitSubPolynomial asserts: n = 10, k = 2 gives
  // ceil(log2 6) = 3, so L = 14.
  return static_cast<int>(std::ceil(std::log2(ratio + 1)));
}

bool PatersonStockmeyerHe::isZeroPolynomial(const std::vector<double>& coefs)
{
  for (double c : coefs)
    if (std::abs(c) > PS_EPS)
      return false;
  return true;
}

void PatersonStockmeyerHe::validateSplits(const std::vector<double>& coefs)
{
  int n = static_cast<int>(coefs.size()) - 1;
  if (n <= 1)
    return;
  int kk = chooseK(n);
  validateSubPolynomial(coefs, kk, chooseM(n, kk));
}

CTile PatersonStockmeyerHe::sp(const CTile& src,
                               const std::vector<double>& coefs)
{
  int n = static_cast<int>(coefs.size()) - 1;
  if (n <= 1)
    return evalLinearPoly(src, coefs);
  validateSplits(coefs);
  int m = sp0(src, n);
  return sp1(src, coefs, m);
}

int PatersonStockmeyerHe::sp0(const CTile& src, int n)
{
  always_assert(n >= 2);
  k = chooseK(n);
  int m = chooseM(n, k);

  babySteps.clear();
  babySteps.emplace_back(he);
  babySteps.push_back(src);
  int l = 1;
  // Each power multiplies the latest power of two below it by the rest, e.g. x^3 = x^2 x and x^5 =
  // x^4 x, keeping the depth logarithmic; index 0 is an unused empty tile.
  for (int i = 2; i <= k; ++i) {
    CTile t(babySteps[l]);
    t.multiply(babySteps[i - l]);
    babySteps.push_back(std::move(t));
    if (MathUtils::isPowerOf2(i))
      l = i;
  }

  giantSteps.clear();
  giantProducts.clear();
  CTile t(babySteps[k]);
  giantSteps.push_back(t);
  giantProducts.emplace_back(he);
  CTile acc(t);
  // After step j, giantSteps[j+1] = x^(k 2^(j+1)) and giantProducts[j+1] = x^(k(2^(j+1) - 1)), the
  // x^L term sp1 added at that level.
  for (int j = 0; j < m; ++j) {
    giantProducts.push_back(acc);
    t.square();
    giantSteps.push_back(t);
    if (j != m - 1)
      acc.multiply(t);
  }
  return m;
}

CTile PatersonStockmeyerHe::sp1(const CTile& src,
                                const std::vector<double>& coefs,
                                int m) const
{
  if (coefs.size() <= 2)
    return evalLinearPoly(src, coefs);
  always_assert(m >= 1 && m < static_cast<int>(giantProducts.size()));

  PsSplit split = splitSubPolynomial(coefs, k, m);
  int h = m - 1;
  CTile a = sp1(src, split.high, h);
  CTile b = sp1(src, split.r2, h);

  // Builds x^s + c(x) from giantSteps[h] and the baby steps, skipping negligible coefficients.
  CTile t(giantSteps.at(h));
  t.addScalar(split.c[0]);
  for (int i = 1; i < k; ++i) {
    if (std::abs(split.c[i]) >= PS_EPS) {
      CTile term(babySteps.at(i));
      term.multiplyScalar(split.c[i]);
      t.add(term);
    }
  }
  t.multiply(a);
  t.add(b);
  // Removes the x^L added by the split, leaving the original sub-polynomial.
  t.sub(giantProducts.at(m));
  return t;
}

CTile PatersonStockmeyerHe::evalLinearPoly(const CTile& src,
                                           const std::vector<double>& coefs) const
{
  if (isZeroPolynomial(coefs))
    throw std::runtime_error(
      "Can't evaluate a zero polynomial (all coefficients are smaller than " +
      MathUtils::toString(PS_EPS, 10) +
      ") to a CTile: the result will be a clear-text zero");
  // A negligible linear coefficient falls through to the constant case, which encrypts coefs[0] in
  // every slot at src's chain index.
  if (coefs.size() == 2 && std::abs(coefs[1]) > PS_EPS) {
    CTile res(src);
    res.multiplyScalar(coefs[1]);
    res.addScalar(coefs[0]);
    return res;
  }
  CTile res(he);
  std::vector<double> vals(he.slotCount(), coefs.at(0));
  encoder.encodeEncrypt(res, vals, src.getChainIndex());
  return res;
}

CTile PatersonStockmeyerHe::horner(const CTile& src,
                                   const std::vector<double>& coefs) const
{
  Encoder enc(he);
  CTile res(he);
  std::vector<double> zeros(he.slotCount(), 0.0);
  enc.encodeEncrypt(res, zeros, src.getChainIndex());
  // Starts from an encrypted zero, so the first multiply yields zero; each step computes res * x +
  // coefs[i], from the top coefficient down.
  for (int i = static_cast<int>(coefs.size()) - 1; i >= 0; --i) {
    res.multiply(src);
    res.addScalar(coefs[i]);
  }
  return res;
}

double PatersonStockmeyerHe::psAssertEquals(const CTile& a,
                                            const CTile& b,
                                            const std::string& title) const
{
  std::vector<double> values = encoder.decryptDecodeDouble(a);
  return encoder.assertEquals(b, title, values, 1e-6, false);
}

} // namespace tilecrypt
