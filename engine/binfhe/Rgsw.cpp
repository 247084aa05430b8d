#include "engine/binfhe/Rgsw.h"

#include <stdexcept>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "engine/CpuFeatures.h"
#include "engine/SimdAvx2.h"
#include "engine/TargetRegion.h"

namespace tilecrypt::engine::binfhe {

RingSecretKey::RingSecretKey(const BinFheParams& p, Prng& prng) {
  const size_t N = p.ringDim();
  s_.resize(N);
  sampleTernary(prng, s_.data(), N);
  sNtt_.resize(N);
  for (size_t i = 0; i < N; ++i)
    sNtt_[i] = static_cast<uint32_t>(fromSigned(s_[i], p.ringModulus()));
  p.ntt().forward(sNtt_.data());
}

RingSecretKey::~RingSecretKey() {
  secureZero(s_.data(), s_.size());
  secureZero(sNtt_.data(), sNtt_.size() * sizeof(uint32_t));
}

void rgswEncryptMonomial(const BinFheParams& p, const RingSecretKey& sk, int sign,
                         uint64_t exponent, const DiscreteGaussian& gauss, Prng& prng,
                         uint32_t* out) {
  const size_t N = p.ringDim();
  const Modulus& Q = p.ringModulus();
  const uint64_t q = Q.value();
  const uint32_t dg = p.gadgetDigits();
  const uint64_t twoNMask = 2 * N - 1;
  std::vector<uint64_t> mono(N, 0), a(N);
  std::vector<uint32_t> e(N);
  std::vector<int64_t> err(N);
  if (sign != 0) {
    // The NTT of X^exponent is psi^(exponent * e_i) at index i.
    for (size_t i = 0; i < N; ++i) {
      uint64_t v = p.psiPower((exponent * p.nttExponent(i)) & twoNMask);
      mono[i] = sign > 0 ? v : negMod(v, q);
    }
  }
  const uint32_t* s = sk.ntt().data();
  uint64_t g = 1;
  for (uint32_t k = 0; k < dg; ++k) {
    for (int part = 0; part < 2; ++part) {
      uint32_t* row = out + (size_t{2} * (part * dg + k)) * N;
      // A uniform polynomial is uniform in NTT form too: draw it there.
      sampleUniformMod(prng, q, a.data(), N);
      gauss.sample(prng, err.data(), N);
      for (size_t i = 0; i < N; ++i) e[i] = static_cast<uint32_t>(fromSigned(err[i], Q));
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
  secureZero(e.data(), N * sizeof(uint32_t));
}

void decomposeToNtt(const BinFheParams& p, const uint32_t* a, const uint32_t* b, uint32_t* digits) {
  const size_t N = p.ringDim();
  const int32_t q = static_cast<int32_t>(p.Q());
  const int32_t half = q >> 1;
  const uint32_t dg = p.gadgetDigits();
  const int logB = p.gadgetLogBase();
  const int32_t halfB = int32_t{1} << (logB - 1), maskB = (int32_t{1} << logB) - 1;
  // Branch-free signed digits, one pass per digit so that every loop runs
  // over whole vectors: d = ((x + B/2) mod B) - B/2, x = (x - d) / B.
  thread_local std::vector<int32_t> rest;
  rest.resize(N);
  int32_t* __restrict x = rest.data();
  for (int part = 0; part < 2; ++part) {
    const uint32_t* __restrict src = part == 0 ? a : b;
    uint32_t* dst = digits + static_cast<size_t>(part) * dg * N;
    for (size_t i = 0; i < N; ++i) {
      const int32_t v = static_cast<int32_t>(src[i]);
      x[i] = v - (q & -static_cast<int32_t>(v > half));
    }
    for (uint32_t k = 0; k + 1 < dg; ++k) {
      uint32_t* __restrict out = dst + size_t{k} * N;
      for (size_t i = 0; i < N; ++i) {
        const int32_t d = ((x[i] + halfB) & maskB) - halfB;
        x[i] = (x[i] - d) >> logB;
        out[i] = static_cast<uint32_t>(d + (q & (d >> 31)));
      }
    }
    uint32_t* __restrict out = dst + size_t{dg - 1} * N;
    for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint32_t>(x[i] + (q & (x[i] >> 31)));
  }
  for (uint32_t r = 0; r < 2 * dg; ++r) p.ntt().forward(digits + size_t{r} * N);
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
TC_TARGET_REGION_BEGIN("avx2")
// Four coefficients per register, all rows summed in registers.
void macRowsAvx2(const uint32_t* digits, const uint32_t* rgsw, size_t N, uint32_t rows,
                 uint64_t* acc0, uint64_t* acc1) {
  for (size_t i = 0; i < N; i += 4) {
    __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
    for (uint32_t r = 0; r < rows; ++r) {
      const uint32_t* row0 = rgsw + size_t{2} * r * N;
      const __m256i d = _mm256_cvtepu32_epi64(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits + size_t{r} * N + i)));
      const __m256i k0 =
        _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + i)));
      const __m256i k1 =
        _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + N + i)));
      s0 = _mm256_add_epi64(s0, _mm256_mul_epu32(d, k0));
      s1 = _mm256_add_epi64(s1, _mm256_mul_epu32(d, k1));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc0 + i), s0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc1 + i), s1);
  }
}
TC_TARGET_REGION_END
#endif


}  // namespace

void multiplyByRgsw(const BinFheParams& p, const uint32_t* digits, const uint32_t* rgsw,
                    uint64_t* acc0, uint64_t* acc1, uint32_t* out0, uint32_t* out1) {
  const size_t N = p.ringDim();
  const uint32_t rows = 2 * p.gadgetDigits();
  const Modulus& Q = p.ringModulus();
  // Each product is below Q^2 < 2^58 and the row count keeps the sum below
  // 2^64 (checked when the parameters were built): reduce once at the end.
#if defined(__x86_64__) && defined(__GNUC__)
  if (N % 4 == 0 && useAvx2Kernels()) {
    macRowsAvx2(digits, rgsw, N, rows, acc0, acc1);
  } else
#endif
  {
    for (size_t i = 0; i < N; ++i) acc0[i] = acc1[i] = 0;
    for (uint32_t r = 0; r < rows; ++r) {
      const uint32_t* __restrict d = digits + size_t{r} * N;
      const uint32_t* __restrict row0 = rgsw + size_t{2} * r * N;
      const uint32_t* __restrict row1 = row0 + N;
      for (size_t i = 0; i < N; ++i) {
        acc0[i] += static_cast<uint64_t>(d[i]) * row0[i];
        acc1[i] += static_cast<uint64_t>(d[i]) * row1[i];
      }
    }
  }
  for (size_t i = 0; i < N; ++i) {
    out0[i] = static_cast<uint32_t>(reduce64(acc0[i], Q));
    out1[i] = static_cast<uint32_t>(reduce64(acc1[i], Q));
  }
}

}  // namespace tilecrypt::engine::binfhe
