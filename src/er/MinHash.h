#ifndef SRC_ER_MINHASH_H
#define SRC_ER_MINHASH_H

#include <cstdint>
#include <string>
#include <vector>

#include "er/Encryptor.h"
#include "er/RecordLinkageConfig.h"

namespace tilecrypt {
namespace er {

/// Weighted MinHash signatures of shingle lists and the SHA-256 hashes of
/// their bands. Two parties holding equal shingle lists must obtain
/// bit-identical band hashes, so every step is fixed: the wrapping 64-bit
/// multiply-add of the permutations, the remainder modulo 2^61 - 1, and the
/// float and double steps of the weight transform with the C library's pow.
/// Both parties must therefore run the same build of this system (same
/// compiler settings, no fused multiply-add or fast-math, the same C
/// library).
///
/// Thread safety: no mutable state; any number of threads may call it at
/// once.
class MinHash
{
public:
  static constexpr uint64_t PRIME = RecordLinkageConfig::MINHASH_PRIME;
  static constexpr uint64_t MAX_HASH = 0xFFFFFFFFull;

  /// Throws "RecordLinkageConfig is not fully initialized" for such a
  /// configuration. The configuration must outlive the object.
  explicit MinHash(const RecordLinkageConfig& config);

  /// The first four bytes of the text's SHA-256 digest, big-endian, as a
  /// signed 32-bit value sign-extended to 64 bits.
  uint64_t Sha256Hash32(const std::string& text) const;

  /// numBands * sizeBands min-hash values, each at most MAX_HASH. Each
  /// shingle starts with its weight digit (1 to 9); another first character
  /// throws std::invalid_argument.
  std::vector<uint64_t> genMinHashes(
    const std::vector<std::string>& shingles) const;

  /// One SHA-256 hash per band of the signature: the band's sizeBands values
  /// as consecutive 8-byte little-endian integers.
  std::vector<Hash256> genBandHashes(
    const std::vector<std::string>& shingles) const;

  /// The weighted form of a permutation hash g: MAX_HASH (1 - (1 -
  /// g / MAX_HASH)^(1 / w)) in the fixed arithmetic of each weight.
  static uint64_t weightTransform(uint64_t g, int w);

  static void printAllMinHashes(const std::vector<uint64_t>& values);
  static void printAllBandHashes(const std::vector<Hash256>& hashes);

private:
  const RecordLinkageConfig& config;
  Verbosity verbosity;
};

} // namespace er
} // namespace tilecrypt

#endif
