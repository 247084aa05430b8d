#ifndef TILECRYPT_PLATFORM_SEAL_KEYGENERATOR_H
#define TILECRYPT_PLATFORM_SEAL_KEYGENERATOR_H

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/KeyGenerator.h"
#include "platform/seal/Keys.h"
#include "platform/seal/SEALContext.h"

namespace tilecrypt::seal {

// Generates the secret key (from the random generator of the parameters,
// so a seeded generator gives a reproducible key) and the public keys.
class KeyGenerator {
 public:
  explicit KeyGenerator(const SEALContext& context);
  // Uses an existing secret key (std::invalid_argument when it does not fit).
  KeyGenerator(const SEALContext& context, const SecretKey& secret_key);

  const SecretKey& secret_key() const { return secretKey_; }

  void create_public_key(PublicKey& destination) const;
  void create_relin_keys(RelinKeys& destination) const;
  // Keys for left rotations by the given steps (negative: right); step 0
  // stands for complex conjugation. Steps are taken modulo the slot count;
  // a nonzero multiple of the slot count is refused.
  void create_galois_keys(const std::vector<int>& steps, GaloisKeys& destination) const;
  // Keys for the given Galois elements (odd, below twice the degree).
  void create_galois_keys(const std::vector<uint32_t>& galois_elts, GaloisKeys& destination) const;
  // Rotations by every power of two below the slot count, both ways, and
  // conjugation.
  void create_galois_keys(GaloisKeys& destination) const;

  // Extension (not part of SEAL 3.6): the keys of sparse-secret
  // encapsulation for Evaluator::mod_raise_inplace. The sparse secret is
  // drawn from a generator seeded with sparse_seed and appears only inside
  // the keys.
  void create_encapsulation_keys(const prng_seed_type& sparse_seed, EncapsulationKeys& destination) const;

  // The Galois element of a rotation step under the convention above.
  static uint32_t galois_elt_from_step(const SEALContext& context, int step);

 private:
  SEALContext context_;
  SecretKey secretKey_;
  std::unique_ptr<engine::KeyGenerator> gen_;
};

}  // namespace tilecrypt::seal

#endif
