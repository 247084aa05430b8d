/*
 * Turns a list of weighted shingles into a MinHash signature and then into one SHA-256 hash per
 * band. genBandHashes calls genMinHashes, which hashes each shingle once, maps that hash through
 * every (a, b) permutation of the configuration modulo 2^61 - 1, reshapes it by the shingle's
 * weight in weightTransform and keeps each permutation's minimum.
 */
#include "er/MinHash.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "er/impl/Sha256.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {
namespace er {

MinHash::MinHash(const RecordLinkageConfig& c)
  : config(c), verbosity(c.getVerbosity())
{
  if (!config.isFullyInitialized())
    throw std::runtime_error("RecordLinkageConfig is not fully initialized");
}

uint64_t MinHash::Sha256Hash32(const std::string& text) const
{
  uint8_t d[32];
  impl::sha256(text.data(), text.size(), d);
  const uint32_t v = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) |
                     (uint32_t(d[2]) << 8) | uint32_t(d[3]);
  // Sign extension: a first byte of 0x80 or above sets the top 32 bits, e.g. v = 0x80000000
  // becomes 0xFFFFFFFF80000000, and that value enters the multiply-add of genMinHashes as it is.
  const uint64_t res =
    static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
  if (verbosity == VERBOSITY_EXTRA_DETAILED)
    std::cout << "MinHash::Sha1Hash32" << std::endl
              << text << " -> " << res << std::endl;
  return res;
}

uint64_t MinHash::weightTransform(uint64_t g, int w)
{
  if (w == 1)
    return g;
  if (w == 2) {
    // g is at most MAX_HASH here, so the product stays below 2^64; g = MAX_HASH gives p = 0 and so
    // MAX_HASH.
    const uint64_t p = MAX_HASH * (MAX_HASH - g);
    const double r = static_cast<double>(MAX_HASH) -
                     std::sqrt(static_cast<double>(p));
    return static_cast<uint64_t>(r);
  }
  // Weights other than 1 and 2 go through float, with only the root in double; g = 0 gives 0. As
  // (1 - q)^(1/w) is at least 1 - q, heavier shingles get smaller values and win the minimum more
  // often.
  const float m = static_cast<float>(MAX_HASH);
  const float q = static_cast<float>(g) / m;
  const float y = 1.0f - q;
  const double z =
    std::pow(static_cast<double>(y), 1.0 / static_cast<double>(w));
  const float t = static_cast<float>(1.0 - z);
  const float r = m * t;
  return static_cast<uint64_t>(r);
}

std::vector<uint64_t> MinHash::genMinHashes(
  const std::vector<std::string>& shingles) const
{
  const size_t numShingles = shingles.size();
  std::vector<int> weights(numShingles);
  std::vector<uint64_t> hashes(numShingles);
  for (size_t j = 0; j < numShingles; ++j) {
    const std::string& s = shingles[j];
    if (s.empty() || s[0] < '1' || s[0] > '9')
      throw std::invalid_argument("A shingle must start with its weight "
                                  "digit, 1 to 9");
    weights[j] = s[0] - '0';
    hashes[j] = Sha256Hash32(s);
  }
  const std::vector<uint64_t>& as = config.getMinHashA();
  const std::vector<uint64_t>& bs = config.getMinHashB();
  const int64_t n = config.expectedNumMinHashes();
  always_assert(static_cast<int64_t>(as.size()) == n &&
                static_cast<int64_t>(bs.size()) == n);

  std::vector<uint64_t> res(n);
  for (int64_t i = 0; i < n; ++i) {
    const uint64_t a = as[i];
    const uint64_t b = bs[i];
    // With no shingles every value stays MAX_HASH.
    uint64_t m = MAX_HASH;
    for (size_t j = 0; j < numShingles; ++j) {
      const uint64_t x = hashes[j] * a + b; // wraps modulo 2^64
      // x mod 2^61 - 1, as x % PRIME.
      uint64_t r = (x & PRIME) + (x >> 61);
      // 2^61 leaves remainder 1 modulo 2^61 - 1, so the top three bits add back onto the low 61;
      // the sum is below 2^61 + 8, and one subtraction finishes the reduction.
      if (r >= PRIME)
        r -= PRIME;
      const uint64_t g = weightTransform(r & MAX_HASH, weights[j]);
      if (g < m)
        m = g;
    }
    res[i] = m;
  }
  if (verbosity == VERBOSITY_EXTRA_DETAILED)
    printAllMinHashes(res);
  return res;
}

std::vector<Hash256> MinHash::genBandHashes(
  const std::vector<std::string>& shingles) const
{
  const std::vector<uint64_t> s = genMinHashes(shingles);
  const int numBands = config.getNumBands();
  const size_t sizeBands = static_cast<size_t>(config.getSizeBands());
  std::vector<uint8_t> band(sizeBands * 8);
  std::vector<Hash256> res(numBands);
  for (int b = 0; b < numBands; ++b) {
    for (size_t k = 0; k < sizeBands; ++k) {
      // Band b takes values b * sizeBands up to b * sizeBands + sizeBands - 1, so the signature
      // must hold numBands * sizeBands values; the buffer is reused and fully rewritten for each
      // band.
      const uint64_t v = s[b * sizeBands + k];
      // Little-endian: v = 0x0102 gives the bytes 02 01 and then six zeros.
      for (int byte = 0; byte < 8; ++byte)
        band[k * 8 + byte] = static_cast<uint8_t>(v >> (8 * byte));
    }
    impl::sha256(band.data(), band.size(), res[b].data.data());
  }
  if (verbosity == VERBOSITY_EXTRA_DETAILED)
    printAllBandHashes(res);
  return res;
}

void MinHash::printAllMinHashes(const std::vector<uint64_t>& values)
{
  std::cout << "minHashes = " << std::endl << "{";
  for (size_t i = 0; i < values.size(); ++i)
    std::cout << (i > 0 ? ", " : "") << values[i];
  std::cout << "}" << std::endl;
}

void MinHash::printAllBandHashes(const std::vector<Hash256>& hashes)
{
  std::cout << "bandHashes = " << std::endl << "{'";
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (i > 0)
      std::cout << "','";
    // The digits go through printf while the rest uses std::cout; flushing each side around the
    // printf calls keeps the output in order.
    std::cout << std::flush;
    for (uint8_t byte : hashes[i].data)
      std::printf("%02x", byte);
    std::fflush(stdout);
  }
  std::cout << "'}" << std::endl;
}

} // namespace er
} // namespace tilecrypt
