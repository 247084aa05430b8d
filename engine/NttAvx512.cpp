// 64-bit Shoup NTT for AVX-512 F/DQ (moduli up to 2^61), compiled through the
// target pragma below; uses nothing but intrinsics and raw pointers.
#include "engine/NttAvx512.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#pragma GCC target("avx512f,avx512dq,avx512vl")
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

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

inline __m512i reduceOnce(__m512i x, __m512i m) { return _mm512_min_epu64(x, _mm512_sub_epi64(x, m)); }

// Forward butterfly on values in [0, 4q).
inline void fwdButterfly(__m512i& x, __m512i& y, __m512i w, __m512i w52, const Consts& c) {
  __m512i u = reduceOnce(x, c.q2);
  __m512i v = mulLazy(y, w, w52, c);
  x = _mm512_add_epi64(u, v);
  y = _mm512_add_epi64(_mm512_sub_epi64(u, v), c.q2);
}

// Inverse butterfly on values in [0, 2q).
inline void invButterfly(__m512i& x, __m512i& y, __m512i w, __m512i w52, const Consts& c) {
  __m512i s = _mm512_add_epi64(x, y);
  __m512i d = _mm512_add_epi64(_mm512_sub_epi64(x, y), c.q2);
  x = reduceOnce(s, c.q2);
  y = mulLazy(d, w, w52, c);
}

inline __m512i idx(long long a, long long b, long long c, long long d, long long e, long long f,
                   long long g, long long h) {
  return _mm512_set_epi64(h, g, f, e, d, c, b, a);
}

// Twiddle vectors for the stages with butterfly distance t < 8, where one
// 16-word block holds 16 / (2t) butterfly groups.
inline __m512i spread(const uint64_t* table, size_t first, size_t t) {
  if (t == 1) return _mm512_loadu_si512(table + first);
  if (t == 2) {
    __m256i four = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + first));
    return _mm512_permutexvar_epi64(idx(0, 0, 1, 1, 2, 2, 3, 3), _mm512_castsi256_si512(four));
  }
  __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + first));
  return _mm512_permutexvar_epi64(idx(0, 0, 0, 0, 1, 1, 1, 1), _mm512_castsi128_si512(two));
}

struct SmallStagePerm {
  __m512i splitX, splitY, join0, join1;
};

inline SmallStagePerm smallPerm(size_t t) {
  SmallStagePerm p;
  if (t == 1) {
    p.splitX = idx(0, 2, 4, 6, 8, 10, 12, 14);
    p.splitY = idx(1, 3, 5, 7, 9, 11, 13, 15);
    p.join0 = idx(0, 8, 1, 9, 2, 10, 3, 11);
    p.join1 = idx(4, 12, 5, 13, 6, 14, 7, 15);
  } else if (t == 2) {
    p.splitX = idx(0, 1, 4, 5, 8, 9, 12, 13);
    p.splitY = idx(2, 3, 6, 7, 10, 11, 14, 15);
    p.join0 = idx(0, 1, 8, 9, 2, 3, 10, 11);
    p.join1 = idx(4, 5, 12, 13, 6, 7, 14, 15);
  } else {
    p.splitX = idx(0, 1, 2, 3, 8, 9, 10, 11);
    p.splitY = idx(4, 5, 6, 7, 12, 13, 14, 15);
    p.join0 = idx(0, 1, 2, 3, 8, 9, 10, 11);
    p.join1 = idx(4, 5, 6, 7, 12, 13, 14, 15);
  }
  return p;
}

}  // namespace

void forwardNtt(uint64_t* a, size_t n, uint64_t q, const uint64_t* w, const uint64_t* w52) {
  const Consts c = makeConsts(q);
  size_t t = n >> 1;
  size_t m = 1;
  // Two stages per pass while the quarter blocks hold whole vectors.
  for (; t >= 16; m <<= 2, t >>= 2) {
    const size_t h = t >> 1;
    for (size_t i = 0; i < m; ++i) {
      const __m512i w1 = _mm512_set1_epi64(static_cast<long long>(w[m + i]));
      const __m512i w1s = _mm512_set1_epi64(static_cast<long long>(w52[m + i]));
      const __m512i w2 = _mm512_set1_epi64(static_cast<long long>(w[2 * (m + i)]));
      const __m512i w2s = _mm512_set1_epi64(static_cast<long long>(w52[2 * (m + i)]));
      const __m512i w3 = _mm512_set1_epi64(static_cast<long long>(w[2 * (m + i) + 1]));
      const __m512i w3s = _mm512_set1_epi64(static_cast<long long>(w52[2 * (m + i) + 1]));
      uint64_t* x0 = a + 2 * i * t;
      uint64_t* x1 = x0 + h;
      uint64_t* x2 = x0 + t;
      uint64_t* x3 = x2 + h;
      for (size_t j = 0; j < h; j += 8) {
        __m512i v0 = _mm512_loadu_si512(x0 + j);
        __m512i v1 = _mm512_loadu_si512(x1 + j);
        __m512i v2 = _mm512_loadu_si512(x2 + j);
        __m512i v3 = _mm512_loadu_si512(x3 + j);
        fwdButterfly(v0, v2, w1, w1s, c);
        fwdButterfly(v1, v3, w1, w1s, c);
        fwdButterfly(v0, v1, w2, w2s, c);
        fwdButterfly(v2, v3, w3, w3s, c);
        _mm512_storeu_si512(x0 + j, v0);
        _mm512_storeu_si512(x1 + j, v1);
        _mm512_storeu_si512(x2 + j, v2);
        _mm512_storeu_si512(x3 + j, v3);
      }
    }
  }
  for (; t >= 8; m <<= 1, t >>= 1) {
    for (size_t i = 0; i < m; ++i) {
      const __m512i wv = _mm512_set1_epi64(static_cast<long long>(w[m + i]));
      const __m512i wv52 = _mm512_set1_epi64(static_cast<long long>(w52[m + i]));
      uint64_t* x = a + 2 * i * t;
      uint64_t* y = x + t;
      for (size_t j = 0; j < t; j += 8) {
        __m512i xv = _mm512_loadu_si512(x + j);
        __m512i yv = _mm512_loadu_si512(y + j);
        fwdButterfly(xv, yv, wv, wv52, c);
        _mm512_storeu_si512(x + j, xv);
        _mm512_storeu_si512(y + j, yv);
      }
    }
  }
  for (; m < n; m <<= 1, t >>= 1) {
    const SmallStagePerm p = smallPerm(t);
    const size_t groupsPerBlock = 8 / t;
    for (size_t b = 0, g = 0; b < n; b += 16, g += groupsPerBlock) {
      __m512i v0 = _mm512_loadu_si512(a + b);
      __m512i v1 = _mm512_loadu_si512(a + b + 8);
      __m512i xv = _mm512_permutex2var_epi64(v0, p.splitX, v1);
      __m512i yv = _mm512_permutex2var_epi64(v0, p.splitY, v1);
      fwdButterfly(xv, yv, spread(w, m + g, t), spread(w52, m + g, t), c);
      _mm512_storeu_si512(a + b, _mm512_permutex2var_epi64(xv, p.join0, yv));
      _mm512_storeu_si512(a + b + 8, _mm512_permutex2var_epi64(xv, p.join1, yv));
    }
  }
  for (size_t j = 0; j < n; j += 8) {
    __m512i v = _mm512_loadu_si512(a + j);
    v = reduceOnce(reduceOnce(v, c.q2), c.q);
    _mm512_storeu_si512(a + j, v);
  }
}

void inverseNtt(uint64_t* a, size_t n, uint64_t q, const uint64_t* w, const uint64_t* w52,
                uint64_t nInv, uint64_t nInv52, uint64_t lastInv, uint64_t lastInv52) {
  const Consts c = makeConsts(q);
  size_t t = 1;
  size_t m = n;
  for (; t < 8 && m > 2; m >>= 1, t <<= 1) {
    const SmallStagePerm p = smallPerm(t);
    const size_t h = m >> 1;
    const size_t groupsPerBlock = 8 / t;
    for (size_t b = 0, g = 0; b < n; b += 16, g += groupsPerBlock) {
      __m512i v0 = _mm512_loadu_si512(a + b);
      __m512i v1 = _mm512_loadu_si512(a + b + 8);
      __m512i xv = _mm512_permutex2var_epi64(v0, p.splitX, v1);
      __m512i yv = _mm512_permutex2var_epi64(v0, p.splitY, v1);
      invButterfly(xv, yv, spread(w, h + g, t), spread(w52, h + g, t), c);
      _mm512_storeu_si512(a + b, _mm512_permutex2var_epi64(xv, p.join0, yv));
      _mm512_storeu_si512(a + b + 8, _mm512_permutex2var_epi64(xv, p.join1, yv));
    }
  }
  for (; m > 2; m >>= 1, t <<= 1) {
    const size_t h = m >> 1;
    for (size_t i = 0; i < h; ++i) {
      const __m512i wv = _mm512_set1_epi64(static_cast<long long>(w[h + i]));
      const __m512i wv52 = _mm512_set1_epi64(static_cast<long long>(w52[h + i]));
      uint64_t* x = a + 2 * i * t;
      uint64_t* y = x + t;
      for (size_t j = 0; j < t; j += 8) {
        __m512i xv = _mm512_loadu_si512(x + j);
        __m512i yv = _mm512_loadu_si512(y + j);
        invButterfly(xv, yv, wv, wv52, c);
        _mm512_storeu_si512(x + j, xv);
        _mm512_storeu_si512(y + j, yv);
      }
    }
  }
  const __m512i ni = _mm512_set1_epi64(static_cast<long long>(nInv));
  const __m512i ni52 = _mm512_set1_epi64(static_cast<long long>(nInv52));
  const __m512i li = _mm512_set1_epi64(static_cast<long long>(lastInv));
  const __m512i li52 = _mm512_set1_epi64(static_cast<long long>(lastInv52));
  uint64_t* x = a;
  uint64_t* y = a + t;
  for (size_t j = 0; j < t; j += 8) {
    __m512i u = _mm512_loadu_si512(x + j);
    __m512i v = _mm512_loadu_si512(y + j);
    __m512i s = _mm512_add_epi64(u, v);
    __m512i d = _mm512_add_epi64(_mm512_sub_epi64(u, v), c.q2);
    _mm512_storeu_si512(x + j, reduceOnce(mulLazy(s, ni, ni52, c), c.q));
    _mm512_storeu_si512(y + j, reduceOnce(mulLazy(d, li, li52, c), c.q));
  }
}

}  // namespace tilecrypt::engine::avx512

#else

namespace tilecrypt::engine::avx512 {
void forwardNtt(uint64_t*, size_t, uint64_t, const uint64_t*, const uint64_t*) {}
void inverseNtt(uint64_t*, size_t, uint64_t, const uint64_t*, const uint64_t*, uint64_t, uint64_t,
                uint64_t, uint64_t) {}
}  // namespace tilecrypt::engine::avx512

#endif
