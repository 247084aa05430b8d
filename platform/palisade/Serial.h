#ifndef TILECRYPT_PLATFORM_PALISADE_SERIAL_H
#define TILECRYPT_PLATFORM_PALISADE_SERIAL_H

// PALISADE's serialization: every object is written into a cereal
// portable-binary archive as a shared pointer. Objects bound to a crypto
// context carry its parameters; reading one finds (or creates) the listed
// crypto context of those parameters.
//
// cereal's own container loaders size their containers from the stream, so
// the objects here read every count and length first, check it against a
// bound (taken from the crypto context where there is one), and only then
// fill. A failed Deserialize leaves its target unchanged; cereal and the
// checks report corrupt data with std::runtime_error.

#include <cereal/archives/portable_binary.hpp>
#include <cereal/types/common.hpp>
#include <cereal/types/memory.hpp>

#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Random.h"
#include "engine/Serialization.h"
#include "platform/palisade/CkksCryptoContext.h"
#include "platform/palisade/CkksObjects.h"
#include "platform/palisade/PkeConstants.h"

namespace tilecrypt::palisade {

namespace serial {

// Longest key tag accepted from a stream.
constexpr size_t kMaxKeyTagLength = 256;

template <class Archive>
void saveBytes(Archive& ar, const std::vector<uint8_t>& bytes) {
  const uint64_t n = bytes.size();
  ar(n);
  if (n) ar(cereal::binary_data(bytes.data(), static_cast<size_t>(n)));
}

template <class Archive>
std::vector<uint8_t> loadBytes(Archive& ar, size_t maxCount, const char* what) {
  uint64_t n = 0;
  ar(n);
  if (n > maxCount)
    throw std::runtime_error(std::string("corrupt archive: ") + what + " of " + std::to_string(n) +
                             " bytes exceeds " + std::to_string(maxCount));
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  if (n) ar(cereal::binary_data(bytes.data(), static_cast<size_t>(n)));
  return bytes;
}

template <class Archive>
void saveString(Archive& ar, const std::string& s) {
  saveBytes(ar, std::vector<uint8_t>(s.begin(), s.end()));
}

template <class Archive>
std::string loadString(Archive& ar, size_t maxLength, const char* what) {
  const std::vector<uint8_t> b = loadBytes(ar, maxLength, what);
  return std::string(b.begin(), b.end());
}

template <class Archive>
void saveContext(Archive& ar, const CryptoContext& cc) {
  CkksParameters params = cc->GetCryptoParameters();
  ar(params);
  ar(cc->GetEnabledFeatures());
}

// The listed crypto context of the stored parameters (created when absent),
// with the stored features enabled.
template <class Archive>
CryptoContext loadContext(Archive& ar) {
  CkksParameters params;
  ar(params);
  uint32_t features = 0;
  ar(features);
  CryptoContext cc;
  try {
    cc = CryptoContextFactory::GetContext(params);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("corrupt archive: invalid CKKS parameters: ") + e.what());
  }
  cc->Enable(features);
  return cc;
}

// Secret bytes are wiped when the holder goes.
struct WipedBytes {
  std::vector<uint8_t> bytes;
  ~WipedBytes() {
    if (!bytes.empty()) engine::secureZero(bytes.data(), bytes.size());
  }
};

}  // namespace serial

// Key bytes are wiped after use (a secret key's, and a public key's alike).
template <class EngineKey>
template <class Archive>
void LPEngineKeyImpl<EngineKey>::save(Archive& ar) const {
  serial::saveContext(ar, cc_);
  serial::saveString(ar, keyTag_);
  serial::WipedBytes b{key_.toBytes()};
  serial::saveBytes(ar, b.bytes);
}

template <class EngineKey>
template <class Archive>
void LPEngineKeyImpl<EngineKey>::load(Archive& ar) {
  CryptoContext cc = serial::loadContext(ar);
  std::string tag = serial::loadString(ar, serial::kMaxKeyTagLength, "key tag");
  serial::WipedBytes b{serial::loadBytes(ar, cc->maxKeyBytes(), "key")};
  key_ = EngineKey::fromBytes(*cc->engineContext(), b.bytes.data(), b.bytes.size());
  cc_ = std::move(cc);
  keyTag_ = std::move(tag);
}

template <class Archive>
void CiphertextImpl::save(Archive& ar) const {
  serial::saveContext(ar, cc_);
  serial::saveString(ar, keyTag_);
  serial::saveBytes(ar, ct_.toBytes());
}

template <class Archive>
void CiphertextImpl::load(Archive& ar) {
  CryptoContext cc = serial::loadContext(ar);
  std::string tag = serial::loadString(ar, serial::kMaxKeyTagLength, "key tag");
  const std::vector<uint8_t> b = serial::loadBytes(ar, cc->maxCiphertextBytes(), "ciphertext");
  ct_ = engine::Ciphertext::fromBytes(*cc->engineContext(), b.data(), b.size());
  cc_ = std::move(cc);
  keyTag_ = std::move(tag);
}

template <class Archive>
void LPEvalKeyImpl::save(Archive& ar) const {
  serial::saveContext(ar, cc_);
  serial::saveString(ar, keyTag_);
  const bool standalone = relin_ != nullptr;
  ar(standalone, element_);
  engine::ByteWriter w;
  key().save(w);
  serial::saveBytes(ar, w.data());
}

template <class Archive>
void LPEvalKeyImpl::load(Archive& ar) {
  CryptoContext cc = serial::loadContext(ar);
  std::string tag = serial::loadString(ar, serial::kMaxKeyTagLength, "key tag");
  bool standalone = false;
  uint32_t element = 0;
  ar(standalone, element);
  const uint64_t twoN = 2 * static_cast<uint64_t>(cc->GetRingDimension());
  if (!standalone && ((element & 1) == 0 || element >= twoN || element == 1))
    throw std::runtime_error("corrupt archive: Galois element " + std::to_string(element));
  const std::vector<uint8_t> b = serial::loadBytes(ar, cc->maxKeyBytes(), "evaluation key");
  engine::ByteReader r(b);
  engine::KeySwitchKey key = engine::KeySwitchKey::load(*cc->engineContext(), r);
  r.expectEnd();
  if (standalone) {
    auto relin = std::make_shared<engine::RelinKeys>();
    relin->key() = std::move(key);
    relin_ = std::move(relin);
    galois_.reset();
    element_ = 0;
  } else {
    auto galois = std::make_shared<engine::GaloisKeys>();
    galois->set(element, std::move(key));
    galois_ = std::move(galois);
    relin_.reset();
    element_ = element;
  }
  cc_ = std::move(cc);
  keyTag_ = std::move(tag);
}

class Serial {
 public:
  template <class T>
  static void Serialize(const std::shared_ptr<T>& obj, std::ostream& out, SerType) {
    cereal::PortableBinaryOutputArchive ar(out);
    ar(obj);
    if (!out) throw std::runtime_error("writing a PALISADE object failed");
  }

  template <class T>
  static void Deserialize(std::shared_ptr<T>& obj, std::istream& in, SerType) {
    std::shared_ptr<T> read;
    try {
      cereal::PortableBinaryInputArchive ar(in);
      ar(read);
    } catch (const cereal::Exception& e) {
      throw std::runtime_error(std::string("corrupt PALISADE archive: ") + e.what());
    }
    obj = std::move(read);
  }

  static void Serialize(const CryptoContext& cc, std::ostream& out, SerType);
  static void Deserialize(CryptoContext& cc, std::istream& in, SerType);
};

}  // namespace tilecrypt::palisade

#endif
