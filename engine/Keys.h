#ifndef TILECRYPT_ENGINE_KEYS_H
#define TILECRYPT_ENGINE_KEYS_H

// Key material. Every polynomial is in NTT form.
//
// SecretKey: s over the key basis (all data and special primes).
// PublicKey: (b, a) = (-a*s + e, a) over the key basis (data and special
//   primes), so that encryption can divide the special product out of its
//   noise; keys over the data primes alone (older files, joint keys of
//   several parties) remain valid and encrypt without that division.
// KeySwitchKey: for each digit d, (b_d, a_d) over the key basis with
//   b_d = -a_d*s + e_d + P*s' modulo the data primes of digit d, and
//   b_d = -a_d*s + e_d modulo every other prime; it turns a polynomial
//   multiplied by s' into one decryptable under s, at any level.
// RelinKeys: the key switching key for s' = s^2.
// GaloisKeys: for each Galois element g, the key for s' = s(X^g).
//
// Keys made by the key generator remember the seed of their uniform parts;
// serialization then stores the seed instead of those polynomials.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "engine/CkksContext.h"
#include "engine/Random.h"
#include "engine/RnsPoly.h"
#include "engine/Serialization.h"

namespace tilecrypt::engine {

class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  // Assignments overwrite the key material they replace.
  SecretKey& operator=(const SecretKey& other);
  SecretKey(SecretKey&&) = default;
  SecretKey& operator=(SecretKey&& other) noexcept;
  // Overwrites the key material.
  ~SecretKey();

  bool empty() const { return poly_.rows() == 0; }
  const RnsPoly& poly() const { return poly_; }
  RnsPoly& poly() { return poly_; }
  const ParmsId& parmsId() const { return parmsId_; }
  void setParmsId(const ParmsId& id) { parmsId_ = id; }

  void checkValid(const CkksContext& ctx) const;
  void save(ByteWriter& w) const;
  static SecretKey load(const CkksContext& ctx, ByteReader& r);
  // Always uncompressed, whatever the mode: random key material does not
  // compress, and compression buffers would keep copies of it.
  std::vector<uint8_t> toBytes(Compression mode = Compression::None) const;
  static SecretKey fromBytes(const CkksContext& ctx, const void* data, size_t size);

 private:
  void wipe();
  RnsPoly poly_;
  ParmsId parmsId_{};
};

class PublicKey {
 public:
  bool empty() const { return b_.rows() == 0; }
  const RnsPoly& b() const { return b_; }
  const RnsPoly& a() const { return a_; }
  // Write access; forgets the seed of a.
  RnsPoly& mutableB() {
    seed_.reset();
    return b_;
  }
  RnsPoly& mutableA() {
    seed_.reset();
    return a_;
  }
  const ParmsId& parmsId() const { return parmsId_; }
  void setParmsId(const ParmsId& id) { parmsId_ = id; }
  const std::optional<Seed>& seed() const { return seed_; }
  void setSeed(const Seed& s) { seed_ = s; }

  // Whether the key spans the special primes too (else the top level's primes).
  bool overKeyBasis(const CkksContext& ctx) const;
  // The key-basis prime index of each row.
  std::vector<size_t> primes(const CkksContext& ctx) const;

  void checkValid(const CkksContext& ctx) const;
  void save(ByteWriter& w) const;
  static PublicKey load(const CkksContext& ctx, ByteReader& r);
  std::vector<uint8_t> toBytes(Compression mode = Compression::None) const;
  static PublicKey fromBytes(const CkksContext& ctx, const void* data, size_t size);
  // Serialized size bound for a context (for stream limits).
  static size_t maxBodySize(const CkksContext& ctx);

 private:
  RnsPoly b_, a_;
  ParmsId parmsId_{};
  std::optional<Seed> seed_;
};

class KeySwitchKey {
 public:
  size_t digits() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  const RnsPoly& b(size_t d) const { return b_[d]; }
  // std::logic_error while the uniform parts are held as a seed only.
  const RnsPoly& a(size_t d) const;
  // Write access; restores dropped uniform parts and forgets the seed.
  RnsPoly& mutableB(size_t d);
  RnsPoly& mutableA(size_t d);

  // Keeps only the seed of the uniform parts a_d (half the memory); key
  // switching expands them again on each use. std::invalid_argument for a
  // key without a seed. restoreUniform() expands them back for good.
  void dropUniform(const CkksContext& ctx);
  void restoreUniform(const CkksContext& ctx);
  bool uniformDropped() const { return dropped_; }
  // The uniform parts: the key's own, or (dropped) expanded into `scratch`.
  const std::vector<RnsPoly>& uniformParts(const CkksContext& ctx, std::vector<RnsPoly>& scratch) const;
  // Words of memory the key holds.
  size_t wordCount() const;
  void resize(const CkksContext& ctx);
  // Takes the parts of a fresh key (dnum polynomials each over the key
  // basis; std::invalid_argument otherwise), and the seed a came from.
  void assign(const CkksContext& ctx, std::vector<RnsPoly>&& b, std::vector<RnsPoly>&& a, const Seed& seed);
  const ParmsId& parmsId() const { return parmsId_; }
  void setParmsId(const ParmsId& id) { parmsId_ = id; }
  const std::optional<Seed>& seed() const { return seed_; }
  void setSeed(const Seed& s) { seed_ = s; }

  // Expands the uniform parts a_d from a seed (digit after digit, rows in key-basis order).
  static void expandUniform(const CkksContext& ctx, const Seed& seed, std::vector<RnsPoly>& a);

  void checkValid(const CkksContext& ctx) const;
  void save(ByteWriter& w) const;
  static KeySwitchKey load(const CkksContext& ctx, ByteReader& r);
  // Serialized size bound for a context (for stream limits).
  static size_t maxBodySize(const CkksContext& ctx);

 private:
  std::vector<RnsPoly> b_, a_;
  ParmsId parmsId_{};
  std::optional<Seed> seed_;
  bool dropped_ = false;
};

class RelinKeys {
 public:
  bool empty() const { return key_.empty(); }
  const KeySwitchKey& key() const { return key_; }
  KeySwitchKey& key() { return key_; }

  std::vector<uint8_t> toBytes(Compression mode = Compression::None) const;
  static RelinKeys fromBytes(const CkksContext& ctx, const void* data, size_t size);

 private:
  KeySwitchKey key_;
};

class GaloisKeys {
 public:
  bool has(uint32_t galoisElement) const { return keys_.count(galoisElement) != 0; }
  // Throws std::invalid_argument when absent.
  const KeySwitchKey& key(uint32_t galoisElement) const;
  void set(uint32_t galoisElement, KeySwitchKey key) { keys_[galoisElement] = std::move(key); }
  std::vector<uint32_t> elements() const;
  size_t size() const { return keys_.size(); }
  // Every key keeps only the seed of its uniform parts (KeySwitchKey::dropUniform).
  void dropUniform(const CkksContext& ctx);
  size_t wordCount() const;
  bool empty() const { return keys_.empty(); }

  std::vector<uint8_t> toBytes(Compression mode = Compression::None) const;
  static GaloisKeys fromBytes(const CkksContext& ctx, const void* data, size_t size);

 private:
  std::map<uint32_t, KeySwitchKey> keys_;
};

}  // namespace tilecrypt::engine

#endif
