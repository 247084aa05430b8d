// The process-wide stores of relinearization and rotation keys, keyed by key
// tag, behind a reader-writer lock; rotation; their serialization.
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "engine/Serialization.h"
#include "platform/palisade/CkksCryptoContext.h"
#include "platform/palisade/Serial.h"

namespace tilecrypt::palisade {

namespace {

// Limits on what a stream may declare.
constexpr uint64_t kMaxTags = 4096;
// Largest number of relinearization keys that one tag in a stream may declare; a larger count is
// rejected before any key is read.
constexpr uint64_t kMaxMultKeysPerTag = 16;

// A tag's rotation keys, with the crypto context they were made in. The key set is held by shared
// pointer, so a rotation that copied the pointer keeps using its set while an insert or install
// puts a new set in the store.
struct AutomorphismSet {
  CryptoContext cc;
  std::shared_ptr<const engine::GaloisKeys> keys;
};

// One mutex guards both maps. Lookups and serialization take it shared; clears, inserts and
// installs take it exclusive.
struct KeyStores {
  std::shared_mutex mutex;
  std::map<std::string, std::vector<LPEvalKey>> mult;
  std::map<std::string, AutomorphismSet> automorphism;
};

// A function-local static, so the stores are built on first use and shared by every crypto context
// in the process.
KeyStores& stores() {
  static KeyStores s;
  return s;
}

// The engine's byte form of one key switching key. The archives carry one of these per key.
std::vector<uint8_t> keyBytes(const engine::KeySwitchKey& key) {
  engine::ByteWriter w;
  key.save(w);
  return w.take();
}

// Parses against cc's engine context. expectEnd makes trailing bytes an error rather than ignoring
// them.
engine::KeySwitchKey keyFromBytes(const CryptoContext& cc, const std::vector<uint8_t>& bytes) {
  engine::ByteReader r(bytes);
  engine::KeySwitchKey key = engine::KeySwitchKey::load(*cc->engineContext(), r);
  r.expectEnd();
  return key;
}

// Rejects a declared count above max before anything is sized by it. For example, a tag count of
// 5000 against kMaxTags 4096 throws a runtime_error that names both numbers.
template <class Archive>
uint64_t loadCount(Archive& ar, uint64_t max, const char* what) {
  uint64_t n = 0;
  ar(n);
  if (n > max)
    throw std::runtime_error(std::string("corrupt archive: ") + std::to_string(n) + " " + what + " (at most " +
                             std::to_string(max) + ")");
  return n;
}

// Runs body on a portable binary archive and turns cereal's errors into std::runtime_error. The
// bodies fill only local maps, so a throw leaves the stores unchanged. The return value is always
// true.
template <class F>
bool readArchive(std::istream& in, F&& body) {
  try {
    cereal::PortableBinaryInputArchive ar(in);
    body(ar);
  } catch (const cereal::Exception& e) {
    throw std::runtime_error(std::string("corrupt PALISADE key archive: ") + e.what());
  }
  return true;
}

}  // namespace

// A relinearization key holds its key directly. A rotation key views one element of a shared
// Galois key set. A key with neither is empty.
const engine::KeySwitchKey& LPEvalKeyImpl::key() const {
  if (relin_) return relin_->key();
  if (!galois_) throw std::logic_error("empty evaluation key");
  return galois_->key(element_);
}

// Copies the tag's first key into holder under the shared lock, so the returned reference stays
// valid after the lock is released, even if the entry is cleared or replaced meanwhile. Throws
// when the tag has no keys or its first key is not a relinearization key.
const engine::RelinKeys& CryptoContextImpl::relinKeysFor(const std::string& keyTag,
                                                         std::shared_ptr<const engine::RelinKeys>& holder) const {
  KeyStores& s = stores();
  {
    std::shared_lock<std::shared_mutex> lock(s.mutex);
    auto it = s.mult.find(keyTag);
    if (it != s.mult.end() && !it->second.empty() && it->second.front()->isRelinearizationKey())
      holder = it->second.front()->relinKeys();
  }
  if (!holder) throw std::invalid_argument("no relinearization key for key tag " + keyTag);
  return *holder;
}

// A Galois element of 1 leaves the slots unchanged, so the copy is returned without needing any
// rotation key.
Ciphertext CryptoContextImpl::EvalAtIndex(const Ciphertext& a, int32_t index) const {
  require(SHE, "somewhat homomorphic evaluation");
  CheckCiphertext(a);
  const uint32_t g = engine_->galoisElementForStep(index);
  engine::Ciphertext r = a->ciphertext();
  if (g != 1) {
    // The pointer is copied under the lock and used after release; inserts build a new set instead
    // of changing this one.
    std::shared_ptr<const engine::GaloisKeys> keys;
    {
      KeyStores& s = stores();
      std::shared_lock<std::shared_mutex> lock(s.mutex);
      auto it = s.automorphism.find(a->GetKeyTag());
      if (it != s.automorphism.end()) keys = it->second.keys;
    }
    // A missing tag and a missing element both end in the same invalid_argument.
    if (!keys || !keys->has(g))
      throw std::invalid_argument("no rotation key for index " + std::to_string(index) + " under key tag " +
                                  a->GetKeyTag());
    evaluator_.applyGalois(r, g, *keys);
  }
  return std::make_shared<CiphertextImpl>(a->GetCryptoContext(), a->GetKeyTag(), std::move(r));
}

// Exclusive lock; a rotation already holding a key set pointer finishes with that set.
void CryptoContextImpl::ClearEvalMultKeys() {
  std::unique_lock<std::shared_mutex> lock(stores().mutex);
  stores().mult.clear();
}

void CryptoContextImpl::ClearEvalMultKeys(const std::string& keyTag) {
  std::unique_lock<std::shared_mutex> lock(stores().mutex);
  stores().mult.erase(keyTag);
}

void CryptoContextImpl::ClearEvalAutomorphismKeys() {
  std::unique_lock<std::shared_mutex> lock(stores().mutex);
  stores().automorphism.clear();
}

void CryptoContextImpl::ClearEvalAutomorphismKeys(const std::string& keyTag) {
  std::unique_lock<std::shared_mutex> lock(stores().mutex);
  stores().automorphism.erase(keyTag);
}

// Returns a copy of the tag's vector and throws when the tag is absent.
std::vector<LPEvalKey> CryptoContextImpl::GetEvalMultKeyVector(const std::string& keyTag) {
  std::shared_lock<std::shared_mutex> lock(stores().mutex);
  auto it = stores().mult.find(keyTag);
  if (it == stores().mult.end()) throw std::invalid_argument("no relinearization key for key tag " + keyTag);
  return it->second;
}

// Copies the entry under the lock. Each Galois element is then wrapped as its own evaluation key,
// and all of them share the one stored key set.
std::map<usint, LPEvalKey> CryptoContextImpl::GetEvalAutomorphismKeyMap(const std::string& keyTag) {
  AutomorphismSet set;
  {
    std::shared_lock<std::shared_mutex> lock(stores().mutex);
    auto it = stores().automorphism.find(keyTag);
    if (it == stores().automorphism.end()) throw std::invalid_argument("no rotation keys for key tag " + keyTag);
    set = it->second;
  }
  std::map<usint, LPEvalKey> map;
  for (uint32_t g : set.keys->elements()) map[g] = std::make_shared<LPEvalKeyImpl>(set.cc, keyTag, set.keys, g);
  return map;
}

// Empty input does nothing. All keys are checked before locking, and the whole vector then
// replaces anything stored under the tag. Because empty input is skipped, every stored vector is
// non-empty.
void CryptoContextImpl::InsertEvalMultKey(const std::vector<LPEvalKey>& keys) {
  if (keys.empty()) return;
  for (const LPEvalKey& k : keys)
    if (!k || !k->isRelinearizationKey() || k->GetKeyTag() != keys.front()->GetKeyTag())
      throw std::invalid_argument("relinearization keys must be non-null and share one key tag");
  std::unique_lock<std::shared_mutex> lock(stores().mutex);
  stores().mult[keys.front()->GetKeyTag()] = keys;
}

void CryptoContextImpl::InsertEvalAutomorphismKey(const std::map<usint, LPEvalKey>& keys) {
  if (keys.empty()) return;
  const LPEvalKey& first = keys.begin()->second;
  if (!first) throw std::invalid_argument("rotation keys must be non-null");
  const std::string tag = first->GetKeyTag();
  // Relinearization keys are refused here, so each entry holds only rotation keys.
  for (const auto& [g, k] : keys)
    if (!k || k->isRelinearizationKey() || k->GetKeyTag() != tag)
      throw std::invalid_argument("rotation keys must be non-null and share one key tag");
  // A fresh key set: the one a running rotation holds stays as it was.
  KeyStores& s = stores();
  std::unique_lock<std::shared_mutex> lock(s.mutex);
  auto merged = std::make_shared<engine::GaloisKeys>();
  auto it = s.automorphism.find(tag);
  // Earlier keys of the tag are kept only when their context has equal parameters; otherwise the
  // new map starts a fresh set. For example, stored {3,5} plus inserted {5,9} gives {3,5,9}.
  if (it != s.automorphism.end() &&
      it->second.cc->GetCryptoParameters() == first->GetCryptoContext()->GetCryptoParameters()) {
    for (uint32_t g : it->second.keys->elements()) merged->set(g, it->second.keys->key(g));
  }
  // New keys are set after the carried-over ones, so for an element present in both, the inserted
  // key wins.
  for (const auto& [g, k] : keys) merged->set(g, k->key());
  s.automorphism[tag] = AutomorphismSet{first->GetCryptoContext(), std::move(merged)};
}

// ---------------------------------------------------------------------------
// Serialization of the stores

bool CryptoContextImpl::SerializeEvalMultKey(std::ostream& out, SerType, const std::string& keyTag) {
  // Matching entries are snapshotted under the shared lock and written without it. The layout is:
  // tag count, then per tag its string, its first key's context, the key count and each key's
  // bytes.
  std::map<std::string, std::vector<LPEvalKey>> chosen;
  {
    std::shared_lock<std::shared_mutex> lock(stores().mutex);
    for (const auto& [tag, keys] : stores().mult)
      if (keyTag.empty() || tag == keyTag) chosen[tag] = keys;
  }
  cereal::PortableBinaryOutputArchive ar(out);
  ar(static_cast<uint64_t>(chosen.size()));
  for (const auto& [tag, keys] : chosen) {
    serial::saveString(ar, tag);
    serial::saveContext(ar, keys.front()->GetCryptoContext());
    ar(static_cast<uint64_t>(keys.size()));
    for (const LPEvalKey& k : keys) serial::saveBytes(ar, keyBytes(k->key()));
  }
  // A failed stream becomes a runtime_error; otherwise the result is always true.
  if (!out) throw std::runtime_error("writing relinearization keys failed");
  return true;
}

// The whole archive is parsed into a local map first. Installation happens only after that,
// replacing entries tag by tag and leaving tags absent from the stream alone.
bool CryptoContextImpl::DeserializeEvalMultKey(std::istream& in, SerType) {
  std::map<std::string, std::vector<LPEvalKey>> read;
  readArchive(in, [&](cereal::PortableBinaryInputArchive& ar) {
    const uint64_t tags = loadCount(ar, kMaxTags, "key tags");
    for (uint64_t t = 0; t < tags; ++t) {
      std::string tag = serial::loadString(ar, serial::kMaxKeyTagLength, "key tag");
      // Each tag carries its own context. Keys are parsed against it and bounded by its
      // maxKeyBytes.
      CryptoContext cc = serial::loadContext(ar);
      const uint64_t count = loadCount(ar, kMaxMultKeysPerTag, "relinearization keys");
      // Keeps every stored vector non-empty, which SerializeEvalMultKey relies on through
      // keys.front().
      if (count == 0) throw std::runtime_error("corrupt archive: a key tag without relinearization keys");
      std::vector<LPEvalKey> keys;
      for (uint64_t i = 0; i < count; ++i) {
        const std::vector<uint8_t> b = serial::loadBytes(ar, cc->maxKeyBytes(), "relinearization key");
        auto relin = std::make_shared<engine::RelinKeys>();
        relin->key() = keyFromBytes(cc, b);
        keys.push_back(std::make_shared<LPEvalKeyImpl>(cc, tag, std::move(relin)));
      }
      // If one stream repeats a tag, the later entry replaces the earlier one.
      read[tag] = std::move(keys);
    }
  });
  std::unique_lock<std::shared_mutex> lock(stores().mutex);
  for (auto& [tag, keys] : read) stores().mult[tag] = std::move(keys);
  return true;
}

namespace {

// Same layout as the relinearization keys, except that each key's bytes are preceded by its Galois
// element.
bool serializeAutomorphism(std::ostream& out, const std::map<std::string, AutomorphismSet>& chosen) {
  cereal::PortableBinaryOutputArchive ar(out);
  ar(static_cast<uint64_t>(chosen.size()));
  for (const auto& [tag, set] : chosen) {
    serial::saveString(ar, tag);
    serial::saveContext(ar, set.cc);
    const std::vector<uint32_t> elements = set.keys->elements();
    ar(static_cast<uint64_t>(elements.size()));
    for (uint32_t g : elements) {
      ar(g);
      serial::saveBytes(ar, keyBytes(set.keys->key(g)));
    }
  }
  if (!out) throw std::runtime_error("writing rotation keys failed");
  return true;
}

}  // namespace

bool CryptoContextImpl::SerializeEvalAutomorphismKey(std::ostream& out, SerType, const std::string& keyTag) {
  std::map<std::string, AutomorphismSet> chosen;
  {
    std::shared_lock<std::shared_mutex> lock(stores().mutex);
    for (const auto& [tag, set] : stores().automorphism)
      if (keyTag.empty() || tag == keyTag) chosen[tag] = set;
  }
  return serializeAutomorphism(out, chosen);
}

// Selection is by parameter equality, so the tags of any context with cc's parameters are written.
bool CryptoContextImpl::SerializeEvalAutomorphismKey(std::ostream& out, SerType, const CryptoContext& cc) {
  if (!cc) throw std::invalid_argument("serializing rotation keys needs a crypto context");
  std::map<std::string, AutomorphismSet> chosen;
  {
    std::shared_lock<std::shared_mutex> lock(stores().mutex);
    for (const auto& [tag, set] : stores().automorphism)
      if (set.cc->GetCryptoParameters() == cc->GetCryptoParameters()) chosen[tag] = set;
  }
  return serializeAutomorphism(out, chosen);
}

bool CryptoContextImpl::DeserializeEvalAutomorphismKey(std::istream& in, SerType) {
  std::map<std::string, AutomorphismSet> read;
  readArchive(in, [&](cereal::PortableBinaryInputArchive& ar) {
    const uint64_t tags = loadCount(ar, kMaxTags, "key tags");
    for (uint64_t t = 0; t < tags; ++t) {
      std::string tag = serial::loadString(ar, serial::kMaxKeyTagLength, "key tag");
      CryptoContext cc = serial::loadContext(ar);
      // twoN is the cyclotomic order. Elements must be odd, below it and not 1. For example, with
      // ring dimension 8, the valid elements are 3, 5, …, 15, and at most 8 keys may be declared.
      const uint64_t twoN = 2 * static_cast<uint64_t>(cc->GetRingDimension());
      const uint64_t count = loadCount(ar, twoN / 2, "rotation keys");
      auto keys = std::make_shared<engine::GaloisKeys>();
      for (uint64_t i = 0; i < count; ++i) {
        uint32_t g = 0;
        ar(g);
        if ((g & 1) == 0 || g >= twoN || g == 1)
          throw std::runtime_error("corrupt archive: Galois element " + std::to_string(g));
        const std::vector<uint8_t> b = serial::loadBytes(ar, cc->maxKeyBytes(), "rotation key");
        keys->set(g, keyFromBytes(cc, b));
      }
      // Installed sets replace whole entries; unlike InsertEvalAutomorphismKey, nothing is merged
      // with earlier keys.
      read[tag] = AutomorphismSet{cc, std::move(keys)};
    }
  });
  std::unique_lock<std::shared_mutex> lock(stores().mutex);
  for (auto& [tag, set] : read) stores().automorphism[tag] = std::move(set);
  return true;
}

// ---------------------------------------------------------------------------
// Crypto contexts

void Serial::Serialize(const CryptoContext& cc, std::ostream& out, SerType) {
  // Only the context's parameter form is written, through serial::saveContext.
  if (!cc) throw std::invalid_argument("serializing a null crypto context");
  cereal::PortableBinaryOutputArchive ar(out);
  serial::saveContext(ar, cc);
  if (!out) throw std::runtime_error("writing a PALISADE crypto context failed");
}

// cc is assigned only after a complete read, so a corrupt stream leaves it as it was.
void Serial::Deserialize(CryptoContext& cc, std::istream& in, SerType) {
  CryptoContext read;
  readArchive(in, [&](cereal::PortableBinaryInputArchive& ar) { read = serial::loadContext(ar); });
  cc = std::move(read);
}

}  // namespace tilecrypt::palisade
