#ifndef TILECRYPT_ENGINE_SIMDAVX2_H
#define TILECRYPT_ENGINE_SIMDAVX2_H

// AVX2 helpers for 32-bit modular arithmetic (moduli below 2^30). Only for
// functions compiled for AVX2 (target attribute or pragma) and called after a
// run-time check (cpuHasAvx2).

#if defined(__x86_64__) && defined(__GNUC__)
#define TILECRYPT_HAVE_AVX2_HELPERS 1
#include <immintrin.h>

#include <cstdint>

namespace tilecrypt::engine::avx2 {

// x * w mod q in [0, 2q) for every lane, with ws = floor(w * 2^32 / q) per lane.
__attribute__((target("avx2"))) inline __m256i mulShoupLazy(__m256i x, __m256i w, __m256i ws,
                                                             __m256i q) {
  // Odd words moved down by shuffles, which Zen-class cores run on more ports
  // than 64-bit shifts.
  const __m256i even = _mm256_mul_epu32(x, ws);
  const __m256i odd =
      _mm256_mul_epu32(_mm256_shuffle_epi32(x, 0xF5), _mm256_shuffle_epi32(ws, 0xF5));
  const __m256i hi = _mm256_blend_epi32(_mm256_shuffle_epi32(even, 0xF5), odd, 0xAA);
  return _mm256_sub_epi32(_mm256_mullo_epi32(x, w), _mm256_mullo_epi32(hi, q));
}

// x - m where x >= m (unsigned), else x.
__attribute__((target("avx2"))) inline __m256i reduceOnce(__m256i x, __m256i m) {
  return _mm256_min_epu32(x, _mm256_sub_epi32(x, m));
}

__attribute__((target("avx2"))) inline __m256i load(const uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline void store(uint32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

}  // namespace tilecrypt::engine::avx2

#endif

namespace tilecrypt::engine {

// Whether the processor has AVX2 and vector kernels are enabled.
bool useAvx2Kernels();

}  // namespace tilecrypt::engine

#endif
