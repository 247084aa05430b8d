#ifndef TILECRYPT_ENGINE_LEVELSCALES_H
#define TILECRYPT_ENGINE_LEVELSCALES_H

// One exact scale per level. The top level has a given scale D_top; below it
// D_{l-1} = D_l * D_l / q_l, computed in exactly the floating-point steps the
// evaluator uses, so that a product of two level-l ciphertexts at D_l,
// rescaled, carries exactly D_{l-1}. Fresh encodings at level l use D_l.
//
// The scales stay near 2^b when the data primes q_1 .. q_top are the NTT
// primes nearest the running scale, taken alternately above and below it
// (`scaledChainPrimes`): a prime at distance r (in log2) from D_l moves
// D_{l-1} by -r, and alternating signs keep the sum of those moves small.
//
// `adjust` brings a ciphertext to a lower (or the same) level at a chosen
// scale with the three exact tools of the chain: dropping primes, multiplying
// by an integer constant, and rescaling. The alignment helpers build on it for
// libraries that align operands of different levels or scales by themselves.
//
// Immutable after construction; safe to share between threads.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/CkksEncoder.h"
#include "engine/CkksParams.h"
#include "engine/Evaluator.h"

namespace tilecrypt::engine {

// `count` distinct NTT primes (q = 1 mod 2N, below 2^61, not in `exclude`)
// for the scaled part of a chain, top prime first: the prime nearest the
// running scale from above, then from below, and so on, the running scale
// starting at topScale and following D <- D * D / q.
std::vector<uint64_t> scaledChainPrimes(size_t polyDegree, double topScale, size_t count,
                                        const std::vector<uint64_t>& exclude = {});

// Parameters whose chain is q_0 (firstBits bits) followed by `depth` primes
// from scaledChainPrimes(topScale = 2^scaleBits) in chain order (q_depth is
// the top prime), then special primes of the given sizes.
CkksParams createScaledChainParams(size_t polyDegree, int firstBits, int scaleBits, size_t depth,
                                   const std::vector<int>& specialBits, size_t dnum = 0,
                                   int securityLevel = 128);

class LevelScales {
 public:
  // Smallest factor by which `adjust` multiplies a ciphertext by a rounded
  // integer: the rounding then changes the message by at most 2^-20 relative.
  static constexpr double kMinConstantFactor = 1 << 19;

  // topScale must be positive, finite and below the top level's modulus.
  LevelScales(ContextPtr ctx, double topScale);

  const ContextPtr& context() const { return ctx_; }
  // D_level; std::out_of_range for a level outside the chain.
  double scale(size_t level) const { return scales_.at(level); }
  const std::vector<double>& scales() const { return scales_; }

  // Fresh encodings at D_level.
  void encode(const CkksEncoder& encoder, const std::vector<double>& values, size_t level,
              Plaintext& out) const;
  void encode(const CkksEncoder& encoder, const std::vector<std::complex<double>>& values, size_t level,
              Plaintext& out) const;

  // Brings `a` to `level` (at most its own) with scale exactly `scale`:
  // rescales while the scale stays large, drops primes, multiplies by the
  // rounded factor that makes the last rescale land on `scale` (or, at the
  // ciphertext's own level, by the factor itself). Fails with
  // std::invalid_argument, leaving `a` unchanged, when the target needs a
  // factor between 1 and kMinConstantFactor or does not fit the modulus.
  // Ciphertexts whose scale is D_l or D_l^2 at their level l (what fresh
  // encodings, multiplications and rescales give) reach every (t, D_t) and
  // (t, D_t^2) with t <= l, except (l, D_l) from (l, D_l^2).
  void adjust(const Evaluator& eval, Ciphertext& a, size_t level, double scale) const;
  // adjust(a, level, D_level).
  void levelDown(const Evaluator& eval, Ciphertext& a, size_t level) const;
  // Lower-level operand's level and scale for both (additions): the other is
  // adjusted; at one level the smaller scale is raised to the larger one.
  // Both are left unchanged when the adjustment fails.
  void alignForAdd(const Evaluator& eval, Ciphertext& a, Ciphertext& b) const;
  // Both operands at the lower level at that level's scale (multiplications):
  // an operand with a pending rescale (a scale at least kMinConstantFactor
  // times D_level, as after a multiplication) is first brought one level down.
  // Both are left unchanged when either fails.
  void alignForMultiply(const Evaluator& eval, Ciphertext& a, Ciphertext& b) const;

  // True when `a` has a pending rescale: a scale at least kMinConstantFactor
  // times D_level above level 0, as after a multiplication.
  bool hasPendingRescale(const Ciphertext& a) const;
  // `a` one level down at that level's scale when it has a pending rescale,
  // else a copy of `a` (before a multiplication by a plaintext or constant).
  Ciphertext settled(const Evaluator& eval, const Ciphertext& a) const;

  // The level at which alignForMultiply puts both operands.
  size_t multiplyLevel(const Ciphertext& a, const Ciphertext& b) const;

  // The result of adjust, leaving `a` as it is.
  Ciphertext adjusted(const Evaluator& eval, const Ciphertext& a, size_t level, double scale) const;

  // True when `s` is D_level within the evaluator's tolerance.
  bool isLevelScale(double s, size_t level) const;

 private:

  ContextPtr ctx_;
  std::vector<double> scales_;
};

}  // namespace tilecrypt::engine

#endif
