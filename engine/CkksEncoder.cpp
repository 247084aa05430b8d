/*
 * Converts between slot vectors and CKKS plaintexts. Encoding places each value at its FFT index
 * from powers of 5, runs an inverse length-N/2 DFT, untwists by powers of zeta and scales. It then
 * splits each complex result into coefficients j and j+N/2, rounds them and reduces them into each
 * prime's row before a forward NTT. Decoding inverts this: an inverse NTT and a CRT composition
 * with a 2^61 - 1 cross-check give real coefficients, and these are folded, twisted, transformed
 * and read back in slot order. All tables are built once by the constructor and only read
 * afterwards, so the const methods share no mutable state.
 */
#include "engine/CkksEncoder.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/Ntt.h"
#include "engine/Parallel.h"
#include "engine/PolyOps.h"

namespace tilecrypt::engine {

namespace {

// 2^63: coefficients whose rounded magnitude reaches it no longer fit int64 and take the double
// path.
constexpr double kTwo63 = 9223372036854775808.0;

void checkScale(double scale) {
  // The negated comparison also rejects NaN, which fails every comparison.
  if (!(scale > 0) || !std::isfinite(scale)) {
    throw std::invalid_argument("scale must be a positive finite number");
  }
}

uint64_t residueOfIntegral(double r, const Modulus& m) { return residueOfIntegralDouble(r, m); }

}  // namespace

// Requires a context; slot count is N/2 and the tables below depend only on N.
CkksEncoder::CkksEncoder(ContextPtr ctx) : ctx_(std::move(ctx)) {
  if (!ctx_) throw std::invalid_argument("encoder needs a context");
  n_ = ctx_->polyDegree();
  slots_ = n_ / 2;
  while ((size_t{1} << logSlots_) < slots_) ++logSlots_;
  const double pi = std::acos(-1.0);
  roots_.resize(slots_ / 2 > 0 ? slots_ / 2 : 1);
  for (size_t k = 0; k < roots_.size(); ++k) {
    roots_[k] = std::polar(1.0, 2 * pi * static_cast<double>(k) / static_cast<double>(slots_));
  }
  twist_.resize(slots_);
  for (size_t j = 0; j < slots_; ++j) twist_[j] = std::polar(1.0, pi * static_cast<double>(j) / static_cast<double>(n_));
  slotIndex_.resize(slots_);
  const uint64_t m = 2 * n_;
  uint64_t g = 1;
  for (size_t k = 0; k < slots_; ++k) {
    // Every power of 5 is 1 mod 4, so (g-1)/4 is an integer below N/2. For N=8 the powers 1, 5, 9,
    // 13 give indices 0, 1, 2, 3.
    slotIndex_[k] = static_cast<uint32_t>((g - 1) / 4);
    g = (g * 5) % m;
  }
  bitrev_.resize(slots_);
  for (size_t i = 0; i < slots_; ++i) bitrev_[i] = static_cast<uint32_t>(bitReverse(i, logSlots_));
}

// In-place DFT of length slots: A[t] = sum_j a[j] w^(+-jt), w = exp(2 pi i / slots).
void CkksEncoder::fft(std::complex<double>* a, bool inverse) const {
  // Iterative radix-2 transform: bit-reversal reordering, then stages of butterflies whose twiddle
  // roots_[j*step] is w^(j*n/len). The inverse only conjugates the twiddles and does not divide by
  // n; encode folds that factor in.
  const size_t n = slots_;
  for (size_t i = 0; i < n; ++i) {
    size_t j = bitrev_[i];
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const size_t half = len >> 1;
    const size_t step = n / len;
    for (size_t start = 0; start < n; start += len) {
      for (size_t j = 0; j < half; ++j) {
        std::complex<double> w = roots_[j * step];
        if (inverse) w = std::conj(w);
        std::complex<double> u = a[start + j];
        std::complex<double> v = a[start + j + half] * w;
        a[start + j] = u + v;
        a[start + j + half] = u - v;
      }
    }
  }
}

void CkksEncoder::encode(const std::vector<std::complex<double>>& values, double scale, size_t level,
                         Plaintext& out) const {
  checkScale(scale);
  if (values.size() > slots_) {
    throw std::invalid_argument("too many values to encode: " + std::to_string(values.size()) + " > " +
                                std::to_string(slots_) + " slots");
  }
  if (level > ctx_->topLevel()) throw std::invalid_argument("level is not in the chain");
  std::vector<std::complex<double>> f(slots_, 0.0);
  for (size_t k = 0; k < values.size(); ++k) {
    if (!std::isfinite(values[k].real()) || !std::isfinite(values[k].imag())) {
      throw std::invalid_argument("cannot encode a value that is not finite");
    }
    // Slots beyond the given values stay zero.
    f[slotIndex_[k]] = values[k];
  }
  fft(f.data(), true);
  std::vector<double> coeffs(n_);
  // The inverse DFT's 1/slots and the scale are applied together with the untwist.
  const double factor = scale / static_cast<double>(slots_);
  for (size_t j = 0; j < slots_; ++j) {
    std::complex<double> w = f[j] * std::conj(twist_[j]) * factor;
    coeffs[j] = w.real();
    coeffs[j + slots_] = w.imag();
  }
  encodeCoefficients(coeffs.data(), scale, level, out);
}

void CkksEncoder::encode(const std::vector<double>& values, double scale, size_t level, Plaintext& out) const {
  std::vector<std::complex<double>> c(values.begin(), values.end());
  encode(c, scale, level, out);
}

// At each slot point zeta^(5^k), X^(N/2) evaluates to i because 5^k is 1 mod 4. So real*scale in
// coefficient 0 plus imag*scale in coefficient N/2 puts the value in every slot.
void CkksEncoder::encode(std::complex<double> value, double scale, size_t level, Plaintext& out) const {
  checkScale(scale);
  if (level > ctx_->topLevel()) throw std::invalid_argument("level is not in the chain");
  if (!std::isfinite(value.real()) || !std::isfinite(value.imag())) {
    throw std::invalid_argument("cannot encode a value that is not finite");
  }
  std::vector<double> coeffs(n_, 0.0);
  coeffs[0] = value.real() * scale;
  coeffs[slots_] = value.imag() * scale;
  encodeCoefficients(coeffs.data(), scale, level, out);
}

void CkksEncoder::encode(double value, double scale, size_t level, Plaintext& out) const {
  checkScale(scale);
  if (level > ctx_->topLevel()) throw std::invalid_argument("level is not in the chain");
  if (!std::isfinite(value)) throw std::invalid_argument("cannot encode a value that is not finite");
  // The real constant is rounded once here, and its residues fill the rows directly with no
  // transform.
  const double r = std::round(value * scale);
  // About a quarter of Q: 2^(floor(log2 Q) - 2), e.g. log2 Q = 109.3 gives 2^107.
  const double limit = std::ldexp(1.0, static_cast<int>(std::floor(ctx_->level(level).base.log2Product())) - 2);
  if (std::fabs(r) >= limit) throw std::invalid_argument("encoded value is too large for the modulus");
  Plaintext p(*ctx_, level, scale);
  // A constant polynomial has the same value at every NTT position.
  for (size_t i = 0; i <= level; ++i) {
    uint64_t v = residueOfIntegral(r, ctx_->modulus(i));
    std::fill(p.poly().row(i), p.poly().row(i) + n_, v);
  }
  out = std::move(p);
}

void CkksEncoder::encodeCoefficients(const double* coeffs, double scale, size_t level, Plaintext& out) const {
  double maxAbs = 0;
  for (size_t j = 0; j < n_; ++j) maxAbs = std::max(maxAbs, std::fabs(coeffs[j]));
  if (!std::isfinite(maxAbs)) throw std::invalid_argument("cannot encode a value that is not finite");
  const double limit = std::ldexp(1.0, static_cast<int>(std::floor(ctx_->level(level).base.log2Product())) - 2);
  // The bound is checked on the rounded magnitude, the value the rows will hold.
  if (std::round(maxAbs) >= limit) {
    throw std::invalid_argument("encoded values are too large for the modulus at level " + std::to_string(level));
  }
  Plaintext p(*ctx_, level, scale);
  const auto primes = polyops::levelPrimes(level);
  // All coefficients fit int64: round once, then each prime row reduces the signed values and runs
  // its forward NTT in parallel.
  if (std::round(maxAbs) < kTwo63) {
    std::vector<int64_t> ints(n_);
    for (size_t j = 0; j < n_; ++j) ints[j] = std::llround(coeffs[j]);
    parallelFor(level + 1, n_ * 16, [&](size_t i) {
      const Modulus& m = ctx_->modulus(i);
      uint64_t* row = p.poly().row(i);
      for (size_t j = 0; j < n_; ++j) row[j] = fromSigned(ints[j], m);
      ctx_->ntt(i).forward(row);
    });
  } else {
    // Large coefficients are kept as rounded doubles and reduced exactly per prime.
    std::vector<double> rounded(n_);
    for (size_t j = 0; j < n_; ++j) rounded[j] = std::round(coeffs[j]);
    parallelFor(level + 1, n_ * 16, [&](size_t i) {
      const Modulus& m = ctx_->modulus(i);
      uint64_t* row = p.poly().row(i);
      for (size_t j = 0; j < n_; ++j) row[j] = residueOfIntegral(rounded[j], m);
      ctx_->ntt(i).forward(row);
    });
  }
  p.poly().setNtt(true);
  out = std::move(p);
}

namespace {

// The Mersenne prime 2^61 - 1, used to check a short composition.
constexpr uint64_t kCheckPrime = (uint64_t(1) << 61) - 1;

// Since 2^61 ≡ 1 mod p, the 122-bit product folds at bit 61 twice, and one conditional subtraction
// finishes the reduction.
uint64_t mulModCheck(uint64_t a, uint64_t b) {
  const u128 t = static_cast<u128>(a) * b;
  uint64_t r = static_cast<uint64_t>(t & kCheckPrime) + static_cast<uint64_t>(t >> 61);
  r = (r & kCheckPrime) + (r >> 61);
  return r >= kCheckPrime ? r - kCheckPrime : r;
}

// Horner evaluation from the top word; each word is folded at bit 61 and the accumulator is
// multiplied by 8, because 2^64 = 2^3 * 2^61.
uint64_t wordsModCheck(const bigint::Words& w) {
  // sum_j w_j 2^(64 j) mod p, with 2^64 = 8 mod p.
  uint64_t r = 0;
  for (size_t j = w.size(); j-- > 0;) {
    r = mulModCheck(r, 8);
    uint64_t x = (w[j] & kCheckPrime) + (w[j] >> 61);
    x = x >= kCheckPrime ? x - kCheckPrime : x;
    r += x;
    r = r >= kCheckPrime ? r - kCheckPrime : r;
  }
  return r;
}

}  // namespace

std::vector<double> CkksEncoder::coefficients(const Plaintext& in) const {
  in.checkValid(*ctx_);
  const size_t level = in.level();
  const RnsBase& base = ctx_->level(level).base;
  const size_t k = level + 1;
  // The inverse NTT runs on a copy, so the input plaintext keeps its NTT form.
  RnsPoly poly = in.poly();
  polyops::inverseNtt(*ctx_, poly, polyops::levelPrimes(level));

  // x = sum_i y_i * (Q/q_i) - v * Q with y_i = [x_i (Q/q_i)^-1]_{q_i} and
  // v = round(sum_i y_i / q_i), the centred value in (-Q/2, Q/2]. It is
  // composed modulo 2^128 first, which is exact while |x| < 2^127 (values up
  // to about 2^(127 - log2 scale)). The same sum modulo 2^61 - 1 checks the
  // short composition; a coefficient whose two results disagree is composed
  // again with as many words as Q needs.
  const size_t fullWords = base.product().size() + 1;
  // Punctured products Q/q_i are padded to one word more than Q. This keeps the wide sum, below
  // k*Q, from overflowing, and also guarantees that words 0 and 1 exist for the 128-bit path.
  std::vector<uint64_t> punct(k * fullWords, 0), qw(fullWords, 0);
  std::vector<uint64_t> punctCheck(k);
  for (size_t i = 0; i < k; ++i) {
    const auto& p = base.puncturedProduct(i);
    for (size_t w = 0; w < fullWords && w < p.size(); ++w) punct[i * fullWords + w] = p[w];
    punctCheck[i] = wordsModCheck(p);
  }
  for (size_t w = 0; w < base.product().size(); ++w) qw[w] = base.product()[w];
  const uint64_t qCheck = wordsModCheck(base.product());
  std::vector<double> invQ(k);
  for (size_t i = 0; i < k; ++i) invQ[i] = 1.0 / static_cast<double>(base[i].value());
  const double invScale = 1.0 / in.scale();

  // Low 128 bits of each Q/q_i and of Q, for the composition modulo 2^128.
  std::vector<u128> punct128(k);
  for (size_t i = 0; i < k; ++i)
    punct128[i] = (static_cast<u128>(punct[i * fullWords + 1]) << 64) | punct[i * fullWords];
  const u128 q128 = (static_cast<u128>(qw[1]) << 64) | qw[0];

  // Full-width composition of one coefficient from its y_i.
  auto composeWide = [&](const uint64_t* y, uint64_t v) {
    const size_t W = fullWords;
    std::vector<uint64_t> acc(W, 0);
    for (size_t i = 0; i < k; ++i) {
      uint64_t carry = 0;
      const uint64_t* pw = punct.data() + i * W;
      for (size_t w = 0; w < W; ++w) {
        u128 t = static_cast<u128>(y[i]) * pw[w] + acc[w] + carry;
        acc[w] = static_cast<uint64_t>(t);
        carry = static_cast<uint64_t>(t >> 64);
      }
    }
    // acc -= v * Q (mod 2^(64W)).
    uint64_t carry = 0, borrow = 0;
    for (size_t w = 0; w < W; ++w) {
      u128 t = static_cast<u128>(v) * qw[w] + carry;
      carry = static_cast<uint64_t>(t >> 64);
      uint64_t sub = static_cast<uint64_t>(t);
      uint64_t before = acc[w];
      uint64_t d = before - sub - borrow;
      borrow = (before < sub || (before == sub && borrow)) ? 1 : 0;
      acc[w] = d;
    }
    const bool negative = (acc[W - 1] >> 63) != 0;
    if (negative) {
      uint64_t c1 = 1;
      for (size_t w = 0; w < W; ++w) {
        uint64_t x = ~acc[w] + c1;
        c1 = (c1 && x == 0) ? 1 : 0;
        acc[w] = x;
      }
    }
    double mag = 0;
    for (size_t w = W; w-- > 0;) mag = mag * 18446744073709551616.0 + static_cast<double>(acc[w]);
    return negative ? -mag : mag;
  };

  std::vector<double> out(n_);
  const size_t blocks = (n_ + 255) / 256;
  // Blocks of 256 coefficients run in parallel; each block has its own y buffer and writes only
  // its own part of out.
  parallelFor(blocks, 256 * k * 6, [&](size_t b) {
    std::vector<uint64_t> y(k);
    const size_t start = b * 256, end = std::min(n_, start + 256);
    for (size_t c = start; c < end; ++c) {
      u128 acc = 0;
      double frac = 0;
      uint64_t check = 0;
      for (size_t i = 0; i < k; ++i) {
        const ShoupConst& inv = base.invPunctured(i);
        // y_i = x_i * (Q/q_i)^-1 mod q_i, by Shoup multiplication.
        y[i] = mulShoup(poly.row(i)[c], inv.value, inv.shoup, base[i].value());
        // frac approximates sum y_i/q_i; rounding it gives v, the multiple of Q that centres the
        // value. It stays below k, so it fits the unsigned word.
        frac += static_cast<double>(y[i]) * invQ[i];
        acc += punct128[i] * y[i];
        check += mulModCheck(y[i], punctCheck[i]);
        check = check >= kCheckPrime ? check - kCheckPrime : check;
      }
      const uint64_t v = static_cast<uint64_t>(std::llround(frac));
      acc -= q128 * v;
      // The low 128 bits are read as a signed value; this is correct whenever the true centred
      // value fits.
      const __int128 x = static_cast<__int128>(acc);
      // The exact value modulo p, and the short result modulo p.
      const uint64_t vq = mulModCheck(v % kCheckPrime, qCheck);
      const uint64_t exact = check >= vq ? check - vq : check + kCheckPrime - vq;
      const unsigned __int128 mag = x < 0 ? -static_cast<unsigned __int128>(x) : static_cast<unsigned __int128>(x);
      const uint64_t magMod = static_cast<uint64_t>(mag % kCheckPrime);
      const uint64_t shortMod = x < 0 ? (magMod == 0 ? 0 : kCheckPrime - magMod) : magMod;
      out[c] = shortMod == exact ? static_cast<double>(x) * invScale
                                 : composeWide(y.data(), v) * invScale;
    }
  });
  return out;
}

// Pairs coefficients j and j+N/2 into one complex value, applies the twist and the forward DFT,
// then reads slot k from its FFT index. The output always holds every slot.
void CkksEncoder::decode(const Plaintext& in, std::vector<std::complex<double>>& out) const {
  std::vector<double> coeffs = coefficients(in);
  std::vector<std::complex<double>> f(slots_);
  for (size_t j = 0; j < slots_; ++j) f[j] = std::complex<double>(coeffs[j], coeffs[j + slots_]) * twist_[j];
  fft(f.data(), false);
  out.resize(slots_);
  for (size_t k = 0; k < slots_; ++k) out[k] = f[slotIndex_[k]];
}

void CkksEncoder::decode(const Plaintext& in, std::vector<double>& out) const {
  std::vector<std::complex<double>> c;
  decode(in, c);
  out.resize(c.size());
  // Only real parts are kept; any imaginary parts are dropped.
  for (size_t i = 0; i < c.size(); ++i) out[i] = c[i].real();
}

}  // namespace tilecrypt::engine
