#ifndef TILECRYPT_ENGINE_NTTIFMA_H
#define TILECRYPT_ENGINE_NTTIFMA_H

// AVX-512 IFMA kernels for moduli below 2^50 (so that 4q < 2^52). Callable
// only when cpuHasAvx512Ifma() is true. Twiddle tables are the portable
// ones; the *52 tables hold floor(w * 2^52 / q).

#include <cstddef>
#include <cstdint>

namespace tilecrypt::engine::ifma {

constexpr uint64_t kMaxModulus = uint64_t{1} << 50;

void forwardNtt(uint64_t* a, size_t n, uint64_t q, const uint64_t* w, const uint64_t* w52);
void inverseNtt(uint64_t* a, size_t n, uint64_t q, const uint64_t* w, const uint64_t* w52,
                uint64_t nInv, uint64_t nInv52, uint64_t lastInv, uint64_t lastInv52);

}  // namespace tilecrypt::engine::ifma

#endif
