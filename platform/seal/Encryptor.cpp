/*
 * Wraps an engine encryptor built from a public key, a secret key or both, each checked against
 * the context first. Every encrypt call checks the pool for null and that the needed key is
 * present. The plaintext calls then check its NTT form and its fit before handing the work to the
 * engine.
 */
#include "platform/seal/Encryptor.h"

#include <stdexcept>

namespace tilecrypt::seal {

namespace {

// Shared by the constructors: confirms that the context has valid parameters, then turns the
// engine's key-check failure into a message naming the key.
template <class Key>
void checkKey(const SEALContext& context, const Key& key, const char* what) {
  require_parameters_set(context);
  try {
    key.engine().checkValid(context.engine_context());
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(std::string(what) + " is not valid for encryption parameters");
  }
}

}  // namespace

Encryptor::Encryptor(const SEALContext& context, const PublicKey& public_key) : context_(context) {
  checkKey(context_, public_key, "public key");
  enc_ = std::make_unique<engine::Encryptor>(context_.engine(), public_key.engine());
}

Encryptor::Encryptor(const SEALContext& context, const SecretKey& secret_key) : context_(context) {
  checkKey(context_, secret_key, "secret key");
  enc_ = std::make_unique<engine::Encryptor>(context_.engine(), secret_key.engine());
}

Encryptor::Encryptor(const SEALContext& context, const PublicKey& public_key, const SecretKey& secret_key)
    : context_(context) {
  checkKey(context_, public_key, "public key");
  checkKey(context_, secret_key, "secret key");
  enc_ = std::make_unique<engine::Encryptor>(context_.engine(), public_key.engine(), secret_key.engine());
}

// Both plaintext encrypt paths need an NTT-form plaintext that fits the context.
void Encryptor::checkPlain(const Plaintext& plain) const {
  if (!plain.is_ntt_form()) throw std::invalid_argument("plain is not in NTT form");
  try {
    plain.engine().checkValid(context_.engine_context());
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("plain is not valid for encryption parameters");
  }
}

void Encryptor::encrypt(const Plaintext& plain, Ciphertext& destination, MemoryPoolHandle pool) const {
  if (!pool) throw std::invalid_argument("pool is uninitialized");
  if (!enc_->hasPublicKey()) throw std::logic_error("public key is not set");
  checkPlain(plain);
  enc_->encrypt(plain.engine(), destination.engine());
}

void Encryptor::encrypt_zero(const parms_id_type& parms_id, Ciphertext& destination, MemoryPoolHandle pool) const {
  if (!pool) throw std::invalid_argument("pool is uninitialized");
  if (!enc_->hasPublicKey()) throw std::logic_error("public key is not set");
  // The context turns the parms_id into an engine level; an encryption of zero at that level is
  // produced with scale 1.0.
  const size_t level = context_.engine_level(parms_id);
  enc_->encryptZero(level, 1.0, destination.engine());
}

void Encryptor::encrypt_symmetric(const Plaintext& plain, Ciphertext& destination, MemoryPoolHandle pool) const {
  if (!pool) throw std::invalid_argument("pool is uninitialized");
  // An encryptor built from only a public key fails here with std::logic_error.
  if (!enc_->hasSecretKey()) throw std::logic_error("secret key is not set");
  checkPlain(plain);
  enc_->encryptSymmetric(plain.engine(), destination.engine());
}

}  // namespace tilecrypt::seal
