#ifndef TILECRYPT_ENGINE_KERNELSIFMA_H
#define TILECRYPT_ENGINE_KERNELSIFMA_H

// AVX-512 IFMA kernels for element-wise modular arithmetic modulo primes
// below 2^50. Callable only when cpuHasAvx512Ifma() is true.
//
// Products are accumulated as separate sums of their low and high 52-bit
// halves; a sum v is then reduced modulo p by a Barrett step on
// z = floor(v / 2^(b-2)) (b = bit size of p), which must stay below 2^52.

#include <cstddef>
#include <cstdint>

namespace tilecrypt::engine::ifma {

struct Reducer {
  uint64_t p = 0;
  uint64_t ratio = 0;  // floor(2^(52 + shift) / p)
  int shift = 0;       // bits(p) - 2
  int bits = 0;
};

// p must be below 2^50.
Reducer makeReducer(uint64_t p);

// True when sums of `terms` products of two values below 2^aBits and p can
// be reduced (z below 2^52).
inline bool fits(const Reducer& r, int aBits, size_t terms) {
  int logTerms = 0;
  while ((size_t{1} << logTerms) < terms) ++logTerms;
  return r.p != 0 && aBits + r.bits + logTerms - r.shift <= 52;
}

// out[t] = sum_i src[i][t] * c[i] mod p, for sources below 2^52 (`split`:
// sources below 2^64 taken as two 32-bit halves, with cHigh[i] = c[i]*2^32 mod p).
void dotConst(const uint64_t* const* src, const uint64_t* c, const uint64_t* cHigh, size_t terms, bool split,
              uint64_t* out, size_t n, const Reducer& r);

// out0[t] = sum_d x[d][t] * b[d][t], out1[t] = sum_d x[d][t] * a[d][t], mod p.
void dotPairs(const uint64_t* const* x, const uint64_t* const* b, const uint64_t* const* a, size_t terms,
              uint64_t* out0, uint64_t* out1, size_t n, const Reducer& r);

// out[t] = a[t] * b[t] mod p (a, b < p).
void mulMod(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, const Reducer& r);

// out[t] = (x[t] + p - y[t]) * w mod p with w52 = floor(w * 2^52 / p); x, y < p.
void subMulConst(const uint64_t* x, const uint64_t* y, uint64_t w, uint64_t w52, uint64_t* out, size_t n,
                 uint64_t p);

// Tensor product of (a0, a1) and (b0, b1): r0 = a0 b0, r1 = a0 b1 + a1 b0, r2 = a1 b1.
void tensor(const uint64_t* a0, const uint64_t* a1, const uint64_t* b0, const uint64_t* b1, uint64_t* r0,
            uint64_t* r1, uint64_t* r2, size_t n, const Reducer& r);

}  // namespace tilecrypt::engine::ifma

#endif
