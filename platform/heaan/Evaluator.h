#ifndef TILECRYPT_PLATFORM_HEAAN_EVALUATOR_H
#define TILECRYPT_PLATFORM_HEAAN_EVALUATOR_H

// Encoding, encryption, decryption and homomorphic operations.
//
// HomEvaluator writes its last argument, which may be one of the inputs; on a
// validation failure it throws std::invalid_argument and writes nothing.
// Operands at different levels meet at the lower level's scale; operands
// with a pending rescale are settled first where the operation needs it.
// `mult`, `square` and `multInteger` give complete products (relinearized
// and rescaled); `tensor` and `multWithoutRescale` leave one rescale pending.

#include <complex>
#include <cstdint>
#include <memory>

#include "engine/Decryptor.h"
#include "engine/Encryptor.h"
#include "platform/heaan/Context.h"
#include "platform/heaan/Objects.h"

namespace tilecrypt::heaan {

class EnDecoder {
 public:
  explicit EnDecoder(const Context& context);
  // The message must fill every slot of the context.
  Plaintext encode(const Message& message, int level, int rescaleCounter = 0) const;
  Plaintext encode(const Message& message) const;
  Message decode(const Plaintext& plaintext) const;

 private:
  Context context_;
};

class Encryptor {
 public:
  explicit Encryptor(const Context& context);
  void encrypt(const Message& message, const KeyPack& pack, Ciphertext& out, int level, int rescaleCounter = 0) const;
  void encrypt(const Message& message, const SecretKey& key, Ciphertext& out, int level,
               int rescaleCounter = 0) const;
  void encrypt(const Message& message, const KeyPack& pack, Ciphertext& out) const;
  void encrypt(const Message& message, const SecretKey& key, Ciphertext& out) const;
  void encrypt(const Plaintext& plain, const KeyPack& pack, Ciphertext& out) const;
  void encrypt(const Plaintext& plain, const SecretKey& key, Ciphertext& out) const;
  // A fresh encryption of zero at the level, scale and rescale counter of `like`.
  void encryptZeroLike(const Ciphertext& like, const KeyPack& pack, Ciphertext& out) const;
  void encryptZeroLike(const Ciphertext& like, const SecretKey& key, Ciphertext& out) const;

 private:
  Context context_;
  EnDecoder endecoder_;
};

class Decryptor {
 public:
  explicit Decryptor(const Context& context);
  void decrypt(const Ciphertext& in, const SecretKey& key, Plaintext& out) const;
  void decrypt(const Ciphertext& in, const SecretKey& key, Message& out) const;

 private:
  Context context_;
};

class HomEvaluator {
 public:
  // The key pack is shared: keys added to it later are seen.
  HomEvaluator(const Context& context, const KeyPack& pack);

  void add(const Ciphertext& a, const Ciphertext& b, Ciphertext& out) const;
  void add(const Ciphertext& a, const Plaintext& b, Ciphertext& out) const;
  void add(const Ciphertext& a, std::complex<double> c, Ciphertext& out) const;
  void sub(const Ciphertext& a, const Ciphertext& b, Ciphertext& out) const;
  void sub(const Ciphertext& a, const Plaintext& b, Ciphertext& out) const;
  void sub(const Ciphertext& a, std::complex<double> c, Ciphertext& out) const;
  void negate(const Ciphertext& a, Ciphertext& out) const;

  void mult(const Ciphertext& a, const Ciphertext& b, Ciphertext& out) const;
  void mult(const Ciphertext& a, const Plaintext& b, Ciphertext& out) const;
  void mult(const Ciphertext& a, std::complex<double> c, Ciphertext& out) const;
  void multWithoutRescale(const Ciphertext& a, const Ciphertext& b, Ciphertext& out) const;
  void multWithoutRescale(const Ciphertext& a, const Plaintext& b, Ciphertext& out) const;
  void multWithoutRescale(const Ciphertext& a, std::complex<double> c, Ciphertext& out) const;
  // Exact: the level and scale are unchanged.
  void multInteger(const Ciphertext& a, int64_t n, Ciphertext& out) const;
  void multImagUnit(const Ciphertext& a, Ciphertext& out) const;
  void square(const Ciphertext& a, Ciphertext& out) const;
  void squareWithoutRescale(const Ciphertext& a, Ciphertext& out) const;
  // Three polynomials, no relinearization, one pending rescale.
  void tensor(const Ciphertext& a, const Ciphertext& b, Ciphertext& out) const;
  void relinearize(const Ciphertext& a, Ciphertext& out) const;
  // Removes one pending rescale: one level down at that level's scale.
  void rescale(Ciphertext& a) const;
  // Adds one pending rescale without using a level: multiplies by the
  // level's scale (as an integer), so that rescale gives back the level below.
  void inverseRescale(Ciphertext& a) const;
  void inverseRescale(Plaintext& p) const;
  void levelDown(const Ciphertext& a, int level, Ciphertext& out) const;
  void levelDownOne(const Ciphertext& a, Ciphertext& out) const;
  // The plaintext re-encoded at `level`, above or below its own.
  void relevel(const Plaintext& p, int level, Plaintext& out) const;
  // Plaintexts without pending rescale: the slot-wise product at the lower
  // level, and a left rotation at the plaintext's level.
  void mult(const Plaintext& a, const Plaintext& b, Plaintext& out) const;
  void leftRotate(const Plaintext& a, long step, Plaintext& out) const;
  void leftRotate(const Ciphertext& a, long step, Ciphertext& out) const;
  void rightRotate(const Ciphertext& a, long step, Ciphertext& out) const;
  void conjugate(const Ciphertext& a, Ciphertext& out) const;
  // Every slot's real part (the scale doubles; no level is used).
  void killImag(const Ciphertext& a, Ciphertext& out) const;

  const Context& context() const { return context_; }
  const KeyPack& keyPack() const { return *pack_; }

 private:
  // Operands at one level with pending rescales settled, as copies.
  void prepareProduct(const Ciphertext& a, const Ciphertext& b, Ciphertext& x, Ciphertext& y) const;
  Ciphertext settledCopy(const Ciphertext& a) const;
  engine::Plaintext plainAt(const Plaintext& p, size_t level) const;
  engine::Plaintext constantAt(std::complex<double> c, size_t level, double scale) const;
  void checkOperand(const Ciphertext& a) const;
  void checkOperand(const Plaintext& p) const;
  void addSub(const Ciphertext& a, const Ciphertext& b, Ciphertext& out, bool subtract) const;
  void addSubPlain(const Ciphertext& a, const engine::Plaintext& p, Ciphertext& out, bool subtract) const;
  void relinIfNeeded(Ciphertext& a) const;

  Context context_;
  const KeyPack* pack_;
};

// Bootstrapping of the bootstrappable presets, over full slots. An input at
// level 3 or above (4 in the extended range), relinearized and without a
// pending rescale, comes back at the preset's output level with that level's
// default scale. Values stay within 1 in magnitude, or 2^8 in the extended
// range. Needs the multiplication key and genRotKeysForBootstrap's keys in
// the evaluator's key pack; a refused input leaves every output unchanged.
class Bootstrapper {
 public:
  // isComplex must be false. Refused (std::runtime_error) for the presets
  // whose scale primes are below 50 bits (FGb, FTa, FTb, FGa) but FX: there
  // the refreshed values would be lost.
  explicit Bootstrapper(const HomEvaluator& eval, bool isComplex = false);
  // Encodes the constants of the transforms; needed once before use.
  void makeBootConstants(int logSlots);
  bool isBootstrapReady(int logSlots) const;
  int getLevelAfterFullSlotBootstrap() const;
  int getMinLevelForBootstrap() const;

  // isComplex: keep the imaginary parts too (else they are dropped).
  void bootstrap(const Ciphertext& in, Ciphertext& out, bool isComplex = false) const;
  // in = a + i b with real a and b: outReal gets a, outImag gets b.
  void bootstrap(const Ciphertext& in, Ciphertext& outReal, Ciphertext& outImag) const;
  void bootstrapExtended(const Ciphertext& in, Ciphertext& out, bool isComplex = false) const;
  void bootstrapExtended(const Ciphertext& in, Ciphertext& outReal, Ciphertext& outImag) const;

 private:
  engine::BootstrapKeys keys(const Ciphertext& in) const;
  void one(const Ciphertext& in, Ciphertext& out, bool isComplex, bool extended) const;
  void two(const Ciphertext& in, Ciphertext& outReal, Ciphertext& outImag, bool extended) const;

  Context context_;
  const HomEvaluator* eval_;
  std::shared_ptr<const engine::Bootstrapper> boot_;
};

}  // namespace tilecrypt::heaan

#endif
