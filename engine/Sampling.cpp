/*
 * Turns a Prng byte stream into coefficient vectors: uniform residues below a modulus, dense and
 * sparse ternary values, and table-driven discrete Gaussian samples. Uniform and ternary sampling
 * draw in chunks of at most 4096 bytes and reject out-of-range draws, so how much stream they
 * consume depends on the draws; the Gaussian sampler uses every 64-bit word it draws. Words are
 * read as little-endian on any host, so a given Prng state yields the same output everywhere. The
 * ternary, sparse ternary and Gaussian samplers wipe their working buffers with secureZero before
 * returning.
 */
#include "engine/Sampling.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tilecrypt::engine {

namespace {

// Copies the highest set bit of maxValue into every lower bit, giving the smallest all-ones mask
// that covers it: maxValue 9 (0b1001, for q = 10) gives 15, so masked draws 10..15 are rejected
// and at least half of all draws are accepted.
uint64_t maskFor(uint64_t maxValue) {
  uint64_t m = maxValue;
  m |= m >> 1;
  m |= m >> 2;
  m |= m >> 4;
  m |= m >> 8;
  m |= m >> 16;
  m |= m >> 32;
  return m;
}

// Words per prng.fill call; this keeps every stack buffer at 4096 bytes.
constexpr size_t kChunkWords = 512;

template <class T>
void ternaryImpl(Prng& prng, T* out, size_t n) {
  if (n == 0) return;
  if (out == nullptr) throw std::invalid_argument("sampleTernary: output array is null");
  // Each byte below 255 gives one coefficient (255 = 3 * 85, so byte % 3 is
  // uniform); 255 is rejected.
  uint8_t buf[kChunkWords * 8];
  size_t i = 0;
  // Rejected bytes leave i short of n, so the loop refills; want never exceeds n - i and each byte
  // yields at most one value, so i cannot pass n.
  while (i < n) {
    size_t want = n - i;
    if (want > sizeof buf) want = sizeof buf;
    prng.fill(buf, want);
    for (size_t k = 0; k < want; ++k) {
      uint8_t b = buf[k];
      if (b == 255) continue;
      out[i++] = static_cast<T>(static_cast<int>(b % 3) - 1);
    }
  }
  secureZero(buf, sizeof buf);
}

template <class T>
void sparseTernaryImpl(Prng& prng, size_t h, T* out, size_t n) {
  if (h > n)
    throw std::invalid_argument("sampleSparseTernary: Hamming weight " + std::to_string(h) +
                                " exceeds the length " + std::to_string(n));
  if (n == 0) return;
  if (out == nullptr) throw std::invalid_argument("sampleSparseTernary: output array is null");
  // Zeroing first means every position the shuffle does not pick stays 0.
  std::memset(out, 0, n * sizeof(T));
  if (h == 0) return;
  // Partial Fisher-Yates shuffle: the first h entries of a random
  // permutation are the nonzero positions.
  std::vector<size_t> idx(n);
  for (size_t i = 0; i < n; ++i) idx[i] = i;
  uint64_t signs = 0;
  int signsLeft = 0;
  for (size_t i = 0; i < h; ++i) {
    // j is uniform in [i, n), so after step i the first i + 1 entries of idx are distinct
    // positions chosen uniformly, and the chosen position gets its sign at once.
    size_t j = i + static_cast<size_t>(prng.uniformBelow(n - i));
    size_t t = idx[i];
    idx[i] = idx[j];
    idx[j] = t;
    // One 64-bit word supplies the signs for 64 nonzero coefficients; h = 130 consumes three
    // words.
    if (signsLeft == 0) {
      signs = prng.nextU64();
      signsLeft = 64;
    }
    out[idx[i]] = (signs & 1) ? T(1) : T(-1);
    signs >>= 1;
    --signsLeft;
  }
  secureZero(idx.data(), idx.size() * sizeof(size_t));
  secureZero(&signs, sizeof signs);
}

}  // namespace

void sampleUniformMod(Prng& prng, uint64_t q, uint64_t* out, size_t n) {
  if (q == 0) throw std::invalid_argument("sampleUniformMod: modulus must be at least 1");
  if (n == 0) return;
  if (out == nullptr) throw std::invalid_argument("sampleUniformMod: output array is null");
  // With q = 1 the only value is 0, and its mask would be 0, so no draws are made.
  if (q == 1) {
    std::memset(out, 0, n * sizeof(uint64_t));
    return;
  }
  const uint64_t mask = maskFor(q - 1);
  size_t i = 0;
  // q <= 2^32 means q - 1 fits in 32 bits, so the mask and every accepted value fit a uint32_t.
  if (q <= (uint64_t(1) << 32)) {
    // 32-bit draws halve the stream needed for small moduli.
    uint32_t buf[kChunkWords * 2];
    const uint32_t m32 = static_cast<uint32_t>(mask);
    while (i < n) {
      size_t want = n - i;
      if (want > kChunkWords * 2) want = kChunkWords * 2;
      prng.fill(buf, want * 4);
      for (size_t k = 0; k < want; ++k) {
        uint32_t r = buf[k];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
        r = __builtin_bswap32(r);
#endif
        r &= m32;
        if (r < q) out[i++] = r;
      }
    }
    return;
  }
  uint64_t buf[kChunkWords];
  while (i < n) {
    size_t want = n - i;
    if (want > kChunkWords) want = kChunkWords;
    prng.fill(buf, want * 8);
    for (size_t k = 0; k < want; ++k) {
      uint64_t r = buf[k];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
      r = __builtin_bswap64(r);
#endif
      r &= mask;
      if (r < q) out[i++] = r;
    }
  }
}

void sampleTernary(Prng& prng, int8_t* out, size_t n) { ternaryImpl(prng, out, n); }
void sampleTernary(Prng& prng, int64_t* out, size_t n) { ternaryImpl(prng, out, n); }

void sampleSparseTernary(Prng& prng, size_t h, int8_t* out, size_t n) {
  sparseTernaryImpl(prng, h, out, n);
}
void sampleSparseTernary(Prng& prng, size_t h, int64_t* out, size_t n) {
  sparseTernaryImpl(prng, h, out, n);
}

// ---------------------------------------------------------------- Gaussian

DiscreteGaussian::DiscreteGaussian(double sigma, double tailSigmas) : sigma_(sigma) {
  if (!(sigma > 0.0) || !(sigma <= 64.0))
    throw std::invalid_argument("DiscreteGaussian: sigma must be in (0, 64], got " +
                                std::to_string(sigma));
  if (!(tailSigmas >= 1.0) || !(tailSigmas <= 16.0))
    throw std::invalid_argument("DiscreteGaussian: tail bound must be 1..16 sigma, got " +
                                std::to_string(tailSigmas));
  // With the defaults 3.2 and 6, floor(19.2) gives bound 19, so there are 39 support points and 38
  // thresholds.
  bound_ = static_cast<int64_t>(std::floor(tailSigmas * sigma));
  const size_t count = static_cast<size_t>(2 * bound_ + 1);
  std::vector<long double> w(count);
  long double total = 0;
  const long double twoSigma2 = 2.0L * (long double)sigma * (long double)sigma;
  for (size_t i = 0; i < count; ++i) {
    long double x = (long double)((int64_t)i - bound_);
    w[i] = std::exp(-(x * x) / twoSigma2);
    total += w[i];
  }
  // The final cumulative value, which would be 1, is omitted, so cdf_ has count - 1 entries; each
  // is rounded to the nearest multiple of 2^-63 and clamped to 2^63.
  const long double scale = 9223372036854775808.0L;  // 2^63
  cdf_.resize(count - 1);
  long double acc = 0;
  uint64_t prev = 0;
  for (size_t i = 0; i + 1 < count; ++i) {
    acc += w[i];
    long double v = std::floor(acc / total * scale + 0.5L);
    uint64_t c = v >= scale ? (uint64_t(1) << 63) : static_cast<uint64_t>(v);
    if (c < prev) c = prev;  // keep the table monotone
    cdf_[i] = c;
    prev = c;
  }
}

int64_t DiscreteGaussian::sample(Prng& prng) const {
  int64_t x;
  // The single-value form runs through the batch path, so it also consumes one full 8-byte word.
  sample(prng, &x, 1);
  return x;
}

void DiscreteGaussian::sample(Prng& prng, int64_t* out, size_t n) const {
  if (n == 0) return;
  if (out == nullptr) throw std::invalid_argument("DiscreteGaussian: output array is null");
  const uint64_t* cdf = cdf_.data();
  const size_t m = cdf_.size();
  uint64_t buf[kChunkWords];
  size_t i = 0;
  while (i < n) {
    size_t want = n - i;
    if (want > kChunkWords) want = kChunkWords;
    prng.fill(buf, want * 8);
    for (size_t k = 0; k < want; ++k) {
      uint64_t r = buf[k];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
      r = __builtin_bswap64(r);
#endif
      r >>= 1;  // 63 bits, like the table
      // Count thresholds at or below r over the whole table: (r - c) has its
      // top bit set exactly when r < c, since both are below 2^63.
      uint64_t below = 0;
      for (size_t j = 0; j < m; ++j) below += (r - cdf[j]) >> 63;
      // m - below is the number of thresholds not above r; subtracting bound_ centres it, so an r
      // below cdf_[0] gives -bound_ and an r at or above every threshold gives +bound_.
      out[i + k] = static_cast<int64_t>(m - below) - bound_;
    }
    // Every word yields exactly one sample, so the whole chunk is consumed.
    i += want;
  }
  secureZero(buf, sizeof buf);
}

void sampleGaussian(Prng& prng, int64_t* out, size_t n) {
  // Built once on first use (static initialisation is thread-safe) and only read afterwards, since
  // sample is const.
  static const DiscreteGaussian gaussian(kDefaultGaussianSigma, kDefaultGaussianTailSigmas);
  gaussian.sample(prng, out, n);
}

}  // namespace tilecrypt::engine
