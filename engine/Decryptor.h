#ifndef TILECRYPT_ENGINE_DECRYPTOR_H
#define TILECRYPT_ENGINE_DECRYPTOR_H

// Decryption of 2- and 3-polynomial ciphertexts: c0 + c1*s (+ c2*s^2).

#include "engine/Ciphertext.h"
#include "engine/CkksContext.h"
#include "engine/Keys.h"
#include "engine/Plaintext.h"

namespace tilecrypt::engine {

class Decryptor {
 public:
  Decryptor(ContextPtr ctx, const SecretKey& sk);

  void decrypt(const Ciphertext& in, Plaintext& out) const;

 private:
  ContextPtr ctx_;
  SecretKey sk_;
};

}  // namespace tilecrypt::engine

#endif
