#ifndef SRC_MATH_AES_IMPL_AESUTILS_H
#define SRC_MATH_AES_IMPL_AESUTILS_H

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

namespace tilecrypt {

class CTile;

/// Block cipher modes offered for transciphering.
enum AesModeOfOperation
{
  AES_ECB = 0,
  AES_CTR = 1,
  AES_GCM = 2
};

/// AES constants and the plain (unencrypted) helpers that surround the
/// encrypted AES computation: bit access, the FIPS-197 key expansion, counter
/// blocks and IV checks, GF(2^128) products for GCM, the XOR of encrypted bits
/// and a reference AES through OpenSSL. Blocks, keys and IVs are byte
/// vectors. Static members only; every member may be called from several
/// threads at once.
class AesUtils
{
public:
  AesUtils() = delete;

  /// A block read as a big-endian number (byte 0 most significant); the
  /// arithmetic wraps modulo 2^128.
  using BigInt = boost::multiprecision::number<
    boost::multiprecision::cpp_int_backend<128,
                                           128,
                                           boost::multiprecision::signed_magnitude,
                                           boost::multiprecision::unchecked,
                                           void>>;

  static constexpr int numBitsInByte = 8;
  static constexpr int numBytesInAesBlock = 16;
  static constexpr int numBitsInAesBlock = 128;
  static constexpr int numBytesInAesRoundKey = 16;
  static constexpr int numBitsInAesRoundKey = 128;
  /// The most bytes one bit-sliced element may hold.
  static constexpr int maxNumBytesInElement = 32;

  /// Key size in bits -> number of round keys (rounds + 1). A key size is
  /// supported exactly when it is a key of this map.
  static const std::map<int, int> keySizeToNumRoundKeys;
  /// The AES S-box and its inverse.
  static const std::vector<uint8_t> sbox;
  static const std::vector<uint8_t> sboxInv;

  /// Bit i of the byte: of weight 2^i when lsbFirst, else of weight 2^(7-i).
  static bool getBitAt(uint8_t byte, size_t i, bool lsbFirst);
  /// Bit i mod 8 of byte i / 8 of the block, in the same convention.
  static bool getBitAt(const std::vector<uint8_t>& block,
                       size_t i,
                       bool lsbFirst);

  static void subWord(std::vector<uint8_t>& word);
  static void rotWord(std::vector<uint8_t>& word);
  /// The round-constant word {RC[i], 0, 0, 0}, 0 < i < 11.
  static std::vector<uint8_t> rcon(int i);

  /// a[k] ^= b[k] for the 16 bytes of a block.
  static void xorInplace(std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
  /// Shifts the bit string (most significant bit of byte 0 first) right by
  /// one place.
  static void shiftInplace(std::vector<uint8_t>& v);
  /// The product in GF(2^128) as GCM defines it.
  static std::vector<uint8_t> gfMult(const std::vector<uint8_t>& x,
                                     const std::vector<uint8_t>& y);
  /// h, h^2, ..., h^n.
  static std::vector<std::vector<uint8_t>> generateHTable(
    const std::vector<uint8_t>& h,
    unsigned n);

  static BigInt aesBlockToBigInt(const std::vector<uint8_t>& block);
  static std::vector<uint8_t> bigIntToAesBlock(const BigInt& value);

  /// Counter blocks: IV, IV+1, ..., IV+numBlocks-1; with gcm set, IV+1, ...,
  /// IV+numBlocks followed by the IV itself (the block that encrypts the tag).
  /// The whole 16 bytes count as one number.
  static void generateCounters(std::vector<std::vector<uint8_t>>& counters,
                               const std::vector<uint8_t>& iv,
                               int numBlocks,
                               bool gcm);

  /// A fixed IV (a constant nonce and the counter 1). It serves only inputs
  /// that the library prepares itself, for example to cost a model; data
  /// encrypted in CTR or GCM mode needs a fresh nonce for every message under
  /// one key, since a repeated nonce repeats the key stream.
  static std::vector<uint8_t> getEmptyIv();

  /// Refuses IVs other than 16 bytes ending in the counter 00 00 00 01.
  static void validateIv(const std::vector<uint8_t>& iv);
  /// Refuses an empty list and blocks of other than 16 bytes.
  static void validateAesBlocks(const std::vector<std::vector<uint8_t>>& blocks);
  /// The most blocks one GCM message may hold: GCM increments only the low 32
  /// bits of the counter, so beyond this count its counters would part from
  /// the 128-bit ones generated here (and repeat).
  static constexpr uint64_t maxNumGcmBlocks = 4294967294ull;
  /// Throws std::invalid_argument above maxNumGcmBlocks.
  static void validateGcmNumBlocks(uint64_t numBlocks);

  /// The FIPS-197 key expansion: 11, 13 or 15 round keys of 16 bytes.
  static std::vector<std::vector<uint8_t>> expandPlain(
    const std::vector<uint8_t>& key);

  /// Reference encryption through OpenSSL. The key must have 16, 24 or 32
  /// bytes; the IV is ignored in ECB. Returns the ciphertext blocks and the
  /// tag (meaningful in GCM only, zeros otherwise).
  static std::pair<std::vector<std::vector<uint8_t>>, std::vector<uint8_t>>
  encryptUnderPlainAes(const std::vector<uint8_t>& key,
                       const std::vector<std::vector<uint8_t>>& plainMsg,
                       AesModeOfOperation mode,
                       const std::vector<uint8_t>& iv);

  /// Throws std::runtime_error carrying OpenSSL's error queue (emptied).
  [[noreturn]] static void handleErrors();

  /// a becomes a XOR b for encrypted bits: (a - b)^2, one level.
  static void bitwiseXor(CTile& a, const CTile& b);
  static void bitwiseXor(std::shared_ptr<CTile> a, std::shared_ptr<CTile> b);
  static void bitwiseXor(CTile& a, std::shared_ptr<CTile> b);
  static void bitwiseXor(std::shared_ptr<CTile> a, const CTile& b);

  /// Prints "index: " and the block, as a 4x4 matrix (row r holds bytes r,
  /// r+4, r+8, r+12) or on one line, in binary or in hexadecimal.
  static void printAesBlock(const std::vector<uint8_t>& block,
                            int index,
                            std::ostream& out,
                            bool asMatrix,
                            bool inBinary);
};

} // namespace tilecrypt

#endif
