#ifndef TILECRYPT_PLATFORM_HELIB_HELIB_H
#define TILECRYPT_PLATFORM_HELIB_HELIB_H

// HElib's BGV interface over the engine's BGV (engine/bgv/).
//
// ContextBuilder<BGV> (m, p, r, c, bits) builds a Context: the engine's BGV
// context with its slot hypercube. SecKey::GenSecKey draws the secret key and
// makes the public key and the relinearization key; addSome1DMatrices and
// addFrbMatrices add automorphism keys. A SecKey is also its PubKey part.
// EncryptedArray rotates ciphertexts (HElib's direction: rotate(c, k) moves
// slot i to slot i + k). Ptxt<BGV> holds one integer modulo p^r per slot;
// EncodedPtxt is its polynomial. Ctxt operations manage moduli
// automatically (engine/bgv/BgvEvaluator.h) and throw LogicError or the
// engine's errors on misuse. Integers are NTL's ZZ.
//
// Binary forms (writeTo / readFrom / read) are engine object frames,
// bounded and checked against the context. Keys added to a PubKey after a
// Ctxt was made are visible to it; adding keys while other threads compute
// with the same key is not safe. Everything else follows the engine: a
// context is immutable; a Ctxt is used by one thread at a time.

#include <NTL/ZZ.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/bgv/BgvEvaluator.h"

namespace tilecrypt::helib {

using NTL::ZZ;

class LogicError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

struct BGV {};
struct CKKS {};

class Context;
class Ctxt;
class EncryptedArray;
class PubKey;
class SecKey;

template <class Scheme>
class ContextBuilder;

template <>
class ContextBuilder<BGV> {
 public:
  ContextBuilder& m(long v);
  ContextBuilder& p(long v);
  ContextBuilder& r(long v);
  ContextBuilder& c(long v);
  ContextBuilder& bits(long v);
  // A new context, owned by the caller. Throws LogicError for parameters the
  // engine refuses.
  Context* buildPtr() const;
  std::unique_ptr<Context> build() const { return std::unique_ptr<Context>(buildPtr()); }

 private:
  long m_ = 0, p_ = 2, r_ = 1, c_ = 3, bits_ = 300;
};

class EncryptedArray {
 public:
  explicit EncryptedArray(const Context& context) : context_(&context) {}
  long size() const;
  long dimension() const;
  long sizeOfDimension(long i) const;
  bool nativeDimension(long i) const;
  const Context& getContext() const { return *context_; }
  // Moves slot i to slot i + k (mod size).
  void rotate(Ctxt& ctxt, long k) const;
  void rotate1D(Ctxt& ctxt, long dim, long k) const;

 private:
  const Context* context_;
};

class Context {
 public:
  explicit Context(engine::bgv::BgvContextPtr bgv);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  long getM() const;
  long getP() const;
  long getR() const;
  long getPPowR() const;
  long getNSlots() const;
  long getOrdP() const;
  long bitSizeOfQ() const;
  // Estimated security in bits (engine/Security.h); 0 below 128 bits.
  double securityLevel() const;
  bool isCKKS() const { return false; }
  const EncryptedArray& getEA() const { return ea_; }
  const engine::bgv::BgvContextPtr& bgv() const { return bgv_; }

  void writeTo(std::ostream& out) const;
  // Reads what writeTo wrote; the caller owns the result.
  static Context* readPtrFrom(std::istream& in);

  bool operator==(const Context& o) const { return bgv_->sameParameters(*o.bgv_); }
  bool operator!=(const Context& o) const { return !(*this == o); }

 private:
  engine::bgv::BgvContextPtr bgv_;
  EncryptedArray ea_;
};

template <class Scheme>
class Ptxt;

class EncodedPtxt {
 public:
  EncodedPtxt() = default;
  bool isEmpty() const { return !context_; }
  const engine::bgv::BgvPlaintext& poly() const { return poly_; }
  const Context& getContext() const;

 private:
  friend class Ptxt<BGV>;
  const Context* context_ = nullptr;
  engine::bgv::BgvPlaintext poly_;
};

template <>
class Ptxt<BGV> {
 public:
  Ptxt() = default;
  explicit Ptxt(const Context& context);
  Ptxt(const Context& context, const std::vector<long>& values);

  bool isValid() const { return context_ != nullptr; }
  long size() const { return static_cast<long>(slots_.size()); }
  long lsize() const { return size(); }
  const Context& getContext() const;
  // Slot values in [0, p^r); assignments through operator[] are reduced by
  // the operations that read them.
  long& operator[](long i);
  long operator[](long i) const;
  const std::vector<long>& getSlotRepr() const { return slots_; }
  void setData(const std::vector<long>& values);
  Ptxt& negate();
  void encode(EncodedPtxt& out) const;
  void decodeSetData(const engine::bgv::BgvPlaintext& poly);

  void writeToJSON(std::ostream& out) const;
  static Ptxt readFromJSON(std::istream& in, const Context& context);

  bool operator==(const Ptxt& o) const;
  bool operator!=(const Ptxt& o) const { return !(*this == o); }

 private:
  long reduced(long v) const;
  const Context* context_ = nullptr;
  std::vector<long> slots_;
};

class PubKey {
 public:
  explicit PubKey(const Context& context);
  PubKey(const PubKey&) = default;
  PubKey& operator=(const PubKey&) = delete;
  virtual ~PubKey() = default;

  const Context& getContext() const { return *context_; }
  bool hasKeys() const { return !pk_.empty(); }
  void Encrypt(Ctxt& out, const Ptxt<BGV>& ptxt) const;
  void Encrypt(Ctxt& out, const EncodedPtxt& ptxt) const;
  // Whether the automorphism X -> X^g has a key-switching matrix.
  bool haveKeySWmatrix(long g) const;

  void writeTo(std::ostream& out) const;
  static PubKey readFrom(std::istream& in, const Context& context);

  const engine::bgv::BgvEvaluator& evaluator() const { return *evaluator_; }

 protected:
  // Reads what writeTo wrote into this key.
  void readPublicPart(std::istream& in);

  const Context* context_;
  engine::bgv::BgvPublicKey pk_;
  std::shared_ptr<engine::bgv::BgvEvalKeys> keys_;
  std::shared_ptr<engine::bgv::BgvEvaluator> evaluator_;
};

class SecKey : public PubKey {
 public:
  explicit SecKey(const Context& context);

  // Draws the secret key and makes the public and relinearization keys.
  // The Hamming weight argument is accepted for HElib's signature; secrets
  // are uniform ternary.
  void GenSecKey(long hwt = 0, long keyID = 0);
  bool hasSecret() const { return !sk_.empty(); }
  void Decrypt(Ptxt<BGV>& out, const Ctxt& ctxt) const;
  // The decrypted polynomial.
  void Decrypt(engine::bgv::BgvPlaintext& out, const Ctxt& ctxt) const;

  void addKeys(size_t bound);
  void addFrobeniusKeys();

  // Writes the secret key (the caller keeps the stream owner-only).
  void writeTo(std::ostream& out) const;
  static SecKey readFrom(std::istream& in, const Context& context);

 private:
  engine::bgv::BgvSecretKey sk_;
};

void addSome1DMatrices(SecKey& key, long bound = 100, long keyID = 0);
void addFrbMatrices(SecKey& key, long keyID = 0);

class Ctxt {
 public:
  // An empty ciphertext of the key's context.
  explicit Ctxt(const PubKey& key, long ptxtSpace = 0);
  Ctxt(const Ctxt&) = default;
  Ctxt& operator=(const Ctxt& o);

  bool isEmpty() const { return ct_.empty(); }
  const PubKey& getPubKey() const { return *key_; }
  const Context& getContext() const { return key_->getContext(); }
  long getPtxtSpace() const;
  // Bits of modulus left above the noise estimate.
  double capacity() const;

  void addCtxt(const Ctxt& other, bool negative = false);
  Ctxt& operator+=(const Ctxt& o) { addCtxt(o); return *this; }
  Ctxt& operator-=(const Ctxt& o) { addCtxt(o, true); return *this; }
  Ctxt& operator*=(const Ctxt& o) { multiplyBy(o); return *this; }
  void multiplyBy(const Ctxt& other);
  void multLowLvl(const Ctxt& other, bool destructive = false);
  void reLinearize(long keyID = 0);
  void negate();
  void square() { multiplyBy(*this); }
  void multByConstant(const ZZ& c);
  void multByConstant(long c);
  void multByConstant(const EncodedPtxt& p);
  void multByConstant(const Ptxt<BGV>& p);
  void addConstant(const ZZ& c);
  void addConstant(long c);
  void addConstant(const EncodedPtxt& p, bool negative = false);
  void addConstant(const Ptxt<BGV>& p, bool negative = false);
  // c^e for e >= 1.
  void power(long e);
  void smartAutomorph(long g);
  void frobeniusAutomorph(long j);

  void writeTo(std::ostream& out) const;
  void read(std::istream& in);

  const engine::bgv::BgvCiphertext& engineCiphertext() const { return ct_; }
  engine::bgv::BgvCiphertext& engineCiphertext() { return ct_; }

 private:
  void requireSameContext(const Ctxt& o) const;
  void requireNonEmpty(const char* what) const;
  const PubKey* key_;
  engine::bgv::BgvCiphertext ct_;
};

// out = product of all of v (a balanced tree); out may be one of v.
void totalProduct(Ctxt& out, const std::vector<Ctxt>& v);

}  // namespace tilecrypt::helib

#endif
