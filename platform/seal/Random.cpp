/*
 * Supplies random bytes: random_bytes draws from the engine's secure source, and the factory makes
 * Blake2xb generators that stream bytes from an engine PRNG keyed by a seed. That seed is either
 * the factory's fixed default seed or a fresh secure seed for each create call. Each generator
 * locks its own mutex around every fill, and both generators and factories overwrite their stored
 * seeds when destroyed.
 */
#include "platform/seal/Random.h"

#include <cstring>

namespace tilecrypt::seal {

void random_bytes(seal_byte* buf, size_t count) { engine::secureRandomBytes(buf, count); }

void UniformRandomGenerator::generate(size_t byte_count, seal_byte* destination) {
  std::lock_guard<std::mutex> lock(mutex_);
  fill(destination, byte_count);
}

uint32_t UniformRandomGenerator::generate() {
  uint8_t b[4];
  // The word is built least significant byte first, so a stream starting 01 02 03 04 yields
  // 0x04030201 on any host byte order.
  generate(sizeof b, reinterpret_cast<seal_byte*>(b));
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

Blake2xbPRNG::Blake2xbPRNG(const prng_seed_type& seed)
    : UniformRandomGenerator(seed), prng_(engine::seedFromWords(seed)) {}

UniformRandomGenerator::~UniformRandomGenerator() { engine::secureZero(seed_.data(), prng_seed_byte_count); }

UniformRandomGeneratorFactory::~UniformRandomGeneratorFactory() {
  engine::secureZero(defaultSeed_.data(), prng_seed_byte_count);
}

std::shared_ptr<UniformRandomGenerator> UniformRandomGeneratorFactory::create() {
  if (!useRandomSeed_) return create_impl(defaultSeed_);
  prng_seed_type seed;
  std::shared_ptr<UniformRandomGenerator> gen;
  try {
    // The local seed is wiped on both the throwing and the normal path; the generator's
    // constructor has already copied it into its own seed_.
    random_bytes(reinterpret_cast<seal_byte*>(seed.data()), prng_seed_byte_count);
    gen = create_impl(seed);
  } catch (...) {
    engine::secureZero(seed.data(), prng_seed_byte_count);
    throw;
  }
  engine::secureZero(seed.data(), prng_seed_byte_count);
  return gen;
}

std::shared_ptr<UniformRandomGeneratorFactory> UniformRandomGeneratorFactory::DefaultFactory() {
  static const std::shared_ptr<UniformRandomGeneratorFactory> factory = std::make_shared<Blake2xbPRNGFactory>();
  return factory;
}

}  // namespace tilecrypt::seal
