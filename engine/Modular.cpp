/*
 * Provides the out-of-line parts of the word-sized modular arithmetic. The Modulus constructor
 * checks the range and precomputes the bit length and the Barrett ratio that the inline reduce64,
 * reduce128 and mulMod read. powMod, invMod and residueOfIntegralDouble are built on those inline
 * routines.
 */
#include "engine/Modular.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace tilecrypt::engine {

Modulus::Modulus(uint64_t q) {
  if (q < 2 || q >= (uint64_t{1} << kMaxModulusBits)) {
    throw std::invalid_argument("modulus " + std::to_string(q) + " is out of range [2, 2^61)");
  }
  q_ = q;
  // q >= 2 here, so clz has a set bit to find. For example, q = 5 gives 3 bits.
  bits_ = 64 - __builtin_clzll(q);
  // floor(2^128 / q) = floor((2^128 - 1) / q) unless q divides 2^128 (a power of two).
  u128 all = ~static_cast<u128>(0);
  u128 ratio = all / q;
  // For example, q = 2: (2^128-1)/2 floors to 2^127-1, and the +1 gives 2^127.
  if ((q & (q - 1)) == 0) ratio += 1;
  ratioLo_ = static_cast<uint64_t>(ratio);
  ratioHi_ = static_cast<uint64_t>(ratio >> 64);
}

uint64_t powMod(uint64_t base, uint64_t exponent, const Modulus& m) {
  uint64_t result = 1 % m.value();
  base = reduce64(base, m);
  // Square-and-multiply, starting from the lowest bit. Exponent 0 returns 1.
  while (exponent) {
    if (exponent & 1) result = mulMod(result, base, m);
    base = mulMod(base, base, m);
    exponent >>= 1;
  }
  return result;
}

uint64_t invMod(uint64_t a, const Modulus& m) {
  // Extended Euclid over signed 128-bit values.
  __int128 r0 = m.value(), r1 = reduce64(a, m);
  __int128 t0 = 0, t1 = 1;
  while (r1 != 0) {
    __int128 quo = r0 / r1;
    __int128 tmp = r0 - quo * r1;
    r0 = r1;
    r1 = tmp;
    tmp = t0 - quo * t1;
    t0 = t1;
    t1 = tmp;
  }
  if (r0 != 1) {
    throw std::invalid_argument("value " + std::to_string(a) + " is not invertible modulo " +
                                std::to_string(m.value()));
  }
  // The Bezout coefficient lies in (-q, q), so one addition brings it into [0, q).
  if (t0 < 0) t0 += m.value();
  return static_cast<uint64_t>(t0);
}

uint64_t residueOfIntegralDouble(double r, const Modulus& m) {
  // An integral double below 2^63 in magnitude converts to int64 exactly.
  if (std::fabs(r) < 9223372036854775808.0) return fromSigned(static_cast<int64_t>(r), m);
  int e = 0;
  // Here |r| = M * 2^(e-53) with M a 53-bit integer, and e >= 64, so the exponent of 2 is
  // positive. For example, r = 2^70 gives M = 2^52 and factor 2^18.
  const double mant = std::frexp(std::fabs(r), &e);
  const uint64_t M = static_cast<uint64_t>(std::ldexp(mant, 53));
  const uint64_t res = mulMod(reduce64(M, m), powMod(2, static_cast<uint64_t>(e - 53), m), m);
  return r < 0 ? negMod(res, m.value()) : res;
}

}  // namespace tilecrypt::engine
