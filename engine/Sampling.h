#ifndef TILECRYPT_ENGINE_SAMPLING_H
#define TILECRYPT_ENGINE_SAMPLING_H

// Coefficient samplers for keys, encryption randomness and noise. Each writes
// n values into a caller-provided array and draws all of its randomness from
// the given Prng, so a seeded Prng reproduces the same vector (a secret key
// is reproducible from its 64-byte seed: sampleTernary(Prng(seed), ...)).
// Signed results are small centred integers; mapping them into RNS form is
// the caller's task.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/Random.h"

namespace tilecrypt::engine {

// Uniform values in [0, q); q >= 1 (std::invalid_argument otherwise).
void sampleUniformMod(Prng& prng, uint64_t q, uint64_t* out, size_t n);

// Uniform ternary: each coefficient -1, 0 or 1 with probability 1/3.
void sampleTernary(Prng& prng, int8_t* out, size_t n);
void sampleTernary(Prng& prng, int64_t* out, size_t n);

// Sparse ternary: exactly h coefficients are nonzero, at uniformly random
// distinct positions, each +1 or -1 with probability 1/2; the rest are 0.
// h <= n (std::invalid_argument otherwise).
void sampleSparseTernary(Prng& prng, size_t h, int8_t* out, size_t n);
void sampleSparseTernary(Prng& prng, size_t h, int64_t* out, size_t n);

constexpr double kDefaultGaussianSigma = 3.2;
constexpr double kDefaultGaussianTailSigmas = 6.0;

// Centred discrete Gaussian: P(x) proportional to exp(-x^2 / (2 sigma^2)) for
// |x| <= bound = floor(tailSigmas * sigma), nothing beyond (the tail is cut
// off and the rest renormalised). Sampling is an inversion over a cumulative
// table with 63-bit probabilities, scanning the whole table for every sample
// (no data-dependent branches). 0 < sigma <= 64 and 1 <= tailSigmas <= 16
// (std::invalid_argument otherwise).
class DiscreteGaussian {
 public:
  explicit DiscreteGaussian(double sigma = kDefaultGaussianSigma,
                            double tailSigmas = kDefaultGaussianTailSigmas);

  int64_t sample(Prng& prng) const;
  void sample(Prng& prng, int64_t* out, size_t n) const;

  double sigma() const { return sigma_; }
  // Largest absolute value produced.
  int64_t bound() const { return bound_; }
  // The cumulative table below.
  const std::vector<uint64_t>& cumulative() const { return cdf_; }

 private:
  double sigma_;
  int64_t bound_;
  // cdf_[i] = 2^63 * P(X <= -bound + i), i = 0 .. 2*bound-1.
  std::vector<uint64_t> cdf_;
};

// Gaussian noise with sigma 3.2 and bound 19 (6 sigma).
void sampleGaussian(Prng& prng, int64_t* out, size_t n);

}  // namespace tilecrypt::engine

#endif
