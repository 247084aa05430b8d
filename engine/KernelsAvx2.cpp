// Double-precision AVX2 + FMA kernels for primes below 2^50, compiled through
// the target region below; nothing but intrinsics and raw pointers.
#include "engine/KernelsAvx2.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include "engine/TargetRegion.h"

#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TC_TARGET_REGION_BEGIN("avx2,fma")

namespace tilecrypt::engine::avx2 {

namespace {

// 2^52: integers in [0, 2^52) convert exactly by their mantissa bits.
inline __m256d toDouble(__m256i x) {
  const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);
  return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(x, magic)), _mm256_set1_pd(4503599627370496.0));
}

inline __m256i toInt(__m256d v) {
  const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);
  return _mm256_xor_si256(_mm256_castpd_si256(_mm256_add_pd(v, _mm256_set1_pd(4503599627370496.0))), magic);
}

inline __m256d roundNearest(__m256d x) { return _mm256_round_pd(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }

struct Consts {
  __m256d q, qInv, zero;
};

inline Consts makeConsts(uint64_t q) {
  return Consts{_mm256_set1_pd(static_cast<double>(q)), _mm256_set1_pd(1.0 / static_cast<double>(q)),
                _mm256_setzero_pd()};
}

// y * w - round(y * w / q) * q, exactly, for |y| <= 2q, 0 <= w < q: the
// result lies in [-q, q]. hi + lo is y * w exactly; hi - qt * q is an
// integer below 2^52 in magnitude, so the FMA computes it exactly.
inline __m256d mulModC(__m256d y, __m256d w, __m256d wq, const Consts& c) {
  const __m256d hi = _mm256_mul_pd(y, w);
  const __m256d lo = _mm256_fmsub_pd(y, w, hi);
  const __m256d qt = roundNearest(_mm256_mul_pd(y, wq));
  return _mm256_add_pd(_mm256_fnmadd_pd(qt, c.q, hi), lo);
}

// x - round(x / q) * q: |x| <= 4q gives a result in [-q/2 - 1, q/2 + 1].
inline __m256d reduceC(__m256d x, const Consts& c) {
  return _mm256_fnmadd_pd(roundNearest(_mm256_mul_pd(x, c.qInv)), c.q, x);
}

// Centred value (|x| <= 4q) to [0, q).
inline __m256d normalize(__m256d x, const Consts& c) {
  const __m256d r = reduceC(x, c);
  return _mm256_add_pd(r, _mm256_and_pd(_mm256_cmp_pd(r, c.zero, _CMP_LT_OQ), c.q));
}

// Cooley-Tukey butterfly: x, y in [-1.5q, 1.5q] stay there.
inline void fwdButterfly(__m256d& x, __m256d& y, __m256d w, __m256d wq, const Consts& c) {
  const __m256d u = reduceC(x, c);
  const __m256d v = mulModC(y, w, wq, c);
  x = _mm256_add_pd(u, v);
  y = _mm256_sub_pd(u, v);
}

// Gentleman-Sande butterfly: x, y in [-q, q] stay there.
inline void invButterfly(__m256d& x, __m256d& y, __m256d w, __m256d wq, const Consts& c) {
  const __m256d s = _mm256_add_pd(x, y);
  const __m256d d = _mm256_sub_pd(x, y);
  x = reduceC(s, c);
  y = mulModC(d, w, wq, c);
}

inline double* asDouble(uint64_t* a) { return reinterpret_cast<double*>(a); }

// In place: words in [0, q) to doubles, and back from centred doubles.
void loadAll(uint64_t* a, size_t n) {
  for (size_t j = 0; j < n; j += 4) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j));
    _mm256_storeu_pd(asDouble(a + j), toDouble(x));
  }
}

void storeAll(uint64_t* a, size_t n, const Consts& c) {
  for (size_t j = 0; j < n; j += 4) {
    const __m256d v = _mm256_loadu_pd(asDouble(a + j));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + j), toInt(normalize(v, c)));
  }
}

// Twiddles of one stage with butterfly distance 2: [w_g, w_g, w_g+1, w_g+1].
inline __m256d pairTwiddles(const double* w) {
  return _mm256_permute4x64_pd(_mm256_castpd128_pd256(_mm_loadu_pd(w)), _MM_SHUFFLE(1, 1, 0, 0));
}

// Distance 1: groups g..g+3 in the lane order of unpacklo/unpackhi, [w_g, w_g+2, w_g+1, w_g+3].
inline __m256d singleTwiddles(const double* w) {
  return _mm256_permute4x64_pd(_mm256_loadu_pd(w), _MM_SHUFFLE(3, 1, 2, 0));
}

// One stage of distance t < 4 over blocks of 8 values; Butterfly is
// fwdButterfly or invButterfly, tw the stage's twiddles (group g at tw[g]).
template <bool Forward>
void smallStage(double* a, size_t n, size_t t, const double* tw, const double* twq, const Consts& c) {
  for (size_t b = 0, g = 0; b < n; b += 8) {
    __m256d v0 = _mm256_loadu_pd(a + b);
    __m256d v1 = _mm256_loadu_pd(a + b + 4);
    __m256d x, y, w, wq;
    if (t == 2) {
      x = _mm256_permute2f128_pd(v0, v1, 0x20);
      y = _mm256_permute2f128_pd(v0, v1, 0x31);
      w = pairTwiddles(tw + g);
      wq = pairTwiddles(twq + g);
      g += 2;
    } else {
      x = _mm256_unpacklo_pd(v0, v1);
      y = _mm256_unpackhi_pd(v0, v1);
      w = singleTwiddles(tw + g);
      wq = singleTwiddles(twq + g);
      g += 4;
    }
    if (Forward) fwdButterfly(x, y, w, wq, c);
    else invButterfly(x, y, w, wq, c);
    if (t == 2) {
      v0 = _mm256_permute2f128_pd(x, y, 0x20);
      v1 = _mm256_permute2f128_pd(x, y, 0x31);
    } else {
      v0 = _mm256_unpacklo_pd(x, y);
      v1 = _mm256_unpackhi_pd(x, y);
    }
    _mm256_storeu_pd(a + b, v0);
    _mm256_storeu_pd(a + b + 4, v1);
  }
}

}  // namespace

void forwardNtt(uint64_t* words, size_t n, uint64_t q, const double* w, const double* wq) {
  const Consts c = makeConsts(q);
  loadAll(words, n);
  double* a = asDouble(words);
  size_t t = n >> 1, m = 1;
  // Two stages per pass while the quarter blocks hold whole vectors.
  for (; t >= 8; m <<= 2, t >>= 2) {
    const size_t h = t >> 1;
    for (size_t i = 0; i < m; ++i) {
      const __m256d w1 = _mm256_set1_pd(w[m + i]), w1q = _mm256_set1_pd(wq[m + i]);
      const __m256d w2 = _mm256_set1_pd(w[2 * (m + i)]), w2q = _mm256_set1_pd(wq[2 * (m + i)]);
      const __m256d w3 = _mm256_set1_pd(w[2 * (m + i) + 1]), w3q = _mm256_set1_pd(wq[2 * (m + i) + 1]);
      double* x0 = a + 2 * i * t;
      double* x1 = x0 + h;
      double* x2 = x0 + t;
      double* x3 = x2 + h;
      for (size_t j = 0; j < h; j += 4) {
        __m256d v0 = _mm256_loadu_pd(x0 + j), v1 = _mm256_loadu_pd(x1 + j);
        __m256d v2 = _mm256_loadu_pd(x2 + j), v3 = _mm256_loadu_pd(x3 + j);
        fwdButterfly(v0, v2, w1, w1q, c);
        fwdButterfly(v1, v3, w1, w1q, c);
        fwdButterfly(v0, v1, w2, w2q, c);
        fwdButterfly(v2, v3, w3, w3q, c);
        _mm256_storeu_pd(x0 + j, v0);
        _mm256_storeu_pd(x1 + j, v1);
        _mm256_storeu_pd(x2 + j, v2);
        _mm256_storeu_pd(x3 + j, v3);
      }
    }
  }
  for (; t >= 4; m <<= 1, t >>= 1) {
    for (size_t i = 0; i < m; ++i) {
      const __m256d wv = _mm256_set1_pd(w[m + i]), wvq = _mm256_set1_pd(wq[m + i]);
      double* x = a + 2 * i * t;
      double* y = x + t;
      for (size_t j = 0; j < t; j += 4) {
        __m256d xv = _mm256_loadu_pd(x + j), yv = _mm256_loadu_pd(y + j);
        fwdButterfly(xv, yv, wv, wvq, c);
        _mm256_storeu_pd(x + j, xv);
        _mm256_storeu_pd(y + j, yv);
      }
    }
  }
  smallStage<true>(a, n, 2, w + m, wq + m, c);
  m <<= 1;
  smallStage<true>(a, n, 1, w + m, wq + m, c);
  storeAll(words, n, c);
}

void inverseNtt(uint64_t* words, size_t n, uint64_t q, const double* w, const double* wq, uint64_t nInv,
                uint64_t lastInv) {
  const Consts c = makeConsts(q);
  loadAll(words, n);
  double* a = asDouble(words);
  // Stages of distance 1 and 2 (twiddles of stage m at w[m/2 ..]).
  smallStage<false>(a, n, 1, w + n / 2, wq + n / 2, c);
  smallStage<false>(a, n, 2, w + n / 4, wq + n / 4, c);
  size_t t = 4;
  for (size_t m = n >> 2; m > 2; m >>= 1, t <<= 1) {
    const size_t h = m >> 1;
    for (size_t i = 0; i < h; ++i) {
      const __m256d wv = _mm256_set1_pd(w[h + i]), wvq = _mm256_set1_pd(wq[h + i]);
      double* x = a + 2 * i * t;
      double* y = x + t;
      for (size_t j = 0; j < t; j += 4) {
        __m256d xv = _mm256_loadu_pd(x + j), yv = _mm256_loadu_pd(y + j);
        invButterfly(xv, yv, wv, wvq, c);
        _mm256_storeu_pd(x + j, xv);
        _mm256_storeu_pd(y + j, yv);
      }
    }
  }
  // Last stage merged with the scaling by 1/n, and the way back to words.
  const double qd = static_cast<double>(q);
  const __m256d ni = _mm256_set1_pd(static_cast<double>(nInv));
  const __m256d niq = _mm256_set1_pd(static_cast<double>(nInv) / qd);
  const __m256d li = _mm256_set1_pd(static_cast<double>(lastInv));
  const __m256d liq = _mm256_set1_pd(static_cast<double>(lastInv) / qd);
  double* x = a;
  double* y = a + t;
  for (size_t j = 0; j < t; j += 4) {
    const __m256d xv = _mm256_loadu_pd(x + j), yv = _mm256_loadu_pd(y + j);
    const __m256d s = mulModC(_mm256_add_pd(xv, yv), ni, niq, c);
    const __m256d d = mulModC(_mm256_sub_pd(xv, yv), li, liq, c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + j), toInt(normalize(s, c)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + t + j), toInt(normalize(d, c)));
  }
}

void subMulConst(const uint64_t* x, const uint64_t* y, uint64_t w, uint64_t* out, size_t n, uint64_t q) {
  const Consts c = makeConsts(q);
  const __m256d wv = _mm256_set1_pd(static_cast<double>(w));
  const __m256d wq = _mm256_set1_pd(static_cast<double>(w) / static_cast<double>(q));
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m256d xv = toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + j)));
    const __m256d yv = toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + j)));
    const __m256d r = mulModC(_mm256_sub_pd(xv, yv), wv, wq, c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), toInt(normalize(r, c)));
  }
  for (; j < n; ++j) {
    const unsigned __int128 p = static_cast<unsigned __int128>(x[j] + q - y[j]) * w;
    out[j] = static_cast<uint64_t>(p % q);
  }
}

void subReduce(const uint64_t* src, uint64_t shift, uint64_t* out, size_t n, uint64_t q) {
  const Consts c = makeConsts(q);
  const __m256d sh = _mm256_set1_pd(static_cast<double>(shift));
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m256d v = _mm256_sub_pd(toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + j))), sh);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), toInt(normalize(v, c)));
  }
  for (; j < n; ++j) out[j] = (src[j] % q + q - shift % q) % q;
}

void mulMod(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, uint64_t q) {
  const Consts c = makeConsts(q);
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m256d av = toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j)));
    const __m256d bv = toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j)));
    const __m256d r = mulModC(av, bv, _mm256_mul_pd(bv, c.qInv), c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), toInt(normalize(r, c)));
  }
  for (; j < n; ++j) out[j] = static_cast<uint64_t>(static_cast<unsigned __int128>(a[j]) * b[j] % q);
}

void dotPairs(const uint64_t* const* x, const uint64_t* const* b, const uint64_t* const* a, size_t terms,
              uint64_t* out0, uint64_t* out1, size_t n, uint64_t q) {
  const Consts c = makeConsts(q);
  size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    __m256d s0 = c.zero, s1 = c.zero;
    for (size_t d = 0; d < terms; ++d) {
      const __m256d xv = toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[d] + t)));
      const __m256d bv = toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b[d] + t)));
      const __m256d av = toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a[d] + t)));
      const __m256d xq = _mm256_mul_pd(xv, c.qInv);
      // Each product in [-q, q]: four of them are summed before a reduction.
      s0 = _mm256_add_pd(s0, mulModC(bv, xv, xq, c));
      s1 = _mm256_add_pd(s1, mulModC(av, xv, xq, c));
      if ((d & 3) == 3) {
        s0 = reduceC(s0, c);
        s1 = reduceC(s1, c);
      }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out0 + t), toInt(normalize(s0, c)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out1 + t), toInt(normalize(s1, c)));
  }
  for (; t < n; ++t) {
    unsigned __int128 acc0 = 0, acc1 = 0;
    for (size_t d = 0; d < terms; ++d) {
      acc0 += static_cast<unsigned __int128>(x[d][t]) * b[d][t] % q;
      acc1 += static_cast<unsigned __int128>(x[d][t]) * a[d][t] % q;
    }
    out0[t] = static_cast<uint64_t>(acc0 % q);
    out1[t] = static_cast<uint64_t>(acc1 % q);
  }
}

void dotConst(const uint64_t* const* src, int srcBits, const uint64_t* cst, size_t terms, uint64_t* out, size_t n,
              uint64_t q) {
  const Consts c = makeConsts(q);
  const bool split = srcBits > 50;
  const double qd = static_cast<double>(q);
  // Per term: the constant, its quotient by q, and for split sources the
  // constant times 2^32 mod q with its quotient.
  double w[64], wq[64], wh[64], whq[64];
  size_t done = 0;
  while (done < terms) {
    const size_t count = terms - done < 64 ? terms - done : 64;
    for (size_t i = 0; i < count; ++i) {
      w[i] = static_cast<double>(cst[done + i]);
      wq[i] = w[i] / qd;
      const uint64_t high = static_cast<uint64_t>((static_cast<unsigned __int128>(cst[done + i]) << 32) % q);
      wh[i] = static_cast<double>(high);
      whq[i] = wh[i] / qd;
    }
    const __m256i lowMask = _mm256_set1_epi64x(0xffffffffLL);
    size_t t = 0;
    for (; t + 4 <= n; t += 4) {
      __m256d s = done ? toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + t))) : c.zero;
      for (size_t i = 0; i < count; ++i) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[done + i] + t));
        if (split) {
          const __m256d lo = toDouble(_mm256_and_si256(v, lowMask));
          const __m256d hi = toDouble(_mm256_srli_epi64(v, 32));
          s = _mm256_add_pd(s, mulModC(lo, _mm256_set1_pd(w[i]), _mm256_set1_pd(wq[i]), c));
          s = _mm256_add_pd(s, mulModC(hi, _mm256_set1_pd(wh[i]), _mm256_set1_pd(whq[i]), c));
          s = reduceC(s, c);
        } else {
          s = _mm256_add_pd(s, mulModC(toDouble(v), _mm256_set1_pd(w[i]), _mm256_set1_pd(wq[i]), c));
          if ((i & 1) == 1) s = reduceC(s, c);
        }
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + t), toInt(normalize(s, c)));
    }
    for (; t < n; ++t) {
      unsigned __int128 acc = done ? out[t] : 0;
      for (size_t i = 0; i < count; ++i) acc += static_cast<unsigned __int128>(src[done + i][t]) * cst[done + i] % q;
      out[t] = static_cast<uint64_t>(acc % q);
    }
    done += count;
  }
}

}  // namespace tilecrypt::engine::avx2

TC_TARGET_REGION_END
#else

namespace tilecrypt::engine::avx2 {
void forwardNtt(uint64_t*, size_t, uint64_t, const double*, const double*) {}
void inverseNtt(uint64_t*, size_t, uint64_t, const double*, const double*, uint64_t, uint64_t) {}
void subMulConst(const uint64_t*, const uint64_t*, uint64_t, uint64_t*, size_t, uint64_t) {}
void subReduce(const uint64_t*, uint64_t, uint64_t*, size_t, uint64_t) {}
void mulMod(const uint64_t*, const uint64_t*, uint64_t*, size_t, uint64_t) {}
void dotPairs(const uint64_t* const*, const uint64_t* const*, const uint64_t* const*, size_t, uint64_t*, uint64_t*,
              size_t, uint64_t) {}
void dotConst(const uint64_t* const*, int, const uint64_t*, size_t, uint64_t*, size_t, uint64_t) {}
}  // namespace tilecrypt::engine::avx2

#endif
