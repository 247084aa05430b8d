#ifndef TILECRYPT_ENGINE_CKKSCONTEXT_H
#define TILECRYPT_ENGINE_CKKSCONTEXT_H

// The precomputed state of a CKKS instance: NTT tables for every prime and,
// for each level of the chain, its RNS base, identifier and the constants of
// rescaling and key switching. Immutable after construction and shared by
// all objects of the instance; safe to use from any number of threads.
//
// Prime indices in the "key basis": data primes 0 .. L-1, then special
// primes L .. L+k-1. Secret keys and key-switching keys live there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/BaseConverter.h"
#include "engine/CkksParams.h"
#include "engine/KernelsIfma.h"
#include "engine/Modular.h"
#include "engine/Ntt.h"
#include "engine/RnsBase.h"

namespace tilecrypt::engine {

// Identifies one level of one parameter set (BLAKE2b-256 of the degree and
// the level's moduli).
using ParmsId = std::array<uint64_t, 4>;

struct LevelData {
  size_t level = 0;
  RnsBase base;  // q_0 .. q_level
  ParmsId parmsId{};

  // Rescaling by q_level: q_level^-1 mod q_i for i < level.
  std::vector<ShoupConst> invLastModulus;

  // Key switching: digit d holds data primes [d*alpha, min((d+1)*alpha, level+1)).
  size_t digits = 0;
  // Digit d to the other primes of the level followed by the special primes.
  std::vector<BaseConverter> modUp;
  // Key-basis indices of the targets of modUp[d], in order.
  std::vector<std::vector<size_t>> modUpTargets;
  // Special primes to q_0 .. q_level, and P^-1 mod q_i.
  BaseConverter modDown;
  std::vector<ShoupConst> invSpecialProduct;
};

class CkksContext {
 public:
  // Validates the parameters (std::invalid_argument on failure).
  explicit CkksContext(const CkksParams& params);
  static std::shared_ptr<const CkksContext> create(const CkksParams& params) {
    return std::make_shared<const CkksContext>(params);
  }

  const CkksParams& params() const { return params_; }
  size_t polyDegree() const { return n_; }
  size_t slotCount() const { return n_ / 2; }
  // Number of data primes L; levels are 0 .. L-1.
  size_t levelCount() const { return params_.dataModuli.size(); }
  size_t topLevel() const { return levelCount() - 1; }
  size_t specialCount() const { return params_.specialModuli.size(); }
  // Primes per key-switching digit and digits at the top level.
  size_t alpha() const { return alpha_; }
  size_t dnum() const { return dnum_; }

  // Key-basis prime index i.
  const Modulus& modulus(size_t i) const { return moduli_[i]; }
  const NttTables& ntt(size_t i) const { return *ntt_[i]; }
  // Vector-kernel reduction constants of prime i (p == 0 when above 2^50).
  const ifma::Reducer& reducer(size_t i) const { return reducers_[i]; }
  size_t keyBasisSize() const { return moduli_.size(); }

  const LevelData& level(size_t l) const { return levels_.at(l); }
  const ParmsId& parmsId(size_t l) const { return levels_.at(l).parmsId; }
  // Identifier of the key level (all data and special primes).
  const ParmsId& keyParmsId() const { return keyParmsId_; }
  // Level with the given identifier, or -1.
  long levelOf(const ParmsId& id) const;

  const RnsBase& specialBase() const { return specialBase_; }
  // P mod q_i for each data prime.
  const std::vector<uint64_t>& specialProductModData() const { return pModQ_; }

  // Galois element of a left rotation of the slots by `steps` (negative:
  // right): 5^steps mod 2N; conjugation: 2N - 1.
  uint32_t galoisElementForStep(long steps) const;
  uint32_t conjugationElement() const { return static_cast<uint32_t>(2 * n_ - 1); }
  // Map i -> j of NTT positions under X -> X^g: out[i] = in[j]. g must be odd
  // and below 2N (std::invalid_argument otherwise).
  std::vector<uint32_t> galoisPermutation(uint32_t galoisElement) const;

 private:
  CkksParams params_;
  size_t n_ = 0;
  size_t alpha_ = 1;
  size_t dnum_ = 1;
  std::vector<Modulus> moduli_;
  std::vector<std::unique_ptr<NttTables>> ntt_;
  std::vector<ifma::Reducer> reducers_;
  std::vector<uint32_t> bitrev_;
  std::vector<LevelData> levels_;
  ParmsId keyParmsId_{};
  RnsBase specialBase_;
  std::vector<uint64_t> pModQ_;
};

using ContextPtr = std::shared_ptr<const CkksContext>;

}  // namespace tilecrypt::engine

#endif
