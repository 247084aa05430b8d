/*
 * Validates and builds moduli. A Modulus records its value and bit length, MaxBitCount looks up
 * the security bound for a supported degree, and Create checks the degree and the requested sizes
 * before asking the engine for primes.
 */
#include "platform/seal/Common.h"

#include <stdexcept>

#include "engine/Primes.h"
#include "engine/Security.h"

namespace tilecrypt::seal {

namespace {

// Counts bits up to the highest set one; for example 0x1F gives 5 and 0 gives 0.
int significantBits(uint64_t v) {
  int b = 0;
  while (v) {
    ++b;
    v >>= 1;
  }
  return b;
}

bool isPowerOfTwo(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

Modulus::Modulus(uint64_t value) : value_(value), bitCount_(significantBits(value)) {
  // Zero is allowed and yields an empty modulus; 1 and anything wider than the engine limit throw.
  if (value == 1 || bitCount_ > engine::kMaxModulusBits) throw std::invalid_argument("value can be at most 61-bit and cannot be 1");
}

bool Modulus::is_prime() const { return value_ > 1 && engine::isPrime(value_); }

int CoeffModulus::MaxBitCount(size_t poly_modulus_degree, sec_level_type sec_level) {
  if (sec_level == sec_level_type::none) return engine::kNoModulusBound;
  switch (poly_modulus_degree) {
    // Only these power-of-two degrees have a table entry; any other degree returns 0.
    case 1024: case 2048: case 4096: case 8192: case 16384: case 32768:
      return engine::maxModulusBits(poly_modulus_degree, static_cast<int>(sec_level));
    default:
      return 0;
  }
}

std::vector<Modulus> CoeffModulus::Create(size_t poly_modulus_degree, const std::vector<int>& bit_sizes) {
  if (poly_modulus_degree < 2 || poly_modulus_degree > (size_t{1} << 17) || !isPowerOfTwo(poly_modulus_degree)) {
    throw std::invalid_argument("poly_modulus_degree is invalid");
  }
  if (bit_sizes.empty() || bit_sizes.size() > 64) throw std::invalid_argument("bit_sizes is invalid");
  for (int b : bit_sizes) {
    if (b < 2 || b > 60) throw std::invalid_argument("bit_sizes is invalid");
  }
  std::vector<uint64_t> primes;
  try {
    primes = engine::createModuli(poly_modulus_degree, bit_sizes);
  } catch (const std::invalid_argument&) {
    // A failure to find primes is reported as std::logic_error; each prime found passes again
    // through the Modulus constructor on conversion.
    throw std::logic_error("failed to find enough qualifying primes");
  }
  return std::vector<Modulus>(primes.begin(), primes.end());
}

}  // namespace tilecrypt::seal
