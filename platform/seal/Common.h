#ifndef TILECRYPT_PLATFORM_SEAL_COMMON_H
#define TILECRYPT_PLATFORM_SEAL_COMMON_H

// Basic types of the SEAL-compatible layer over the lattice engine.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tilecrypt::seal {

using seal_byte = std::byte;

// Identifies one level of one parameter set.
using parms_id_type = std::array<uint64_t, 4>;
inline constexpr parms_id_type parms_id_zero{0, 0, 0, 0};

enum class scheme_type : uint8_t { none = 0x0, bfv = 0x1, ckks = 0x2 };

// Classical security levels of the homomorphic encryption security standard.
enum class sec_level_type : int { none = 0, tc128 = 128, tc192 = 192, tc256 = 256 };

// Compression of serialized objects. Only none and zstd are available.
enum class compr_mode_type : uint8_t { none = 0, zlib = 1, zstd = 2 };

// An integer modulus of at most 61 bits.
class Modulus {
 public:
  Modulus(uint64_t value = 0);

  uint64_t value() const { return value_; }
  int bit_count() const { return bitCount_; }
  bool is_zero() const { return value_ == 0; }
  bool is_prime() const;

  bool operator==(const Modulus& o) const { return value_ == o.value_; }
  bool operator!=(const Modulus& o) const { return value_ != o.value_; }
  bool operator<(const Modulus& o) const { return value_ < o.value_; }

 private:
  uint64_t value_ = 0;
  int bitCount_ = 0;
};

class CoeffModulus {
 public:
  CoeffModulus() = delete;

  // Largest total bit count of the coefficient modulus for a polynomial
  // degree and security level; 0 when the degree is outside the table.
  static int MaxBitCount(size_t poly_modulus_degree, sec_level_type sec_level = sec_level_type::tc128);

  // Distinct primes congruent to 1 modulo 2 * poly_modulus_degree, one of each
  // requested bit size (1 to 60 bits), in the order of the request.
  static std::vector<Modulus> Create(size_t poly_modulus_degree, const std::vector<int>& bit_sizes);
};

}  // namespace tilecrypt::seal

#endif
