#ifndef TILECRYPT_ENGINE_BGV_BGVCONTEXT_H
#define TILECRYPT_ENGINE_BGV_BGVCONTEXT_H

// BGV over Z[X]/Phi_m(X), m odd, with plaintext modulus t = p^r.
//
// BgvParameters is the unchecked literal: m, p, r, bits (the size of the
// ciphertext modulus chain) and c (the number of key-switching digits).
// BgvContext::create validates it once and builds everything the scheme
// needs: the chain q_0 .. q_(L-1) of L = ceil(bits / 50) primes of about
// bits / L bits each, K = ceil(L / c) special 50-bit primes for hybrid key
// switching (every prime below 2^50, so that transforms and products run in
// the engine's double-precision vector kernels), the ring transforms for all of them, the slot algebra, the
// base-conversion tables of every level and the security estimate. The
// context is immutable and shared (std::shared_ptr<const BgvContext>); every
// member function is safe to call from several threads at once.
//
// A ciphertext at level l uses the first l chain primes. Noise is tracked as
// an estimate of the largest evaluation of the error polynomial (log2 of a
// high-probability bound over the canonical embedding); see BgvEvaluator.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/BaseConverter.h"
#include "engine/Modular.h"
#include "engine/RnsBase.h"
#include "engine/bgv/SlotAlgebra.h"
#include "engine/ring/Cyclotomic.h"

namespace tilecrypt::engine::bgv {

struct BgvParameters {
  uint64_t m = 0;
  uint64_t p = 2;
  unsigned r = 1;
  unsigned bits = 0;
  unsigned c = 2;
};

// Tables of one level (l chain primes).
struct BgvLevelTables {
  size_t primes = 0;
  size_t digits = 0;
  // Per digit: conversion from the digit's primes to every other prime of
  // the level followed by the special primes; `targetRow` maps a global
  // prime index (chain 0..L-1, special L..L+K-1) to the output row.
  std::vector<BaseConverter> modUp;
  std::vector<std::vector<int>> targetRow;
  // From the special primes to the level's primes followed by t.
  BaseConverter modDown;
  std::vector<ShoupConst> invSpecial;   // P^-1 mod q_i
  std::vector<uint64_t> specialModQ;    // P mod q_i
  uint64_t invSpecialModT = 0;          // P^-1 mod t
  // The division by P together with dropping q = q_(l-1) (l >= 2): from
  // the special primes followed by q to the level's other primes followed
  // by t.
  BaseConverter modDownDrop;
  std::vector<ShoupConst> invSpecialLast;  // (P q)^-1 mod q_i, i < l - 1
  std::vector<uint64_t> specialLastModQ;   // P q mod q_i
  uint64_t invSpecialLastModT = 0;         // (P q)^-1 mod t
  // Dropping the level's last prime q = q_(l-1).
  std::vector<ShoupConst> invLast;      // q^-1 mod q_i, i < l - 1
  std::vector<uint64_t> lastModQ;       // q mod q_i
  uint64_t invLastModT = 0;             // q^-1 mod t
};

class BgvContext {
 public:
  static std::shared_ptr<const BgvContext> create(const BgvParameters& params);

  const BgvParameters& parameters() const { return params_; }
  uint64_t m() const { return params_.m; }
  size_t degree() const { return ring_->degree(); }
  uint64_t t() const { return slots_->t(); }
  const Modulus& plainModulus() const { return tMod_; }
  const CyclotomicRing& ring() const { return *ring_; }
  const SlotAlgebra& slots() const { return *slots_; }

  size_t chainLength() const { return chainCount_; }
  size_t specialCount() const { return primes_.size() - chainCount_; }
  size_t primeCount() const { return primes_.size(); }
  const Modulus& modulus(size_t i) const { return moduli_[i]; }
  const std::vector<uint64_t>& primes() const { return primes_; }
  const CyclotomicTransform& transform(size_t i) const { return ring_->transform(i); }
  size_t digitSize() const { return digitSize_; }
  const BgvLevelTables& level(size_t primes) const { return levels_.at(primes - 1); }

  // log2 of q_0 * ... * q_(l-1), and of the whole key modulus Q * P.
  double log2Modulus(size_t level) const { return log2Prefix_.at(level); }
  double log2KeyModulus() const { return log2KeyModulus_; }
  // Estimated classical security in bits for (phi(m), log2 QP); see
  // estimateSecurityBits in engine/Security.h. 0 when below 128 bits.
  double securityLevel() const { return security_; }

  // Noise estimates (log2) of a fresh encryption, of the rounding added by
  // a modulus switch and of a key switch at a level.
  double freshNoise() const { return freshNoise_; }
  double modSwitchNoise() const { return modSwitchNoise_; }
  double keySwitchNoise(size_t level) const { return keySwitchNoise_.at(level - 1); }
  // The rounding added by a division by P times the last prime.
  double keySwitchDropNoise() const { return keySwitchDropNoise_; }
  // log2 of the largest evaluation of a plaintext with coefficients modulo t.
  double plaintextNorm() const { return plaintextNorm_; }

  // The evaluation-form permutation of X -> X^g, cached per element.
  std::shared_ptr<const std::vector<uint32_t>> galoisPermutation(uint64_t g) const;

  // A short text naming the parameters, for messages.
  std::string describe() const;
  // Whether two contexts were built from the same parameters.
  bool sameParameters(const BgvContext& other) const;

  explicit BgvContext(const BgvParameters& params);

 private:
  BgvParameters params_;
  std::unique_ptr<CyclotomicRing> ring_;
  std::unique_ptr<SlotAlgebra> slots_;
  Modulus tMod_;
  size_t chainCount_ = 0;
  size_t digitSize_ = 0;
  std::vector<uint64_t> primes_;
  std::vector<Modulus> moduli_;
  std::vector<BgvLevelTables> levels_;
  std::vector<double> log2Prefix_;
  double log2KeyModulus_ = 0;
  double security_ = 0;
  double freshNoise_ = 0, modSwitchNoise_ = 0, plaintextNorm_ = 0, keySwitchDropNoise_ = 0;
  std::vector<double> keySwitchNoise_;
  mutable std::mutex galoisMutex_;
  mutable std::map<uint64_t, std::shared_ptr<const std::vector<uint32_t>>> galoisCache_;
};

using BgvContextPtr = std::shared_ptr<const BgvContext>;

}  // namespace tilecrypt::engine::bgv

#endif
