/*
 * Plans and runs CKKS bootstrapping. createBootstrapParams lays out a chain of a base prime,
 * scaled primes and bootstrapping primes. BootstrapPlan splits the levels between output and top
 * level among CoeffToSlot, EvalMod and SlotToCoeff and picks the EvalMod polynomial. Bootstrapper
 * encodes the linear layers once, then per ciphertext raises the modulus, maps coefficients to
 * slots, removes the multiples of q_0 with EvalMod, and maps back; SlotToCoeffFirst applies
 * SlotToCoeff before the raise, ModRaiseFirst after EvalMod. Plan and Bootstrapper must share the
 * slot count and top level.
 */
#include "engine/Bootstrapper.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>

#include "engine/LevelScales.h"
#include "engine/MessageOps.h"
#include "engine/Primes.h"

namespace tilecrypt::engine {

namespace {

constexpr long double kPi = 3.141592653589793238462643383279502884L;
// Rounding noise of one EvalMod step, relative (in the error model of the plan).
constexpr double kStepNoise = 0x1p-50;
// EvalMod error (units of q_0) the plan accepts in exchange for fewer products.
constexpr double kEvalModTargetError = 0x1p-40;

// Smallest r with 2^r >= x: 8 gives 3, 6 also 3, 0 and 1 give 0; exact for powers of two.
size_t log2Exact(size_t x) {
  size_t r = 0;
  while ((size_t{1} << r) < x) ++r;
  return r;
}

// a_r = 1 / (2 pi), a_{j-1} = sqrt(2 a_j): u_j = a_j cos(2^j theta) obeys
// u_j = u_{j-1}^2 - a_j.
std::vector<long double> doubleAngleScalings(size_t r) {
  // Example r = 2: a_2 = 0.1592, a_1 = sqrt(0.3183) = 0.5642, a_0 = sqrt(1.1284) = 1.0623. Each
  // step holds since u_{j-1}^2 - a_j = 2 a_j cos^2(2^{j-1} theta) - a_j = a_j cos(2^j theta).
  std::vector<long double> a(r + 1);
  a[r] = 1 / (2 * kPi);
  for (size_t j = r; j > 0; --j) a[j - 1] = std::sqrt(2 * a[j]);
  return a;
}

// Result of the EvalMod search: r squarings, the degree and baby steps of the Chebyshev
// evaluation, its coefficients and measured error.
struct EvalModChoice {
  size_t r = 0, degree = 0, babySteps = 2;
  std::vector<double> coeffs;
  double error = 1e300;
};

// Largest error of the EvalMod approximation against sin(2 pi x) / (2 pi)
// near the integers of [-K, K].
double evalModError(const std::vector<double>& coeffs, size_t r, size_t bound) {
  const auto a = doubleAngleScalings(r);
  // K' = K + 1 maps [-K', K'] onto the Chebyshev interval [-1, 1], leaving a margin around the
  // sampled integers.
  const long double kp = static_cast<long double>(bound) + 1;
  double worst = 0;
  for (long i = -static_cast<long>(bound); i <= static_cast<long>(bound); ++i) {
    // Seventeen samples per integer, spaced 1/512, covering offsets up to 1/64 on either side.
    for (int s = -8; s <= 8; ++s) {
      const long double x = i + s * 0x1p-9L;
      long double u = chebyshevValue(coeffs, x / kp);
      for (size_t j = 1; j <= r; ++j) u = u * u - a[j];
      const long double want = std::sin(2 * kPi * x) / (2 * kPi);
      worst = std::max(worst, static_cast<double>(std::fabs(u - want)));
    }
  }
  return worst;
}

EvalModChoice chooseEvalMod(size_t levels, size_t bound) {
  EvalModChoice best;
  double bestTotal = 1e300;
  const long double kp = static_cast<long double>(bound) + 1;
  // Interpolates a_0 cos(2 pi (x - 1/4) / 2^r) with x = K' y; r squarings turn it into a_r cos(2
  // pi (x - 1/4)) = sin(2 pi x) / (2 pi).
  auto coefficientsFor = [&](size_t r, size_t d) {
    const long double a0 = doubleAngleScalings(r)[0];
    const long double div = std::ldexp(1.0L, static_cast<int>(r));
    return chebyshevInterpolate(
        [&](long double y) { return a0 * std::cos(2 * kPi * (kp * y - 0.25L) / div); }, d);
  };
  // The baby-step count with the fewest products that evaluates degree d in
  // p levels (two baby steps reach depth log2(d + 1), more save products at
  // one level more); 0 for none.
  auto babyStepsFor = [](size_t d, size_t p) {
    size_t bestBs = 0, bestProducts = SIZE_MAX;
    // Tries 2, 4, 8, 16 and 32 baby steps; the strict comparison keeps the smaller count on ties.
    for (size_t bs = 2; bs <= 32; bs *= 2) {
      const ChebyshevEvaluator e(d, bs);
      if (e.depth() <= p && e.productCount() < bestProducts) {
        bestProducts = e.productCount();
        bestBs = bs;
      }
    }
    return bestBs;
  };
  // Largest degree (up to 255) whose evaluation fits in p levels; 0 for none.
  auto maxDegree = [&](size_t p) {
    size_t dmax = 0;
    // Scans every degree instead of stopping at the first failure, so the result is the largest
    // feasible degree even if feasibility is not monotone.
    for (size_t d = 1; d <= 255; ++d) {
      if (babyStepsFor(d, p) != 0) dmax = d;
    }
    return dmax;
  };
  // First pass: for each r (at most 12, leaving at least two levels for the polynomial), the
  // largest degree that fits, scored by its error plus the rounding noise 2^-50 doubled per
  // squaring.
  for (size_t r = 0; r + 2 <= levels && r <= 12; ++r) {
    const size_t dmax = maxDegree(levels - r);
    if (dmax == 0) continue;
    auto coeffs = coefficientsFor(r, dmax);
    const double err = evalModError(coeffs, r, bound);
    const double total = err + std::ldexp(kStepNoise, static_cast<int>(r));
    if (total < bestTotal) {
      bestTotal = total;
      best.r = r;
      best.degree = dmax;
      best.coeffs = std::move(coeffs);
      best.error = err;
    }
  }
  if (best.coeffs.empty()) throw std::invalid_argument("too few levels for EvalMod");
  // The fewest products among the choices within reach of the best error:
  // for each r the smallest degree (binary search) meeting the threshold.
  const double threshold = std::max(4 * bestTotal, kEvalModTargetError);
  size_t bestCost = SIZE_MAX;
  for (size_t r = 0; r + 2 <= levels && r <= 12; ++r) {
    size_t hi = maxDegree(levels - r);
    if (hi == 0) continue;
    auto totalAt = [&](size_t d) {
      return evalModError(coefficientsFor(r, d), r, bound) + std::ldexp(kStepNoise, static_cast<int>(r));
    };
    if (totalAt(hi) > threshold) continue;
    // Binary search for the smallest degree within the threshold, relying on the error falling as
    // the degree grows.
    size_t lo = 1;
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (totalAt(mid) <= threshold) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    const size_t bs = babyStepsFor(hi, levels - r);
    // Cost counts the polynomial's products plus one product per squaring.
    const size_t cost = ChebyshevEvaluator(hi, bs).productCount() + r;
    if (cost < bestCost) {
      bestCost = cost;
      best.r = r;
      best.degree = hi;
      best.babySteps = bs;
    }
  }
  // Coefficients and error are recomputed for the chosen r and degree, which may differ from the
  // first pass's.
  best.coeffs = coefficientsFor(best.r, best.degree);
  best.error = evalModError(best.coeffs, best.r, bound);
  return best;
}

}  // namespace

CkksParams createBootstrapParams(size_t polyDegree, int firstBits, int scaleBits, size_t outputLevel,
                                 size_t bootLevels, int bootBits, const std::vector<int>& specialBits, size_t dnum,
                                 int securityLevel) {
  // The bit list is bootLevels entries of bootBits, then firstBits, then the special sizes; the
  // scaled primes are passed to createModuli with it.
  const std::vector<uint64_t> scaled = scaledChainPrimes(polyDegree, std::ldexp(1.0, scaleBits), outputLevel);
  std::vector<int> bits(bootLevels, bootBits);
  bits.push_back(firstBits);
  bits.insert(bits.end(), specialBits.begin(), specialBits.end());
  const std::vector<uint64_t> others = createModuli(polyDegree, bits, scaled);
  CkksParams p;
  p.polyDegree = polyDegree;
  // others is read in the order of bits: q_0 is the firstBits prime, followed by the scaled primes
  // reversed and the boot primes; the special primes are the rest.
  p.dataModuli.push_back(others[bootLevels]);
  p.dataModuli.insert(p.dataModuli.end(), scaled.rbegin(), scaled.rend());
  p.dataModuli.insert(p.dataModuli.end(), others.begin(), others.begin() + static_cast<long>(bootLevels));
  p.specialModuli.assign(others.begin() + static_cast<long>(bootLevels) + 1, others.end());
  p.dnum = dnum;
  p.securityLevel = securityLevel;
  p.validate();
  return p;
}

// ---- BootstrapPlan ----

BootstrapPlan::BootstrapPlan(const CkksContext& ctx, const BootstrapOptions& o)
    : order_(o.order), slots_(ctx.slotCount()), top_(ctx.topLevel()), output_(o.outputLevel) {
  logSlots_ = log2Exact(slots_);
  if (slots_ < 2) throw std::invalid_argument("bootstrapping needs at least two slots");
  if (output_ >= top_) throw std::invalid_argument("the output level must be below the top level");
  const size_t n = ctx.polyDegree();
  // 0 in the options selects the default, capped at half the ring degree.
  hammingWeight_ = o.hammingWeight != 0 ? o.hammingWeight : std::min(kEncapsulationHammingWeight, n / 2);
  if (hammingWeight_ == 0 || hammingWeight_ > n) throw std::invalid_argument("invalid Hamming weight");
  // |I| is a sum of h + 1 roundings: nine standard deviations.
  rangeBound_ = static_cast<size_t>(std::ceil(9 * std::sqrt((hammingWeight_ + 1) / 12.0)));
  const long budget = static_cast<long>(top_ - output_);
  const long logn = static_cast<long>(logSlots_);
  // Defaults are clamped to 1..log2(slots); values given in the options are not clamped but
  // checked below.
  auto clampLayers = [&](long v) { return static_cast<size_t>(std::max(1L, std::min(logn, v))); };
  if (order_ == BootstrapOrder::ModRaiseFirst) {
    // ModRaiseFirst: all three stages share the budget, the defaults keeping about nine levels for
    // EvalMod. Example budget 24, 2^15 slots: stc = 7, cts = 8, EvalMod 24 - 15 = 9.
    stc_ = o.slotToCoeffLevels != 0 ? o.slotToCoeffLevels : clampLayers(std::max(2L, (budget - 9) / 2));
    cts_ = o.coeffToSlotLevels != 0 ? o.coeffToSlotLevels
                                    : clampLayers(std::max(2L, budget - 9 - static_cast<long>(stc_)));
    if (static_cast<long>(cts_ + stc_) + 3 > budget) {
      throw std::invalid_argument("the chain holds " + std::to_string(budget) +
                                  " levels for bootstrapping, too few for the linear stages and EvalMod");
    }
    evalMod_ = static_cast<size_t>(budget) - cts_ - stc_;
  } else {
    // SlotToCoeffFirst: SlotToCoeff runs below the raise, outside the budget, so CoeffToSlot and
    // EvalMod split it. Example budget 20: cts = 11, EvalMod 9.
    stc_ = o.slotToCoeffLevels != 0 ? o.slotToCoeffLevels : clampLayers(3);
    cts_ = o.coeffToSlotLevels != 0 ? o.coeffToSlotLevels : clampLayers(std::max(2L, budget - 9));
    if (static_cast<long>(cts_) + 3 > budget) {
      throw std::invalid_argument("the chain holds " + std::to_string(budget) +
                                  " levels for bootstrapping, too few for CoeffToSlot and EvalMod");
    }
    evalMod_ = static_cast<size_t>(budget) - cts_;
  }
  if (cts_ > logSlots_ || stc_ > logSlots_) throw std::invalid_argument("more transform levels than butterfly stages");
  // chooseEvalMod throws if these levels admit no polynomial.
  const EvalModChoice e = chooseEvalMod(evalMod_, rangeBound_);
  doubleAngles_ = e.r;
  coeffs_ = e.coeffs;
  babySteps_ = e.babySteps;
  evalModError_ = e.error;
}

size_t BootstrapPlan::minInputLevel(bool extendedRange) const {
  // In SlotToCoeffFirst order the input must still hold the SlotToCoeff levels; the extended range
  // needs one level more for its scaling.
  const size_t base = order_ == BootstrapOrder::SlotToCoeffFirst ? stc_ : 0;
  return base + (extendedRange ? 1 : 0);
}

size_t BootstrapPlan::evalModOutputLevel() const {
  // ModRaiseFirst: EvalMod stops stc_ levels above the output so SlotToCoeff can follow.
  return order_ == BootstrapOrder::ModRaiseFirst ? output_ + stc_ : output_;
}

size_t BootstrapPlan::evalModInputLevel() const {
  // EvalMod's input level is chosen so the polynomial and the r squarings end exactly at its
  // output level.
  const ChebyshevEvaluator cheb(polynomialDegree(), babySteps_);
  return evalModOutputLevel() + doubleAngles_ + cheb.depth();
}

std::vector<DiagonalMatrix> BootstrapPlan::coeffToSlotLayers() const {
  std::vector<DiagonalMatrix> stages = embeddingStages(slots_, true);
  std::reverse(stages.begin(), stages.end());
  return mergeStages(stages, cts_);
}

std::vector<DiagonalMatrix> BootstrapPlan::slotToCoeffLayers() const {
  return mergeStages(embeddingStages(slots_, false), stc_);
}

std::vector<long> BootstrapPlan::rotationSteps() const {
  std::set<long> steps;
  // The set merges both transforms' steps, sorted and without duplicates; run requires a key for
  // each.
  for (const auto& m : coeffToSlotLayers()) {
    for (long s : LinearTransform::stepsOf(m)) steps.insert(s);
  }
  for (const auto& m : slotToCoeffLayers()) {
    for (long s : LinearTransform::stepsOf(m)) steps.insert(s);
  }
  return {steps.begin(), steps.end()};
}

// ---- Bootstrapper ----

Bootstrapper::Bootstrapper(ContextPtr ctx, const BootstrapPlan& plan)
    : ctx_(std::move(ctx)),
      plan_(plan),
      eval_(ctx_),
      raiser_(std::make_unique<ModulusRaiser>(ctx_)),
      cheb_(plan.polynomialDegree(), plan.babySteps()) {
  const CkksContext& c = *ctx_;
  // The encoded layers depend on the slot count and levels, so a plan built for other parameters
  // is refused.
  if (c.slotCount() != plan_.slots() || c.topLevel() != plan_.topLevel()) {
    throw std::invalid_argument("bootstrapping plan of other parameters");
  }
  const CkksEncoder encoder(ctx_);
  const size_t top = plan_.topLevel();
  // CoeffToSlot leaves the coefficients divided by q_0 K' at scale sigma:
  // its first layer carries sigma / (q_0 K').
  const double sIn = static_cast<double>(c.modulus(plan_.evalModInputLevel()).value());
  const double q0 = static_cast<double>(c.modulus(0).value());
  const double kp = static_cast<double>(plan_.rangeBound() + 1);
  // CoeffToSlot divides by q_0 K' / sigma in equal parts per layer (the
  // constants then keep the most bits each).
  auto ctsLayers = plan_.coeffToSlotLayers();
  // Example: three layers and a total factor (sIn/2) / (q_0 K') of 2^-30 give part = 2^-10 per
  // layer; layer i is encoded at level top - i.
  const double part = std::pow((sIn / 2) / (q0 * kp), 1.0 / static_cast<double>(ctsLayers.size()));
  for (size_t i = 0; i < ctsLayers.size(); ++i) {
    cts_.emplace_back(encoder, DiagonalMatrix::scalar(plan_.slots(), part) * ctsLayers[i], top - i);
  }
  const auto stcLayers = plan_.slotToCoeffLayers();
  const bool raiseFirst = plan_.order() == BootstrapOrder::ModRaiseFirst;
  // In SlotToCoeffFirst order SlotToCoeff starts at level stc_, the level run drops the input to.
  const size_t stcTop = raiseFirst ? plan_.evalModOutputLevel() : plan_.slotToCoeffLevels();
  // ModRaise first: EvalMod leaves x - I, q_0 / (input scale) times smaller
  // than the message; SlotToCoeff then runs that much higher above the noise
  // of its rotations and its last layer divides the headroom out (keeping
  // 40 bits for its constants).
  if (raiseFirst) {
    const size_t lastLevel = stcTop - (stcLayers.size() - 1);
    // Example: floor(log2 q) = 50 gives headroom 2^10; primes of 40 bits or fewer give 1.
    const int bits = static_cast<int>(std::floor(std::log2(static_cast<double>(c.modulus(lastLevel).value()))));
    stcHeadroom_ = std::ldexp(1.0, std::max(0, bits - 40));
  }
  for (size_t i = 0; i < stcLayers.size(); ++i) {
    const bool last = i + 1 == stcLayers.size();
    // Only the last layer carries the headroom factor.
    stc_.emplace_back(encoder, stcLayers[i], stcTop - i, last ? stcHeadroom_ : 1.0);
  }
  if (raiseFirst) {
    // Real values: z = 2 Re(U0 D m_lo), D halving the constant coefficient
    // (slot 0 in either order).
    DiagonalMatrix d = DiagonalMatrix::scalar(plan_.slots(), 1.0);
    // D is the identity except 0.5 at slot 0 of diagonal 0; stcReal_ replaces the first
    // SlotToCoeff layer in the Real path.
    d.diagonal(0)[0] = 0.5;
    stcReal_.emplace_back(encoder, stcLayers[0] * d, stcTop, stcLayers.size() == 1 ? stcHeadroom_ : 1.0);
  }
  const auto a = doubleAngleScalings(plan_.doubleAngles());
  // alphas_[0] goes unused, since the squarings subtract a_1 to a_r.
  alphas_.assign(a.begin(), a.end());
  steps_ = plan_.rotationSteps();
}

size_t Bootstrapper::constantsBytes() const {
  size_t bytes = 0;
  for (const auto& t : cts_) bytes += t.byteSize();
  for (const auto& t : stc_) bytes += t.byteSize();
  for (const auto& t : stcReal_) bytes += t.byteSize();
  return bytes;
}

Ciphertext Bootstrapper::evalMod(const Ciphertext& x, const RelinKeys& relin, double scale) const {
  const CkksContext& c = *ctx_;
  const size_t r = plan_.doubleAngles();
  const size_t lf = plan_.evalModOutputLevel();
  // Scales backwards from the result: S_{j-1} = sqrt(S_j q), q the prime
  // that u_{j-1}^2 is rescaled by.
  std::vector<double> s(r + 1);
  // Example r = 1: s_0 = sqrt(s_1 q) with q the prime at level lf + 1, so u_0^2 at scale s_0^2 =
  // s_1 q rescales to s_1.
  s[r] = scale;
  for (size_t j = r; j > 0; --j) {
    const size_t levelOfUj = lf + (r - j);
    s[j - 1] = std::sqrt(s[j] * static_cast<double>(c.modulus(levelOfUj + 1).value()));
  }
  Ciphertext y = x;
  // Extra levels are dropped so the squarings end at evalModOutputLevel.
  if (y.level() > plan_.evalModInputLevel()) eval_.dropToLevel(y, plan_.evalModInputLevel());
  Ciphertext u = cheb_.evaluate(eval_, relin, y, plan_.polynomial(), s[0]);
  for (size_t j = 1; j <= r; ++j) {
    eval_.multiply(u, u);
    eval_.relinearize(u, relin);
    eval_.rescale(u);
    // Setting s[j] pins the scale the next squaring was planned with.
    u.setScale(s[j]);
    eval_.addScalar(u, -alphas_[j]);
  }
  return u;
}

void Bootstrapper::run(const Ciphertext& in, Output out, bool extendedRange, double outputScale,
                       const BootstrapKeys& keys, Ciphertext& first, Ciphertext& second) const {
  const CkksContext& c = *ctx_;
  in.checkValid(c);
  if (keys.relin == nullptr || keys.relin->empty()) throw std::invalid_argument("bootstrapping needs relinearization keys");
  if (keys.galois == nullptr || !keys.galois->has(c.conjugationElement())) {
    throw std::invalid_argument("bootstrapping needs the conjugation key");
  }
  if (in.size() != 2) throw std::invalid_argument("bootstrapping needs a relinearized ciphertext");
  if (in.level() < plan_.minInputLevel(extendedRange)) {
    throw std::invalid_argument("ciphertext at level " + std::to_string(in.level()) + " is below the lowest level " +
                                std::to_string(plan_.minInputLevel(extendedRange)) + " of bootstrapping");
  }
  if (!(outputScale >= 0) || !std::isfinite(outputScale)) throw std::invalid_argument("invalid output scale");
  for (long step : steps_) {
    if (!keys.galois->has(c.galoisElementForStep(step))) {
      throw std::invalid_argument("bootstrapping needs the rotation key of step " + std::to_string(step));
    }
  }
  // An outputScale of 0 keeps the input's scale.
  const double target = outputScale > 0 ? outputScale : in.scale();
  const bool raiseFirst = plan_.order() == BootstrapOrder::ModRaiseFirst;
  Ciphertext a = in;
  if (extendedRange) {
    const size_t l = plan_.minInputLevel(true);
    // Extended range divides by 2^kExtendedRangeBits: the constant is multiplied at scale q_l and
    // q_l is rescaled away, restoring the old scale; finish multiplies back.
    eval_.dropToLevel(a, l);
    const double s = a.scale();
    eval_.multiplyScalar(a, std::ldexp(1.0, -kExtendedRangeBits), static_cast<double>(c.modulus(l).value()));
    eval_.rescale(a);
    a.setScale(s);
  }
  if (!raiseFirst) {
    // SlotToCoeffFirst: slots become coefficients before the raise, using the levels down to 0.
    eval_.dropToLevel(a, plan_.slotToCoeffLevels());
    for (const auto& t : stc_) t.apply(eval_, a, *keys.galois);
  } else {
    // ModRaiseFirst: only q_0 is kept; the coefficients still carry slot values.
    eval_.dropToLevel(a, 0);
  }
  // sm, the scale at q_0 before raising, sets how EvalMod's output maps back to the message scale.
  const double sm = a.scale();
  if (keys.encapsulation != nullptr) {
    // With an encapsulation key the raise goes through ModulusRaiser, otherwise through the
    // evaluator.
    raiser_->raise(a, plan_.topLevel(), *keys.encapsulation);
  } else {
    eval_.raiseModulus(a, plan_.topLevel());
  }
  const double sIn = static_cast<double>(c.modulus(plan_.evalModInputLevel()).value());
  a.setScale(sIn / 2);
  for (const auto& t : cts_) t.apply(eval_, a, *keys.galois);

  // Real and imaginary parts of the coefficient slots, at scale sIn.
  Ciphertext conj = a;
  eval_.conjugate(conj, *keys.galois);
  // The imaginary half is needed only for Complex and TwoReal; Real skips its EvalMod.
  const bool needImag = !(out == Output::Real);
  Ciphertext re = a;
  eval_.add(re, conj);
  re.setScale(sIn);
  Ciphertext im;
  if (needImag) {
    // a - conj(a) is 2i times the imaginary part; multiplying by i and negating makes it twice the
    // imaginary part, a real value.
    im = a;
    eval_.sub(im, conj);
    multiplyByImaginaryUnit(c, im);
    eval_.negate(im);
    im.setScale(sIn);
  }
  const double q0 = static_cast<double>(c.modulus(0).value());
  double evalModScale = target * q0 / sm;
  if (raiseFirst) evalModScale *= stcHeadroom_;
  // TwoReal in ModRaiseFirst halves it, since that path later adds x to its conjugate.
  if (raiseFirst && out == Output::TwoReal) evalModScale /= 2;
  Ciphertext reOut = evalMod(re, *keys.relin, evalModScale);
  Ciphertext imOut;
  if (needImag) imOut = evalMod(im, *keys.relin, evalModScale);

  const int64_t rangeFactor = int64_t{1} << kExtendedRangeBits;
  // finish sets the final scale and undoes the extended-range division.
  auto finish = [&](Ciphertext& x, double scale) {
    x.setScale(scale);
    if (extendedRange) eval_.multiplyInteger(x, rangeFactor);
  };
  if (!raiseFirst) {
    if (out == Output::TwoReal) {
      finish(reOut, target);
      finish(imOut, target);
      first = std::move(reOut);
      second = std::move(imOut);
    } else {
      // Complex recombines re + i im into one ciphertext.
      if (out == Output::Complex) {
        multiplyByImaginaryUnit(c, imOut);
        eval_.add(reOut, imOut);
      }
      finish(reOut, target);
      first = std::move(reOut);
    }
    return;
  }
  Ciphertext x = std::move(reOut);
  if (out == Output::Real) {
    // Real: the D-modified first layer, the remaining layers, then x + conj(x), the constructor's
    // z = 2 Re(U0 D m_lo).
    stcReal_[0].apply(eval_, x, *keys.galois);
    for (size_t i = 1; i < stc_.size(); ++i) stc_[i].apply(eval_, x, *keys.galois);
    Ciphertext xc = x;
    eval_.conjugate(xc, *keys.galois);
    eval_.add(x, xc);
    finish(x, target);
    first = std::move(x);
    return;
  }
  // Complex and TwoReal: re + i im passes through all SlotToCoeff layers.
  multiplyByImaginaryUnit(c, imOut);
  eval_.add(x, imOut);
  for (const auto& t : stc_) t.apply(eval_, x, *keys.galois);
  if (out == Output::Complex) {
    finish(x, target);
    first = std::move(x);
    return;
  }
  // x / 2 = y at scale target: a = y + conj(y), b = -i (y - conj(y)).
  x.setScale(target);
  Ciphertext xc = x;
  eval_.conjugate(xc, *keys.galois);
  Ciphertext b = x;
  eval_.add(x, xc);
  eval_.sub(b, xc);
  multiplyByImaginaryUnit(c, b);
  eval_.negate(b);
  finish(x, target);
  finish(b, target);
  first = std::move(x);
  second = std::move(b);
}

// Real packing selects Output::Real, any other packing Complex; the result replaces a.
void Bootstrapper::bootstrap(Ciphertext& a, const BootstrapKeys& keys, BootstrapPacking packing, bool extendedRange,
                             double outputScale) const {
  Ciphertext out, unused;
  run(a, packing == BootstrapPacking::Real ? Output::Real : Output::Complex, extendedRange, outputScale, keys, out,
      unused);
  a = std::move(out);
}

// Outputs pass through locals, so outReal and outImag are assigned only after run has finished
// reading in.
void Bootstrapper::bootstrapTwoReal(const Ciphertext& in, Ciphertext& outReal, Ciphertext& outImag,
                                    const BootstrapKeys& keys, bool extendedRange, double outputScale) const {
  Ciphertext a, b;
  run(in, Output::TwoReal, extendedRange, outputScale, keys, a, b);
  outReal = std::move(a);
  outImag = std::move(b);
}

}  // namespace tilecrypt::engine
