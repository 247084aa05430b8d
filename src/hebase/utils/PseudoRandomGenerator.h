#ifndef SRC_HEBASE_UTILS_PSEUDORANDOMGENERATOR_H
#define SRC_HEBASE_UTILS_PSEUDORANDOMGENERATOR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tilecrypt {

namespace seal {
class UniformRandomGenerator;
}

/// A seedable stream of pseudo-random bytes over the Blake2xb generator:
/// the same seed always gives the same stream, however the requests are
/// split. Copies share one generator and so draw from one stream.
class PseudoRandomGenerator
{
public:
  /// A generator with a seed from the secure random source.
  PseudoRandomGenerator();

  /// A generator with the given seed of at most 8 words; a shorter seed is
  /// padded with zero words at the end.
  explicit PseudoRandomGenerator(const std::vector<uint64_t>& seed);

  /// Fills buffer with the next count bytes of the stream.
  void generate(uint8_t* buffer, size_t count);

  /// The next 8 bytes of the stream as one little-endian word.
  uint64_t generate();

private:
  std::shared_ptr<seal::UniformRandomGenerator> generator;
};

} // namespace tilecrypt

#endif
