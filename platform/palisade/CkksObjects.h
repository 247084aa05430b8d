#ifndef TILECRYPT_PLATFORM_PALISADE_CKKSOBJECTS_H
#define TILECRYPT_PLATFORM_PALISADE_CKKSOBJECTS_H

// Plaintexts, ciphertexts and keys of the PALISADE CKKS interface, each
// bound to its crypto context and held by shared pointer. Operations of the
// crypto context return new objects and never change their operands; only
// the scaling-factor setters change an object in place.
//
// Levels count rescalings as PALISADE does: a fresh encoding is at level 0,
// and level l lives at engine level (multiplicative depth - l).

#include <complex>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/Ciphertext.h"
#include "engine/Keys.h"
#include "engine/Plaintext.h"
#include "platform/palisade/PkeConstants.h"

namespace cereal {
class access;
}

namespace tilecrypt::palisade {

class CryptoContextImpl;
using CryptoContext = std::shared_ptr<CryptoContextImpl>;

// A CKKS packed plaintext: the values it was made from (or decrypted to) and
// their encoding.
class PlaintextImpl {
 public:
  PlaintextImpl(CryptoContext cc, std::vector<std::complex<double>> values, engine::Plaintext encoded,
                size_t depth);

  const CryptoContext& GetCryptoContext() const { return cc_; }
  // Packed values (as many as were encoded, or the batch size after decryption).
  const std::vector<std::complex<double>>& GetCKKSPackedValue() const { return values_; }
  std::vector<double> GetRealPackedValue() const;
  size_t GetLength() const { return values_.size(); }
  size_t GetDepth() const { return depth_; }
  size_t GetLevel() const;
  double GetScalingFactor() const { return encoded_.scale(); }
  void SetScalingFactor(double scale) { encoded_.setScale(scale); }

  const engine::Plaintext& encoded() const { return encoded_; }

 private:
  CryptoContext cc_;
  std::vector<std::complex<double>> values_;
  engine::Plaintext encoded_;
  size_t depth_;
};
using Plaintext = std::shared_ptr<PlaintextImpl>;

// Keys carry the tag of the secret key they belong to.
class LPKeyBase {
 public:
  const CryptoContext& GetCryptoContext() const { return cc_; }
  const std::string& GetKeyTag() const { return keyTag_; }
  void SetKeyTag(const std::string& tag) { keyTag_ = tag; }

 protected:
  LPKeyBase() = default;
  LPKeyBase(CryptoContext cc, std::string keyTag) : cc_(std::move(cc)), keyTag_(std::move(keyTag)) {}
  CryptoContext cc_;
  std::string keyTag_;
};

// A public or secret key: the engine key with its context and tag.
template <class EngineKey>
class LPEngineKeyImpl : public LPKeyBase {
 public:
  LPEngineKeyImpl(CryptoContext cc, std::string keyTag, EngineKey key)
      : LPKeyBase(std::move(cc), std::move(keyTag)), key_(std::move(key)) {}
  const EngineKey& key() const { return key_; }

  template <class Archive>
  void save(Archive& ar) const;
  template <class Archive>
  void load(Archive& ar);

 private:
  friend class cereal::access;
  LPEngineKeyImpl() = default;
  EngineKey key_;
};
using LPPublicKeyImpl = LPEngineKeyImpl<engine::PublicKey>;
using LPPublicKey = std::shared_ptr<LPPublicKeyImpl>;
using LPPrivateKeyImpl = LPEngineKeyImpl<engine::SecretKey>;
using LPPrivateKey = std::shared_ptr<LPPrivateKeyImpl>;

// A key-switching key: a standalone one (a relinearization key, or a share of
// one in a joint key generation), or the automorphism key of one Galois
// element (a view into a key set).
class LPEvalKeyImpl : public LPKeyBase {
 public:
  LPEvalKeyImpl(CryptoContext cc, std::string keyTag, std::shared_ptr<const engine::RelinKeys> relin)
      : LPKeyBase(std::move(cc), std::move(keyTag)), relin_(std::move(relin)) {}
  LPEvalKeyImpl(CryptoContext cc, std::string keyTag, std::shared_ptr<const engine::GaloisKeys> galois,
                uint32_t element)
      : LPKeyBase(std::move(cc), std::move(keyTag)), galois_(std::move(galois)), element_(element) {}

  // True for a standalone key (relinearization keys and joint-generation
  // shares), false for an automorphism key.
  bool isRelinearizationKey() const { return relin_ != nullptr; }
  const std::shared_ptr<const engine::RelinKeys>& relinKeys() const { return relin_; }
  const std::shared_ptr<const engine::GaloisKeys>& galoisKeys() const { return galois_; }
  uint32_t galoisElement() const { return element_; }
  const engine::KeySwitchKey& key() const;

  template <class Archive>
  void save(Archive& ar) const;
  template <class Archive>
  void load(Archive& ar);

 private:
  friend class cereal::access;
  LPEvalKeyImpl() = default;
  std::shared_ptr<const engine::RelinKeys> relin_;
  std::shared_ptr<const engine::GaloisKeys> galois_;
  uint32_t element_ = 0;
};
using LPEvalKey = std::shared_ptr<LPEvalKeyImpl>;

struct LPKeyPair {
  LPPublicKey publicKey;
  LPPrivateKey secretKey;
  LPKeyPair() = default;
  LPKeyPair(LPPublicKey pk, LPPrivateKey sk) : publicKey(std::move(pk)), secretKey(std::move(sk)) {}
  bool good() const { return publicKey && secretKey; }
};

class CiphertextImpl {
 public:
  CiphertextImpl(CryptoContext cc, std::string keyTag, engine::Ciphertext ct)
      : cc_(std::move(cc)), keyTag_(std::move(keyTag)), ct_(std::move(ct)) {}

  const CryptoContext& GetCryptoContext() const { return cc_; }
  const std::string& GetKeyTag() const { return keyTag_; }
  // Rescalings done since encryption at the top.
  size_t GetLevel() const;
  // Powers of the level's scaling factor the scale holds (1 fresh, 2 after
  // a multiplication without rescaling).
  size_t GetDepth() const;
  double GetScalingFactor() const { return ct_.scale(); }
  void SetScalingFactor(double scale) { ct_.setScale(scale); }
  // 2, or 3 after a multiplication without relinearization.
  size_t NumberOfElements() const { return ct_.size(); }
  std::shared_ptr<CiphertextImpl> Clone() const { return std::make_shared<CiphertextImpl>(*this); }

  const engine::Ciphertext& ciphertext() const { return ct_; }

  template <class Archive>
  void save(Archive& ar) const;
  template <class Archive>
  void load(Archive& ar);

 private:
  friend class cereal::access;
  CiphertextImpl() = default;
  CryptoContext cc_;
  std::string keyTag_;
  engine::Ciphertext ct_;
};
using Ciphertext = std::shared_ptr<CiphertextImpl>;

struct DecryptResult {
  bool isValid = false;
  size_t messageLength = 0;
  DecryptResult() = default;
  explicit DecryptResult(size_t length) : isValid(true), messageLength(length) {}
};

}  // namespace tilecrypt::palisade

#endif
