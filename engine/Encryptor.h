#ifndef TILECRYPT_ENGINE_ENCRYPTOR_H
#define TILECRYPT_ENGINE_ENCRYPTOR_H

// Encryption at the plaintext's level.
//   public key: (b*u + e0, a*u + e1) / P + (m, 0), u uniform ternary, e0, e1
//     Gaussian, computed over the level's primes and the special primes,
//     whose product P is then divided out with rounding: the noise of the
//     key (u*e + e1*s, thousands at N = 2^15) shrinks to the rounding
//     (about sqrt(N/18)). A key without the special primes encrypts
//     (b*u + e0 + m, a*u + e1) over the level's primes;
//   secret key: (-a*s + e + m, a) with a expanded from a fresh seed, which
//   the ciphertext keeps for compact serialization. Its noise e is already
//   the least the ring-LWE error allows (a division by P would add the
//   rounding of a times s, far larger).
// Randomness comes from the calling thread's generator, so one encryptor
// may be used from many threads at once.

#include <cstddef>
#include <optional>

#include "engine/Ciphertext.h"
#include "engine/CkksContext.h"
#include "engine/Keys.h"
#include "engine/Plaintext.h"

namespace tilecrypt::engine {

class Encryptor {
 public:
  Encryptor(ContextPtr ctx, const PublicKey& pk);
  Encryptor(ContextPtr ctx, const SecretKey& sk);
  Encryptor(ContextPtr ctx, const PublicKey& pk, const SecretKey& sk);

  bool hasPublicKey() const { return pk_.has_value(); }
  bool hasSecretKey() const { return sk_.has_value(); }

  // Public-key encryption (std::logic_error without a public key).
  void encrypt(const Plaintext& plain, Ciphertext& out) const;
  void encryptZero(size_t level, double scale, Ciphertext& out) const;
  // Secret-key encryption (std::logic_error without a secret key).
  void encryptSymmetric(const Plaintext& plain, Ciphertext& out) const;
  void encryptZeroSymmetric(size_t level, double scale, Ciphertext& out) const;

 private:
  void encryptPk(const Plaintext* plain, size_t level, double scale, Ciphertext& out) const;
  void encryptSk(const Plaintext* plain, size_t level, double scale, Ciphertext& out) const;

  ContextPtr ctx_;
  std::optional<PublicKey> pk_;
  std::optional<SecretKey> sk_;
};

}  // namespace tilecrypt::engine

#endif
