#ifndef TILECRYPT_ENGINE_BLAKE2_H
#define TILECRYPT_ENGINE_BLAKE2_H

// BLAKE2b (RFC 7693) and its extendable-output variant BLAKE2Xb.
//
// Blake2b: keyed or unkeyed hashing with a digest of 1..64 bytes, incremental
// (update any number of times, then final once). The full parameter block is
// available for tree modes and for BLAKE2Xb.
//
// Blake2xb: output of up to 2^32-2 bytes of declared length, or of unknown
// length (kUnknownLength) where the caller reads as many bytes as it likes
// (at most 2^32 blocks of 64 bytes). The root hash H0 is BLAKE2b-512 over the
// key and message with the XOF length in the parameter block; output block i
// is BLAKE2b over H0 with digest length min(64, remaining), key length 0,
// fanout 0, depth 0, leaf length 64, node offset i, inner length 64, the same
// XOF length, salt and personalisation.
//
// Invalid arguments (lengths out of range, use after final) throw
// std::invalid_argument / std::logic_error.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tilecrypt::engine {

class Blake2b {
 public:
  static constexpr size_t kBlockBytes = 128;
  static constexpr size_t kMaxDigestBytes = 64;
  static constexpr size_t kMaxKeyBytes = 64;
  static constexpr size_t kSaltBytes = 16;
  static constexpr size_t kPersonalBytes = 16;

  // The 64-byte BLAKE2b parameter block, in host form. toBytes() gives the
  // little-endian wire layout that is XORed into the IV.
  struct Params {
    uint8_t digestLength = 64;
    uint8_t keyLength = 0;
    uint8_t fanout = 1;
    uint8_t depth = 1;
    uint32_t leafLength = 0;
    uint32_t nodeOffset = 0;  // low 32 bits of the node offset
    uint32_t xofLength = 0;   // high 32 bits of the node offset (BLAKE2X)
    uint8_t nodeDepth = 0;
    uint8_t innerLength = 0;
    std::array<uint8_t, kSaltBytes> salt{};
    std::array<uint8_t, kPersonalBytes> personal{};

    std::array<uint8_t, 64> toBytes() const;
  };

  // Unkeyed hash with the given digest length (1..64).
  explicit Blake2b(size_t digestLength = kMaxDigestBytes);
  // Keyed hash: key of 0..64 bytes (0 means unkeyed).
  Blake2b(size_t digestLength, const void* key, size_t keyLength);
  // Arbitrary parameter block. params.keyLength must equal keyLength.
  explicit Blake2b(const Params& params, const void* key = nullptr, size_t keyLength = 0);
  ~Blake2b();

  Blake2b(const Blake2b&) = default;
  Blake2b& operator=(const Blake2b&) = default;

  void update(const void* data, size_t length);
  // Writes the digest; outLength must equal the digest length. May be called once.
  void final(void* out, size_t outLength);

  size_t digestLength() const { return digestLength_; }

  // One-shot convenience.
  static void hash(void* out, size_t outLength, const void* data, size_t dataLength,
                   const void* key = nullptr, size_t keyLength = 0);

  // The BLAKE2b compression function F on one 128-byte block (exposed for the
  // BLAKE2Xb output stage and for tests). t is the 128-bit byte counter.
  static void compress(uint64_t h[8], const uint8_t block[kBlockBytes], uint64_t t0, uint64_t t1,
                       bool lastBlock);
  // The chaining value for a parameter block: IV xor params.
  static void initialState(uint64_t h[8], const Params& params);

 private:
  void init(const Params& params, const void* key, size_t keyLength);

  uint64_t h_[8];
  uint64_t t_[2];
  uint8_t buf_[kBlockBytes];
  size_t bufLen_ = 0;
  size_t digestLength_ = 0;
  bool finalized_ = false;
};

class Blake2xb {
 public:
  static constexpr uint32_t kUnknownLength = 0xFFFFFFFFu;
  static constexpr uint32_t kMaxDeclaredLength = 0xFFFFFFFEu;

  // outputLength: 1..2^32-2, or kUnknownLength. key: 0..64 bytes. salt and
  // personal: 16 bytes each or nullptr for zeros.
  explicit Blake2xb(uint32_t outputLength, const void* key = nullptr, size_t keyLength = 0,
                    const uint8_t* salt = nullptr, const uint8_t* personal = nullptr);
  ~Blake2xb();

  void update(const void* data, size_t length);

  // Sequential output. The first call ends absorption (computes H0); later
  // calls continue the stream. For a declared length, reading beyond it
  // throws std::out_of_range. For unknown length the stream ends after 2^32
  // blocks of 64 bytes.
  void squeeze(void* out, size_t length);

  // Random access: output block `index` (64 bytes, or fewer for the last
  // block of a declared length). Ends absorption like squeeze. Returns the
  // number of bytes written.
  size_t outputBlock(uint32_t index, uint8_t out[64]);

  // One-shot: outLength must be 1..2^32-2; the declared length is outLength.
  static void hash(void* out, size_t outLength, const void* data, size_t dataLength,
                   const void* key = nullptr, size_t keyLength = 0);

 private:
  void finishRoot();

  Blake2b root_;
  Blake2b::Params params_;
  uint8_t h0_[64];
  uint64_t nodeBase_[8];    // output-node chaining value for digest 64, offset 0
  uint64_t nodeMessage_[16];  // H0 followed by zero padding, as words
  bool rootDone_ = false;
  uint64_t position_ = 0;  // bytes already squeezed
  uint8_t block_[64];      // cached current output block
  int64_t cachedBlock_ = -1;
};

}  // namespace tilecrypt::engine

#endif
