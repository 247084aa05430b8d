#include "engine/ring/Cyclotomic.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

#include "engine/CpuFeatures.h"
#include "engine/KernelsAvx2.h"
#include "engine/Primes.h"

namespace tilecrypt::engine {

namespace {

// Moebius function of d (d >= 1).
int moebius(uint64_t d) {
  int mu = 1;
  for (uint64_t f = 2; f * f <= d; ++f) {
    if (d % f == 0) {
      d /= f;
      if (d % f == 0) return 0;
      mu = -mu;
    }
  }
  if (d > 1) mu = -mu;
  return mu;
}

std::vector<uint64_t> divisors(uint64_t m) {
  std::vector<uint64_t> out;
  for (uint64_t d = 1; d * d <= m; ++d) {
    if (m % d == 0) {
      out.push_back(d);
      if (d * d != m) out.push_back(m / d);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Multiplies f (coefficients of X^0..) by (X^d - 1), keeping `limit` terms.
template <class T, class Add, class Sub>
void mulBinomial(std::vector<T>& f, uint64_t d, size_t limit, Add add, Sub sub) {
  const size_t size = std::min(limit, f.size() + d);
  f.resize(size, T{});
  // Descending, so that f[i - d] is still the old coefficient (new terms are zero).
  for (size_t i = size; i-- > d;) f[i] = sub(f[i - d], f[i]);
  for (size_t i = std::min<size_t>(d, size); i-- > 0;) f[i] = sub(T{}, f[i]);
  (void)add;
}

// Divides by (X^d - 1): g with (X^d - 1) g = f as a power series, `limit` terms.
template <class T, class Sub>
void divBinomial(std::vector<T>& f, uint64_t d, size_t limit, Sub sub) {
  f.resize(limit, T{});
  const size_t head = std::min<size_t>(d, limit);
  for (size_t i = 0; i < head; ++i) f[i] = sub(T{}, f[i]);
  for (size_t i = head; i < limit; ++i) f[i] = sub(f[i - d], f[i]);
}

size_t nextPow2(size_t x) {
  size_t p = 2;
  while (p < x) p <<= 1;
  return p;
}

}  // namespace

uint64_t eulerPhi(uint64_t m) {
  uint64_t r = m;
  for (uint64_t f : primeFactors(m)) r = r / f * (f - 1);
  return r;
}

std::vector<uint64_t> primeFactors(uint64_t m) {
  std::vector<uint64_t> out;
  for (uint64_t f = 2; f * f <= m; ++f) {
    if (m % f == 0) {
      out.push_back(f);
      while (m % f == 0) m /= f;
    }
  }
  if (m > 1) out.push_back(m);
  return out;
}

uint64_t multiplicativeOrder(uint64_t a, uint64_t m) {
  if (m < 2 || std::gcd(a % m, m) != 1) throw std::invalid_argument("multiplicativeOrder: not a unit");
  uint64_t x = a % m, k = 1;
  while (x != 1 % m) {
    x = static_cast<uint64_t>(static_cast<u128>(x) * a % m);
    ++k;
  }
  return k;
}

std::vector<int64_t> cyclotomicPolynomial(uint64_t m) {
  if (m < 1) throw std::invalid_argument("cyclotomicPolynomial: m must be positive");
  // Phi_m = prod over d | m of (X^d - 1)^mu(m/d): multiply first, then divide exactly.
  std::vector<int64_t> f{1};
  const auto sub = [](int64_t a, int64_t b) { return a - b; };
  const auto add = [](int64_t a, int64_t b) { return a + b; };
  size_t degree = 0;
  for (uint64_t d : divisors(m)) {
    if (moebius(m / d) == 1) {
      degree += d;
      mulBinomial(f, d, degree + 1, add, sub);
    }
  }
  const size_t n = eulerPhi(m);
  for (uint64_t d : divisors(m)) {
    if (moebius(m / d) == -1) divBinomial(f, d, f.size(), sub);
  }
  for (size_t i = n + 1; i < f.size(); ++i) {
    if (f[i] != 0) throw std::logic_error("cyclotomicPolynomial: inexact division");
  }
  f.resize(n + 1);
  return f;
}

size_t bluesteinSize(uint64_t m) { return nextPow2(2 * m - 1); }

CyclotomicTransform::CyclotomicTransform(uint64_t m, const Modulus& q, const std::vector<uint32_t>& units,
                                         const std::vector<int64_t>& phi)
    : m_(m), n_(units.size()), mod_(q), units_(&units) {
  const uint64_t qv = q.value();
  const size_t N = bluesteinSize(m);
  if ((qv - 1) % m != 0 || (qv - 1) % (2 * N) != 0) {
    throw std::invalid_argument("prime " + std::to_string(qv) + " does not support the ring of index " +
                                std::to_string(m));
  }
  // A primitive m-th root of unity.
  const std::vector<uint64_t> factors = primeFactors(m);
  for (uint64_t x = 2;; ++x) {
    const uint64_t z = powMod(x, (qv - 1) / m, q);
    bool primitive = true;
    for (uint64_t f : factors) primitive = primitive && powMod(z, m / f, q) != 1;
    if (primitive) {
      zeta_ = z;
      break;
    }
  }
  ntt_ = std::make_unique<NttTables>(N, q);
  const uint64_t inv2 = (m + 1) / 2;  // 2^-1 mod m (m odd); for even m the chirp uses 2m-th roots
  std::vector<uint64_t> zpow(m);
  zpow[0] = 1;
  for (uint64_t k = 1; k < m; ++k) zpow[k] = mulMod(zpow[k - 1], zeta_, q);
  const uint64_t mInv = invMod(m % qv, q);
  chirp_.resize(m);
  chirpInv_.resize(m);
  chirpConj_.resize(m);
  std::vector<uint64_t> w(m), wi(m);
  for (uint64_t k = 0; k < m; ++k) {
    const uint64_t e = static_cast<uint64_t>(static_cast<u128>(k) * k % m * inv2 % m);
    w[k] = zpow[e];
    wi[k] = zpow[(m - e) % m];
    chirp_[k] = ShoupConst(w[k], qv);
    chirpInv_[k] = ShoupConst(mulMod(wi[k], mInv, q), qv);
    chirpConj_[k] = ShoupConst(wi[k], qv);
  }
  smallPrime_ = qv < avx2::kMaxFmaModulus && cpuHasAvx2Fma();
  if (smallPrime_) {
    chirpWords_ = w;
    chirpInvWords_.resize(m);
    for (uint64_t k = 0; k < m; ++k) chirpInvWords_[k] = chirpInv_[k].value;
    chirpUnits_.resize(n_);
    chirpConjUnits_.resize(n_);
    for (size_t i = 0; i < n_; ++i) {
      chirpUnits_[i] = w[units[i]];
      chirpConjUnits_[i] = wi[units[i]];
    }
  }
  filterFwd_.assign(N, 0);
  filterInv_.assign(N, 0);
  for (uint64_t l = 0; l + 1 < 2 * m; ++l) {
    const uint64_t i = l >= m - 1 ? l - (m - 1) : (m - 1) - l;
    filterFwd_[l] = wi[i];
    filterInv_[l] = w[i];
  }
  ntt_->forward(filterFwd_.data());
  ntt_->forward(filterInv_.data());
  filterFwdShoup_.resize(N);
  filterInvShoup_.resize(N);
  for (size_t i = 0; i < N; ++i) {
    filterFwdShoup_[i] = shoupPrecompute(filterFwd_[i], qv);
    filterInvShoup_[i] = shoupPrecompute(filterInv_[i], qv);
  }

  // Reduction modulo Phi_m = prod over d | m of (X^d - 1)^mu(m/d).
  if (phi.size() != n_ + 1) throw std::invalid_argument("cyclotomic transform: Phi does not match the units");
  for (uint64_t d : divisors(m)) {
    const int mu = moebius(m / d);
    if (mu != 0) binomials_.emplace_back(d, mu);
  }
}

void CyclotomicTransform::convolve(uint64_t* buf, const std::vector<uint64_t>& filter,
                                   const std::vector<uint64_t>& shoup) const {
  const size_t N = ntt_->size();
  const uint64_t qv = mod_.value();
  ntt_->forward(buf);
  if (vectorized()) {
    avx2::mulMod(buf, filter.data(), buf, N, qv);
  } else {
    for (size_t i = 0; i < N; ++i) buf[i] = mulShoup(buf[i], filter[i], shoup[i], qv);
  }
  ntt_->inverse(buf);
}

bool CyclotomicTransform::vectorized() const { return smallPrime_ && useAvx2FmaKernels(); }

namespace {
uint64_t* ringScratch(int slot, size_t words) {
  thread_local std::vector<uint64_t> buffers[4];
  std::vector<uint64_t>& b = buffers[slot];
  if (b.size() < words) b.resize(words);
  return b.data();
}
}  // namespace

void CyclotomicTransform::forward(const uint64_t* coeffs, size_t count, uint64_t* evals) const {
  if (count > m_) throw std::invalid_argument("cyclotomic transform: more coefficients than m");
  const size_t N = ntt_->size();
  const uint64_t qv = mod_.value();
  uint64_t* buf = ringScratch(0, N);
  const bool vec = vectorized();
  if (vec) {
    avx2::mulMod(coeffs, chirpWords_.data(), buf, count, qv);
  } else {
    for (size_t j = 0; j < count; ++j) buf[j] = mulShoup(coeffs[j], chirp_[j], qv);
  }
  std::fill(buf + count, buf + N, 0);
  convolve(buf, filterFwd_, filterFwdShoup_);
  const std::vector<uint32_t>& units = *units_;
  const uint64_t* out = buf + (m_ - 1);
  if (vec) {
    for (size_t i = 0; i < n_; ++i) evals[i] = out[units[i]];
    avx2::mulMod(evals, chirpUnits_.data(), evals, n_, qv);
    return;
  }
  for (size_t i = 0; i < n_; ++i) {
    const uint32_t k = units[i];
    evals[i] = mulShoup(out[k], chirp_[k], qv);
  }
}

void CyclotomicTransform::inverse(const uint64_t* evals, uint64_t* coeffsM) const {
  const size_t N = ntt_->size();
  const uint64_t qv = mod_.value();
  uint64_t* buf = ringScratch(0, N);
  std::fill(buf, buf + N, 0);
  const std::vector<uint32_t>& units = *units_;
  if (vectorized()) {
    uint64_t* weighted = ringScratch(3, n_);
    avx2::mulMod(evals, chirpConjUnits_.data(), weighted, n_, qv);
    for (size_t i = 0; i < n_; ++i) buf[units[i]] = weighted[i];
    convolve(buf, filterInv_, filterInvShoup_);
    avx2::mulMod(buf + (m_ - 1), chirpInvWords_.data(), coeffsM, m_, qv);
    return;
  }
  for (size_t i = 0; i < n_; ++i) {
    const uint32_t k = units[i];
    buf[k] = mulShoup(evals[i], chirpConj_[k], qv);
  }
  convolve(buf, filterInv_, filterInvShoup_);
  for (size_t j = 0; j < m_; ++j) coeffsM[j] = mulShoup(buf[j + m_ - 1], chirpInv_[j], qv);
}

void CyclotomicTransform::reduce(uint64_t* a, uint64_t* out) const {
  // A = Q Phi + R. Phi is palindromic, so rev(Q) = rev(A) / Phi mod X^D
  // (D = m - n), and R = A - Q Phi modulo X^n. Products and quotients by
  // Phi are sequences of products and power-series quotients by the
  // binomials X^d - 1: additions only.
  const size_t n = n_, m = m_, D = m - n;
  const uint64_t qv = mod_.value();
  const auto sub = [qv](uint64_t x, uint64_t y) { return subMod(x, y, qv); };
  const auto add = [qv](uint64_t x, uint64_t y) { return addMod(x, y, qv); };
  thread_local std::vector<uint64_t> t;
  t.assign(D, 0);
  for (size_t i = 0; i < D; ++i) t[i] = a[m - 1 - i];
  for (const auto& [d, mu] : binomials_) {
    if (mu < 0) {
      mulBinomial(t, d, D, add, sub);
    } else {
      divBinomial(t, d, D, sub);
    }
  }
  std::reverse(t.begin(), t.end());
  t.resize(n, 0);
  for (const auto& [d, mu] : binomials_) {
    if (mu > 0) {
      mulBinomial(t, d, n, add, sub);
    } else {
      divBinomial(t, d, n, sub);
    }
  }
  for (size_t i = 0; i < n; ++i) out[i] = subMod(a[i], t[i], qv);
}

void CyclotomicTransform::toCoefficients(const uint64_t* evals, uint64_t* coeffs) const {
  uint64_t* a = ringScratch(2, m_);
  inverse(evals, a);
  reduce(a, coeffs);
}

CyclotomicRing::CyclotomicRing(uint64_t m, const std::vector<uint64_t>& primes) : m_(m) {
  if (m < 3 || m % 2 == 0 || m > (uint64_t{1} << 22)) {
    throw std::invalid_argument("cyclotomic ring: m must be odd, at least 3 and at most 2^22 (got " +
                                std::to_string(m) + ")");
  }
  unitIndex_.assign(m, -1);
  for (uint64_t u = 1; u < m; ++u) {
    if (std::gcd(u, m) == 1) {
      unitIndex_[u] = static_cast<int64_t>(units_.size());
      units_.push_back(static_cast<uint32_t>(u));
    }
  }
  n_ = units_.size();
  phi_ = cyclotomicPolynomial(m);
  transforms_.resize(primes.size());
  std::vector<Modulus> mods;
  for (uint64_t q : primes) mods.emplace_back(q);
  // Table construction is independent per prime.
  std::exception_ptr error;
#pragma omp parallel for schedule(dynamic, 1) if (primes.size() > 1)
  for (long long i = 0; i < static_cast<long long>(primes.size()); ++i) {
    try {
      transforms_[i] = std::make_unique<CyclotomicTransform>(m, mods[i], units_, phi_);
    } catch (...) {
#pragma omp critical(tilecrypt_cyclotomic_error)
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

std::vector<uint32_t> CyclotomicRing::galoisPermutation(uint64_t g) const {
  if (std::gcd(g % m_, m_) != 1) throw std::invalid_argument("galois element is not a unit modulo m");
  std::vector<uint32_t> perm(n_);
  for (size_t i = 0; i < n_; ++i) {
    perm[i] = static_cast<uint32_t>(unitIndex_[static_cast<uint64_t>(static_cast<u128>(units_[i]) * g % m_)]);
  }
  return perm;
}

std::vector<uint64_t> CyclotomicRing::findPrimes(uint64_t m, int bits, size_t count,
                                                 const std::vector<uint64_t>& exclude) {
  if (bits < 10 || bits > 60) throw std::invalid_argument("prime size must be 10 to 60 bits");
  const uint64_t N2 = 2 * bluesteinSize(m);
  const uint64_t step = m / std::gcd(m, N2) * N2;
  std::vector<uint64_t> out;
  const uint64_t top = uint64_t{1} << bits, bottom = uint64_t{1} << (bits - 1);
  if (step >= top) throw std::invalid_argument("no " + std::to_string(bits) + "-bit primes for ring index " + std::to_string(m));
  uint64_t q = (top - 1) / step * step + 1;
  if (q >= top) q -= step;
  for (; q > bottom && out.size() < count; q -= step) {
    if (isPrime(q) && std::find(exclude.begin(), exclude.end(), q) == exclude.end()) out.push_back(q);
    if (q < bottom + step) break;
  }
  if (out.size() < count) {
    throw std::invalid_argument("not enough " + std::to_string(bits) + "-bit primes for ring index " +
                                std::to_string(m));
  }
  return out;
}

}  // namespace tilecrypt::engine
