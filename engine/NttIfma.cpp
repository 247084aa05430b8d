// This unit is compiled for AVX-512 IFMA through the target region below and
// must use nothing but intrinsics and raw pointers: an inline library function
// instantiated here could be chosen by the linker for the portable code too.
#include "engine/NttIfma.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include "engine/TargetRegion.h"

#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TC_TARGET_REGION_BEGIN("avx512f,avx512dq,avx512vl,avx512ifma")

namespace tilecrypt::engine::ifma {

namespace {

constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;

struct Consts {
  __m512i q, q2, negQ, mask, zero;
};

inline Consts makeConsts(uint64_t q) {
  Consts c;
  c.q = _mm512_set1_epi64(static_cast<long long>(q));
  c.q2 = _mm512_set1_epi64(static_cast<long long>(2 * q));
  c.negQ = _mm512_set1_epi64(static_cast<long long>(((uint64_t{1} << 52) - q) & kMask52));
  c.mask = _mm512_set1_epi64(static_cast<long long>(kMask52));
  c.zero = _mm512_setzero_si512();
  return c;
}

// y * w mod q in [0, 2q) for y < 2^52.
inline __m512i mulLazy(__m512i y, __m512i w, __m512i w52, const Consts& c) {
  __m512i hi = _mm512_madd52hi_epu64(c.zero, y, w52);
  __m512i r = _mm512_madd52lo_epu64(c.zero, y, w);
  r = _mm512_madd52lo_epu64(r, hi, c.negQ);
  return _mm512_and_si512(r, c.mask);
}

#include "engine/NttAvx512Kernels.inc"

}  // namespace tilecrypt::engine::ifma

TC_TARGET_REGION_END
#else

namespace tilecrypt::engine::ifma {
void forwardNtt(uint64_t*, size_t, uint64_t, const uint64_t*, const uint64_t*) {}
void inverseNtt(uint64_t*, size_t, uint64_t, const uint64_t*, const uint64_t*, uint64_t, uint64_t,
                uint64_t, uint64_t) {}
}  // namespace tilecrypt::engine::ifma

#endif
