#ifndef TILECRYPT_ENGINE_MODULUSRAISER_H
#define TILECRYPT_ENGINE_MODULUSRAISER_H

// Raising a level-0 ciphertext to a higher level with a small overflow, as
// bootstrapping needs. Evaluator::raiseModulus alone lifts c0 + c1*s = m
// (mod q_0) to m + q_0*I with |I| up to about the l1 norm of s over 2, far
// too large for a dense ternary s. Sparse-secret encapsulation keeps I
// small without making the secret itself sparse:
//
//   1. at level 0, key switch (c0, c1) from the dense secret s to a sparse
//      ternary secret z of fixed Hamming weight h;
//   2. lift the coefficients to the target level (raiseModulus); now
//      c0 + c1*z = m + q_0*I with I a sum of h + 1 rounding terms, so
//      |I| stays near sqrt((h + 1) / 12) standard deviations;
//   3. key switch back from z to s at the target level.
//
// z exists only inside the two encapsulation keys: the dense-to-sparse key
// lives in the "low" instance over q_0 and the special primes (an RLWE
// instance under z at that small modulus) and the sparse-to-dense key over
// the full key basis (an encryption of z under s).

#include <cstddef>
#include <memory>

#include "engine/Ciphertext.h"
#include "engine/CkksContext.h"
#include "engine/Evaluator.h"
#include "engine/Keys.h"
#include "engine/Random.h"

namespace tilecrypt::engine {

// Hamming weight of the sparse secret of encapsulation: the overflow I then
// stays within |I| < 36 for all but a fraction below 2^-60 of coefficients.
constexpr size_t kEncapsulationHammingWeight = 192;

class EncapsulationKeys {
 public:
  bool empty() const { return toSparse_.empty() || fromSparse_.empty(); }
  // Dense to sparse, in the low instance (ModulusRaiser::lowContext()).
  const KeySwitchKey& toSparse() const { return toSparse_; }
  KeySwitchKey& toSparse() { return toSparse_; }
  // Sparse to dense, in the full instance.
  const KeySwitchKey& fromSparse() const { return fromSparse_; }
  KeySwitchKey& fromSparse() { return fromSparse_; }

  std::vector<uint8_t> toBytes(Compression mode = Compression::None) const;
  // Reads and checks both keys against the full instance and its low instance.
  static EncapsulationKeys fromBytes(const CkksContext& full, const CkksContext& low, const void* data,
                                     size_t size);
  static size_t maxBodySize(const CkksContext& full, const CkksContext& low);

 private:
  KeySwitchKey toSparse_, fromSparse_;
};

class ModulusRaiser {
 public:
  // The instance needs special primes (std::invalid_argument otherwise).
  explicit ModulusRaiser(ContextPtr ctx);

  const ContextPtr& context() const { return ctx_; }
  // Same degree, the single data prime q_0 and the same special primes; no
  // security check of its own (its modulus is a factor of the full one).
  const ContextPtr& lowContext() const { return low_; }

  // Keys for the dense secret `secret` (of context()) and a sparse secret of
  // weight h drawn from a generator seeded with sparseSeed.
  EncapsulationKeys createKeys(const SecretKey& secret, const Seed& sparseSeed,
                               size_t hammingWeight = kEncapsulationHammingWeight) const;

  // Raises a level-0, two-polynomial ciphertext to `level`, keeping its
  // scale: it then decrypts to the old message plus q_0 * I with small I.
  // std::invalid_argument (ciphertext unchanged) for another level, a level
  // outside the chain or keys of other parameters.
  void raise(Ciphertext& a, size_t level, const EncapsulationKeys& keys) const;

 private:
  ContextPtr ctx_, low_;
  Evaluator eval_, lowEval_;
};

}  // namespace tilecrypt::engine

#endif
