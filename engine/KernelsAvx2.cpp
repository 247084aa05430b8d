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
inline __m256d mulModC(__m256d y, __m256d w, __m256d wq, const Consts c) {
  const __m256d hi = _mm256_mul_pd(y, w);
  const __m256d lo = _mm256_fmsub_pd(y, w, hi);
  const __m256d qt = roundNearest(_mm256_mul_pd(y, wq));
  return _mm256_add_pd(_mm256_fnmadd_pd(qt, c.q, hi), lo);
}

// x - round(x / q) * q: |x| <= 4q gives a result in [-q/2 - 1, q/2 + 1].
inline __m256d reduceC(__m256d x, const Consts c) {
  return _mm256_fnmadd_pd(roundNearest(_mm256_mul_pd(x, c.qInv)), c.q, x);
}

// Centred value (|x| <= 4q) to [0, q).
inline __m256d normalize(__m256d x, const Consts c) {
  const __m256d r = reduceC(x, c);
  return _mm256_add_pd(r, _mm256_and_pd(_mm256_cmp_pd(r, c.zero, _CMP_LT_OQ), c.q));
}

// Value in (-q, q) to [0, q).
inline __m256d normalizeSmall(__m256d x, const Consts c) {
  return _mm256_add_pd(x, _mm256_and_pd(_mm256_cmp_pd(x, c.zero, _CMP_LT_OQ), c.q));
}

// Cooley-Tukey butterfly. Reduced: x, y in [-1.5q, 1.5q] stay there. Lazy
// (q < kLazyFmaModulus): x is not reduced and values grow by at most 0.52q
// per stage, below 11q after 17 stages, where the products stay exact and
// within [-0.52q, 0.52q].
template <bool Lazy>
inline void fwdButterfly(__m256d& x, __m256d& y, __m256d w, __m256d wq, const Consts c) {
  const __m256d u = Lazy ? x : reduceC(x, c);
  const __m256d v = mulModC(y, w, wq, c);
  x = _mm256_add_pd(u, v);
  y = _mm256_sub_pd(u, v);
}

// Gentleman-Sande butterfly. Reduced: x, y in [-q, q] stay there. Lazy: the
// sum is left as it is; the caller reduces every other stage (see
// inverseUnit).
template <bool Lazy>
inline void invButterfly(__m256d& x, __m256d& y, __m256d w, __m256d wq, const Consts c) {
  const __m256d s = _mm256_add_pd(x, y);
  const __m256d d = _mm256_sub_pd(x, y);
  x = Lazy ? s : reduceC(s, c);
  y = mulModC(d, w, wq, c);
}

inline double* asDouble(uint64_t* a) { return reinterpret_cast<double*>(a); }

// Four values at p: words in [0, q) converted, or doubles.
template <bool FromWords>
inline __m256d loadValues(const double* p) {
  if (FromWords) return toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  return _mm256_loadu_pd(p);
}

// Centred values back to words in [0, q).
inline void storeWords(double* p, __m256d v, const Consts c) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), toInt(normalize(v, c)));
}

inline __m256d splat(const double* p) { return _mm256_broadcast_sd(p); }

// 4 x 4 transpose (its own inverse): rows a0..a3, a4..a7, a8..a11, a12..a15
// become a0 a4 a8 a12, a1 a5 a9 a13, ...; no lane-crossing permutes.
inline void transpose4(__m256d& v0, __m256d& v1, __m256d& v2, __m256d& v3) {
  const __m256d u0 = _mm256_unpacklo_pd(v0, v1);
  const __m256d u1 = _mm256_unpackhi_pd(v0, v1);
  const __m256d u2 = _mm256_unpacklo_pd(v2, v3);
  const __m256d u3 = _mm256_unpackhi_pd(v2, v3);
  v0 = _mm256_insertf128_pd(u0, _mm256_castpd256_pd128(u2), 1);
  v1 = _mm256_insertf128_pd(u1, _mm256_castpd256_pd128(u3), 1);
  v2 = _mm256_insertf128_pd(u2, _mm256_extractf128_pd(u0, 1), 0);
  v3 = _mm256_insertf128_pd(u3, _mm256_extractf128_pd(u1, 1), 0);
}

// The twiddles of the stages of distance 8, 4, 2 and 1 (groups of the
// 16-value block k), read by the four stages every transform keeps in
// registers; the distance-1 table is arranged by arrangeTwiddles.
struct LowStages {
  const double *w8, *w8q, *w4, *w4q, *w2, *w2q, *w1, *w1q;
  LowStages(const double* w, const double* wq, size_t n)
      : w8(w + n / 16), w8q(wq + n / 16), w4(w + n / 8), w4q(wq + n / 8), w2(w + n / 4), w2q(wq + n / 4),
        w1(w + n / 2), w1q(wq + n / 2) {}
};

// Where a forward transform reads its input: doubles or words in place, or
// words of another array minus a shift, reduced.
struct DoublesIn {
  __m256d operator()(const double* p) const { return _mm256_loadu_pd(p); }
};

struct WordsIn {
  __m256d operator()(const double* p) const { return loadValues<true>(p); }
};

struct ShiftedIn {
  const double* base;
  const uint64_t* src;
  __m256d shift;
  Consts c;
  __m256d operator()(const double* p) const {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + (p - base)));
    return reduceC(_mm256_sub_pd(toDouble(x), shift), c);
  }
};

// Where its last pass writes: words in place, or (e - result) * mul (plus
// out when Add) to out.
struct WordsOut {
  Consts c;
  void operator()(double* p, __m256d v) const { storeWords(p, v, c); }
};

// Lazy: |e - result| < 12q for q < 2^46, so the product lies in (-q, q).
template <bool Add, bool Lazy>
struct SubMulOut {
  const double* base;
  const uint64_t* e;
  uint64_t* out;
  __m256d mul, mulq;
  Consts c;
  void operator()(double* p, __m256d v) const {
    const size_t i = static_cast<size_t>(p - base);
    const __m256d ev = toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + i)));
    __m256d r = mulModC(_mm256_sub_pd(ev, v), mul, mulq, c);
    if (Add) r = _mm256_add_pd(r, toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + i))));
    r = !Add && Lazy ? normalizeSmall(r, c) : normalize(r, c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), toInt(r));
  }
};

// Forward stages of distance 8, 4, 2, 1 on each block of 16 values, in
// registers, and the way out.
template <bool Lazy, class In, class Out>
void forwardLowStages(double* a, size_t n, const LowStages s, const In in, const Out out, const Consts c) {
  for (size_t k = 0, b = 0; b < n; ++k, b += 16) {
    double* p = a + b;
    __m256d v0 = in(p), v1 = in(p + 4), v2 = in(p + 8), v3 = in(p + 12);
    const __m256d w8 = splat(s.w8 + k), w8q = splat(s.w8q + k);
    fwdButterfly<Lazy>(v0, v2, w8, w8q, c);
    fwdButterfly<Lazy>(v1, v3, w8, w8q, c);
    fwdButterfly<Lazy>(v0, v1, splat(s.w4 + 2 * k), splat(s.w4q + 2 * k), c);
    fwdButterfly<Lazy>(v2, v3, splat(s.w4 + 2 * k + 1), splat(s.w4q + 2 * k + 1), c);
    transpose4(v0, v1, v2, v3);
    const __m256d w2 = _mm256_loadu_pd(s.w2 + 4 * k), w2q = _mm256_loadu_pd(s.w2q + 4 * k);
    fwdButterfly<Lazy>(v0, v2, w2, w2q, c);
    fwdButterfly<Lazy>(v1, v3, w2, w2q, c);
    fwdButterfly<Lazy>(v0, v1, _mm256_loadu_pd(s.w1 + 8 * k), _mm256_loadu_pd(s.w1q + 8 * k), c);
    fwdButterfly<Lazy>(v2, v3, _mm256_loadu_pd(s.w1 + 8 * k + 4), _mm256_loadu_pd(s.w1q + 8 * k + 4), c);
    transpose4(v0, v1, v2, v3);
    out(p, v0);
    out(p + 4, v1);
    out(p + 8, v2);
    out(p + 12, v3);
  }
}

// Forward stages of distance t and t/2 (t >= 16) over 4 quarter blocks.
template <bool Lazy, class In>
void forwardPair(double* a, size_t m, size_t t, const double* w, const double* wq, const In in, const Consts c) {
  const size_t h = t >> 1;
  for (size_t i = 0; i < m; ++i) {
    const __m256d w1 = splat(w + m + i), w1q = splat(wq + m + i);
    const __m256d w2 = splat(w + 2 * (m + i)), w2q = splat(wq + 2 * (m + i));
    const __m256d w3 = splat(w + 2 * (m + i) + 1), w3q = splat(wq + 2 * (m + i) + 1);
    double* x0 = a + 2 * i * t;
    double* x1 = x0 + h;
    double* x2 = x0 + t;
    double* x3 = x2 + h;
    for (size_t j = 0; j < h; j += 4) {
      __m256d v0 = in(x0 + j), v1 = in(x1 + j), v2 = in(x2 + j), v3 = in(x3 + j);
      fwdButterfly<Lazy>(v0, v2, w1, w1q, c);
      fwdButterfly<Lazy>(v1, v3, w1, w1q, c);
      fwdButterfly<Lazy>(v0, v1, w2, w2q, c);
      fwdButterfly<Lazy>(v2, v3, w3, w3q, c);
      _mm256_storeu_pd(x0 + j, v0);
      _mm256_storeu_pd(x1 + j, v1);
      _mm256_storeu_pd(x2 + j, v2);
      _mm256_storeu_pd(x3 + j, v3);
    }
  }
}

// The stages from distance t down (m groups), the first pass reading `in`.
template <bool Lazy, class In, class Out>
void forwardFrom(double* a, size_t n, size_t m, size_t t, const double* w, const double* wq, const In in,
                 const Out out, const Consts c) {
  const LowStages s(w, wq, n);
  if (t < 16) {
    forwardLowStages<Lazy>(a, n, s, in, out, c);
    return;
  }
  forwardPair<Lazy>(a, m, t, w, wq, in, c);
  for (m <<= 2, t >>= 2; t >= 16; m <<= 2, t >>= 2) forwardPair<Lazy>(a, m, t, w, wq, DoublesIn(), c);
  forwardLowStages<Lazy>(a, n, s, DoublesIn(), out, c);
}

template <bool Lazy, class In, class Out>
void forwardImpl(double* a, size_t n, const double* w, const double* wq, const In in, const Out out,
                 const Consts c) {
  int logn = 0;
  while ((size_t{1} << logn) < n) ++logn;
  const size_t t = n >> 1;
  if ((logn - 4) % 2 == 0) {
    forwardFrom<Lazy>(a, n, 1, t, w, wq, in, out, c);
    return;
  }
  // An odd count of stages above the last four: the first alone.
  const __m256d w1 = splat(w + 1), w1q = splat(wq + 1);
  for (size_t j = 0; j < t; j += 4) {
    __m256d x = in(a + j), y = in(a + t + j);
    fwdButterfly<Lazy>(x, y, w1, w1q, c);
    _mm256_storeu_pd(a + j, x);
    _mm256_storeu_pd(a + t + j, y);
  }
  forwardFrom<Lazy>(a, n, 2, t >> 1, w, wq, DoublesIn(), out, c);
}

template <bool Lazy, class In>
void forwardOut(double* a, size_t n, uint64_t q, const double* w, const double* wq, const In in,
                const ForwardSteps* f, const Consts c) {
  if (!f || !f->out) {
    forwardImpl<Lazy>(a, n, w, wq, in, WordsOut{c}, c);
    return;
  }
  const __m256d mul = _mm256_set1_pd(static_cast<double>(f->mul));
  const __m256d mulq = _mm256_set1_pd(static_cast<double>(f->mul) / static_cast<double>(q));
  if (f->add) forwardImpl<Lazy>(a, n, w, wq, in, SubMulOut<true, Lazy>{a, f->subFrom, f->out, mul, mulq, c}, c);
  else forwardImpl<Lazy>(a, n, w, wq, in, SubMulOut<false, Lazy>{a, f->subFrom, f->out, mul, mulq, c}, c);
}

template <bool Lazy>
void forwardIn(uint64_t* words, size_t n, uint64_t q, const double* w, const double* wq, const ForwardSteps* f) {
  const Consts c = makeConsts(q);
  double* a = asDouble(words);
  if (f && f->src) {
    const ShiftedIn in{a, f->src, _mm256_set1_pd(static_cast<double>(f->shift)), c};
    forwardOut<Lazy>(a, n, q, w, wq, in, f, c);
  } else {
    forwardOut<Lazy>(a, n, q, w, wq, WordsIn(), f, c);
  }
}

// Two inverse stages on x0..x3 (distances d and 2d): (x0, x1) with wa,
// (x2, x3) with wb, then (x0, x2) and (x1, x3) with wc. Lazy: only x0 is
// reduced, which keeps every value within 1.2q whatever the input bound
// (at most 1.2q, or q for words).
template <bool Lazy>
inline void inverseUnit(__m256d& x0, __m256d& x1, __m256d& x2, __m256d& x3, __m256d wa, __m256d waq, __m256d wb,
                        __m256d wbq, __m256d wc, __m256d wcq, const Consts c) {
  invButterfly<Lazy>(x0, x1, wa, waq, c);
  invButterfly<Lazy>(x2, x3, wb, wbq, c);
  invButterfly<Lazy>(x0, x2, wc, wcq, c);
  invButterfly<Lazy>(x1, x3, wc, wcq, c);
  if (Lazy) x0 = reduceC(x0, c);
}

// The last inverse stage (distance t, one group) merged with the scaling by
// 1/n: x = (x + y) / n, y = (x - y) * lastInv; the sums are within 2q
// (reduced) or 4.8q (lazy), so both products lie in (-q, q).
struct Scaling {
  __m256d ni, niq, li, liq;
  Scaling(uint64_t q, uint64_t nInv, uint64_t lastInv) {
    const double qd = static_cast<double>(q);
    ni = _mm256_set1_pd(static_cast<double>(nInv));
    niq = _mm256_set1_pd(static_cast<double>(nInv) / qd);
    li = _mm256_set1_pd(static_cast<double>(lastInv));
    liq = _mm256_set1_pd(static_cast<double>(lastInv) / qd);
  }
  void apply(__m256d& x, __m256d& y, const Consts c) const {
    const __m256d s = _mm256_add_pd(x, y), d = _mm256_sub_pd(x, y);
    x = mulModC(s, ni, niq, c);
    y = mulModC(d, li, liq, c);
  }
  // Applies and stores both as words.
  void store(double* px, double* py, __m256d x, __m256d y, const Consts c) const {
    apply(x, y, c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(px), toInt(normalizeSmall(x, c)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(py), toInt(normalizeSmall(y, c)));
  }
};

// Inverse stages of distance 1, 2, 4, 8 on each block of 16 words, in
// registers (the last of them scaled when n = 16).
template <bool Lazy>
void inverseLowStages(double* a, size_t n, const LowStages s, const Scaling sc, const Consts c) {
  const bool last = n == 16;
  for (size_t k = 0, b = 0; b < n; ++k, b += 16) {
    double* p = a + b;
    __m256d v0 = loadValues<true>(p), v1 = loadValues<true>(p + 4);
    __m256d v2 = loadValues<true>(p + 8), v3 = loadValues<true>(p + 12);
    transpose4(v0, v1, v2, v3);
    const __m256d w2 = _mm256_loadu_pd(s.w2 + 4 * k), w2q = _mm256_loadu_pd(s.w2q + 4 * k);
    inverseUnit<Lazy>(v0, v1, v2, v3, _mm256_loadu_pd(s.w1 + 8 * k), _mm256_loadu_pd(s.w1q + 8 * k),
                      _mm256_loadu_pd(s.w1 + 8 * k + 4), _mm256_loadu_pd(s.w1q + 8 * k + 4), w2, w2q, c);
    transpose4(v0, v1, v2, v3);
    const __m256d w8 = splat(s.w8 + k), w8q = splat(s.w8q + k);
    if (last) {
      invButterfly<Lazy>(v0, v1, splat(s.w4 + 2 * k), splat(s.w4q + 2 * k), c);
      invButterfly<Lazy>(v2, v3, splat(s.w4 + 2 * k + 1), splat(s.w4q + 2 * k + 1), c);
      sc.store(p, p + 8, v0, v2, c);
      sc.store(p + 4, p + 12, v1, v3, c);
      continue;
    }
    inverseUnit<Lazy>(v0, v1, v2, v3, splat(s.w4 + 2 * k), splat(s.w4q + 2 * k), splat(s.w4 + 2 * k + 1),
                      splat(s.w4q + 2 * k + 1), w8, w8q, c);
    _mm256_storeu_pd(p, v0);
    _mm256_storeu_pd(p + 4, v1);
    _mm256_storeu_pd(p + 8, v2);
    _mm256_storeu_pd(p + 12, v3);
  }
}

// Inverse stages of distance t and 2t (t >= 16) over blocks of 4t values;
// Last: 4t = n, the second stage scaled and the values stored as words.
template <bool Lazy, bool Last>
void inversePair(double* a, size_t n, size_t t, const double* w, const double* wq, const Scaling sc,
                 const Consts c) {
  const size_t h = n / (2 * t);
  for (size_t i = 0; i < n / (4 * t); ++i) {
    const __m256d wa = splat(w + h + 2 * i), waq = splat(wq + h + 2 * i);
    const __m256d wb = splat(w + h + 2 * i + 1), wbq = splat(wq + h + 2 * i + 1);
    const __m256d wc = splat(w + h / 2 + i), wcq = splat(wq + h / 2 + i);
    double* x0 = a + 4 * t * i;
    double* x1 = x0 + t;
    double* x2 = x1 + t;
    double* x3 = x2 + t;
    for (size_t j = 0; j < t; j += 4) {
      __m256d v0 = _mm256_loadu_pd(x0 + j), v1 = _mm256_loadu_pd(x1 + j);
      __m256d v2 = _mm256_loadu_pd(x2 + j), v3 = _mm256_loadu_pd(x3 + j);
      if (Last) {
        invButterfly<Lazy>(v0, v1, wa, waq, c);
        invButterfly<Lazy>(v2, v3, wb, wbq, c);
        sc.store(x0 + j, x2 + j, v0, v2, c);
        sc.store(x1 + j, x3 + j, v1, v3, c);
      } else {
        inverseUnit<Lazy>(v0, v1, v2, v3, wa, waq, wb, wbq, wc, wcq, c);
        _mm256_storeu_pd(x0 + j, v0);
        _mm256_storeu_pd(x1 + j, v1);
        _mm256_storeu_pd(x2 + j, v2);
        _mm256_storeu_pd(x3 + j, v3);
      }
    }
  }
}

template <bool Lazy>
void inverseImpl(uint64_t* words, size_t n, uint64_t q, const double* w, const double* wq, uint64_t nInv,
                 uint64_t lastInv) {
  const Consts c = makeConsts(q);
  const Scaling sc(q, nInv, lastInv);
  double* a = asDouble(words);
  inverseLowStages<Lazy>(a, n, LowStages(w, wq, n), sc, c);
  if (n == 16) return;
  size_t t = 16;
  // Pairs of stages while more than two remain, then the last two (or one)
  // with the scaling.
  for (; 4 * t < n; t <<= 2) inversePair<Lazy, false>(a, n, t, w, wq, sc, c);
  if (4 * t == n) {
    inversePair<Lazy, true>(a, n, t, w, wq, sc, c);
    return;
  }
  double* x = a;
  double* y = a + t;
  for (size_t j = 0; j < t; j += 4) {
    sc.store(x + j, y + j, _mm256_loadu_pd(x + j), _mm256_loadu_pd(y + j), c);
  }
}

// Lazy butterflies for moduli below this (and n <= 2^17).
constexpr uint64_t kLazyFmaModulus = uint64_t{1} << 46;

inline bool lazyFits(size_t n, uint64_t q) { return q < kLazyFmaModulus && n <= (size_t{1} << 17); }

}  // namespace

void arrangeTwiddles(double* w, size_t n) {
  // The distance-1 stage reads its groups 8k .. 8k + 7 as evens, then odds.
  for (size_t b = n / 2; b < n; b += 8) {
    double e[8];
    for (size_t i = 0; i < 8; ++i) e[i] = w[b + i];
    for (size_t i = 0; i < 4; ++i) {
      w[b + i] = e[2 * i];
      w[b + 4 + i] = e[2 * i + 1];
    }
  }
}

void forwardNtt(uint64_t* words, size_t n, uint64_t q, const double* w, const double* wq, const ForwardSteps* steps) {
  if (lazyFits(n, q)) forwardIn<true>(words, n, q, w, wq, steps);
  else forwardIn<false>(words, n, q, w, wq, steps);
}

void inverseNtt(uint64_t* words, size_t n, uint64_t q, const double* w, const double* wq, uint64_t nInv,
                uint64_t lastInv) {
  if (lazyFits(n, q)) inverseImpl<true>(words, n, q, w, wq, nInv, lastInv);
  else inverseImpl<false>(words, n, q, w, wq, nInv, lastInv);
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

void tensor(const uint64_t* a0, const uint64_t* a1, const uint64_t* b0, const uint64_t* b1, uint64_t* r0,
            uint64_t* r1, uint64_t* r2, size_t n, uint64_t q) {
  const Consts c = makeConsts(q);
  size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    const __m256d x0 = toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a0 + t)));
    const __m256d x1 = toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a1 + t)));
    const __m256d y0 = toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b0 + t)));
    const __m256d y1 = toDouble(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b1 + t)));
    const __m256d y0q = _mm256_mul_pd(y0, c.qInv), y1q = _mm256_mul_pd(y1, c.qInv);
    const __m256d p0 = mulModC(x0, y0, y0q, c);
    const __m256d p1 = _mm256_add_pd(mulModC(x0, y1, y1q, c), mulModC(x1, y0, y0q, c));
    const __m256d p2 = mulModC(x1, y1, y1q, c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r0 + t), toInt(normalize(p0, c)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r1 + t), toInt(normalize(p1, c)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r2 + t), toInt(normalize(p2, c)));
  }
  for (; t < n; ++t) {
    const unsigned __int128 x0 = a0[t], x1 = a1[t], y0 = b0[t], y1 = b1[t];
    r0[t] = static_cast<uint64_t>(x0 * y0 % q);
    r1[t] = static_cast<uint64_t>((x0 * y1 % q + x1 * y0 % q) % q);
    r2[t] = static_cast<uint64_t>(x1 * y1 % q);
  }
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
void arrangeTwiddles(double*, size_t) {}
void forwardNtt(uint64_t*, size_t, uint64_t, const double*, const double*, const ForwardSteps*) {}
void inverseNtt(uint64_t*, size_t, uint64_t, const double*, const double*, uint64_t, uint64_t) {}
void mulMod(const uint64_t*, const uint64_t*, uint64_t*, size_t, uint64_t) {}
void subMulConst(const uint64_t*, const uint64_t*, uint64_t, uint64_t*, size_t, uint64_t) {}
void tensor(const uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, uint64_t*, uint64_t*, uint64_t*,
            size_t, uint64_t) {}
void dotPairs(const uint64_t* const*, const uint64_t* const*, const uint64_t* const*, size_t, uint64_t*, uint64_t*,
              size_t, uint64_t) {}
void dotConst(const uint64_t* const*, int, const uint64_t*, size_t, uint64_t*, size_t, uint64_t) {}
}  // namespace tilecrypt::engine::avx2

#endif
