/*
 * Builds the tables for a negacyclic NTT of size n modulo q and runs the forward and inverse
 * transforms on them. The constructor stores powers of psi and psi^-1 in bit-reversed order with
 * their Shoup constants. It builds the double tables for AVX2-FMA and the 52-bit tables for IFMA
 * only when the matching capability flag is set. Each transform tries the IFMA, AVX2-FMA and
 * AVX-512 kernels in that order and falls back to a portable loop; none of them modifies the
 * tables. The NttSteps overload adds an optional shifted input and a
 * subtract-multiply(-accumulate) output around the forward transform.
 */
#include "engine/Ntt.h"

#include <stdexcept>
#include <string>

#include "engine/CpuFeatures.h"
#include "engine/KernelsAvx2.h"
#include "engine/KernelsIfma.h"
#include "engine/NttAvx512.h"
#include "engine/NttIfma.h"
#include "engine/Primes.h"

namespace tilecrypt::engine {

NttTables::NttTables(size_t n, const Modulus& q) : n_(n), mod_(q) {
  // A power of two has one set bit, so n & (n - 1) is zero only for powers of two; n = 12 gives 12
  // & 11 = 8 and throws, and n = 1 is caught by n < 2.
  if (n < 2 || (n & (n - 1))) {
    throw std::invalid_argument("NTT size " + std::to_string(n) + " is not a power of two >= 2");
  }
  while ((size_t{1} << logn_) < n) ++logn_;
  const uint64_t qv = q.value();
  psi_ = minimalPrimitiveRoot(2 * n, q);
  const uint64_t psiInv = invMod(psi_, q);
  fw_.resize(n);
  fwShoup_.resize(n);
  inv_.resize(n);
  invShoup_.resize(n);
  uint64_t p = 1, pi = 1;
  // fw_[bitrev(k)] = psi^k, so stage m reads fw_[m .. 2m); for n = 4, fw_[1] = psi^2 and fw_[2] =
  // psi.
  for (size_t k = 0; k < n; ++k) {
    size_t r = bitReverse(k, logn_);
    fw_[r] = p;
    inv_[r] = pi;
    p = mulMod(p, psi_, q);
    pi = mulMod(pi, psiInv, q);
  }
  for (size_t k = 0; k < n; ++k) {
    fwShoup_[k] = shoupPrecompute(fw_[k], qv);
    invShoup_[k] = shoupPrecompute(inv_[k], qv);
  }
  // Reducing n first lets n >= q still be inverted.
  uint64_t ninv = invMod(n % qv, q);
  nInv_ = ShoupConst(ninv, qv);
  // Folds the last inverse stage's twiddle inv_[1] = psi^(-n/2) into 1/n, so that stage needs one
  // multiplication per output.
  lastInv_ = ShoupConst(mulMod(ninv, inv_[1], q), qv);
  fmaCapable_ = qv < avx2::kMaxFmaModulus && n >= 16 && cpuHasAvx2Fma();
  if (fmaCapable_) {
    const double qd = static_cast<double>(qv);
    fwD_.resize(n);
    fwQ_.resize(n);
    invD_.resize(n);
    invQ_.resize(n);
    for (size_t k = 0; k < n; ++k) {
      fwD_[k] = static_cast<double>(fw_[k]);
      fwQ_[k] = fwD_[k] / qd;
      invD_[k] = static_cast<double>(inv_[k]);
      invQ_[k] = invD_[k] / qd;
    }
    // Runs after all four tables are filled, because fwQ_[k] and invQ_[k] are computed from
    // fwD_[k] and invD_[k] in natural order.
    for (std::vector<double>* t : {&fwD_, &fwQ_, &invD_, &invQ_}) avx2::arrangeTwiddles(t->data(), n);
  }
  ifmaCapable_ = qv < ifma::kMaxModulus && n >= 16 && cpuHasAvx512Ifma();
  if (ifmaCapable_) {
    // floor(w * 2^52 / q) computed in 128 bits; since w < q, the result is below 2^52.
    auto shoup52 = [qv](uint64_t w) {
      return static_cast<uint64_t>((static_cast<u128>(w) << 52) / qv);
    };
    fw52_.resize(n);
    inv52_.resize(n);
    for (size_t k = 0; k < n; ++k) {
      fw52_[k] = shoup52(fw_[k]);
      inv52_[k] = shoup52(inv_[k]);
    }
    // Needs nInv_ and lastInv_, so it must come after they are set above.
    nInv52_ = shoup52(nInv_.value);
    lastInv52_ = shoup52(lastInv_.value);
  }
}

// For n = 8 and i = 1, bitrev(1, 3) = 4 and the exponent is 9.
uint64_t NttTables::exponentOfIndex(size_t i) const {
  return 2 * static_cast<uint64_t>(bitReverse(i, logn_)) + 1;
}

void NttTables::forward(uint64_t* a) const {
  // The AVX-512 path has no tables of its own: it reuses fw_ and fwShoup_ and needs only n >= 16.
  if (ifmaCapable_ && useIfmaKernels()) {
    ifma::forwardNtt(a, n_, mod_.value(), fw_.data(), fw52_.data());
    return;
  }
  if (fmaCapable_ && useAvx2FmaKernels()) {
    avx2::forwardNtt(a, n_, mod_.value(), fwD_.data(), fwQ_.data());
    return;
  }
  if (n_ >= 16 && useAvx512Kernels()) {
    avx512::forwardNtt(a, n_, mod_.value(), fw_.data(), fwShoup_.data());
    return;
  }
  const uint64_t q = mod_.value();
  const uint64_t q2 = 2 * q;
  const size_t n = n_;
  size_t t = n >> 1;
  for (size_t m = 1; m < n; m <<= 1, t >>= 1) {
    if (t >= 4) {
      for (size_t i = 0; i < m; ++i) {
        const uint64_t w = fw_[m + i], ws = fwShoup_[m + i];
        uint64_t* __restrict x = a + 2 * i * t;
        uint64_t* __restrict y = x + t;
        for (size_t j = 0; j < t; ++j) {
          uint64_t u = x[j];
          // Values stay in [0, 4q) between stages: u is brought below 2q and v from the lazy
          // multiply is in [0, 2q), so u + v < 4q and u - v + 2q is in (0, 4q).
          u = u >= q2 ? u - q2 : u;
          uint64_t v = mulShoupLazy(y[j], w, ws, q);
          x[j] = u + v;
          y[j] = u - v + q2;
        }
      }
    } else {
      for (size_t i = 0; i < m; ++i) {
        const uint64_t w = fw_[m + i], ws = fwShoup_[m + i];
        uint64_t* x = a + 2 * i * t;
        uint64_t* y = x + t;
        for (size_t j = 0; j < t; ++j) {
          uint64_t u = x[j];
          u = u >= q2 ? u - q2 : u;
          uint64_t v = mulShoupLazy(y[j], w, ws, q);
          x[j] = u + v;
          y[j] = u - v + q2;
        }
      }
    }
  }
  // Two conditional subtractions take [0, 4q) to [0, q); with q = 17, 60 becomes 26 and then 9.
  for (size_t j = 0; j < n; ++j) {
    uint64_t u = a[j];
    u = u >= q2 ? u - q2 : u;
    a[j] = u >= q ? u - q : u;
  }
}

void NttTables::forward(uint64_t* a, const NttSteps& s) const {
  const uint64_t q = mod_.value();
  const size_t n = n_;
  const bool fma = fmaCapable_ && useAvx2FmaKernels();
  // The input step is fused only when the AVX2 kernel runs and the source values fit its bound;
  // otherwise it is done here into a.
  const bool fusedInput = fma && s.srcBound <= avx2::kMaxFmaModulus;
  if (s.src && !fusedInput) {
    const uint64_t shift = reduce64(s.shift, mod_);
    for (size_t j = 0; j < n; ++j) a[j] = subMod(reduce64(s.src[j], mod_), shift, q);
  }
  if (fma) {
    avx2::ForwardSteps f;
    // When the input step was already done above, f.src stays null so the kernel reads a.
    if (s.src && fusedInput) {
      f.src = s.src;
      f.shift = s.shift;
    }
    f.subFrom = s.subFrom;
    f.mul = s.mul.value;
    f.out = s.out;
    f.add = s.add;
    avx2::forwardNtt(a, n, q, fwD_.data(), fwQ_.data(), &f);
    return;
  }
  forward(a);
  if (!s.out) return;
  if (ifmaCapable_ && useIfmaKernels()) {
    const uint64_t mul52 = static_cast<uint64_t>((static_cast<u128>(s.mul.value) << 52) / q);
    // With add, the product goes into a scratch area in a and is then added into out; without add,
    // it is written straight to out.
    ifma::subMulConst(s.subFrom, a, s.mul.value, mul52, s.add ? a : s.out, n, q);
    if (s.add) {
      for (size_t j = 0; j < n; ++j) s.out[j] = addMod(s.out[j], a[j], q);
    }
    return;
  }
  for (size_t j = 0; j < n; ++j) {
    // subFrom[j] < q and a[j] < q, so adding q keeps the difference nonnegative without a branch.
    const uint64_t r = mulShoup(s.subFrom[j] + q - a[j], s.mul, q);
    s.out[j] = s.add ? addMod(s.out[j], r, q) : r;
  }
}

void NttTables::inverse(uint64_t* a) const {
  if (ifmaCapable_ && useIfmaKernels()) {
    ifma::inverseNtt(a, n_, mod_.value(), inv_.data(), inv52_.data(), nInv_.value, nInv52_,
                     lastInv_.value, lastInv52_);
    return;
  }
  if (fmaCapable_ && useAvx2FmaKernels()) {
    avx2::inverseNtt(a, n_, mod_.value(), invD_.data(), invQ_.data(), nInv_.value, lastInv_.value);
    return;
  }
  if (n_ >= 16 && useAvx512Kernels()) {
    avx512::inverseNtt(a, n_, mod_.value(), inv_.data(), invShoup_.data(), nInv_.value, nInv_.shoup,
                       lastInv_.value, lastInv_.shoup);
    return;
  }
  const uint64_t q = mod_.value();
  const uint64_t q2 = 2 * q;
  const size_t n = n_;
  size_t t = 1;
  // Gentleman-Sande stages with m = n, n/2, ..., 4; stage m reads inv_[m/2 .. m). The m = 2 stage
  // is left for the scaled loop below.
  for (size_t m = n; m > 2; m >>= 1, t <<= 1) {
    const size_t h = m >> 1;
    for (size_t i = 0; i < h; ++i) {
      const uint64_t w = inv_[h + i], ws = invShoup_[h + i];
      uint64_t* __restrict x = a + 2 * i * t;
      uint64_t* __restrict y = x + t;
      for (size_t j = 0; j < t; ++j) {
        uint64_t u = x[j], v = y[j];
        uint64_t s = u + v;
        // The sum of two values below 2q is brought back under 2q; the difference is shifted by 2q
        // before the lazy multiply.
        x[j] = s >= q2 ? s - q2 : s;
        y[j] = mulShoupLazy(u - v + q2, w, ws, q);
      }
    }
  }
  // Last stage merged with the scaling by 1/n.
  uint64_t* __restrict x = a;
  // t is n/2 here; for n = 2 the loop above never runs and t stays 1.
  uint64_t* __restrict y = a + t;
  for (size_t j = 0; j < t; ++j) {
    uint64_t u = x[j], v = y[j];
    x[j] = mulShoup(u + v, nInv_.value, nInv_.shoup, q);
    y[j] = mulShoup(u - v + q2, lastInv_.value, lastInv_.shoup, q);
  }
}

}  // namespace tilecrypt::engine
