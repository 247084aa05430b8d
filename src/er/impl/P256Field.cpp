#include "er/impl/P256Field.h"

#include <x86intrin.h>

namespace tilecrypt {
namespace er {
namespace impl {

namespace {

using u128 = unsigned __int128;
using Fe = P256Field::Fe;

constexpr uint64_t P[4] = {0xFFFFFFFFFFFFFFFFull, 0x00000000FFFFFFFFull, 0,
                           0xFFFFFFFF00000001ull};

/// r = a - p and the borrow out.
inline uint64_t subP(const uint64_t a[4], uint64_t r[4])
{
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = u128(a[i]) - P[i] - borrow;
    r[i] = uint64_t(d);
    borrow = uint64_t(d >> 64) & 1;
  }
  return borrow;
}

/// t when keep is all ones, else s.
inline Fe pick(uint64_t keep, const uint64_t t[4], const uint64_t s[4])
{
  Fe r;
  for (int i = 0; i < 4; ++i)
    r.v[i] = (t[i] & keep) | (s[i] & ~keep);
  return r;
}

using ull = unsigned long long;

/// The Montgomery reduction r / 2^256 mod p of a 512-bit r below 2^256 p
/// (r[8] is scratch): four steps that each add a multiple m p clearing the
/// lowest limb. Since p = -1 mod 2^64, m is that limb itself, and the shape
/// of p turns m p into m 2^96 - m + m p3 2^192 (p3 the top limb of p): the
/// limb cancels, and m 2^32 + m p3 2^128 is added from the next limb up.
inline Fe montReduce(uint64_t r[9])
{
  // The carry out of each step's top limb joins the next step's top limb
  // (its high product half stays below 2^64 - 2^32, so adding it cannot
  // overflow).
  uint64_t carry = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const uint64_t m = r[i];
    const u128 mp3 = u128(m) * P[3];
    unsigned char c =
      _addcarry_u64(0, r[i + 1], m << 32, reinterpret_cast<ull*>(&r[i + 1]));
    c = _addcarry_u64(c, r[i + 2], m >> 32, reinterpret_cast<ull*>(&r[i + 2]));
    c = _addcarry_u64(c, r[i + 3], uint64_t(mp3),
                      reinterpret_cast<ull*>(&r[i + 3]));
    c = _addcarry_u64(c, r[i + 4], uint64_t(mp3 >> 64) + carry,
                      reinterpret_cast<ull*>(&r[i + 4]));
    carry = c;
  }
  r[8] = carry;
  const uint64_t* t = r + 4;
  uint64_t s[4];
  const uint64_t borrow = subP(t, s);
  // Keep t only when it is below p: no carry limb and the subtraction
  // borrowed.
  const uint64_t keep = 0 - (borrow & (1 ^ (r[8] & 1)));
  return pick(keep, t, s);
}

/// Montgomery product a b / 2^256 mod p of a, b below 2^256 with a b below
/// 2^256 p.
inline Fe montMul(const uint64_t a[4], const uint64_t b[4])
{
  uint64_t r[9];
  for (int i = 0; i < 4; ++i) {
    uint64_t c = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 acc = u128(a[j]) * b[i] + (i == 0 ? 0 : r[i + j]) + c;
      r[i + j] = uint64_t(acc);
      c = uint64_t(acc >> 64);
    }
    r[i + 4] = c;
  }
  return montReduce(r);
}

/// Montgomery square: the six cross products once, doubled, plus the four
/// squares of the limbs.
inline Fe montSqr(const uint64_t a[4])
{
  uint64_t r[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    uint64_t c = 0;
    for (int j = i + 1; j < 4; ++j) {
      const u128 acc = u128(a[i]) * a[j] + r[i + j] + c;
      r[i + j] = uint64_t(acc);
      c = uint64_t(acc >> 64);
    }
    r[i + 4] = c;
  }
  r[7] = r[6] >> 63;
  for (int k = 6; k >= 1; --k)
    r[k] = (r[k] << 1) | (r[k - 1] >> 63);
  unsigned char c = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 sq = u128(a[i]) * a[i];
    c = _addcarry_u64(c, r[2 * i], uint64_t(sq),
                      reinterpret_cast<ull*>(&r[2 * i]));
    c = _addcarry_u64(c, r[2 * i + 1], uint64_t(sq >> 64),
                      reinterpret_cast<ull*>(&r[2 * i + 1]));
  }
  return montReduce(r);
}

struct Constants
{
  Fe zero{{0, 0, 0, 0}};
  /// 2^256 mod p: one in Montgomery form.
  Fe one;
  /// 2^512 mod p and 2^768 mod p.
  Fe r2;
  Fe r3;

  Constants()
  {
    // 2^256 - p.
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 d = u128(0) - P[i] - borrow;
      one.v[i] = uint64_t(d);
      borrow = uint64_t(d >> 64) & 1;
    }
    r2 = one;
    for (int i = 0; i < 256; ++i)
      r2 = P256Field::add(r2, r2);
    r3 = montMul(r2.v, r2.v);
  }
};

const Constants& constants()
{
  static const Constants c;
  return c;
}

uint64_t loadBigEndian64(const uint8_t* b)
{
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = (v << 8) | b[i];
  return v;
}

} // namespace

const Fe& P256Field::zero()
{
  return constants().zero;
}

const Fe& P256Field::one()
{
  return constants().one;
}

Fe P256Field::add(const Fe& a, const Fe& b)
{
  uint64_t t[4];
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = u128(a.v[i]) + b.v[i] + c;
    t[i] = uint64_t(s);
    c = uint64_t(s >> 64);
  }
  uint64_t s[4];
  const uint64_t borrow = subP(t, s);
  const uint64_t keep = 0 - (borrow & (1 ^ c));
  return pick(keep, t, s);
}

Fe P256Field::sub(const Fe& a, const Fe& b)
{
  Fe r;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = u128(a.v[i]) - b.v[i] - borrow;
    r.v[i] = uint64_t(d);
    borrow = uint64_t(d >> 64) & 1;
  }
  const uint64_t mask = 0 - borrow;
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = u128(r.v[i]) + (P[i] & mask) + c;
    r.v[i] = uint64_t(s);
    c = uint64_t(s >> 64);
  }
  return r;
}

Fe P256Field::neg(const Fe& a)
{
  return sub(zero(), a);
}

Fe P256Field::mul(const Fe& a, const Fe& b)
{
  return montMul(a.v, b.v);
}

Fe P256Field::sqr(const Fe& a)
{
  return montSqr(a.v);
}

Fe P256Field::sqrN(const Fe& a, int n)
{
  Fe r = a;
  for (int i = 0; i < n; ++i)
    r = montSqr(r.v);
  return r;
}

P256Field::Ladder P256Field::ladder(const Fe& x)
{
  Ladder l;
  l.x1 = x;
  const Fe x2 = mul(sqr(x), x);
  const Fe x4 = mul(sqrN(x2, 2), x2);
  const Fe x8 = mul(sqrN(x4, 4), x4);
  const Fe x16 = mul(sqrN(x8, 8), x8);
  l.x32 = mul(sqrN(x16, 16), x16);
  const Fe x24 = mul(sqrN(x16, 8), x8);
  const Fe x28 = mul(sqrN(x24, 4), x4);
  l.x30 = mul(sqrN(x28, 2), x2);
  return l;
}

P256Field::Fe P256Field::powPMinus3Over4(const Fe& x)
{
  // (p - 3) / 4 in bits, from the top: 32 ones, 31 zeros, a one, 96 zeros,
  // 94 ones.
  const Ladder l = ladder(x);
  Fe r = mul(sqrN(l.x32, 32), l.x1);
  r = mul(sqrN(r, 96 + 30), l.x30);
  r = mul(sqrN(r, 32), l.x32);
  return mul(sqrN(r, 32), l.x32);
}

Fe P256Field::pow(const Fe& a, const uint64_t e[4])
{
  Fe table[16];
  table[0] = one();
  for (int i = 1; i < 16; ++i)
    table[i] = mul(table[i - 1], a);
  Fe r = one();
  for (int nibble = 63; nibble >= 0; --nibble) {
    for (int k = 0; k < 4; ++k)
      r = sqr(r);
    const unsigned d = unsigned(e[nibble / 16] >> (4 * (nibble % 16))) & 0xF;
    r = mul(r, table[d]);
  }
  return r;
}

Fe P256Field::inv(const Fe& a)
{
  // p - 2 in bits, from the top: 32 ones, 31 zeros, a one, 96 zeros,
  // 94 ones, a zero and a one.
  const Ladder l = ladder(a);
  Fe r = mul(sqrN(l.x32, 32), l.x1);
  r = mul(sqrN(r, 96 + 30), l.x30);
  r = mul(sqrN(r, 32), l.x32);
  r = mul(sqrN(r, 32), l.x32);
  return mul(sqrN(r, 2), l.x1);
}

uint64_t P256Field::eqMask(const Fe& a, const Fe& b)
{
  uint64_t d = 0;
  for (int i = 0; i < 4; ++i)
    d |= a.v[i] ^ b.v[i];
  // d == 0 exactly when (d | -d) has its top bit clear.
  return ((d | (0 - d)) >> 63) - 1;
}

Fe P256Field::select(uint64_t mask, const Fe& a, const Fe& b)
{
  return pick(mask, b.v, a.v);
}

Fe P256Field::fromBytes32(const uint8_t* bytes)
{
  const uint64_t x[4] = {loadBigEndian64(bytes + 24),
                         loadBigEndian64(bytes + 16),
                         loadBigEndian64(bytes + 8), loadBigEndian64(bytes)};
  return montMul(x, constants().r2.v);
}

Fe P256Field::fromBytes48(const uint8_t* bytes)
{
  // The high 128 bits h and the low 256 bits l: h 2^256 + l.
  const uint64_t h[4] = {loadBigEndian64(bytes + 8), loadBigEndian64(bytes),
                         0, 0};
  const Fe high = montMul(h, constants().r3.v);
  return add(high, fromBytes32(bytes + 16));
}

void P256Field::toBytes32(const Fe& a, uint8_t* out)
{
  static const uint64_t unit[4] = {1, 0, 0, 0};
  const Fe c = montMul(a.v, unit);
  for (int limb = 0; limb < 4; ++limb)
    for (int k = 0; k < 8; ++k)
      out[8 * (3 - limb) + (7 - k)] = uint8_t(c.v[limb] >> (8 * k));
}

uint64_t P256Field::sgn0(const Fe& a)
{
  static const uint64_t unit[4] = {1, 0, 0, 0};
  return montMul(a.v, unit).v[0] & 1;
}

Fe P256Field::fromUint(uint64_t x)
{
  const uint64_t v[4] = {x, 0, 0, 0};
  return montMul(v, constants().r2.v);
}

} // namespace impl
} // namespace er
} // namespace tilecrypt
