#ifndef TILECRYPT_ENGINE_KERNELSAVX2_H
#define TILECRYPT_ENGINE_KERNELSAVX2_H

// AVX2 + FMA kernels in double precision for primes below 2^50, callable
// only when cpuHasAvx2Fma() is true. Residues travel as exact integers in
// doubles: a product y * w is split exactly into hi + lo by one FMA, and its
// remainder is y * w - round(y * w / q) * q, centred in (-q, q). On
// processors without a 64-bit vector multiply (AVX2 alone) this beats the
// scalar 64-bit Shoup arithmetic several times over.
//
// Twiddle tables hold w and w / q as doubles, in the order of the portable
// transform's tables, then passed through arrangeTwiddles.

#include <cstddef>
#include <cstdint>

namespace tilecrypt::engine::avx2 {

// Moduli strictly below this bound only.
constexpr uint64_t kMaxFmaModulus = uint64_t{1} << 50;

// Puts a twiddle table (n doubles, portable order) in the order the
// transforms below read it.
void arrangeTwiddles(double* w, size_t n);

// Steps fused into a forward transform (each may be absent).
struct ForwardSteps {
  // Input: the transform of (src[t] - shift) mod q instead of a's words
  // (src[t] and shift below 2^50; a is then only written).
  const uint64_t* src = nullptr;
  uint64_t shift = 0;
  // Output: out[t] = (subFrom[t] - result[t]) * mul mod q, plus out[t] when
  // `add` (values below q; out may alias subFrom); a is then left unspecified.
  const uint64_t* subFrom = nullptr;
  uint64_t mul = 0;
  uint64_t* out = nullptr;
  bool add = false;
};

// Same transforms as NttTables::forward / inverse (n >= 16, input and
// output in [0, q)), the forward one with optional fused steps.
void forwardNtt(uint64_t* a, size_t n, uint64_t q, const double* w, const double* wq,
                const ForwardSteps* steps = nullptr);
void inverseNtt(uint64_t* a, size_t n, uint64_t q, const double* w, const double* wq, uint64_t nInv,
                uint64_t lastInv);

// out[t] = (x[t] - y[t]) * w mod q, for x, y < q (out may alias x or y).
void subMulConst(const uint64_t* x, const uint64_t* y, uint64_t w, uint64_t* out, size_t n, uint64_t q);

// out[t] = a[t] * b[t] mod q (a, b < q; out may alias a or b).
void mulMod(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, uint64_t q);

// r0 = a0 * b0, r1 = a0 * b1 + a1 * b0, r2 = a1 * b1 mod q (values below q;
// each output may alias an input: every value is read before it is written).
void tensor(const uint64_t* a0, const uint64_t* a1, const uint64_t* b0, const uint64_t* b1, uint64_t* r0,
            uint64_t* r1, uint64_t* r2, size_t n, uint64_t q);

// out0[t] = sum_d x[d][t] * b[d][t], out1[t] = sum_d x[d][t] * a[d][t], mod
// q, for values below q.
void dotPairs(const uint64_t* const* x, const uint64_t* const* b, const uint64_t* const* a, size_t terms,
              uint64_t* out0, uint64_t* out1, size_t n, uint64_t q);

// out[t] = sum_i src[i][t] * c[i] mod q for c[i] < q and sources below
// 2^srcBits (up to 64: wider sources are taken as two halves).
void dotConst(const uint64_t* const* src, int srcBits, const uint64_t* c, size_t terms, uint64_t* out, size_t n,
              uint64_t q);

}  // namespace tilecrypt::engine::avx2

#endif
