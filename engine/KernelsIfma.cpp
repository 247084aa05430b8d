// Compiled for AVX-512 IFMA through the target region below; uses nothing but
// intrinsics and raw pointers (see NttIfma.cpp).
#include "engine/KernelsIfma.h"

namespace tilecrypt::engine::ifma {

// Runs outside the AVX-512 target region, so any build can make a reducer. For p = 5: bits = 3,
// shift = 1, ratio = floor(2^53 / 5) = 1801439850948198.
Reducer makeReducer(uint64_t p) {
  Reducer r;
  // Moduli below 4 or at or above 2^50 get a default-constructed Reducer back, with none of the
  // fields below set.
  if (p < 4 || p >= (uint64_t{1} << 50)) return r;
  r.p = p;
  r.bits = 64 - __builtin_clzll(p);
  r.shift = r.bits - 2;
  r.ratio = static_cast<uint64_t>((static_cast<unsigned __int128>(1) << (52 + r.shift)) / p);
  return r;
}

}  // namespace tilecrypt::engine::ifma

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

// Broadcast constants shared by the reducing kernels, built once per call by vconsts from a
// Reducer.
struct V {
  __m512i p, p2, ratio, mask, zero, negP, mask32;
  __m128i shift, shiftUp;
};

inline V vconsts(const Reducer& r) {
  V c;
  c.p = _mm512_set1_epi64(static_cast<long long>(r.p));
  c.p2 = _mm512_set1_epi64(static_cast<long long>(2 * r.p));
  c.ratio = _mm512_set1_epi64(static_cast<long long>(r.ratio));
  c.mask = _mm512_set1_epi64(static_cast<long long>(kMask52));
  c.zero = _mm512_setzero_si512();
  // negP is 2^52 - p, so adding qhat * negP in the low 52 bits subtracts qhat * p modulo 2^52.
  c.negP = _mm512_set1_epi64(static_cast<long long>(((uint64_t{1} << 52) - r.p) & kMask52));
  c.mask32 = _mm512_set1_epi64(0xffffffffLL);
  c.shift = _mm_cvtsi32_si128(r.shift);
  c.shiftUp = _mm_cvtsi32_si128(52 - r.shift);
  return c;
}

// (hi * 2^52 + lo) mod p for accumulated halves.
inline __m512i reduceSums(__m512i lo, __m512i hi, const V& c) {
  // Accumulated madd52lo sums can pass 2^52, so their carries move into hi before lo is masked
  // back to 52 bits; the value is then X = hi * 2^52 + lo.
  hi = _mm512_add_epi64(hi, _mm512_srli_epi64(lo, 52));
  lo = _mm512_and_si512(lo, c.mask);
  // z is X shifted right by `shift`, assembled from both halves.
  __m512i z = _mm512_or_si512(_mm512_sll_epi64(hi, c.shiftUp), _mm512_srl_epi64(lo, c.shift));
  // madd52hi reads only the low 52 bits of z and ratio; the high half of their product is the
  // quotient estimate qhat, close to X / p.
  __m512i qhat = _mm512_madd52hi_epu64(c.zero, z, c.ratio);
  // lo - qhat * p modulo 2^52: only the low bits matter because the true remainder is small, below
  // 4p < 2^52.
  __m512i r = _mm512_madd52lo_epu64(lo, qhat, c.negP);
  r = _mm512_and_si512(r, c.mask);
  // Unsigned min keeps r when r < 2p, because r - 2p then wraps to a huge value; otherwise it
  // takes r - 2p. The next line does the same with p, leaving [0, p).
  r = _mm512_min_epu64(r, _mm512_sub_epi64(r, c.p2));
  return _mm512_min_epu64(r, _mm512_sub_epi64(r, c.p));
}

inline __m512i load(const uint64_t* p) { return _mm512_loadu_si512(p); }
inline void store(uint64_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

}  // namespace

// Eight lanes per step with no tail, so n is expected to be a multiple of 8. The first 16
// constants are broadcast once; later ones are broadcast inside the loop. When split is false,
// cHigh is never read.
void dotConst(const uint64_t* const* src, const uint64_t* c, const uint64_t* cHigh, size_t terms, bool split,
              uint64_t* out, size_t n, const Reducer& r) {
  const V k = vconsts(r);
  __m512i cv[16], ch[16];
  const size_t T = terms < 16 ? terms : 16;
  for (size_t i = 0; i < T; ++i) {
    cv[i] = _mm512_set1_epi64(static_cast<long long>(c[i]));
    ch[i] = _mm512_set1_epi64(static_cast<long long>(split ? cHigh[i] : 0));
  }
  for (size_t t = 0; t < n; t += 8) {
    __m512i lo = k.zero, hi = k.zero;
    for (size_t i = 0; i < terms; ++i) {
      const __m512i ci = i < 16 ? cv[i] : _mm512_set1_epi64(static_cast<long long>(c[i]));
      __m512i x = load(src[i] + t);
      // A source up to 64 bits is taken as 32-bit halves, since madd52 uses only 52 bits of each
      // operand. The high half is multiplied by cHigh[i] in place of c[i].
      if (split) {
        const __m512i chi = i < 16 ? ch[i] : _mm512_set1_epi64(static_cast<long long>(cHigh[i]));
        __m512i xl = _mm512_and_si512(x, k.mask32);
        __m512i xh = _mm512_srli_epi64(x, 32);
        lo = _mm512_madd52lo_epu64(lo, xl, ci);
        hi = _mm512_madd52hi_epu64(hi, xl, ci);
        lo = _mm512_madd52lo_epu64(lo, xh, chi);
        hi = _mm512_madd52hi_epu64(hi, xh, chi);
      } else {
        lo = _mm512_madd52lo_epu64(lo, x, ci);
        hi = _mm512_madd52hi_epu64(hi, x, ci);
      }
    }
    store(out + t, reduceSums(lo, hi, k));
  }
}

// Each x[d] block is loaded once and feeds both sums, which stay unreduced until all terms are
// added.
void dotPairs(const uint64_t* const* x, const uint64_t* const* b, const uint64_t* const* a, size_t terms,
              uint64_t* out0, uint64_t* out1, size_t n, const Reducer& r) {
  const V k = vconsts(r);
  for (size_t t = 0; t < n; t += 8) {
    __m512i lo0 = k.zero, hi0 = k.zero, lo1 = k.zero, hi1 = k.zero;
    for (size_t d = 0; d < terms; ++d) {
      __m512i xv = load(x[d] + t);
      __m512i bv = load(b[d] + t);
      __m512i av = load(a[d] + t);
      lo0 = _mm512_madd52lo_epu64(lo0, xv, bv);
      hi0 = _mm512_madd52hi_epu64(hi0, xv, bv);
      lo1 = _mm512_madd52lo_epu64(lo1, xv, av);
      hi1 = _mm512_madd52hi_epu64(hi1, xv, av);
    }
    store(out0 + t, reduceSums(lo0, hi0, k));
    store(out1 + t, reduceSums(lo1, hi1, k));
  }
}

void mulMod(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, const Reducer& r) {
  const V k = vconsts(r);
  for (size_t t = 0; t < n; t += 8) {
    __m512i av = load(a + t), bv = load(b + t);
    __m512i lo = _mm512_madd52lo_epu64(k.zero, av, bv);
    __m512i hi = _mm512_madd52hi_epu64(k.zero, av, bv);
    store(out + t, reduceSums(lo, hi, k));
  }
}

void subMulConst(const uint64_t* x, const uint64_t* y, uint64_t w, uint64_t w52, uint64_t* out, size_t n,
                 uint64_t p) {
  const __m512i pv = _mm512_set1_epi64(static_cast<long long>(p));
  const __m512i negP = _mm512_set1_epi64(static_cast<long long>(((uint64_t{1} << 52) - p) & kMask52));
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kMask52));
  const __m512i wv = _mm512_set1_epi64(static_cast<long long>(w));
  const __m512i wv52 = _mm512_set1_epi64(static_cast<long long>(w52));
  const __m512i zero = _mm512_setzero_si512();
  for (size_t t = 0; t < n; t += 8) {
    // For x, y < p, d = x + p - y lies in [1, 2p), so it never goes negative.
    __m512i d = _mm512_sub_epi64(_mm512_add_epi64(load(x + t), pv), load(y + t));
    // hi, the high 52 bits of d * w52, serves as the quotient, so that d * w - hi * p, taken mod
    // 2^52, needs only the one conditional subtraction of p below.
    __m512i hi = _mm512_madd52hi_epu64(zero, d, wv52);
    __m512i r = _mm512_madd52lo_epu64(zero, d, wv);
    r = _mm512_and_si512(_mm512_madd52lo_epu64(r, hi, negP), mask);
    store(out + t, _mm512_min_epu64(r, _mm512_sub_epi64(r, pv)));
  }
}

void tensor(const uint64_t* a0, const uint64_t* a1, const uint64_t* b0, const uint64_t* b1, uint64_t* r0,
            uint64_t* r1, uint64_t* r2, size_t n, const Reducer& r) {
  const V k = vconsts(r);
  // All four inputs of a block are loaded before any store, which is why outputs may alias inputs.
  // r1 adds both cross products before a single reduction.
  for (size_t t = 0; t < n; t += 8) {
    __m512i x0 = load(a0 + t), x1 = load(a1 + t), y0 = load(b0 + t), y1 = load(b1 + t);
    __m512i lo = _mm512_madd52lo_epu64(k.zero, x0, y0);
    __m512i hi = _mm512_madd52hi_epu64(k.zero, x0, y0);
    store(r0 + t, reduceSums(lo, hi, k));
    lo = _mm512_madd52lo_epu64(k.zero, x0, y1);
    hi = _mm512_madd52hi_epu64(k.zero, x0, y1);
    lo = _mm512_madd52lo_epu64(lo, x1, y0);
    hi = _mm512_madd52hi_epu64(hi, x1, y0);
    store(r1 + t, reduceSums(lo, hi, k));
    lo = _mm512_madd52lo_epu64(k.zero, x1, y1);
    hi = _mm512_madd52hi_epu64(k.zero, x1, y1);
    store(r2 + t, reduceSums(lo, hi, k));
  }
}

}  // namespace tilecrypt::engine::ifma

TC_TARGET_REGION_END
#else

namespace tilecrypt::engine::ifma {
// These empty bodies are built off x86-64 or without a GNU-compatible compiler. They leave every
// output unwritten.
void dotConst(const uint64_t* const*, const uint64_t*, const uint64_t*, size_t, bool, uint64_t*, size_t,
              const Reducer&) {}
void dotPairs(const uint64_t* const*, const uint64_t* const*, const uint64_t* const*, size_t, uint64_t*,
              uint64_t*, size_t, const Reducer&) {}
void mulMod(const uint64_t*, const uint64_t*, uint64_t*, size_t, const Reducer&) {}
void subMulConst(const uint64_t*, const uint64_t*, uint64_t, uint64_t, uint64_t*, size_t, uint64_t) {}
void tensor(const uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, uint64_t*, uint64_t*, uint64_t*,
            size_t, const Reducer&) {}
}  // namespace tilecrypt::engine::ifma

#endif
