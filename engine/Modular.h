#ifndef TILECRYPT_ENGINE_MODULAR_H
#define TILECRYPT_ENGINE_MODULAR_H

// Word-sized modular arithmetic for odd moduli below 2^61.
//
// Barrett reduction uses the 128-bit constant floor(2^128 / q). Shoup
// multiplication by a fixed operand w uses w' = floor(w * 2^64 / q); its lazy
// form returns a value in [0, 2q) for any 64-bit input, which the NTT
// butterflies exploit (4q < 2^64 for every supported modulus).

#include <cstddef>
#include <cstdint>

namespace tilecrypt::engine {

using u128 = unsigned __int128;

constexpr int kMaxModulusBits = 61;

inline uint64_t mulHi64(uint64_t a, uint64_t b) {
  return static_cast<uint64_t>((static_cast<u128>(a) * b) >> 64);
}

class Modulus {
 public:
  Modulus() = default;
  // 2 <= q < 2^61; throws std::invalid_argument otherwise.
  explicit Modulus(uint64_t q);

  uint64_t value() const { return q_; }
  int bits() const { return bits_; }
  // floor(2^128 / q) as (low, high) words.
  uint64_t ratioLo() const { return ratioLo_; }
  uint64_t ratioHi() const { return ratioHi_; }

  bool operator==(const Modulus& o) const { return q_ == o.q_; }
  bool operator!=(const Modulus& o) const { return q_ != o.q_; }

 private:
  uint64_t q_ = 0;
  uint64_t ratioLo_ = 0;
  uint64_t ratioHi_ = 0;
  int bits_ = 0;
};

inline uint64_t addMod(uint64_t a, uint64_t b, uint64_t q) {
  uint64_t s = a + b;
  return s >= q ? s - q : s;
}

inline uint64_t subMod(uint64_t a, uint64_t b, uint64_t q) {
  return a >= b ? a - b : a + q - b;
}

inline uint64_t negMod(uint64_t a, uint64_t q) { return a == 0 ? 0 : q - a; }

// x mod q for any 64-bit x.
inline uint64_t reduce64(uint64_t x, const Modulus& m) {
  uint64_t q = m.value();
  uint64_t r = x - mulHi64(x, m.ratioHi()) * q;
  return r >= q ? r - q : r;
}

// x mod q for x < 2^128 (Barrett).
inline uint64_t reduce128(u128 x, const Modulus& m) {
  uint64_t x0 = static_cast<uint64_t>(x);
  uint64_t x1 = static_cast<uint64_t>(x >> 64);
  // Estimate floor(x * ratio / 2^128) from the three high partial products.
  u128 mid = static_cast<u128>(x0) * m.ratioHi() + mulHi64(x0, m.ratioLo());
  u128 mid2 = static_cast<u128>(x1) * m.ratioLo() + static_cast<uint64_t>(mid);
  uint64_t qhat = x1 * m.ratioHi() + static_cast<uint64_t>(mid >> 64) +
                  static_cast<uint64_t>(mid2 >> 64);
  uint64_t q = m.value();
  uint64_t r = x0 - qhat * q;
  r = r >= q ? r - q : r;
  return r >= q ? r - q : r;
}

inline uint64_t mulMod(uint64_t a, uint64_t b, const Modulus& m) {
  return reduce128(static_cast<u128>(a) * b, m);
}

// floor(w * 2^64 / q) for w < q.
inline uint64_t shoupPrecompute(uint64_t w, uint64_t q) {
  return static_cast<uint64_t>((static_cast<u128>(w) << 64) / q);
}

// x * w mod q in [0, 2q), for any 64-bit x and w < q with its Shoup constant.
inline uint64_t mulShoupLazy(uint64_t x, uint64_t w, uint64_t wShoup, uint64_t q) {
  return x * w - mulHi64(x, wShoup) * q;
}

inline uint64_t mulShoup(uint64_t x, uint64_t w, uint64_t wShoup, uint64_t q) {
  uint64_t r = mulShoupLazy(x, w, wShoup, q);
  return r >= q ? r - q : r;
}

// A fixed multiplicand with its Shoup constant.
struct ShoupConst {
  uint64_t value = 0;
  uint64_t shoup = 0;
  ShoupConst() = default;
  ShoupConst(uint64_t w, uint64_t q) : value(w), shoup(shoupPrecompute(w, q)) {}
};

inline uint64_t mulShoup(uint64_t x, const ShoupConst& w, uint64_t q) {
  return mulShoup(x, w.value, w.shoup, q);
}

uint64_t powMod(uint64_t base, uint64_t exponent, const Modulus& m);
// Inverse of a modulo q (q prime or gcd(a, q) = 1); throws std::invalid_argument
// when a is not invertible.
uint64_t invMod(uint64_t a, const Modulus& m);

// Maps a signed value into [0, q).
inline uint64_t fromSigned(int64_t v, const Modulus& m) {
  if (v >= 0) return reduce64(static_cast<uint64_t>(v), m);
  uint64_t r = reduce64(static_cast<uint64_t>(-(v + 1)) + 1, m);
  return r == 0 ? 0 : m.value() - r;
}

// Residue of a double holding an integer of any magnitude (exact for every
// finite integral double).
uint64_t residueOfIntegralDouble(double r, const Modulus& m);

}  // namespace tilecrypt::engine

#endif
