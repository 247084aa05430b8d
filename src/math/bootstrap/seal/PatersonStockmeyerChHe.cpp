/*
 * Evaluates a polynomial, given by its Chebyshev coefficients, on a ciphertext. precompute builds
 * the baby steps T_0..T_k and the giant steps T_k, T_2k, T_4k, … once and keeps them as members.
 * sp1 splits the coefficients recursively by Chebyshev division in t_div and evaluates each
 * baby-step part with sp1_eval. It then multiplies and adds the halves and subtracts a stored top
 * term that the split had added. validateSplits walks the same splits without a ciphertext to
 * reject polynomials that cannot be split, and getDepth walks them through stepLevels and sp1Level
 * to count the chain indexes an evaluation uses.
 */
#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

// Baby-step coefficients at most this large are left out.
constexpr long double NEGLIGIBLE = 1e-15L;

// (2^p - 1) k, computed in double and truncated as the split does.
int topIndex(int p, int k)
{
  // For p = 2 and k = 8: (4 - 1)·8 = 24. p = 0 gives 0, the degree of T_0.
  return static_cast<int>((std::pow(2.0, p) - 1) * k);
}

void refuseConstant()
{
  throw std::runtime_error("unexpected call to sp1 with a constant "
                           "polynomial. Need to call sp1_deg0 instead in this "
                           "case.");
}

} // namespace

void IMPORTANT_NOTE_ABOUT_PRECISION1() {}

PatersonStockmeyerChHe::PatersonStockmeyerChHe(const HeContext& he,
                                               const SealBootstrapUtils& utils)
  : he(he), utils(utils)
{}

PatersonStockmeyerChHe::~PatersonStockmeyerChHe()
{
  topTerms.clear();
  giantSteps.clear();
  babySteps.clear();
}

// k is sqrt(degree / 2), rounded: degree 119 gives sqrt(59) ≈ 7.68, so k = 8. Degrees 0 and 1 give
// 1.
int PatersonStockmeyerChHe::chooseK(int degree)
{
  if (degree <= 1)
    return 1;
  return static_cast<int>(std::round(std::sqrt(static_cast<double>(degree >> 1))));
}

// m is the least integer with 2^m >= degree/k + 1, so topIndex(m, k) >= degree. For degree 119 and
// k = 8: log2(15.875) ≈ 3.99, so m = 4 and the top index is 120.
int PatersonStockmeyerChHe::chooseM(int degree, int k)
{
  long double ratio = static_cast<long double>(degree) / k;
  return static_cast<int>(std::ceil(std::log2(ratio + 1.0L)));
}

namespace {

// Chain indexes relative to the input (0) of the steps precompute builds,
// following its operations: a product sits one below its lower operand, a
// sum at its lower operand.
struct StepLevels
{
  std::vector<int> bs, gs, tt;
};

// bs[i] is the index of T_i, gs[j] that of T_(2^j k), and tt[j] that of T_((2^j - 1) k), following
// calculateBs and calculateGs. For k = 2 and m = 2: bs = {0, 0, -1}, gs = {-1, -2, -3}, tt = {0,
// -2, -3}.
StepLevels stepLevels(int k, int m)
{
  StepLevels s;
  s.bs = {0, 0};
  int d = 1;
  for (int i = 2; i <= k; ++i) {
    int t = std::min(s.bs[static_cast<size_t>(d)], s.bs[static_cast<size_t>(i - d)]) - 1;
    if (i != 2 * d)
      t = std::min(t, s.bs[static_cast<size_t>(2 * d - i)]);
    s.bs.push_back(t);
    if ((i & (i - 1)) == 0)
      d *= 2;
  }
  s.gs = {s.bs[static_cast<size_t>(k)]};
  s.tt = {0};
  int cur = s.gs[0];
  int prev = 0;
  for (int i = 0; i < m; ++i) {
    // The first top term is T_k moved one index below gs[0]. Each later one is a product of the
    // previous top term and the current giant step, followed by a difference with gs[0].
    prev = i == 0 ? s.gs[0] - 1 : std::min(std::min(prev, cur) - 1, s.gs[0]);
    s.tt.push_back(prev);
    cur = cur - 1;
    s.gs.push_back(cur);
  }
  return s;
}

// The chain index of sp1(coefs, p) relative to the input, by the same
// splits and skips as the evaluation itself.
int sp1Level(const StepLevels& s,
             const PatersonStockmeyerChHe::Poly& coefs,
             int p,
             int k)
{
  using PS = PatersonStockmeyerChHe;
  // Repeats sp1's split to learn which baby steps get a nonzero coefficient, since only those
  // affect the level.
  PS::Poly a = PS::add_coef(coefs, topIndex(p, k), 1.0L);
  PS::Poly d(static_cast<size_t>(std::pow(2.0, p - 1) * k) + 1, 0.0L);
  d.back() = 1.0L;
  auto qr = PS::t_div(a, d);
  PS::Poly r1 = PS::add_coef(qr.second, topIndex(p - 1, k), -1.0L);
  auto cs = PS::t_div(r1, qr.first);
  int x = s.gs[static_cast<size_t>(p - 1)];
  for (size_t i = 1; i < cs.first.size(); ++i) {
    // Each used baby step T_i is multiplied by a plaintext, landing one index below bs[i]. The
    // constant (i = 0) is only added and lowers nothing.
    if (std::fabs(cs.first[i]) > NEGLIGIBLE)
      x = std::min(x, s.bs[i] - 1);
  }
  // At p = 1 the quotient is a constant, applied as a plaintext product one index down. Otherwise
  // the product with the quotient's evaluation sits one below its lower operand, and the sum with
  // s1's evaluation takes the lower of the two.
  if (p == 1) {
    x -= 1;
  } else {
    PS::Poly s1 = PS::add_coef(cs.second, topIndex(p - 1, k), 1.0L);
    x = std::min(x, sp1Level(s, qr.first, p - 1, k)) - 1;
    x = std::min(x, sp1Level(s, s1, p - 1, k));
  }
  return std::min(x, s.tt[static_cast<size_t>(p)]);
}

} // namespace

// Constants and empty lists use no chain index. Otherwise, after the same validation eval applies,
// the depth is the negated relative index of the result.
int PatersonStockmeyerChHe::getDepth(const Poly& coefs)
{
  if (coefs.size() < 2)
    return 0;
  const int degree = static_cast<int>(coefs.size()) - 1;
  const int k = chooseK(degree);
  const int m = chooseM(degree, k);
  validateSplits(coefs, m, k);
  return -sp1Level(stepLevels(k, m), coefs, m, k);
}

void PatersonStockmeyerChHe::precompute(int n, const CTile& x)
{
  if (n < 2)
    throw std::invalid_argument("PatersonStockmeyerChHe::precompute needs at "
                                "least two coefficients, and got " +
                                std::to_string(n));
  // The current steps and settings are moved aside so that, if sp0 throws, they are restored and
  // the previous precomputation stays usable.
  std::vector<CTile> oldBs, oldGs, oldTt;
  oldBs.swap(babySteps);
  oldGs.swap(giantSteps);
  oldTt.swap(topTerms);
  const int oldK = babyStepDegree, oldIn = inputChainIndex;
  const double oldScale = inputScale;
  try {
    numGiantSteps = sp0(n - 1, x);
  } catch (...) {
    babySteps.swap(oldBs);
    giantSteps.swap(oldGs);
    topTerms.swap(oldTt);
    babyStepDegree = oldK;
    inputChainIndex = oldIn;
    inputScale = oldScale;
    throw;
  }
  // numCoefs changes only after sp0 succeeds, so eval keeps checking against the last successful
  // precompute.
  numCoefs = n;
}

CTile PatersonStockmeyerChHe::eval(const Poly& coefs) const
{
  if (static_cast<int>(coefs.size()) != numCoefs)
    throw std::runtime_error("number of coefficients is different from the "
                             "value declared in precompute method.");
  if (coefs.size() < 2)
    refuseConstant();
  validateSplits(coefs, numGiantSteps, babyStepDegree);
  return sp1(coefs, numGiantSteps);
}

CTile PatersonStockmeyerChHe::eval(const Poly& coefs, const CTile& x)
{
  if (coefs.size() < 2)
    refuseConstant();
  const int degree = static_cast<int>(coefs.size()) - 1;
  const int k = chooseK(degree);
  // The polynomial is validated before precompute, so one that cannot be split leaves the stored
  // steps untouched.
  validateSplits(coefs, chooseM(degree, k), k);
  precompute(static_cast<int>(coefs.size()), x);
  return sp1(coefs, numGiantSteps);
}

// Walks sp1's splits down to level 1, dividing by T_(2^(level-1) k) at each level. It throws for a
// level below 1, for a degree above topIndex(level, k), or for a quotient whose leading
// coefficient is zero.
void PatersonStockmeyerChHe::validateSplits(const Poly& coefs, int level, int k)
{
  if (coefs.size() < 2)
    refuseConstant();
  if (level < 1)
    throw std::invalid_argument("PatersonStockmeyerChHe: no giant step for a "
                                "polynomial of " +
                                std::to_string(coefs.size()) + " coefficients");
  const int top = topIndex(level, k);
  if (static_cast<int>(coefs.size()) - 1 > top)
    throw std::invalid_argument("PatersonStockmeyerChHe: a polynomial of " +
                                std::to_string(coefs.size()) +
                                " coefficients exceeds the declared degree");
  Poly a = add_coef(coefs, top, 1.0L);
  const size_t dLen = static_cast<size_t>(std::pow(2.0, level - 1) * k) + 1;
  Poly d(dLen, 0.0L);
  d.back() = 1.0L;
  auto qr = t_div(a, d);
  Poly r1 = add_coef(qr.second, topIndex(level - 1, k), -1.0L);
  // Adding T_top gives the polynomial degree top, and the quotient keeps degree topIndex(level -
  // 1, k) only while its leading coefficient is nonzero. A T_top coefficient of -1 cancels that
  // coefficient.
  if (qr.first.back() == 0.0L)
    throw std::invalid_argument(
      "PatersonStockmeyerChHe: the polynomial cannot be split (a leading "
      "coefficient of its split vanishes, for example when the coefficient "
      "of T_" +
      std::to_string(top) + " is -1)");
  auto cs = t_div(r1, qr.first);
  if (level > 1) {
    Poly s1 = add_coef(cs.second, topIndex(level - 1, k), 1.0L);
    validateSplits(qr.first, level - 1, k);
    validateSplits(s1, level - 1, k);
  }
}

int PatersonStockmeyerChHe::sp0(int degree, const CTile& x)
{
  inputChainIndex = x.getChainIndex();
  inputScale = x.getScale();
  const int k = chooseK(degree);
  const int m = chooseM(degree, k);
  babyStepDegree = k;
  Encoder enc(he);
  CTile t0(he);
  // T_0 is an encryption of 1 at the input's chain index and scale, so it combines with x in the
  // recursions.
  enc.encrypt(t0, utils.encode(1, inputChainIndex, inputScale));
  calculateBs(x, k, t0);
  CTile tk(babySteps[static_cast<size_t>(k)]);
  calculateGs(m, x, t0, tk);
  return m;
}

// Builds T_i from T_d and T_(i-d), where d is the largest power of two below i: T_i = 2 T_d
// T_(i-d) - T_(2d-i), and T_(2d) = 2 T_d^2 - 1. For i = 5, d = 4: T_5 = 2 T_4 T_1 - T_3. babySteps
// ends as T_0..T_k, which is k + 1 entries.
void PatersonStockmeyerChHe::calculateBs(const CTile& x, int k, const CTile& t0)
{
  babySteps.clear();
  babySteps.push_back(t0);
  std::vector<CTile> l = {t0, x};
  int d = 1;
  for (int i = 2; i <= k; ++i) {
    babySteps.push_back(l[static_cast<size_t>(i - 1)]);
    CTile t(l[static_cast<size_t>(d)]);
    // Multiplying by a plaintext 2 encoded at scale 1 doubles the value and keeps the scale of t.
    t.multiplyPlainRaw(utils.encode(2, t.getChainIndex(), 1.0));
    t.multiply(l[static_cast<size_t>(i - d)]);
    if (i == 2 * d)
      t.subPlain(utils.encode(1, t.getChainIndex(), t.getScale()));
    else
      t.sub(l[static_cast<size_t>(2 * d - i)]);
    l.push_back(std::move(t));
    if ((i & (i - 1)) == 0)
      d *= 2;
  }
  babySteps.push_back(l[static_cast<size_t>(k)]);
}

void PatersonStockmeyerChHe::calculateGs(int m,
                                         const CTile& x,
                                         const CTile& t0,
                                         const CTile& tk)
{
  (void)x;
  (void)tk;
  // giantSteps[j] becomes T_(2^j k) for j = 0..m. topTerms[j] becomes T_((2^j - 1) k), starting
  // from T_0. Both end with m + 1 entries.
  const CTile& bk = babySteps[static_cast<size_t>(babyStepDegree)];
  giantSteps.clear();
  giantSteps.push_back(bk);
  CTile cur(bk);
  topTerms.clear();
  topTerms.push_back(t0);
  CTile prev(t0);
  for (int i = 0; i < m; ++i) {
    if (i == 0) {
      prev = giantSteps[0];
      prev.setChainIndex(prev.getChainIndex() - 1);
    } else {
      CTile next(prev);
      next.multiplyPlainRaw(utils.encode(2, next.getChainIndex(), 1.0));
      // 2 T_((2^i - 1) k) T_(2^i k) - T_k = T_((2^(i+1) - 1) k). For example, with k = 8 and i =
      // 1: 2 T_8 T_16 - T_8 = T_24.
      next.multiply(cur);
      next.sub(giantSteps[0]);
      prev = std::move(next);
    }
    topTerms.push_back(prev);
    CTile next(cur);
    next.multiplyPlainRaw(utils.encode(2, next.getChainIndex(), 1.0));
    next.multiply(cur);
    // T_(2j) = 2 T_j^2 - 1, so cur runs through T_k, T_2k, T_4k, …
    next.subPlainRaw(utils.encode(1, next.getChainIndex(), next.getScale()));
    cur = std::move(next);
    giantSteps.push_back(cur);
  }
}

CTile PatersonStockmeyerChHe::sp1(const Poly& coefs, int level) const
{
  if (coefs.size() == 1)
    refuseConstant();
  const int k = babyStepDegree;
  // The split computes coefs + T_top = q·T_(2^(level-1) k) + r, then r - T_(top(level-1)) = c·q +
  // s, then s1 = s + T_(top(level-1)). Together these give coefs + T_top = (T_(2^(level-1) k) +
  // c)·q + s1, which the steps below evaluate.
  Poly a = add_coef(coefs, topIndex(level, k), 1.0L);
  const size_t dLen = static_cast<size_t>(std::pow(2.0, level - 1) * k) + 1;
  Poly d(dLen, 0.0L);
  d.back() = 1.0L;
  auto qr = t_div(a, d);
  Poly r1 = add_coef(qr.second, topIndex(level - 1, k), -1.0L);
  auto cs = t_div(r1, qr.first);
  Poly s1 = add_coef(cs.second, topIndex(level - 1, k), 1.0L);

  CTile cRes(he);
  PTile constTerm(he);
  bool constAdded = true;
  sp1_eval(cs.first, level, cRes, constTerm, constAdded);

  // x holds T_(2^(level-1) k) + c(x). c's constant goes to x directly when no baby term has taken
  // it.
  CTile x(giantSteps[static_cast<size_t>(level - 1)]);
  if (!cRes.isEmpty())
    x.add(cRes);
  else if (!constAdded)
    x.addPlain(constTerm);

  // At level 1, both q and s1 have a single coefficient (topIndex(0, k) = 0), so they enter as
  // plaintexts.
  if (level == 1) {
    x.multiplyPlain(sp1_deg0(qr.first, x.getChainIndex(), x.getScale()));
    x.addPlain(sp1_deg0(s1, x.getChainIndex(), x.getScale()));
  } else {
    CTile eq(he), es(he);
    if (level == 3) {
      // The two halves are independent: evaluate them side by side.
      TileLoop::run(2, true, [&](int half) {
        if (half == 0)
          eq = sp1(qr.first, level - 1);
        else
          es = sp1(s1, level - 1);
      });
    } else {
      eq = sp1(qr.first, level - 1);
      es = sp1(s1, level - 1);
    }
    x.multiply(eq);
    x.add(es);
  }
  CTile res(x);
  // Subtracting T_top removes the term the split added, leaving coefs(x).
  res.sub(topTerms[static_cast<size_t>(level)]);
  return res;
}

void PatersonStockmeyerChHe::sp1_eval(Poly& coefs,
                                      int level,
                                      CTile& result,
                                      PTile& constTerm,
                                      bool& constAdded) const
{
  // Adds c_i·T_i for each coefficient whose size exceeds NEGLIGIBLE, starting result from the
  // first such product.
  constAdded = true;
  const CTile& giant = giantSteps[static_cast<size_t>(level - 1)];
  for (size_t i = 0; i < coefs.size(); ++i) {
    if (std::fabs(coefs[i]) <= NEGLIGIBLE)
      continue;
    const double c = static_cast<double>(coefs[i]);
    // A constant found while result is empty is encoded at the giant step's chain index and scale
    // and held in constTerm with constAdded false. It is added to the first baby product, or, if
    // none follows, sp1 adds it to the giant step.
    if (i == 0) {
      if (result.isEmpty()) {
        constTerm = utils.encode(c, giant.getChainIndex(), giant.getScale());
        constAdded = false;
      } else {
        result.addPlain(
          utils.encode(c, result.getChainIndex(), result.getScale()));
      }
      continue;
    }
    CTile t(babySteps[i]);
    t.multiplyPlain(utils.encode(c, t.getChainIndex(), t.getScale()));
    if (result.isEmpty()) {
      result = std::move(t);
      if (!constAdded) {
        result.addPlain(constTerm);
        constAdded = true;
      }
    } else {
      result.add(t);
    }
  }
}

PTile PatersonStockmeyerChHe::sp1_deg0(const Poly& coefs,
                                       int chainIndex,
                                       double scale) const
{
  if (coefs.size() != 1)
    throw std::runtime_error("sp1_deg0 can only be called with a polynomial "
                             "of degree 0, and got degree = " +
                             std::to_string(static_cast<long>(coefs.size()) - 1));
  PTile p(he);
  Encoder enc(he);
  enc.setDefaultScale(scale);
  // The constant fills every slot, at the given chain index and scale.
  enc.encode(p,
             std::vector<double>(static_cast<size_t>(he.slotCount()),
                                 static_cast<double>(coefs[0])),
             chainIndex);
  return p;
}

std::pair<PatersonStockmeyerChHe::Poly, PatersonStockmeyerChHe::Poly>
PatersonStockmeyerChHe::t_div(const Poly& a, Poly b)
{
  // Chebyshev division using T_a T_b = (T_(a+b) + T_|a-b|) / 2. The quotient has na - nb + 1
  // terms; when na = nb - 1 it has none, and a itself is the remainder.
  const long na = static_cast<long>(a.size());
  const long nb = static_cast<long>(b.size());
  if (nb == 0 || na < nb - 1)
    throw std::invalid_argument("PatersonStockmeyerChHe::t_div: the divisor "
                                "is empty or too long for the dividend");
  Poly q(static_cast<size_t>(na - nb + 1), 0.0L);
  Poly r(a);
  while (static_cast<long>(r.size()) >= nb) {
    long double c = r.back();
    // When d > 0, only half of t·T_d·b reaches the leading term, so the coefficient is doubled.
    // With d = 0 or a constant divisor, both halves land there. Example: T_3 / T_2 gives t = 2 and
    // leaves -T_1, so q = 2 T_1 and r = {0, -1}.
    if (nb != static_cast<long>(r.size()) && nb != 1)
      c = 2 * c;
    const long double t = c / b.back();
    const long d = static_cast<long>(r.size()) - nb;
    q[static_cast<size_t>(d)] = t;
    for (long j = 0; j < nb; ++j)
      r[static_cast<size_t>(d + j)] -= (b[static_cast<size_t>(j)] * t) * 0.5L;
    for (long j = 0; j < nb; ++j)
      r[static_cast<size_t>(std::labs(d - j))] -=
        (b[static_cast<size_t>(j)] * t) * 0.5L;
    r.pop_back();
  }
  return {q, r};
}

PatersonStockmeyerChHe::Poly
PatersonStockmeyerChHe::add_coef(const Poly& coefs, int index, long double value)
{
  Poly res(coefs);
  if (index < static_cast<int>(res.size())) {
    res[static_cast<size_t>(index)] += value;
  } else {
    // An index past the end extends the list with zeros: size 3 and index 5 give {c0, c1, c2, 0,
    // 0, value}.
    res.resize(static_cast<size_t>(index), 0.0L);
    res.push_back(value);
  }
  return res;
}

} // namespace tilecrypt
