#ifndef TILECRYPT_ENGINE_NTTSMALL_H
#define TILECRYPT_ENGINE_NTTSMALL_H

// The negacyclic NTT of NttTables on 32-bit words, for primes below 2^30
// (lazy values stay below 4q < 2^32). Same root, same output order and the
// same results as NttTables over the same prime; the 32-bit lanes let the
// compiler put eight butterflies in one AVX2 register, which the blind
// rotation of the boolean-gate scheme (N <= 2^13, Q < 2^30) relies on.
// Immutable after construction; thread-safe.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/Modular.h"

namespace tilecrypt::engine {

class SmallNttTables {
 public:
  static constexpr uint64_t kMaxModulus = uint64_t{1} << 30;

  // n a power of two >= 2, q prime below 2^30 with q = 1 mod 2n; throws
  // std::invalid_argument otherwise.
  SmallNttTables(size_t n, const Modulus& q);

  size_t size() const { return n_; }
  const Modulus& modulus() const { return mod_; }
  uint64_t root() const { return psi_; }
  // As NttTables::exponentOfIndex.
  uint64_t exponentOfIndex(size_t i) const;

  // Inputs and outputs in [0, q). forward can also pull prefetchLines cache
  // lines from prefetch into the L2 cache while it computes (for a caller that
  // streams that memory next); the result is the same.
  void forward(uint32_t* a, const void* prefetch = nullptr, size_t prefetchLines = 0) const;
  void inverse(uint32_t* a) const;

 private:
  size_t n_ = 0;
  int logn_ = 0;
  Modulus mod_;
  uint64_t psi_ = 0;
  std::vector<uint32_t> fw_, fwShoup_, inv_, invShoup_;
  // Twiddles of the stages with butterfly distance 4, 2 and 1 in the order of
  // the vector kernels' registers, with their Shoup constants.
  std::vector<uint32_t> narrow_[3], narrowShoup_[3], narrowInv_[3], narrowInvShoup_[3];
  uint32_t nInv_ = 0, nInvShoup_ = 0, lastInv_ = 0, lastInvShoup_ = 0;
};

}  // namespace tilecrypt::engine

#endif
