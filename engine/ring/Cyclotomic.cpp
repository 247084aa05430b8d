#include "engine/ring/Cyclotomic.h"

#include <algorithm>
#include <cmath>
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

namespace {

// Columns per block of the direct DFT of a split transform.
constexpr size_t kDftBlock = 128;

uint64_t* ringScratch(int slot, size_t words) {
  thread_local std::vector<uint64_t> buffers[6];
  std::vector<uint64_t>& b = buffers[slot];
  if (b.size() < words) b.resize(words);
  return b.data();
}

std::vector<uint32_t> unitsOf(uint64_t m) {
  std::vector<uint32_t> out;
  for (uint64_t u = 1; u < m; ++u) {
    if (std::gcd(u, m) == 1) out.push_back(static_cast<uint32_t>(u));
  }
  return out;
}

// Rough operation counts of a Bluestein transform of length M, and of the
// prime-factor split into a direct length-m1 DFT over the units of m1 times
// Bluestein transforms of length m / m1.
// (Units: about a butterfly; the direct DFT takes half the products by pairing
// the units k and m1 - k.)
double bluesteinCost(uint64_t M) {
  const double N = static_cast<double>(nextPow2(2 * M - 1));
  return 1.4 * N * std::log2(N) + 3 * N;
}
double splitCost(uint64_t m1, uint64_t m2) {
  const double phi1 = static_cast<double>(eulerPhi(m1)), m = static_cast<double>(m1 * m2);
  return phi1 * bluesteinCost(m2) + 1.5 * phi1 / 2 * m + 2 * m;
}

}  // namespace

// a[i] * table[i] mod q, in the vector kernels when they take q.
void CyclotomicTransform::Table::mul(const uint64_t* a, uint64_t* out, size_t n, const Modulus& q, bool vec) const {
  const uint64_t qv = q.value();
  if (vec) {
    avx2::mulMod(a, w.data(), out, n, qv);
    return;
  }
  for (size_t i = 0; i < n; ++i) out[i] = mulShoup(a[i], w[i], s[i], qv);
}

void CyclotomicTransform::Table::set(std::vector<uint64_t> values, uint64_t q) {
  w = std::move(values);
  s.resize(w.size());
  for (size_t i = 0; i < w.size(); ++i) s[i] = shoupPrecompute(w[i], q);
}

CyclotomicTransform::Bluestein::Bluestein(uint64_t length, uint64_t root, const Modulus& q,
                                          const std::vector<uint32_t>& unitList, uint64_t scaleInv)
    : M(length), units(unitList) {
  const uint64_t qv = q.value();
  const size_t N = nextPow2(2 * M - 1);
  ntt = std::make_unique<NttTables>(N, q);
  const uint64_t inv2 = (M + 1) / 2;  // 2^-1 mod M (M odd)
  std::vector<uint64_t> zpow(M);
  zpow[0] = 1;
  for (uint64_t k = 1; k < M; ++k) zpow[k] = mulMod(zpow[k - 1], root, q);
  std::vector<uint64_t> w(M), wi(M), scaled(M);
  for (uint64_t k = 0; k < M; ++k) {
    const uint64_t e = static_cast<uint64_t>(static_cast<u128>(k) * k % M * inv2 % M);
    w[k] = zpow[e];
    wi[k] = zpow[(M - e) % M];
    scaled[k] = mulMod(wi[k], scaleInv, q);
  }
  std::vector<uint64_t> wu(units.size()), wiu(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    wu[i] = w[units[i]];
    wiu[i] = wi[units[i]];
  }
  std::vector<uint64_t> fwd(N, 0), inv(N, 0);
  for (uint64_t l = 0; l + 1 < 2 * M; ++l) {
    const uint64_t i = l >= M - 1 ? l - (M - 1) : (M - 1) - l;
    fwd[l] = wi[i];
    inv[l] = w[i];
  }
  ntt->forward(fwd.data());
  ntt->forward(inv.data());
  chirp.set(std::move(w), qv);
  chirpUnits.set(std::move(wu), qv);
  chirpConjUnits.set(std::move(wiu), qv);
  chirpInvScaled.set(std::move(scaled), qv);
  filterFwd.set(std::move(fwd), qv);
  filterInv.set(std::move(inv), qv);
}

void CyclotomicTransform::Bluestein::forward(const uint64_t* in, size_t count, uint64_t* out, const Modulus& q,
                                             bool vec) const {
  const size_t N = ntt->size();
  uint64_t* buf = ringScratch(0, N);
  chirp.mul(in, buf, count, q, vec);
  std::fill(buf + count, buf + N, 0);
  ntt->forward(buf);
  filterFwd.mul(buf, buf, N, q, vec);
  ntt->inverse(buf);
  const uint64_t* window = buf + (M - 1);
  for (size_t i = 0; i < units.size(); ++i) out[i] = window[units[i]];
  chirpUnits.mul(out, out, units.size(), q, vec);
}

void CyclotomicTransform::Bluestein::inverse(const uint64_t* in, uint64_t* out, const Modulus& q, bool vec) const {
  const size_t N = ntt->size();
  uint64_t* buf = ringScratch(0, N);
  uint64_t* weighted = ringScratch(1, units.size());
  std::fill(buf, buf + N, 0);
  chirpConjUnits.mul(in, weighted, units.size(), q, vec);
  for (size_t i = 0; i < units.size(); ++i) buf[units[i]] = weighted[i];
  ntt->forward(buf);
  filterInv.mul(buf, buf, N, q, vec);
  ntt->inverse(buf);
  chirpInvScaled.mul(buf + (M - 1), out, M, q, vec);
}

CyclotomicTransform::CyclotomicTransform(uint64_t m, const Modulus& q, const std::vector<uint32_t>& units,
                                         const std::vector<int64_t>& phi)
    : m_(m), n_(units.size()), mod_(q) {
  const uint64_t qv = q.value();
  const size_t N = bluesteinSize(m);
  if ((qv - 1) % m != 0 || (qv - 1) % (2 * N) != 0) {
    throw std::invalid_argument("prime " + std::to_string(qv) + " does not support the ring of index " +
                                std::to_string(m));
  }
  if (phi.size() != n_ + 1) throw std::invalid_argument("cyclotomic transform: Phi does not match the units");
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
  smallPrime_ = qv < avx2::kMaxFmaModulus && cpuHasAvx2Fma();

  // The cheapest of one Bluestein transform of length m and the splits
  // m = m1 * m2 with gcd(m1, m2) = 1 and a short direct DFT over m1.
  double best = bluesteinCost(m);
  for (uint64_t d : divisors(m)) {
    if (d == 1 || d == m || d > 64 || std::gcd(d, m / d) != 1) continue;
    const double cost = splitCost(d, m / d);
    if (cost < best) {
      best = cost;
      m1_ = d;
    }
  }
  const uint64_t mInv = invMod(m % qv, q);
  if (m1_ == 1) {
    full_ = std::make_unique<Bluestein>(m, zeta_, q, units, mInv);
  } else {
    // Prime-factor (Good-Thomas) split: with e1 = 1 mod m1, 0 mod m2 and
    // e2 = 0 mod m1, 1 mod m2, zeta^(j k) = w1^(j1 k1) w2^(j2 k2) for the
    // residues j1, k1 mod m1 and j2, k2 mod m2, w1 = zeta^e1, w2 = zeta^e2.
    m2_ = m / m1_;
    const Modulus m1Mod(m1_), m2Mod(m2_);
    const uint64_t e1 = static_cast<uint64_t>(static_cast<u128>(m2_) * invMod(m2_ % m1_, m1Mod) % m);
    const uint64_t e2 = static_cast<uint64_t>(static_cast<u128>(m1_) * invMod(m1_ % m2_, m2Mod) % m);
    const uint64_t w1 = powMod(zeta_, e1, q), w2 = powMod(zeta_, e2, q);
    const std::vector<uint32_t> u1 = unitsOf(m1_), u2 = unitsOf(m2_);
    phi1_ = u1.size();
    phi2_ = u2.size();
    sub_ = std::make_unique<Bluestein>(m2_, w2, q, u2, invMod(m2_ % qv, q));
    // Units of m1 pair up as k, m1 - k (a and phi1 - 1 - a): with
    // A = (w1^e + w1^-e) / 2 and B = (w1^e - w1^-e) / 2, the sums over
    // j and m1 - j take half the products.
    const size_t half = phi1_ / 2, h = (m1_ - 1) / 2;
    const uint64_t inv2 = invMod(2 % qv, q), m1Inv = invMod(m1_ % qv, q);
    std::vector<uint64_t> wp(m1_);
    wp[0] = 1;
    for (uint64_t e = 1; e < m1_; ++e) wp[e] = mulMod(wp[e - 1], w1, q);
    auto sumHalf = [&](uint64_t e, bool difference, uint64_t scale) {
      const uint64_t x = wp[e], y = wp[(m1_ - e) % m1_];
      return mulMod(mulMod(difference ? subMod(x, y, qv) : addMod(x, y, qv), inv2, q), scale, q);
    };
    dftFwdP_.assign(half * (h + 1), 0);
    dftFwdR_.assign(half * h, 0);
    dftInvP_.assign((h + 1) * half, 0);
    dftInvR_.assign((h + 1) * half, 0);
    for (size_t a = 0; a < half; ++a) {
      const uint64_t k = u1[a];
      dftFwdP_[a * (h + 1)] = 1;
      for (uint64_t j = 1; j <= h; ++j) {
        dftFwdP_[a * (h + 1) + j] = sumHalf(j * k % m1_, false, 1);
        dftFwdR_[a * h + j - 1] = sumHalf(j * k % m1_, true, 1);
      }
      for (uint64_t j = 0; j <= h; ++j) {
        dftInvP_[j * half + a] = sumHalf(j * k % m1_, false, m1Inv);
        dftInvR_[j * half + a] = sumHalf(j * k % m1_, true, m1Inv);
      }
    }
    std::vector<int64_t> pos1(m1_, -1), pos2(m2_, -1);
    for (size_t a = 0; a < phi1_; ++a) pos1[u1[a]] = static_cast<int64_t>(a);
    for (size_t b = 0; b < phi2_; ++b) pos2[u2[b]] = static_cast<int64_t>(b);
    gridIndex_.resize(m);
    for (uint64_t j = 0; j < m; ++j) gridIndex_[j] = static_cast<uint32_t>((j % m1_) * m2_ + j % m2_);
    unitIndex_.resize(n_);
    for (size_t i = 0; i < n_; ++i) {
      unitIndex_[i] = static_cast<uint32_t>(static_cast<uint64_t>(pos1[units[i] % m1_]) * phi2_ +
                                            static_cast<uint64_t>(pos2[units[i] % m2_]));
    }
  }

  // Reduction modulo Phi_m = prod over d | m of (X^d - 1)^mu(m/d).
  for (uint64_t d : divisors(m)) {
    const int mu = moebius(m / d);
    if (mu != 0) binomials_.emplace_back(d, mu);
  }
}

CyclotomicTransform::~CyclotomicTransform() = default;

bool CyclotomicTransform::vectorized() const { return smallPrime_ && useAvx2FmaKernels(); }

void CyclotomicTransform::dot(const uint64_t* const* rows, const uint64_t* consts, size_t terms, uint64_t* out,
                              size_t offset, size_t len, bool vec) const {
  const uint64_t* src[64];
  for (size_t i = 0; i < terms; ++i) src[i] = rows[i] + offset;
  out += offset;
  if (vec) {
    avx2::dotConst(src, 50, consts, terms, out, len, mod_.value());
    return;
  }
  for (size_t t = 0; t < len; ++t) {
    u128 acc = 0;
    for (size_t i = 0; i < terms; ++i) acc += static_cast<u128>(src[i][t]) * consts[i];
    out[t] = reduce128(acc, mod_);
  }
}

void CyclotomicTransform::forward(const uint64_t* coeffs, size_t count, uint64_t* evals) const {
  if (count > m_) throw std::invalid_argument("cyclotomic transform: more coefficients than m");
  const bool vec = vectorized();
  if (full_) {
    full_->forward(coeffs, count, evals, mod_, vec);
    return;
  }
  // Grid m1 x m2, then the DFT over m1 at its units, then per unit row the
  // Bluestein transform over m2 at its units.
  const uint64_t qv = mod_.value();
  const size_t half = phi1_ / 2, h = (m1_ - 1) / 2;
  uint64_t* grid = ringScratch(2, m_);
  uint64_t* rows = ringScratch(3, phi1_ * m2_);
  uint64_t* sd = ringScratch(5, 2 * h * m2_);
  std::fill(grid, grid + m_, 0);
  for (size_t j = 0; j < count; ++j) grid[gridIndex_[j]] = coeffs[j];
  // S_j = x_j + x_(m1-j) and D_j = x_j - x_(m1-j), j = 1 .. h.
  std::vector<const uint64_t*> srcP(h + 1), srcD(h);
  srcP[0] = grid;
  for (size_t j = 1; j <= h; ++j) {
    const uint64_t *x = grid + j * m2_, *y = grid + (m1_ - j) * m2_;
    uint64_t *s = sd + (j - 1) * m2_, *d = sd + (h + j - 1) * m2_;
    for (size_t t = 0; t < m2_; ++t) {
      s[t] = addMod(x[t], y[t], qv);
      d[t] = subMod(x[t], y[t], qv);
    }
    srcP[j] = s;
    srcD[j - 1] = d;
  }
  // y_k = P + R and y_(m1-k) = P - R, by blocks of columns that stay in
  // the first-level cache across the outputs.
  for (size_t o = 0; o < m2_; o += kDftBlock) {
    const size_t len = std::min(kDftBlock, m2_ - o);
    for (size_t a = 0; a < half; ++a) {
      uint64_t *p = rows + a * m2_, *r = rows + (phi1_ - 1 - a) * m2_;
      dot(srcP.data(), dftFwdP_.data() + a * (h + 1), h + 1, p, o, len, vec);
      dot(srcD.data(), dftFwdR_.data() + a * h, h, r, o, len, vec);
      for (size_t t = o; t < o + len; ++t) {
        const uint64_t pv = p[t], rv = r[t];
        p[t] = addMod(pv, rv, qv);
        r[t] = subMod(pv, rv, qv);
      }
    }
  }
  uint64_t* values = grid;  // phi1 x phi2 <= m words
  for (size_t a = 0; a < phi1_; ++a) sub_->forward(rows + a * m2_, m2_, values + a * phi2_, mod_, vec);
  for (size_t i = 0; i < n_; ++i) evals[i] = values[unitIndex_[i]];
}

void CyclotomicTransform::inverse(const uint64_t* evals, uint64_t* coeffsM) const {
  const bool vec = vectorized();
  if (full_) {
    full_->inverse(evals, coeffsM, mod_, vec);
    return;
  }
  const uint64_t qv = mod_.value();
  const size_t half = phi1_ / 2, h = (m1_ - 1) / 2;
  uint64_t* values = ringScratch(2, m_);
  uint64_t* rows = ringScratch(3, phi1_ * m2_);
  for (size_t i = 0; i < n_; ++i) values[unitIndex_[i]] = evals[i];
  for (size_t a = 0; a < phi1_; ++a) sub_->inverse(values + a * phi2_, rows + a * m2_, mod_, vec);
  // Pairs k, m1 - k: S = W_k + W_(m1-k) and D = W_k - W_(m1-k) in place.
  std::vector<const uint64_t*> srcS(half), srcD(half);
  for (size_t a = 0; a < half; ++a) {
    uint64_t *s = rows + a * m2_, *d = rows + (phi1_ - 1 - a) * m2_;
    for (size_t t = 0; t < m2_; ++t) {
      const uint64_t x = s[t], y = d[t];
      s[t] = addMod(x, y, qv);
      d[t] = subMod(x, y, qv);
    }
    srcS[a] = s;
    srcD[a] = d;
  }
  // c_j = P_j - R_j and c_(m1-j) = P_j + R_j (c_0 = P_0).
  uint64_t* grid = values;  // m1 x m2 words, the values are read
  for (size_t o = 0; o < m2_; o += kDftBlock) {
    const size_t len = std::min(kDftBlock, m2_ - o);
    dot(srcS.data(), dftInvP_.data(), half, grid, o, len, vec);
    for (size_t j = 1; j <= h; ++j) {
      uint64_t *p = grid + j * m2_, *r = grid + (m1_ - j) * m2_;
      dot(srcS.data(), dftInvP_.data() + j * half, half, p, o, len, vec);
      dot(srcD.data(), dftInvR_.data() + j * half, half, r, o, len, vec);
      for (size_t t = o; t < o + len; ++t) {
        const uint64_t pv = p[t], rv = r[t];
        p[t] = subMod(pv, rv, qv);
        r[t] = addMod(pv, rv, qv);
      }
    }
  }
  for (size_t j = 0; j < m_; ++j) coeffsM[j] = grid[gridIndex_[j]];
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
  uint64_t* a = ringScratch(4, m_);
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
