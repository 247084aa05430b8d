#ifndef TILECRYPT_PLATFORM_SEAL_DECRYPTOR_H
#define TILECRYPT_PLATFORM_SEAL_DECRYPTOR_H

#include <memory>

#include "engine/Decryptor.h"
#include "platform/seal/Ciphertext.h"
#include "platform/seal/Keys.h"
#include "platform/seal/Plaintext.h"
#include "platform/seal/SEALContext.h"

namespace tilecrypt::seal {

// Decrypts ciphertexts of two or three polynomials into a plaintext at the
// ciphertext's level and scale.
class Decryptor {
 public:
  Decryptor(const SEALContext& context, const SecretKey& secret_key);

  void decrypt(const Ciphertext& encrypted, Plaintext& destination) const;

 private:
  SEALContext context_;
  std::unique_ptr<engine::Decryptor> dec_;
};

}  // namespace tilecrypt::seal

#endif
