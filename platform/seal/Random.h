#ifndef TILECRYPT_PLATFORM_SEAL_RANDOM_H
#define TILECRYPT_PLATFORM_SEAL_RANDOM_H

// Random sources: the operating system's secure bytes, and seeded
// Blake2xb generators over the engine's seeded byte streams.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/Random.h"
#include "platform/seal/Common.h"

namespace tilecrypt::seal {

using prng_seed_type = std::array<uint64_t, 8>;
inline constexpr size_t prng_seed_uint64_count = 8;
inline constexpr size_t prng_seed_byte_count = 64;

// Fills the buffer with bytes from the operating system's secure source.
void random_bytes(seal_byte* buf, size_t count);

// A stream of random bytes; safe to share between threads (one stream).
class UniformRandomGenerator {
 public:
  explicit UniformRandomGenerator(const prng_seed_type& seed) : seed_(seed) {}
  // Overwrites the seed.
  virtual ~UniformRandomGenerator();

  const prng_seed_type& seed() const { return seed_; }

  // The next byte_count bytes of the stream.
  void generate(size_t byte_count, seal_byte* destination);
  // The next 4 bytes as a little-endian word.
  uint32_t generate();

 protected:
  virtual void fill(void* out, size_t count) = 0;

 private:
  prng_seed_type seed_;
  std::mutex mutex_;
};

class Blake2xbPRNG : public UniformRandomGenerator {
 public:
  explicit Blake2xbPRNG(const prng_seed_type& seed);

 protected:
  void fill(void* out, size_t count) override { prng_.fill(out, count); }

 private:
  engine::Prng prng_;
};

class UniformRandomGeneratorFactory {
 public:
  // Every generator gets a fresh seed from the operating system.
  UniformRandomGeneratorFactory() = default;
  // Every generator starts from this seed.
  explicit UniformRandomGeneratorFactory(const prng_seed_type& default_seed)
      : useRandomSeed_(false), defaultSeed_(default_seed) {}
  // Overwrites the default seed.
  virtual ~UniformRandomGeneratorFactory();

  std::shared_ptr<UniformRandomGenerator> create();

  bool use_random_seed() const { return useRandomSeed_; }
  const prng_seed_type& default_seed() const { return defaultSeed_; }

  // The factory used when parameters name none (fresh seeds).
  static std::shared_ptr<UniformRandomGeneratorFactory> DefaultFactory();

 protected:
  virtual std::shared_ptr<UniformRandomGenerator> create_impl(const prng_seed_type& seed) = 0;

 private:
  bool useRandomSeed_ = true;
  prng_seed_type defaultSeed_{};
};

class Blake2xbPRNGFactory : public UniformRandomGeneratorFactory {
 public:
  Blake2xbPRNGFactory() = default;
  explicit Blake2xbPRNGFactory(const prng_seed_type& default_seed)
      : UniformRandomGeneratorFactory(default_seed) {}

 protected:
  std::shared_ptr<UniformRandomGenerator> create_impl(const prng_seed_type& seed) override {
    return std::make_shared<Blake2xbPRNG>(seed);
  }
};

}  // namespace tilecrypt::seal

#endif
