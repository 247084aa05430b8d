#ifndef TILECRYPT_ENGINE_SECURITY_H
#define TILECRYPT_ENGINE_SECURITY_H

// Largest total modulus (log2 of Q*P) for a ring dimension and a classical
// security level, for uniform ternary secrets, following the homomorphic
// encryption security standard (the row for 65536 is its published
// extension to larger rings).
//
//   N        128   192   256
//   1024      27    19    14
//   2048      54    37    29
//   4096     109    75    58
//   8192     218   152   118
//   16384    438   305   237
//   32768    881   611   476
//   65536   1772  1228   956
//   131072  3522  2410  1866

#include <cstddef>

namespace tilecrypt::engine {

enum class SecurityLevel : int { None = 0, Bits128 = 128, Bits192 = 192, Bits256 = 256 };

constexpr int kNoModulusBound = 2147483647;

// True for 0, 128, 192 and 256.
bool isValidSecurityLevel(int securityLevel);

// The bound in bits. Level 0: kNoModulusBound. A ring dimension outside the
// table at level 128/192/256: 0 (no secure modulus exists). Any other level:
// std::invalid_argument.
int maxModulusBits(size_t ringDimension, int securityLevel);
inline int maxModulusBits(size_t ringDimension, SecurityLevel level) {
  return maxModulusBits(ringDimension, static_cast<int>(level));
}

// Throws std::invalid_argument with a message naming N, the modulus size and
// the bound when totalModulusBits (log2 of Q*P, may be fractional) exceeds
// the bound, when the level is unknown, or when the ring dimension is outside
// the table at a nonzero level. Level 0 accepts everything (explicitly
// insecure).
void checkSecurity(size_t ringDimension, double totalModulusBits, int securityLevel);
inline void checkSecurity(size_t ringDimension, double totalModulusBits, SecurityLevel level) {
  checkSecurity(ringDimension, totalModulusBits, static_cast<int>(level));
}

// The highest standard level (256, 192 or 128) whose bound a modulus of
// totalModulusBits bits meets at this ring dimension; 0 when it meets none
// (or the dimension has no entry in the table).
int largestSecurityLevel(size_t ringDimension, double totalModulusBits);

// Estimated classical security in bits of a ring of the given dimension
// (any positive value, not only a power of two) with a total modulus of
// log2Modulus bits. The 128/192/256-bit bounds of the table are
// interpolated linearly in the dimension between table rows (and scaled in
// proportion beyond the largest row); between two levels the estimate is
// interpolated linearly in the modulus size, and below the 256-bit bound
// it grows as 256 * bound256 / log2Modulus. Above the 128-bit bound the
// result is 0 (insecure), and so is a dimension below the first row.
double estimateSecurityBits(double ringDimension, double log2Modulus);

}  // namespace tilecrypt::engine

#endif
