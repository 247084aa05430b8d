#ifndef TILECRYPT_ENGINE_BGV_BGVINTERNAL_H
#define TILECRYPT_ENGINE_BGV_BGVINTERNAL_H

// Helpers shared by the BGV sources (not part of the engine's interface).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/BaseConverter.h"
#include "engine/Modular.h"
#include "engine/RnsPoly.h"
#include "engine/bgv/BgvContext.h"
#include "engine/bgv/BgvScheme.h"

namespace tilecrypt::engine::bgv::detail {

// log2(2^a + 2^b).
inline double logAdd(double a, double b) {
  const double hi = a > b ? a : b, lo = a > b ? b : a;
  return hi + std::log2(1.0 + std::exp2(lo - hi));
}

// Centered representative of v modulo t, as a signed value.
inline int64_t centered(uint64_t v, uint64_t t) {
  return v > t / 2 ? -static_cast<int64_t>(t - v) : static_cast<int64_t>(v);
}

// Whether the engine's double-precision vector kernels take prime q now
// (below 2^50, on processors with AVX2 and FMA, vector kernels enabled).
bool vectorPrime(uint64_t q);
// out[j] = a[j] * b[j] mod q for values below q (out may alias a or b).
void mulRow(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, const Modulus& q);
// out[j] = (a[j] * b[j] + c[j]) mod q (out may alias any input).
void mulAddRow(const uint64_t* a, const uint64_t* b, const uint64_t* c, uint64_t* out, size_t n, const Modulus& q);
// BaseConverter::convert with the same results, in the vector kernels when
// every prime of both bases fits them.
void convertBase(const BaseConverter& conv, const uint64_t* const* in, uint64_t* const* out, size_t n);

// Evaluation form over the given primes (global indices) of a polynomial
// with `count` <= m signed coefficients.
void signedToEval(const BgvContext& ctx, const int64_t* v, size_t count, const std::vector<size_t>& primes, RnsPoly& out);

// All chain primes of a level, optionally followed by the special primes.
std::vector<size_t> primeList(const BgvContext& ctx, size_t level, bool withSpecial);

// The plaintext times `multiplier` (mod t), centered, in evaluation form
// over the first `level` chain primes.
void plaintextToEval(const BgvContext& ctx, const BgvPlaintext& pt, uint64_t multiplier, size_t level, RnsPoly& out);

// The decryption c0 + c1 s (+ c2 s^2) per prime, in evaluation form.
RnsPoly decryptEval(const BgvContext& ctx, const BgvSecretKey& sk, const BgvCiphertext& ct);

// Tag and parameter prefix of every saved BGV object.
void writeParameters(ByteWriter& w, const BgvContext& ctx);
void readParameters(ByteReader& r, const BgvContext& ctx);
void writePoly(ByteWriter& w, const RnsPoly& p);
// Reads a polynomial of n = degree() values per row over the given primes,
// checking every value against its prime.
RnsPoly readPoly(ByteReader& r, const BgvContext& ctx, const std::vector<size_t>& primes);

}  // namespace tilecrypt::engine::bgv::detail

#endif
