/*
 * Chooses data primes that keep a chain of scales close to a target, and keeps, for a context, the
 * scale each level is meant to have. Both follow the recurrence s_{l-1} = s_l^2 / q_l: the scale
 * left after multiplying two level-l values of scale s_l and rescaling by q_l. scaledChainPrimes
 * picks primes alternately above and below the running scale; LevelScales recomputes the
 * recurrence from a context's actual primes. Its adjust and align methods move ciphertexts to a
 * target level and scale using the evaluator's rescale, dropToLevel and multiplyScalar, and raise
 * a scale only by factors of at least kMinConstantFactor.
 */
#include "engine/LevelScales.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/Primes.h"

namespace tilecrypt::engine {

namespace {

bool taken(uint64_t q, const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  return std::find(a.begin(), a.end(), q) != a.end() || std::find(b.begin(), b.end(), q) != b.end();
}

// The NTT prime nearest x from above (up) or below, skipping taken values.
uint64_t nearestPrime(double x, uint64_t step, bool up, const std::vector<uint64_t>& exclude,
                      const std::vector<uint64_t>& chosen) {
  const uint64_t limit = uint64_t{1} << kMaxModulusBits;
  const uint64_t base = static_cast<uint64_t>(std::floor(x));
  // Candidates are 1 modulo step = 2N, the form NTT primes need. For x = 1000, step = 16 the start
  // is 993; searching up gives 1009, searching down gives 977.
  uint64_t c = (base / step) * step + 1;
  if (up) {
    while (c <= base) c += step;
    for (; c < limit; c += step)
      if (isPrime(c) && !taken(c, exclude, chosen)) return c;
  } else {
    while (c > base && c > step) c -= step;
    for (; c > step; c -= step)
      if (isPrime(c) && !taken(c, exclude, chosen)) return c;
  }
  throw std::invalid_argument("no NTT prime near the scale " + std::to_string(x) + " for degree " +
                              std::to_string(step / 2));
}

// Relative tolerance of 1e-9 of the larger value, so it works at any magnitude.
bool sameScale(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(a, b); }

}  // namespace

std::vector<uint64_t> scaledChainPrimes(size_t polyDegree, double topScale, size_t count,
                                        const std::vector<uint64_t>& exclude) {
  if (polyDegree < 2 || (polyDegree & (polyDegree - 1)))
    throw std::invalid_argument("polynomial degree " + std::to_string(polyDegree) + " is not a power of two");
  // The negated comparisons also reject NaN, which fails every comparison.
  if (!(topScale >= 4) || !(std::log2(topScale) < kMaxModulusBits - 1))
    throw std::invalid_argument("top scale must lie between 4 and 2^60");
  const uint64_t step = 2 * static_cast<uint64_t>(polyDegree);
  std::vector<uint64_t> primes;
  double scale = topScale;
  for (size_t i = 0; i < count; ++i) {
    // Alternating up and down lets the error of one prime be offset by the next, so the chain
    // drifts little from topScale.
    const uint64_t q = nearestPrime(scale, step, i % 2 == 0, exclude, primes);
    primes.push_back(q);
    // A prime above the scale makes the next scale smaller, one below makes it larger.
    scale = scale * scale / static_cast<double>(q);
  }
  return primes;
}

CkksParams createScaledChainParams(size_t polyDegree, int firstBits, int scaleBits, size_t depth,
                                   const std::vector<int>& specialBits, size_t dnum, int securityLevel) {
  if (scaleBits < 2 || scaleBits >= kMaxModulusBits - 1)
    throw std::invalid_argument("scale bits " + std::to_string(scaleBits) + " are out of range [2, 59]");
  const std::vector<uint64_t> scaled = scaledChainPrimes(polyDegree, std::ldexp(1.0, scaleBits), depth);
  std::vector<int> otherBits{firstBits};
  otherBits.insert(otherBits.end(), specialBits.begin(), specialBits.end());
  const std::vector<uint64_t> others = createModuli(polyDegree, otherBits, scaled);
  CkksParams p;
  p.polyDegree = polyDegree;
  // The first prime goes to index 0 and the chain primes follow reversed, so the prime chosen for
  // the top scale is the highest data prime, the one removed first, which is what LevelScales' use
  // of modulus(l) for level l expects.
  p.dataModuli.push_back(others[0]);
  p.dataModuli.insert(p.dataModuli.end(), scaled.rbegin(), scaled.rend());
  p.specialModuli.assign(others.begin() + 1, others.end());
  p.dnum = dnum;
  p.securityLevel = securityLevel;
  p.validate();
  return p;
}

LevelScales::LevelScales(ContextPtr ctx, double topScale) : ctx_(std::move(ctx)) {
  if (!ctx_) throw std::invalid_argument("level scales need a context");
  const size_t top = ctx_->topLevel();
  // The scale must be a finite positive value whose log2 is below that of the top level's modulus
  // product.
  if (!(topScale > 0) || !std::isfinite(topScale) ||
      std::log2(topScale) >= ctx_->level(top).base.log2Product()) {
    throw std::invalid_argument("top scale must be positive and below the top level's modulus");
  }
  scales_.assign(top + 1, 0.0);
  scales_[top] = topScale;
  // For example, top scale 2^40 with q_top = 2^40 + 1 gives level top-1 a scale just under 2^40.
  for (size_t l = top; l > 0; --l) {
    const double next = scales_[l] * scales_[l] / static_cast<double>(ctx_->modulus(l).value());
    // Scales below 1, infinities and NaN all stop construction, so every stored scale is at least
    // 1.
    if (!(next >= 1) || !std::isfinite(next)) {
      throw std::invalid_argument("the scale of level " + std::to_string(l - 1) +
                                  " falls below 1: the data primes do not follow the top scale");
    }
    scales_[l - 1] = next;
  }
}

bool LevelScales::isLevelScale(double s, size_t level) const {
  return level < scales_.size() && sameScale(s, scales_[level]);
}

void LevelScales::encode(const CkksEncoder& encoder, const std::vector<double>& values, size_t level,
                         Plaintext& out) const {
  encoder.encode(values, scale(level), level, out);
}

void LevelScales::encode(const CkksEncoder& encoder, const std::vector<std::complex<double>>& values,
                         size_t level, Plaintext& out) const {
  encoder.encode(values, scale(level), level, out);
}

Ciphertext LevelScales::adjusted(const Evaluator& eval, const Ciphertext& a, size_t level, double scale) const {
  a.checkValid(*ctx_);
  if (level > a.level())
    throw std::invalid_argument("cannot bring a ciphertext of level " + std::to_string(a.level()) +
                                " up to level " + std::to_string(level));
  if (!(scale > 0) || !std::isfinite(scale)) throw std::invalid_argument("target scale must be positive and finite");
  Ciphertext c = a;
  // Same level: only an integer factor can change the scale.
  auto atLevel = [&](Ciphertext& x, double target) {
    // At one level only multiplying by a factor of at least kMinConstantFactor can change the
    // scale; a factor equal to 1 within tolerance only relabels it.
    const double f = target / x.scale();
    if (sameScale(f, 1.0)) {
      x.setScale(target);
      return;
    }
    if (!(f >= kMinConstantFactor)) {
      throw std::invalid_argument("cannot bring scale " + std::to_string(x.scale()) + " to " +
                                  std::to_string(target) + " at level " + std::to_string(x.level()) +
                                  " without a rescale");
    }
    eval.multiplyScalar(x, 1.0, f);
    x.setScale(target);
  };
  if (level == c.level()) {
    atLevel(c, scale);
    return c;
  }
  // A target at least kMinConstantFactor times the level's scale is reached in two steps, since a
  // rescale cannot produce it directly.
  if (scale >= scales_[level] * kMinConstantFactor) {
    // A product-sized target: the level's own scale first, then the factor.
    c = adjusted(eval, c, level, scales_[level]);
    atLevel(c, scale);
    return c;
  }
  // Rescale while the scale is far above what the next level needs.
  while (c.level() > level &&
         c.scale() / static_cast<double>(ctx_->modulus(c.level()).value()) >= kMinConstantFactor) {
    eval.rescale(c);
  }
  if (c.level() == level) {
    atLevel(c, scale);
    return c;
  }
  // Extra levels are dropped without rescaling so that exactly one rescale, by the prime of level
  // + 1, remains.
  if (c.level() > level + 1) eval.dropToLevel(c, level + 1);
  // The factor is chosen so that dividing by q afterwards gives the target: f = target * q /
  // scale. For scale 2^40, q = 2^40 and target 2^30, f = 2^30.
  const double f = scale * static_cast<double>(ctx_->modulus(level + 1).value()) / c.scale();
  if (!sameScale(f, 1.0)) {
    if (!(f >= kMinConstantFactor)) {
      throw std::invalid_argument("cannot bring scale " + std::to_string(c.scale()) + " at level " +
                                  std::to_string(level + 1) + " to " + std::to_string(scale) + " at level " +
                                  std::to_string(level));
    }
    eval.multiplyScalar(c, 1.0, f);
  }
  eval.rescale(c);
  // The scale is set to the target exactly, whatever value rescale computed.
  c.setScale(scale);
  return c;
}

void LevelScales::adjust(const Evaluator& eval, Ciphertext& a, size_t level, double scale) const {
  a = adjusted(eval, a, level, scale);
}

void LevelScales::levelDown(const Evaluator& eval, Ciphertext& a, size_t level) const {
  a.checkValid(*ctx_);
  if (level > a.level())
    throw std::invalid_argument("cannot bring a ciphertext of level " + std::to_string(a.level()) +
                                " up to level " + std::to_string(level));
  a = adjusted(eval, a, level, scales_[level]);
}

void LevelScales::alignForAdd(const Evaluator& eval, Ciphertext& a, Ciphertext& b) const {
  a.checkValid(*ctx_);
  b.checkValid(*ctx_);
  // A ciphertext at the lower level cannot be raised, so the higher one is brought down to the
  // other's level and scale.
  if (a.level() > b.level()) {
    a = adjusted(eval, a, b.level(), b.scale());
  } else if (b.level() > a.level()) {
    b = adjusted(eval, b, a.level(), a.scale());
  } else if (!sameScale(a.scale(), b.scale())) {
    // Only factors of at least kMinConstantFactor can be applied, so the smaller scale is raised
    // to the larger.
    if (a.scale() < b.scale()) a = adjusted(eval, a, a.level(), b.scale());
    else b = adjusted(eval, b, b.level(), a.scale());
  }
}

bool LevelScales::hasPendingRescale(const Ciphertext& a) const {
  // A scale at least kMinConstantFactor above its level's scale marks a product not yet rescaled;
  // level 0 has nothing to rescale to.
  return a.level() > 0 && a.level() < scales_.size() && a.scale() >= scales_[a.level()] * kMinConstantFactor;
}

Ciphertext LevelScales::settled(const Evaluator& eval, const Ciphertext& a) const {
  a.checkValid(*ctx_);
  if (!hasPendingRescale(a)) return a;
  return adjusted(eval, a, a.level() - 1, scales_[a.level() - 1]);
}

size_t LevelScales::multiplyLevel(const Ciphertext& a, const Ciphertext& b) const {
  // A pending product is counted one level lower, where it will land after settling.
  auto settledLevel = [&](const Ciphertext& x) { return hasPendingRescale(x) ? x.level() - 1 : x.level(); };
  return std::min(settledLevel(a), settledLevel(b));
}

void LevelScales::alignForMultiply(const Evaluator& eval, Ciphertext& a, Ciphertext& b) const {
  a.checkValid(*ctx_);
  b.checkValid(*ctx_);
  const size_t level = multiplyLevel(a, b);
  const bool moveA = a.level() != level || !isLevelScale(a.scale(), level);
  // When a and b are the same object it is moved only once.
  const bool moveB = &a != &b && (b.level() != level || !isLevelScale(b.scale(), level));
  if (moveA && moveB) {
    // Both results are computed before a is replaced, so if adjusting b throws, neither input has
    // changed.
    Ciphertext x = adjusted(eval, a, level, scales_[level]);
    b = adjusted(eval, b, level, scales_[level]);
    a = std::move(x);
  } else if (moveA) {
    a = adjusted(eval, a, level, scales_[level]);
  } else if (moveB) {
    b = adjusted(eval, b, level, scales_[level]);
  }
}

}  // namespace tilecrypt::engine
