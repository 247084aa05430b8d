/*
 * Does unsigned arbitrary-precision arithmetic on little-endian vectors of 64-bit words, where
 * index 0 holds the lowest word. trim keeps the canonical form: at least one word and no zero top
 * word, except the single word 0. The helpers that shrink or build values call it, and compare
 * treats missing high words as zero.
 */
#include "engine/BigUInt.h"

#include <algorithm>
#include <cmath>

namespace tilecrypt::engine::bigint {

void trim(Words& a) {
  while (a.size() > 1 && a.back() == 0) a.pop_back();
  if (a.empty()) a.push_back(0);
}

// The result gets one extra word for the final carry, which trim drops if it is zero.
Words mulWord(const Words& a, uint64_t b) {
  Words r(a.size() + 1, 0);
  uint64_t carry = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    u128 p = static_cast<u128>(a[i]) * b + carry;
    r[i] = static_cast<uint64_t>(p);
    carry = static_cast<uint64_t>(p >> 64);
  }
  r[a.size()] = carry;
  trim(r);
  return r;
}

int compare(const Words& a, const Words& b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = n; i-- > 0;) {
    uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

void addInPlace(Words& a, const Words& b) {
  if (a.size() < b.size()) a.resize(b.size(), 0);
  uint64_t carry = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    u128 s = static_cast<u128>(a[i]) + (i < b.size() ? b[i] : 0) + carry;
    a[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  if (carry) a.push_back(carry);
}

// This requires a >= b: a is never widened to b's length, and the borrow out of the top word is
// discarded.
void subInPlace(Words& a, const Words& b) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t y = i < b.size() ? b[i] : 0;
    uint64_t d = a[i] - y - borrow;
    // A borrow is needed when y exceeds a[i], or when they are equal and a borrow is already
    // pending.
    borrow = (a[i] < y || (a[i] == y && borrow)) ? 1 : 0;
    a[i] = d;
  }
  trim(a);
}

// This is Horner's rule from the top word down: r = (r * 2^64 + a[i]) mod m. Since r < m, the
// shifted value fits in 128 bits.
uint64_t modWord(const Words& a, const Modulus& m) {
  uint64_t r = 0;
  for (size_t i = a.size(); i-- > 0;) {
    r = reduce128((static_cast<u128>(r) << 64) | a[i], m);
  }
  return r;
}

Words half(const Words& a) {
  Words r(a.size(), 0);
  for (size_t i = 0; i < a.size(); ++i) {
    r[i] = a[i] >> 1;
    if (i + 1 < a.size()) r[i] |= a[i + 1] << 63;
  }
  trim(r);
  return r;
}

int bitCount(const Words& a) {
  for (size_t i = a.size(); i-- > 0;) {
    // Returns the position of the highest set bit plus one. For example, {0, 1} gives 64 + 64 - 63
    // = 65, and zero gives 0.
    if (a[i]) return static_cast<int>(i * 64) + 64 - __builtin_clzll(a[i]);
  }
  return 0;
}

double toDouble(const Words& a) {
  double r = 0;
  // The multiplier is 2^64. Values wider than 53 bits are rounded.
  for (size_t i = a.size(); i-- > 0;) r = r * 18446744073709551616.0 + static_cast<double>(a[i]);
  return r;
}

std::string toDecimal(Words a) {
  trim(a);
  if (a.size() == 1 && a[0] == 0) return "0";
  std::string digits;
  // This is the largest power of ten below 2^64, so each remainder fits in one word.
  const uint64_t base = 10000000000000000000ull;  // 10^19
  while (!(a.size() == 1 && a[0] == 0)) {
    uint64_t rem = 0;
    for (size_t i = a.size(); i-- > 0;) {
      u128 cur = (static_cast<u128>(rem) << 64) | a[i];
      a[i] = static_cast<uint64_t>(cur / base);
      rem = static_cast<uint64_t>(cur % base);
    }
    trim(a);
    std::string chunk = std::to_string(rem);
    // Every chunk except the leading one is zero-padded to 19 digits. For example, 10^19 yields
    // the chunk "0" padded to nineteen zeros, then "1", giving 1 followed by 19 zeros.
    if (!(a.size() == 1 && a[0] == 0)) chunk = std::string(19 - chunk.size(), '0') + chunk;
    digits = chunk + digits;
  }
  return digits;
}

}  // namespace tilecrypt::engine::bigint
