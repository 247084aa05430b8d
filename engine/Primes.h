#ifndef TILECRYPT_ENGINE_PRIMES_H
#define TILECRYPT_ENGINE_PRIMES_H

// Primes for the negacyclic NTT: q prime with q = 1 mod 2N.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/Modular.h"

namespace tilecrypt::engine {

// Deterministic Miller-Rabin for all 64-bit values.
bool isPrime(uint64_t n);

// The `count` largest primes q with q = 1 mod 2N and exactly `bits` bits
// (2^(bits-1) < q < 2^bits), in decreasing order, skipping the values in
// `exclude`. polyDegree must be a power of two >= 2 and bits in [2, 61].
// Throws std::invalid_argument for bad arguments and when fewer than `count`
// such primes exist.
std::vector<uint64_t> generateNttPrimes(size_t polyDegree, int bits, size_t count,
                                        const std::vector<uint64_t>& exclude = {});

// One distinct prime for each requested bit size, in the order of the
// request: sizes that repeat take successive primes downward from 2^bits.
std::vector<uint64_t> createModuli(size_t polyDegree, const std::vector<int>& bitSizes,
                                   const std::vector<uint64_t>& exclude = {});

// The smallest primitive `order`-th root of unity modulo the prime q (order a
// power of two dividing q - 1); throws std::invalid_argument otherwise.
uint64_t minimalPrimitiveRoot(uint64_t order, const Modulus& q);

}  // namespace tilecrypt::engine

#endif
