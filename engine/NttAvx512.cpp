// 64-bit Shoup NTT for AVX-512 F/DQ (moduli up to 2^61), compiled through the
// target region below; uses nothing but intrinsics and raw pointers.
#include "engine/NttAvx512.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include "engine/TargetRegion.h"

#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TC_TARGET_REGION_BEGIN("avx512f,avx512dq,avx512vl")

namespace tilecrypt::engine::avx512 {

namespace {


struct Consts {
  __m512i q, q2, zero;
};

inline Consts makeConsts(uint64_t q) {
  Consts c;
  c.q = _mm512_set1_epi64(static_cast<long long>(q));
  c.q2 = _mm512_set1_epi64(static_cast<long long>(2 * q));
  c.zero = _mm512_setzero_si512();
  return c;
}

// High 64 bits of the 128-bit products of the lanes.
inline __m512i mulHi64(__m512i x, __m512i y) {
  const __m512i lowMask = _mm512_set1_epi64(0xffffffffLL);
  __m512i xh = _mm512_srli_epi64(x, 32);
  __m512i yh = _mm512_srli_epi64(y, 32);
  __m512i ll = _mm512_mul_epu32(x, y);
  __m512i lh = _mm512_mul_epu32(x, yh);
  __m512i hl = _mm512_mul_epu32(xh, y);
  __m512i hh = _mm512_mul_epu32(xh, yh);
  __m512i mid = _mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, lowMask));
  mid = _mm512_add_epi64(mid, _mm512_and_si512(hl, lowMask));
  __m512i hi = _mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32));
  hi = _mm512_add_epi64(hi, _mm512_srli_epi64(hl, 32));
  return _mm512_add_epi64(hi, _mm512_srli_epi64(mid, 32));
}

// y * w mod q in [0, 2q) for any 64-bit y (Shoup, 64-bit constant w64).
inline __m512i mulLazy(__m512i y, __m512i w, __m512i w64, const Consts& c) {
  __m512i hi = mulHi64(y, w64);
  return _mm512_sub_epi64(_mm512_mullo_epi64(y, w), _mm512_mullo_epi64(hi, c.q));
}

#include "engine/NttAvx512Kernels.inc"

}  // namespace tilecrypt::engine::avx512

TC_TARGET_REGION_END
#else

namespace tilecrypt::engine::avx512 {
void forwardNtt(uint64_t*, size_t, uint64_t, const uint64_t*, const uint64_t*) {}
void inverseNtt(uint64_t*, size_t, uint64_t, const uint64_t*, const uint64_t*, uint64_t, uint64_t,
                uint64_t, uint64_t) {}
}  // namespace tilecrypt::engine::avx512

#endif
