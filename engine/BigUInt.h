#ifndef TILECRYPT_ENGINE_BIGUINT_H
#define TILECRYPT_ENGINE_BIGUINT_H

// Small helpers for unsigned multi-word integers stored as little-endian
// 64-bit words (std::vector<uint64_t>), used for CRT constants and for
// composing residues into integers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/Modular.h"

namespace tilecrypt::engine::bigint {

using Words = std::vector<uint64_t>;

// Drops high zero words (keeps at least one word).
void trim(Words& a);
// a * b for a word b.
Words mulWord(const Words& a, uint64_t b);
// -1, 0, 1 like a <=> b.
int compare(const Words& a, const Words& b);
// a += b (a grows as needed).
void addInPlace(Words& a, const Words& b);
// a -= b; requires a >= b.
void subInPlace(Words& a, const Words& b);
// a mod m.
uint64_t modWord(const Words& a, const Modulus& m);
// floor(a / 2).
Words half(const Words& a);
// Number of significant bits.
int bitCount(const Words& a);
// Nearest double (to within rounding of the top 64 bits).
double toDouble(const Words& a);
// Decimal digits.
std::string toDecimal(Words a);

}  // namespace tilecrypt::engine::bigint

#endif
