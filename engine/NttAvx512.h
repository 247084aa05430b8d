#ifndef TILECRYPT_ENGINE_NTTAVX512_H
#define TILECRYPT_ENGINE_NTTAVX512_H

// AVX-512 F/DQ kernels of the NTT with 64-bit Shoup constants, for moduli
// below 2^61 that the IFMA kernels cannot take. Callable only when
// cpuHasAvx512() is true. Same tables as the portable transform.

#include <cstddef>
#include <cstdint>

namespace tilecrypt::engine::avx512 {

void forwardNtt(uint64_t* a, size_t n, uint64_t q, const uint64_t* w, const uint64_t* wShoup);
void inverseNtt(uint64_t* a, size_t n, uint64_t q, const uint64_t* w, const uint64_t* wShoup,
                uint64_t nInv, uint64_t nInvShoup, uint64_t lastInv, uint64_t lastInvShoup);

}  // namespace tilecrypt::engine::avx512

#endif
