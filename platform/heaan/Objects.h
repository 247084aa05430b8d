#ifndef TILECRYPT_PLATFORM_HEAAN_OBJECTS_H
#define TILECRYPT_PLATFORM_HEAAN_OBJECTS_H

// Messages, plaintexts, ciphertexts and keys. Copies are independent of their
// source. Every object lives on the CPU; moving it to a GPU is refused.
//
// A ciphertext's rescale counter counts the rescales still pending: products
// made without rescaling (tensor, multWithoutRescale) raise it, rescale
// lowers it. Streams are the stand-in's own framed layouts; a failed load
// leaves the object as it was.

#include <complex>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "engine/Ciphertext.h"
#include "engine/KeyGenerator.h"
#include "engine/Keys.h"
#include "engine/ModulusRaiser.h"
#include "engine/Plaintext.h"
#include "engine/Random.h"
#include "platform/heaan/Context.h"

namespace tilecrypt::heaan {

class Message {
 public:
  using value_type = std::complex<double>;
  Message() = default;
  // 2^logSlots slots (logSlots in 0..16), all equal to fill.
  explicit Message(int logSlots, std::complex<double> fill = {0.0, 0.0});
  size_t getSize() const { return data_.size(); }
  std::complex<double>& operator[](size_t i) { return data_[i]; }
  const std::complex<double>& operator[](size_t i) const { return data_[i]; }
  std::complex<double>* begin() { return data_.data(); }
  std::complex<double>* end() { return data_.data() + data_.size(); }
  const std::complex<double>* begin() const { return data_.data(); }
  const std::complex<double>* end() const { return data_.data() + data_.size(); }
  void to(const Device& device) { requireCpu(device); }
  const Device& getDevice() const { return device_; }
  const std::vector<std::complex<double>>& values() const { return data_; }

 private:
  std::vector<std::complex<double>> data_;
  Device device_;
};

namespace detail {

// What plaintexts and ciphertexts share: the context, the engine object and
// the count of pending rescales.
template <class Inner>
class LevelledObject {
 public:
  const Context& context() const { return context_; }
  bool empty() const { return inner_.empty(); }
  int getLevel() const { return static_cast<int>(inner_.level()); }
  int getRescaleCounter() const { return rescaleCounter_; }
  void setRescaleCounter(int c) { rescaleCounter_ = c; }
  // log2 of the scale.
  double getCurrentScaleFactor() const;
  size_t getNumberOfSlots() const { return context_->slotCount(); }
  void to(const Device& device) { requireCpu(device); }
  Device getDevice() const { return Device(); }
  // Refuses an empty object.
  void save(std::ostream& out) const;
  void load(std::istream& in);

  Inner& inner() { return inner_; }
  const Inner& inner() const { return inner_; }

 protected:
  LevelledObject(const Context& context, uint16_t tag, const char* name);

 private:
  Context context_;
  Inner inner_;
  int rescaleCounter_ = 0;
  uint16_t tag_;
  const char* name_;
};

extern template class LevelledObject<engine::Plaintext>;
extern template class LevelledObject<engine::Ciphertext>;

}  // namespace detail

class Plaintext : public detail::LevelledObject<engine::Plaintext> {
 public:
  explicit Plaintext(const Context& context);
  bool isZero() const;
};

class Ciphertext : public detail::LevelledObject<engine::Ciphertext> {
 public:
  // isExtended must be false.
  explicit Ciphertext(const Context& context, bool isExtended = false);
  size_t getNumPoly() const { return inner().size(); }
  // Row `prime` (level order) of polynomial `poly`, in NTT form.
  const uint64_t* getPolyData(size_t poly, size_t prime) const;
  bool isZero() const;
};

class SecretKey {
 public:
  // A fresh random key drawn from a fresh seed.
  explicit SecretKey(const Context& context);
  // Reads the output of save or saveSeedOnly.
  SecretKey(const Context& context, std::istream& in);
  const Context& context() const { return context_; }
  void save(std::ostream& out) const;
  void saveSeedOnly(std::ostream& out) const;
  // Writes save's output to an owner-only file.
  void save(const std::string& path) const;
  void to(const Device& device) { requireCpu(device); }
  Device getDevice() const { return Device(); }
  const engine::SecretKey& inner() const { return inner_; }
  // A seed of its own for a purpose named by label, derived from the key's
  // seed (a keyed hash): independent of the key, yet fixed by it.
  engine::Seed derivedSeed(const std::string& label) const;

 private:
  void expand();
  Context context_;
  engine::Seed seed_{};
  engine::SecretKey inner_;
};

class KeyPack {
 public:
  explicit KeyPack(const Context& context);
  const Context& context() const { return context_; }
  void save(std::ostream& out) const;
  // Replaces every key on success.
  void load(std::istream& in);

  bool hasEncKey() const { return !encKey.empty(); }
  bool hasMultKey() const { return !multKey.empty(); }
  bool hasBootstrapKeys() const { return !encapsulation.empty(); }
  engine::PublicKey encKey;
  engine::RelinKeys multKey;
  // Rotation keys by Galois element, and the conjugation key.
  engine::GaloisKeys rotKeys;
  // The keys that raise a ciphertext's modulus in bootstrapping.
  engine::EncapsulationKeys encapsulation;

 private:
  Context context_;
};

class KeyGenerator {
 public:
  KeyGenerator(const Context& context, const SecretKey& secretKey);
  // Generates into (and shares) an existing key pack.
  KeyGenerator(const Context& context, const SecretKey& secretKey, KeyPack& pack);
  KeyGenerator(const KeyGenerator&) = delete;
  KeyGenerator& operator=(const KeyGenerator&) = delete;
  void genEncKey();
  void genMultKey();
  void genConjKey();
  // Left rotations by every power of two below the slot count.
  void genRotKeyBundle();
  void genLeftRotKey(long step);
  void genRightRotKey(long step);
  // The rotation, conjugation and modulus-raising keys bootstrapping needs
  // (bootstrappable presets; logSlots must be the full slots' and isComplex
  // false). Bootstrapping needs the multiplication key too.
  void genRotKeysForBootstrap(int logSlots, bool isComplex = false);
  // The key pack's stream in "keypack.bin" of the (existing) directory.
  void save(const std::string& directory) const;
  const KeyPack& getKeyPack() const { return *pack_; }

 private:
  void addGalois(uint32_t element);
  Context context_;
  engine::Seed sparseSeed_;
  engine::KeyGenerator gen_;
  KeyPack own_;
  KeyPack* pack_;
};

}  // namespace tilecrypt::heaan

#endif
