#ifndef TILECRYPT_ENGINE_BINFHE_ERRORSAMPLER_H
#define TILECRYPT_ENGINE_BINFHE_ERRORSAMPLER_H

// Gaussian errors for bulk key generation: exactly the distribution of a
// DiscreteGaussian (its 63-bit cumulative table), from fewer random bits.
// The 63-bit uniform r the table is searched with is drawn in two parts,
// r = rHigh * 2^(63-k) + rLow: every threshold is compared with rHigh on its
// upper k bits; only a value whose rHigh equals some threshold's upper bits
// (probability below 2 * bound / 2^k) depends on rLow, which is then drawn for
// it alone. With k = 32 a value costs 4 random bytes instead of 8. The scan
// over the table has no data-dependent branches; a tie, which occurs about
// once per 10^8 values, only costs the extra draw.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/Random.h"
#include "engine/Sampling.h"

namespace tilecrypt::engine::binfhe {

class ErrorSampler {
 public:
  // highBits in [1, 32] (32 unless a test wants frequent ties).
  explicit ErrorSampler(const DiscreteGaussian& gauss, int highBits = 32);

  void sample(Prng& prng, int64_t* out, size_t n) const;

 private:
  int64_t bound_ = 0;
  int highBits_ = 32;
  std::vector<uint32_t> high_;
  std::vector<uint64_t> low_;
};

}  // namespace tilecrypt::engine::binfhe

#endif
