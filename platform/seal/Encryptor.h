/*
 * Declares the Encryptor, which holds its own SEALContext and owns one engine encryptor created by
 * whichever constructor is used.
 */
#ifndef TILECRYPT_PLATFORM_SEAL_ENCRYPTOR_H
#define TILECRYPT_PLATFORM_SEAL_ENCRYPTOR_H

#include <memory>

#include "engine/Encryptor.h"
#include "platform/seal/Ciphertext.h"
#include "platform/seal/Keys.h"
#include "platform/seal/Memory.h"
#include "platform/seal/Plaintext.h"
#include "platform/seal/SEALContext.h"

namespace tilecrypt::seal {

// Encrypts at the plaintext's level and scale. One encryptor may be used
// from many threads at once.
class Encryptor {
 public:
  Encryptor(const SEALContext& context, const PublicKey& public_key);
  Encryptor(const SEALContext& context, const SecretKey& secret_key);
  // With both keys, encrypt, encrypt_zero and encrypt_symmetric are all available.
  Encryptor(const SEALContext& context, const PublicKey& public_key, const SecretKey& secret_key);

  // Public-key encryption.
  void encrypt(const Plaintext& plain, Ciphertext& destination,
               MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  // Needs the public key; the result is at the level of parms_id.
  void encrypt_zero(const parms_id_type& parms_id, Ciphertext& destination,
                    MemoryPoolHandle pool = MemoryManager::GetPool()) const;
  // Secret-key encryption.
  void encrypt_symmetric(const Plaintext& plain, Ciphertext& destination,
                         MemoryPoolHandle pool = MemoryManager::GetPool()) const;

 private:
  void checkPlain(const Plaintext& plain) const;

  SEALContext context_;
  // Created in every constructor after the keys pass their checks, so it is never null once
  // construction returns.
  std::unique_ptr<engine::Encryptor> enc_;
};

}  // namespace tilecrypt::seal

#endif
