/*
 * Builds a Blake2xb byte generator from a seed of 64-bit words, taken either from the secure
 * random source or from the caller, and reads bytes or little-endian words from it.
 */
#include "hebase/utils/PseudoRandomGenerator.h"

#include <stdexcept>

#include "platform/seal/Random.h"

namespace tilecrypt {

namespace {

std::shared_ptr<seal::UniformRandomGenerator> makeGenerator(
  const seal::prng_seed_type& seed)
{
  return seal::Blake2xbPRNGFactory(seed).create();
}

} // namespace

PseudoRandomGenerator::PseudoRandomGenerator()
{
  seal::prng_seed_type seed{};
  for (uint64_t& word : seed)
    seal::random_bytes(reinterpret_cast<seal::seal_byte*>(&word), sizeof(word));
  generator = makeGenerator(seed);
}

PseudoRandomGenerator::PseudoRandomGenerator(const std::vector<uint64_t>& seed)
{
  if (seed.size() > seal::prng_seed_uint64_count)
    throw std::invalid_argument("seed must be at most 8 elements long");
  // Zero-initialised, so a seed shorter than the limit is padded with zero words.
  seal::prng_seed_type words{};
  for (size_t i = 0; i < seed.size(); ++i)
    words[i] = seed[i];
  generator = makeGenerator(words);
}

void PseudoRandomGenerator::generate(uint8_t* buffer, size_t count)
{
  generator->generate(count, reinterpret_cast<seal::seal_byte*>(buffer));
}

uint64_t PseudoRandomGenerator::generate()
{
  uint8_t bytes[8];
  generate(bytes, sizeof(bytes));
  uint64_t v = 0;
  // Builds the word from the last byte down, so bytes[0] ends up least significant: bytes 01 02 00
  // ... give 0x0201.
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | bytes[i];
  return v;
}

} // namespace tilecrypt
