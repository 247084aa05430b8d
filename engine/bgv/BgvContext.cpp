/*
 * Builds a BGV context from m, p, r, the chain bit budget and the digit count c, and precomputes
 * per-level tables. It checks ranges, then picks L chain primes of about bits / L bits plus ceil(L
 * / c) special primes of 50 bits. Each level gets digit base conversions, conversions that divide
 * by the special primes with or without the level's last prime, and the residues and inverses
 * modulo each prime and t. The constructor ends with a security estimate and a log2 noise model.
 * Galois permutations are built on demand and cached under a mutex.
 */
#include "engine/bgv/BgvContext.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/Security.h"

namespace tilecrypt::engine::bgv {

namespace {

// Primes below 2^50: the engine's vector kernels take them.
constexpr int kMaxChainPrimeBits = 50;
constexpr int kSpecialPrimeBits = 50;
constexpr unsigned kMaxBits = 4000;
constexpr uint64_t kMaxM = uint64_t{1} << 20;
constexpr uint64_t kMaxRingWords = uint64_t{1} << 22;
// Tail factor applied to standard deviations of evaluations.
constexpr double kTail = 8.0;
constexpr double kSigma = 3.2;

double log2Of(double x) { return std::log2(x); }

}  // namespace

std::shared_ptr<const BgvContext> BgvContext::create(const BgvParameters& params) {
  return std::make_shared<const BgvContext>(params);
}

BgvContext::BgvContext(const BgvParameters& params) : params_(params) {
  const uint64_t m = params.m;
  if (m < 3 || m % 2 == 0 || m > kMaxM) {
    throw std::invalid_argument("BGV: m must be odd and between 3 and 2^20 (got " + std::to_string(m) + ")");
  }
  if (params.bits < 20 || params.bits > kMaxBits) {
    throw std::invalid_argument("BGV: the modulus chain must have 20 to 4000 bits (got " + std::to_string(params.bits) +
                                ")");
  }
  // L = ceil(bits / 50): bits = 120 gives 3 chain primes of max(20, 40) = 40 bits.
  const size_t L = (params.bits + kMaxChainPrimeBits - 1) / kMaxChainPrimeBits;
  if (params.c < 1 || params.c > L) {
    throw std::invalid_argument("BGV: the number of key-switching digits c must be between 1 and the chain length " +
                                std::to_string(L) + " (got " + std::to_string(params.c) + ")");
  }
  // Every prime holds transform tables of a few times m words.
  const uint64_t primeCount = L + (L + params.c - 1) / params.c;
  // L = 3 with c = 2 gives 3 chain primes plus 2 special primes, so 5 in total; the limit is
  // checked before any prime is searched.
  if (m * primeCount > kMaxRingWords) {
    throw std::invalid_argument("BGV: m = " + std::to_string(m) + " with " + std::to_string(primeCount) +
                                " primes needs tables beyond the engine's limit (m * primes <= 2^22)");
  }
  const int chainBits = std::max<int>(20, static_cast<int>((params.bits + L - 1) / L));
  chainCount_ = L;
  digitSize_ = (L + params.c - 1) / params.c;
  const size_t K = digitSize_;
  primes_ = CyclotomicRing::findPrimes(m, chainBits, L);
  const std::vector<uint64_t> special = CyclotomicRing::findPrimes(m, kSpecialPrimeBits, K, primes_);
  primes_.insert(primes_.end(), special.begin(), special.end());
  for (uint64_t q : primes_) moduli_.emplace_back(q);

  ring_ = std::make_unique<CyclotomicRing>(m, primes_);
  slots_ = std::make_unique<SlotAlgebra>(m, params.p, params.r, ring_->phi());
  tMod_ = Modulus(slots_->t());
  const uint64_t t = slots_->t();
  for (uint64_t q : primes_) {
    if (q % t == 0 || t % q == 0) throw std::invalid_argument("BGV: the plaintext modulus shares a factor with a prime");
  }

  // Level tables.
  const std::vector<Modulus> specialMods(moduli_.begin() + static_cast<long>(L), moduli_.end());
  const RnsBase specialBase(special);
  levels_.resize(L);
  log2Prefix_.assign(L + 1, 0);
  // Level l uses the first l chain primes; log2Prefix_[l] is the log2 of their product.
  for (size_t l = 1; l <= L; ++l) {
    log2Prefix_[l] = log2Prefix_[l - 1] + log2Of(static_cast<double>(primes_[l - 1]));
    BgvLevelTables& lt = levels_[l - 1];
    lt.primes = l;
    lt.digits = (l + digitSize_ - 1) / digitSize_;
    for (size_t dg = 0; dg < lt.digits; ++dg) {
      const size_t start = dg * digitSize_, end = std::min(l, start + digitSize_);
      std::vector<uint64_t> from(primes_.begin() + static_cast<long>(start), primes_.begin() + static_cast<long>(end));
      std::vector<Modulus> to;
      // rows maps an index in primes_ to its row in the digit's target base, with -1 for the
      // digit's own primes and the primes above level l. For L = 3, digit size 2 and l = 3, digit
      // 0 sends primes 0 and 1 to prime 2 and both special primes (rows 0, 1, 2).
      std::vector<int> rows(primes_.size(), -1);
      for (size_t i = 0; i < l; ++i) {
        if (i < start || i >= end) {
          rows[i] = static_cast<int>(to.size());
          to.push_back(moduli_[i]);
        }
      }
      for (size_t j = 0; j < K; ++j) {
        rows[L + j] = static_cast<int>(to.size());
        to.push_back(moduli_[L + j]);
      }
      lt.modUp.emplace_back(RnsBase(from), to);
      lt.targetRow.push_back(std::move(rows));
    }
    std::vector<Modulus> downTo(moduli_.begin(), moduli_.begin() + static_cast<long>(l));
    downTo.push_back(tMod_);
    // With P the product of the special primes, specialModQ and invSpecial hold P and P^-1 mod
    // each q_i, and invSpecialModT holds P^-1 mod t.
    lt.modDown = BaseConverter(specialBase, downTo);
    for (size_t i = 0; i < l; ++i) {
      uint64_t pm = 1;
      for (uint64_t s : special) pm = mulMod(pm, s % primes_[i], moduli_[i]);
      lt.specialModQ.push_back(pm);
      lt.invSpecial.emplace_back(invMod(pm, moduli_[i]), primes_[i]);
    }
    uint64_t pt = 1;
    for (uint64_t s : special) pt = mulMod(pt, s % t, tMod_);
    lt.invSpecialModT = invMod(pt, tMod_);
    // These hold q_last and P * q_last, with their inverses, modulo each lower prime and t.
    const uint64_t last = primes_[l - 1];
    for (size_t i = 0; i + 1 < l; ++i) {
      const uint64_t lm = last % primes_[i];
      lt.lastModQ.push_back(lm);
      lt.invLast.emplace_back(invMod(lm, moduli_[i]), primes_[i]);
      const uint64_t dm = mulMod(lt.specialModQ[i], lm, moduli_[i]);
      lt.specialLastModQ.push_back(dm);
      lt.invSpecialLast.emplace_back(invMod(dm, moduli_[i]), primes_[i]);
    }
    lt.invLastModT = invMod(last % t, tMod_);
    lt.invSpecialLastModT = mulMod(lt.invSpecialModT, lt.invLastModT, tMod_);
    // Level 1 has no lower prime to keep, so modDownDrop exists only from level 2; it converts
    // from the special primes plus q_last.
    if (l >= 2) {
      std::vector<uint64_t> from = special;
      from.push_back(last);
      std::vector<Modulus> to(moduli_.begin(), moduli_.begin() + static_cast<long>(l - 1));
      to.push_back(tMod_);
      lt.modDownDrop = BaseConverter(RnsBase(from), to);
    }
  }
  log2KeyModulus_ = log2Prefix_[L];
  for (uint64_t s : special) log2KeyModulus_ += log2Of(static_cast<double>(s));
  security_ = estimateSecurityBits(static_cast<double>(degree()), log2KeyModulus_);

  // Noise model: standard deviations of evaluations at the primitive roots.
  const double n = static_cast<double>(degree()), md = static_cast<double>(m), td = static_cast<double>(t);
  // Figures are log2 of kTail standard deviations. Variances are summed over n coefficients: 2/3
  // for a ternary secret, sigma^2 for the error and t^2 / 12 for the message.
  const double secretVar = 2.0 / 3.0 * n;  // variance of an evaluation of a ternary secret
  const double gaussVar = kSigma * kSigma * n;
  const double messageVar = n * td * td / 12.0;
  const double freshStd =
      std::sqrt(td * td * (gaussVar * secretVar * 2 + gaussVar) + messageVar);
  freshNoise_ = log2Of(kTail * freshStd);
  const double roundVar = md * (td * td + 1) / 12.0;
  const double msStd = std::sqrt(roundVar * (1 + secretVar));
  modSwitchNoise_ = log2Of(kTail * msStd);
  // The drop divides by K + 1 primes, which is why it uses K + 1 where downVar uses K.
  const double kd1 = static_cast<double>(K + 1);
  keySwitchDropNoise_ = log2Of(kTail * std::sqrt(md * (td * td + kd1 * kd1) / 12.0 * (1 + secretVar)));
  plaintextNorm_ = log2Of(kTail * std::sqrt(messageVar));
  const double kd = static_cast<double>(K);
  const double downVar = md * (td * td + kd * kd) / 12.0 * (1 + secretVar);
  double log2P = 0;
  for (uint64_t s : special) log2P += log2Of(static_cast<double>(s));
  keySwitchNoise_.resize(L);
  for (size_t l = 1; l <= L; ++l) {
    double keyVar = 0;
    for (size_t dg = 0; dg < levels_[l - 1].digits; ++dg) {
      const size_t start = dg * digitSize_, end = std::min(l, start + digitSize_);
      double log2Digit = 0;
      for (size_t i = start; i < end; ++i) log2Digit += log2Of(static_cast<double>(primes_[i]));
      // Each digit's error scales by its prime product over P; keyVar sums this over the level's
      // digits.
      const double ratio = std::exp2(log2Digit - log2P);
      keyVar += td * td * ratio * ratio * md / 12.0 * gaussVar;
    }
    keySwitchNoise_[l - 1] = log2Of(kTail * std::sqrt(downVar + keyVar));
  }
}

std::shared_ptr<const std::vector<uint32_t>> BgvContext::galoisPermutation(uint64_t g) const {
  // g and g + m share one cache entry.
  g %= params_.m;
  // The permutation is built under the lock, so concurrent first requests for a g build it once
  // and all share one vector.
  std::lock_guard<std::mutex> lock(galoisMutex_);
  auto it = galoisCache_.find(g);
  if (it != galoisCache_.end()) return it->second;
  auto perm = std::make_shared<const std::vector<uint32_t>>(ring_->galoisPermutation(g));
  galoisCache_.emplace(g, perm);
  return perm;
}

std::string BgvContext::describe() const {
  return "BGV m=" + std::to_string(params_.m) + " p=" + std::to_string(params_.p) + " r=" + std::to_string(params_.r) +
         " bits=" + std::to_string(params_.bits) + " c=" + std::to_string(params_.c);
}

// Only the five parameters are compared, not the derived tables.
bool BgvContext::sameParameters(const BgvContext& o) const {
  return params_.m == o.params_.m && params_.p == o.params_.p && params_.r == o.params_.r &&
         params_.bits == o.params_.bits && params_.c == o.params_.c;
}

}  // namespace tilecrypt::engine::bgv
