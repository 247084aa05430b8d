#ifndef TILECRYPT_ENGINE_CKKSPARAMS_H
#define TILECRYPT_ENGINE_CKKSPARAMS_H

// Parameters of a CKKS instance.
//
// Data moduli q_0 .. q_{L-1} form the chain of levels: level l works modulo
// q_0 * ... * q_l, and rescaling at level l divides by q_l and moves to level
// l - 1. Special moduli p_0 .. p_{k-1} (product P) exist only inside key
// switching. Key switching splits a level's primes into digits of `alpha`
// consecutive primes, alpha = ceil(L / dnum).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tilecrypt::engine {

class ByteReader;
class ByteWriter;

// What parameters read from a stream may ask for. Parameters received from
// elsewhere come without the secret key: nothing vouches for a weak security
// level, and building their context costs time and memory in proportion to
// the ring degree times the prime count.
struct StreamLimits {
  // Lowest security level accepted; 0 accepts insecure parameters (lower it
  // only for parameters that are known to be test or demonstration sets).
  int minSecurityLevel = 128;
  size_t maxPolyDegree = size_t{1} << 17;
  // Data and special primes together.
  size_t maxModuli = 64;
};

struct CkksParams {
  size_t polyDegree = 0;
  std::vector<uint64_t> dataModuli;
  std::vector<uint64_t> specialModuli;
  // Digits of key switching at the top level; 0 chooses the fewest digits
  // whose products stay within P (times 2^0.5). An explicit count must keep
  // every digit within P times 2^kDigitSlackBits.
  size_t dnum = 0;
  // 0 (no check), 128, 192 or 256 bits: log2(Q * P) must stay within the
  // bound of the homomorphic encryption security standard for uniform
  // ternary secrets.
  int securityLevel = 128;
  // 0: uniform ternary secret; h > 0: exactly h nonzero coefficients, which
  // only security level 0 accepts (the standard's table is for uniform
  // ternary secrets, and no sparse-secret table is adopted here).
  size_t secretHammingWeight = 0;

  // Builds parameters with fresh NTT-friendly primes of the given sizes
  // (data primes in the given order, then special primes, all distinct).
  static CkksParams create(size_t polyDegree, const std::vector<int>& dataBits,
                           const std::vector<int>& specialBits, size_t dnum = 0,
                           int securityLevel = 128);

  // Throws std::invalid_argument with the reason when the parameters are unusable.
  void validate() const;

  // log2 of Q * P (data and special moduli).
  double totalModulusBits() const;
  // The highest standard security level (256, 192 or 128) these parameters
  // meet whatever level they were created for; 0 when they meet none.
  int largestSecurityLevel() const;

  void save(ByteWriter& w) const;
  // Reads and validates; std::runtime_error for parameters outside `limits`
  // (checked before anything is built from them).
  static CkksParams load(ByteReader& r, const StreamLimits& limits = StreamLimits());

  bool operator==(const CkksParams& o) const;
  bool operator!=(const CkksParams& o) const { return !(*this == o); }
};

constexpr size_t kMinPolyDegree = 8;
constexpr size_t kMaxPolyDegree = size_t{1} << 17;
constexpr size_t kMaxModuli = 256;
// How many bits a key-switching digit may exceed the special moduli by.
constexpr double kDigitSlackBits = 10;

}  // namespace tilecrypt::engine

#endif
