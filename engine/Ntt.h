#ifndef TILECRYPT_ENGINE_NTT_H
#define TILECRYPT_ENGINE_NTT_H

// Negacyclic number-theoretic transform over Z_q[X]/(X^N + 1).
//
// forward() maps coefficients to the values at the odd powers of a primitive
// 2N-th root psi: output index i holds a(psi^(2*bitrev(i) + 1)), where bitrev
// reverses log2(N) bits. inverse() undoes it. Both use Harvey's lazy
// butterflies with precomputed Shoup tables; inputs and outputs are in [0, q).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/Modular.h"

namespace tilecrypt::engine {

// Steps around a forward transform, fused into it where the vector kernels
// allow (the words are the same either way).
struct NttSteps {
  // Input: the transform of (src[j] - shift) mod q instead of a's values,
  // for src[j] and shift below srcBound; a is then only written.
  const uint64_t* src = nullptr;
  uint64_t shift = 0;
  uint64_t srcBound = 0;
  // Output: out[j] = (subFrom[j] - result[j]) * mul mod q, plus out[j] when
  // `add` (values below q; out may alias subFrom); a is then left unspecified.
  const uint64_t* subFrom = nullptr;
  ShoupConst mul;
  uint64_t* out = nullptr;
  bool add = false;
};

class NttTables {
 public:
  // n a power of two >= 2, q prime with q = 1 mod 2n; throws std::invalid_argument otherwise.
  NttTables(size_t n, const Modulus& q);

  size_t size() const { return n_; }
  int logSize() const { return logn_; }
  const Modulus& modulus() const { return mod_; }
  // The primitive 2n-th root psi used by the transform (the smallest one).
  uint64_t root() const { return psi_; }

  void forward(uint64_t* a) const;
  void forward(uint64_t* a, const NttSteps& steps) const;
  void inverse(uint64_t* a) const;

  // Exponent e (odd, in [1, 2n)) such that forward output index i is the value at psi^e.
  uint64_t exponentOfIndex(size_t i) const;

 private:
  size_t n_ = 0;
  int logn_ = 0;
  Modulus mod_;
  uint64_t psi_ = 0;
  // psi^bitrev(k) and psi^-bitrev(k), k = 0 .. n-1, with Shoup constants.
  std::vector<uint64_t> fw_, fwShoup_, inv_, invShoup_;
  ShoupConst nInv_, lastInv_;
  // floor(w * 2^52 / q) for the IFMA kernels (moduli below 2^50 on
  // processors with IFMA only).
  bool ifmaCapable_ = false;
  std::vector<uint64_t> fw52_, inv52_;
  uint64_t nInv52_ = 0, lastInv52_ = 0;
  // w and w / q as doubles for the AVX2 kernels (moduli below 2^50 on
  // processors with AVX2 and FMA only).
  bool fmaCapable_ = false;
  std::vector<double> fwD_, fwQ_, invD_, invQ_;
};

inline size_t bitReverse(size_t x, int bits) {
  size_t r = 0;
  for (int i = 0; i < bits; ++i) {
    r = (r << 1) | (x & 1);
    x >>= 1;
  }
  return r;
}

}  // namespace tilecrypt::engine

#endif
