#ifndef TILECRYPT_ENGINE_RANDOM_H
#define TILECRYPT_ENGINE_RANDOM_H

// Randomness for the engine.
//
// secureRandomBytes: bytes from the operating system (getrandom(2)).
//
// Prng: a deterministic generator expanding a 64-byte seed into a byte
// stream. The stream is the concatenation of buffers; buffer number c
// (c = 0, 1, 2, ...) is the 4096-byte BLAKE2Xb output keyed with the seed over
// the message c encoded as 8 little-endian bytes, with the personalisation
// "tilecryptPRNG-v1" (16 bytes). The 64-bit counter makes the stream
// effectively unbounded. The same seed always gives the same stream, however
// the reads are split. A Prng is not thread-safe; it is movable, not copyable
// (a copy would repeat the stream).
//
// PrngFactory: makes independent child generators from one master seed. The
// child with index i has the seed BLAKE2b-512 keyed with the master seed over
// "tilecryptCHILD-v1" || i (8 bytes little-endian), so children are
// reproducible from the master seed and independent of each other and of the
// master's own stream.
//
// threadPrng(): a per-thread generator seeded from the OS on first use; safe
// to use from any number of threads at once (each gets its own).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tilecrypt::engine {

constexpr size_t kSeedBytes = 64;
using Seed = std::array<uint8_t, kSeedBytes>;

// Fills out with n bytes from the OS. Retries on EINTR and short reads;
// throws std::runtime_error with the reason if the OS cannot deliver.
void secureRandomBytes(void* out, size_t n);

// A fresh seed from secureRandomBytes.
Seed freshSeed();

// Seed from eight 64-bit words, each stored little-endian in order.
Seed seedFromWords(const std::array<uint64_t, 8>& words);
std::array<uint64_t, 8> seedToWords(const Seed& seed);

// Overwrites memory in a way the compiler does not remove.
void secureZero(void* p, size_t n);

class Prng {
 public:
  static constexpr size_t kBufferBytes = 4096;

  // Seeded from the OS.
  Prng();
  explicit Prng(const Seed& seed);
  // seedLength must be kSeedBytes (std::invalid_argument otherwise).
  Prng(const void* seed, size_t seedLength);
  ~Prng();

  Prng(Prng&& other) noexcept;
  Prng& operator=(Prng&& other) noexcept;
  Prng(const Prng&) = delete;
  Prng& operator=(const Prng&) = delete;

  // Next n bytes of the stream.
  void fill(void* out, size_t n);
  // Next 8 bytes as a little-endian word.
  uint64_t nextU64();
  uint32_t nextU32();
  // Uniform in [0, bound), unbiased (rejection sampling on a bit mask).
  // bound must be >= 1 (std::invalid_argument otherwise).
  uint64_t uniformBelow(uint64_t bound);

  // A child generator whose seed is the next 64 bytes of this stream.
  Prng split();

  const Seed& seed() const { return seed_; }

 private:
  void refill();

  Seed seed_{};
  uint64_t counter_ = 0;  // next buffer to produce
  size_t pos_ = kBufferBytes;
  alignas(64) uint8_t buffer_[kBufferBytes];
};

class PrngFactory {
 public:
  // Master seed from the OS.
  PrngFactory();
  explicit PrngFactory(const Seed& master);
  ~PrngFactory();

  PrngFactory(const PrngFactory&) = delete;
  PrngFactory& operator=(const PrngFactory&) = delete;

  // The child with a given index (deterministic; const, thread-safe).
  Prng child(uint64_t index) const;
  // Seed of the child with a given index.
  Seed childSeed(uint64_t index) const;
  // The next unused child (thread-safe: an atomic counter picks the index).
  Prng create();

  const Seed& masterSeed() const { return master_; }

 private:
  Seed master_{};
  std::atomic<uint64_t> next_{0};
};

// The calling thread's own OS-seeded generator.
Prng& threadPrng();

// Convenience wrappers over threadPrng() (thread-safe).
void randomFill(void* out, size_t n);
uint64_t randomU64();
uint64_t randomBelow(uint64_t bound);

}  // namespace tilecrypt::engine

#endif
