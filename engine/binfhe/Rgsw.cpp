#include "engine/binfhe/Rgsw.h"

#include <stdexcept>

namespace tilecrypt::engine::binfhe {

RingSecretKey::RingSecretKey(const BinFheParams& p, Prng& prng) {
  const size_t N = p.ringDim();
  s_.resize(N);
  sampleTernary(prng, s_.data(), N);
  sNtt_.resize(N);
  for (size_t i = 0; i < N; ++i) sNtt_[i] = fromSigned(s_[i], p.ringModulus());
  p.ntt().forward(sNtt_.data());
}

RingSecretKey::~RingSecretKey() {
  secureZero(s_.data(), s_.size());
  secureZero(sNtt_.data(), sNtt_.size() * sizeof(uint64_t));
}

void rgswEncryptMonomial(const BinFheParams& p, const RingSecretKey& sk, int sign,
                         uint64_t exponent, const DiscreteGaussian& gauss, Prng& prng,
                         uint32_t* out) {
  const size_t N = p.ringDim();
  const Modulus& Q = p.ringModulus();
  const uint64_t q = Q.value();
  const uint32_t dg = p.gadgetDigits();
  const uint64_t twoNMask = 2 * N - 1;
  std::vector<uint64_t> mono(N, 0), a(N), e(N);
  std::vector<int64_t> err(N);
  if (sign != 0) {
    // The NTT of X^exponent is psi^(exponent * e_i) at index i.
    for (size_t i = 0; i < N; ++i) {
      uint64_t v = p.psiPower((exponent * p.nttExponent(i)) & twoNMask);
      mono[i] = sign > 0 ? v : negMod(v, q);
    }
  }
  const uint64_t* s = sk.ntt().data();
  uint64_t g = 1;
  for (uint32_t k = 0; k < dg; ++k) {
    for (int part = 0; part < 2; ++part) {
      uint32_t* row = out + (size_t{2} * (part * dg + k)) * N;
      // A uniform polynomial is uniform in NTT form too: draw it there.
      sampleUniformMod(prng, q, a.data(), N);
      gauss.sample(prng, err.data(), N);
      for (size_t i = 0; i < N; ++i) e[i] = fromSigned(err[i], Q);
      p.ntt().forward(e.data());
      for (size_t i = 0; i < N; ++i) {
        uint64_t b = addMod(mulMod(a[i], s[i], Q), e[i], q);
        uint64_t ai = a[i];
        if (sign != 0) {
          uint64_t gm = mulMod(mono[i], g, Q);
          if (part == 0) ai = addMod(ai, gm, q);
          else b = addMod(b, gm, q);
        }
        row[i] = static_cast<uint32_t>(ai);
        row[N + i] = static_cast<uint32_t>(b);
      }
    }
    g = mulMod(g, p.gadgetBase() % q, Q);
  }
  secureZero(err.data(), N * sizeof(int64_t));
  secureZero(e.data(), N * sizeof(uint64_t));
}

void decomposeToNtt(const BinFheParams& p, const uint64_t* a, const uint64_t* b, uint64_t* digits) {
  const size_t N = p.ringDim();
  const uint64_t q = p.Q();
  const uint64_t half = q >> 1;
  const uint32_t dg = p.gadgetDigits();
  const int logB = p.gadgetLogBase();
  const int64_t B = int64_t{1} << logB, halfB = B >> 1, maskB = B - 1;
  for (int part = 0; part < 2; ++part) {
    const uint64_t* src = part == 0 ? a : b;
    uint64_t* dst = digits + static_cast<size_t>(part) * dg * N;
    for (size_t i = 0; i < N; ++i) {
      int64_t x = src[i] > half ? static_cast<int64_t>(src[i]) - static_cast<int64_t>(q)
                                : static_cast<int64_t>(src[i]);
      for (uint32_t k = 0; k + 1 < dg; ++k) {
        int64_t d = x & maskB;
        d -= (d >= halfB) ? B : 0;
        x = (x - d) >> logB;
        dst[k * N + i] = static_cast<uint64_t>(d + (d < 0 ? static_cast<int64_t>(q) : 0));
      }
      dst[(dg - 1) * N + i] = static_cast<uint64_t>(x + (x < 0 ? static_cast<int64_t>(q) : 0));
    }
  }
  for (uint32_t r = 0; r < 2 * dg; ++r) p.ntt().forward(digits + size_t{r} * N);
}

void multiplyByRgsw(const BinFheParams& p, const uint64_t* digits, const uint32_t* rgsw,
                    uint64_t* out0, uint64_t* out1) {
  const size_t N = p.ringDim();
  const uint32_t rows = 2 * p.gadgetDigits();
  const Modulus& Q = p.ringModulus();
  // Each product is below Q^2 < 2^58 and the row count keeps the sum below
  // 2^64 (checked when the parameters were built): reduce once at the end.
  for (size_t i = 0; i < N; ++i) out0[i] = out1[i] = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint64_t* d = digits + size_t{r} * N;
    const uint32_t* row0 = rgsw + size_t{2} * r * N;
    const uint32_t* row1 = row0 + N;
    for (size_t i = 0; i < N; ++i) {
      out0[i] += d[i] * row0[i];
      out1[i] += d[i] * row1[i];
    }
  }
  for (size_t i = 0; i < N; ++i) {
    out0[i] = reduce64(out0[i], Q);
    out1[i] = reduce64(out1[i], Q);
  }
}

}  // namespace tilecrypt::engine::binfhe
