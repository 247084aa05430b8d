/*
 * Builds an engine decryptor after checking the context's parameters and the secret key, and
 * checks each ciphertext against the context before decrypting it.
 */
#include "platform/seal/Decryptor.h"

#include <stdexcept>

namespace tilecrypt::seal {

Decryptor::Decryptor(const SEALContext& context, const SecretKey& secret_key) : context_(context) {
  require_parameters_set(context_);
  try {
    secret_key.engine().checkValid(context_.engine_context());
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("secret key is not valid for encryption parameters");
  }
  dec_ = std::make_unique<engine::Decryptor>(context_.engine(), secret_key.engine());
}

void Decryptor::decrypt(const Ciphertext& encrypted, Plaintext& destination) const {
  try {
    // Only std::invalid_argument is rewritten; other exceptions from the check pass through.
    encrypted.engine().checkValid(context_.engine_context());
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("encrypted is not valid for encryption parameters");
  }
  dec_->decrypt(encrypted.engine(), destination.engine());
}

}  // namespace tilecrypt::seal
