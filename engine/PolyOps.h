#ifndef TILECRYPT_ENGINE_POLYOPS_H
#define TILECRYPT_ENGINE_POLYOPS_H

// Row-wise operations on RNS polynomials. `primes` lists the key-basis prime
// index of each row (see CkksContext); loops over rows run in parallel when
// the work is large and the caller is not already in a parallel region.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/CkksContext.h"
#include "engine/Random.h"
#include "engine/RnsPoly.h"

namespace tilecrypt::engine::polyops {

// 0 .. level.
std::vector<size_t> levelPrimes(size_t level);
// 0 .. level, then the special primes.
std::vector<size_t> extendedPrimes(const CkksContext& ctx, size_t level);
// Every prime of the key basis.
std::vector<size_t> keyPrimes(const CkksContext& ctx);

void forwardNtt(const CkksContext& ctx, RnsPoly& p, const std::vector<size_t>& primes);
void inverseNtt(const CkksContext& ctx, RnsPoly& p, const std::vector<size_t>& primes);

// Uniform values in each row (NTT form, so it is uniform in either domain).
void sampleUniform(const CkksContext& ctx, Prng& prng, RnsPoly& p, const std::vector<size_t>& primes);
// Rows from small signed coefficients (coefficient form; p.isNtt() becomes false).
void fromSigned(const CkksContext& ctx, const int64_t* coeffs, RnsPoly& p,
                const std::vector<size_t>& primes);

// a += b, a -= b, a = -a, a *= b (pointwise; NTT form) over the first `rows` rows.
void addInPlace(const CkksContext& ctx, RnsPoly& a, const RnsPoly& b, const std::vector<size_t>& primes);
void subInPlace(const CkksContext& ctx, RnsPoly& a, const RnsPoly& b, const std::vector<size_t>& primes);
void negateInPlace(const CkksContext& ctx, RnsPoly& a, const std::vector<size_t>& primes);
void mulInPlace(const CkksContext& ctx, RnsPoly& a, const RnsPoly& b, const std::vector<size_t>& primes);
// out = x * y (pointwise, n values) on key-basis prime `prime`; out may alias x or y.
void mulRow(const CkksContext& ctx, size_t prime, const uint64_t* x, const uint64_t* y, uint64_t* out, size_t n);
// a += b * c (pointwise).
void mulAddInPlace(const CkksContext& ctx, RnsPoly& a, const RnsPoly& b, const RnsPoly& c,
                   const std::vector<size_t>& primes);
// Rows of a multiplied by a per-row constant (constants[i] < q of row i).
void mulScalarInPlace(const CkksContext& ctx, RnsPoly& a, const std::vector<uint64_t>& constants,
                      const std::vector<size_t>& primes);
// Adds a per-row constant to every value of every row (NTT form: adds a constant polynomial).
void addScalarInPlace(const CkksContext& ctx, RnsPoly& a, const std::vector<uint64_t>& constants,
                      const std::vector<size_t>& primes);

// out[i] = in[perm[i]] for every row (NTT-form automorphism).
void permute(const RnsPoly& in, RnsPoly& out, const std::vector<uint32_t>& perm, size_t rows);

// Throws std::runtime_error when a row holds a value >= its modulus.
void checkReduced(const CkksContext& ctx, const RnsPoly& p, const std::vector<size_t>& primes);

}  // namespace tilecrypt::engine::polyops

#endif
