/*
 * Evaluates Chebyshev-basis polynomials on CKKS ciphertexts by baby-step/giant-step, and also
 * interpolates and evaluates them in cleartext. evaluate checks the coefficient count and the
 * input level. A Run then builds the needed T_i into a map and splits the polynomial recursively
 * at the largest giant power. The quotient is computed one level higher and multiplied by that
 * giant, and each leaf folds its constants into one rescale. naturalDepth and splitCount follow
 * the same recursion, so depth() and productCount() are known without touching a ciphertext.
 */
#include "engine/ChebyshevEval.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace tilecrypt::engine {

namespace {

// Smallest r with 2^r >= x, e.g. ceilLog2(5) = 3; both 0 and 1 give 0.
size_t ceilLog2(size_t x) {
  size_t r = 0;
  while ((size_t{1} << r) < x) ++r;
  return r;
}

bool isPowerOfTwo(size_t x) { return x != 0 && (x & (x - 1)) == 0; }

// Ignores trailing exact zeros, so a zero top coefficient never forces a larger giant; an all-zero
// vector gives degree 0.
size_t trimmedDegree(const std::vector<double>& c) {
  size_t d = c.size() - 1;
  while (d > 0 && c[d] == 0.0) --d;
  return d;
}

// p = Q * T_G + R for deg p >= G.
void splitAt(const std::vector<double>& c, size_t d, size_t g, std::vector<double>& q, std::vector<double>& r) {
  q.assign(d - g + 1, 0.0);
  r.assign(c.begin(), c.begin() + static_cast<long>(g));
  q[0] = c[g];
  for (size_t m = 1; m + g <= d; ++m) {
    q[m] = 2 * c[g + m];
    r[g - m] -= c[g + m];
  }
}

// Depth (levels below the input) at which a polynomial of degree d lands.
size_t naturalDepth(size_t d, size_t bs) {
  // A leaf of degree d < bs needs ceilLog2(d) levels for its highest baby power plus one for its
  // constant rescale, so d = 3 gives 3. A constant leaf still costs one.
  if (d < bs) return d == 0 ? 1 : ceilLog2(d) + 1;
  size_t g = bs;
  while (2 * g <= d) g *= 2;
  const size_t dq = d - g;
  // The quotient sits one level above the product; T_G costs ceilLog2(G) levels plus one for the
  // product; the remainder has degree at most g-1.
  return std::max({naturalDepth(dq, bs) + 1, ceilLog2(g) + 1, naturalDepth(g - 1, bs)});
}

size_t splitCount(size_t d, size_t bs) {
  if (d < bs) return 0;
  size_t g = bs;
  while (2 * g <= d) g *= 2;
  // One giant-by-quotient product per split, counted down both branches as in Run::eval.
  return 1 + splitCount(d - g, bs) + splitCount(g - 1, bs);
}

class Run {
 public:
  Run(const Evaluator& eval, const RelinKeys& relin, const Ciphertext& x, size_t bs, size_t degree)
      : eval_(eval), c_(*eval.context()), relin_(relin), bs_(bs) {
    inputLevel_ = x.level();
    t_[1] = x;
    // Babies are built before giants: power(i) reads T_ceil(i/2), T_floor(i/2) and T_1, so each
    // must already be in the map.
    for (size_t i = 2; i < bs && i <= degree; ++i) power(i);
    for (size_t g = bs; g <= degree; g *= 2) power(g);
  }

  Ciphertext eval(const std::vector<double>& coeffs, size_t level, double scale) {
    const size_t d = trimmedDegree(coeffs);
    if (d < bs_) return leaf(coeffs, d, level, scale);
    size_t g = bs_;
    while (2 * g <= d) g *= 2;
    std::vector<double> q, r;
    splitAt(coeffs, d, g, q, r);
    const size_t m = level + 1;
    Ciphertext giant = t_.at(g);
    if (giant.level() < m) throw std::invalid_argument("polynomial needs more levels");
    eval_.dropToLevel(giant, m);
    const double qm = static_cast<double>(c_.modulus(m).value());
    // The quotient is made at level+1 with scale scale * q_m / giant.scale(). The product then
    // rescales by q_m to exactly `scale`. For example, a giant at 2^40, q_m near 2^50 and a wanted
    // 2^40 give a quotient at 2^50. setScale removes floating drift.
    Ciphertext prod = eval(q, m, scale * qm / giant.scale());
    eval_.multiply(prod, giant);
    eval_.relinearize(prod, relin_);
    eval_.rescale(prod);
    prod.setScale(scale);
    // The remainder is evaluated at the same level and scale, so the add needs no adjustment.
    Ciphertext rest = eval(r, level, scale);
    eval_.add(prod, rest);
    return prod;
  }

 private:
  // T_i from T_a T_b with a + b = i.
  void power(size_t i) {
    // With a = ceil(i/2) and b = floor(i/2), a-b is 0 or 1. For i = 5: T5 = 2 T3 T2 - T1. For a =
    // b, T_0 = 1 is subtracted as a scalar.
    const size_t a = (i + 1) / 2, b = i / 2;
    Ciphertext x = t_.at(a);
    Ciphertext y = t_.at(b);
    const size_t m = std::min(x.level(), y.level());
    if (m == 0) throw std::invalid_argument("polynomial needs more levels");
    eval_.dropToLevel(x, m);
    eval_.dropToLevel(y, m);
    eval_.multiply(x, y);
    eval_.relinearize(x, relin_);
    eval_.rescale(x);
    // Doubling by an integer consumes no level.
    eval_.multiplyInteger(x, 2);
    if (a == b) {
      eval_.addScalar(x, -1.0);
    } else {
      Ciphertext diff = t_.at(a - b);
      bringToLevelScale(eval_, diff, x.level(), x.scale());
      eval_.sub(x, diff);
    }
    t_[i] = std::move(x);
  }

  Ciphertext leaf(const std::vector<double>& c, size_t d, size_t level, double scale) {
    const size_t up = level + 1;
    if (inputLevel_ < up) throw std::invalid_argument("polynomial needs more levels");
    // Every term is encoded so its scale equals target = scale * q_up. The single rescale then
    // yields `scale`, whatever the scales of the individual T_i.
    const double target = scale * static_cast<double>(c_.modulus(up).value());
    std::vector<size_t> terms;
    for (size_t i = 1; i <= d; ++i) {
      if (c[i] != 0.0) terms.push_back(i);
    }
    // A leaf with only c_0 still needs a ciphertext at the right level and scale, which 0 * T_1
    // supplies; the guard on the next lines covers c of size 1.
    if (terms.empty()) terms.push_back(1);  // 0 * T_1 gives a zero at the right level
    Ciphertext acc;
    for (size_t i : terms) {
      const double coeff = i < c.size() ? c[i] : 0.0;
      Ciphertext term = t_.at(i);
      if (term.level() < up) throw std::invalid_argument("polynomial needs more levels");
      eval_.dropToLevel(term, up);
      eval_.multiplyScalar(term, coeff, target / term.scale());
      term.setScale(target);
      if (acc.empty()) {
        acc = std::move(term);
      } else {
        eval_.add(acc, term);
      }
    }
    eval_.rescale(acc);
    acc.setScale(scale);
    // T_0 has no ciphertext, so c_0 is added after the rescale.
    if (c[0] != 0.0) eval_.addScalar(acc, c[0]);
    return acc;
  }

  const Evaluator& eval_;
  const CkksContext& c_;
  const RelinKeys& relin_;
  size_t bs_;
  size_t inputLevel_ = 0;
  std::map<size_t, Ciphertext> t_;
};

}  // namespace

// Samples f at x_j = cos(pi (j + 1/2) / n) and applies a discrete cosine transform: c_k = (2/n)
// sum_j f(x_j) cos(pi k (j + 1/2) / n), halved for k = 0. Long double limits rounding at high
// degree.
std::vector<double> chebyshevInterpolate(const std::function<long double(long double)>& f, size_t degree) {
  const size_t n = degree + 1;
  const long double pi = 3.141592653589793238462643383279502884L;
  std::vector<long double> values(n);
  for (size_t j = 0; j < n; ++j) values[j] = f(std::cos(pi * (j + 0.5L) / n));
  std::vector<double> c(n);
  for (size_t k = 0; k < n; ++k) {
    long double s = 0;
    for (size_t j = 0; j < n; ++j) s += values[j] * std::cos(pi * k * (j + 0.5L) / n);
    c[k] = static_cast<double>(s * (k == 0 ? 1.0L : 2.0L) / n);
  }
  return c;
}

long double chebyshevValue(const std::vector<double>& coeffs, long double x) {
  // Clenshaw recurrence.
  long double b1 = 0, b2 = 0;
  // Clenshaw goes from the top down: b_k = 2x b_{k+1} - b_{k+2} + c_k for k >= 1, then p = x b_1 -
  // b_2 + c_0.
  for (size_t k = coeffs.size(); k-- > 1;) {
    const long double b0 = 2 * x * b1 - b2 + coeffs[k];
    b2 = b1;
    b1 = b0;
  }
  return x * b1 - b2 + coeffs[0];
}

ChebyshevEvaluator::ChebyshevEvaluator(size_t degree, size_t babySteps) : degree_(degree), babySteps_(babySteps) {
  // A power of two lets each giant g be built from two copies of g/2.
  if (!isPowerOfTwo(babySteps) || babySteps < 2) throw std::invalid_argument("baby steps must be a power of two >= 2");
}

size_t ChebyshevEvaluator::defaultBabySteps(size_t degree) {
  const size_t bits = ceilLog2(degree + 1);
  // Roughly sqrt(degree+1) rounded up to a power of two, at least 2: degree 63 gives bits 6, then
  // 2^3 = 8; degree 1 gives 2.
  return size_t{1} << std::max<size_t>(1, (bits + 1) / 2);
}

size_t ChebyshevEvaluator::depth() const { return naturalDepth(degree_, babySteps_); }

size_t ChebyshevEvaluator::productCount() const {
  size_t count = 0;
  for (size_t i = 2; i < babySteps_ && i <= degree_; ++i) ++count;
  for (size_t g = babySteps_; g <= degree_; g *= 2) ++count;
  return count + splitCount(degree_, babySteps_);
}

Ciphertext ChebyshevEvaluator::evaluate(const Evaluator& eval, const RelinKeys& relin, const Ciphertext& x,
                                        const std::vector<double>& coeffs, double scale) const {
  if (coeffs.empty() || coeffs.size() > degree_ + 1) throw std::invalid_argument("coefficients exceed the degree");
  // depth() uses the evaluator's degree, while Run uses the trimmed degree. A shorter polynomial
  // therefore still lands at x.level() - depth() but builds fewer powers.
  if (x.level() < depth()) throw std::invalid_argument("polynomial needs more levels");
  Run run(eval, relin, x, babySteps_, trimmedDegree(coeffs));
  return run.eval(coeffs, x.level() - depth(), scale);
}

void bringToLevelScale(const Evaluator& eval, Ciphertext& a, size_t level, double scale) {
  if (a.level() <= level) throw std::invalid_argument("can only bring a ciphertext to a lower level");
  // Works on a copy, so `a` stays unchanged if a step throws.
  Ciphertext t = a;
  eval.dropToLevel(t, level + 1);
  const double factor = scale * static_cast<double>(eval.context()->modulus(level + 1).value()) / t.scale();
  // The constant 1 is encoded at scale `factor`, so its rounding error is about 1/factor. Values
  // below 2^19 are refused, and the negated test also refuses NaN.
  if (!(factor >= 1 << 19)) throw std::invalid_argument("scale change needs a larger constant factor");
  eval.multiplyScalar(t, 1.0, factor);
  eval.rescale(t);
  t.setScale(scale);
  a = std::move(t);
}

}  // namespace tilecrypt::engine
