#ifndef TILECRYPT_PLATFORM_HELIB_HELIB_H
#define TILECRYPT_PLATFORM_HELIB_HELIB_H

// HElib's BGV and CKKS interface over the engine's BGV (engine/bgv/) and
// CKKS (engine/).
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
// CKKS: ContextBuilder<BGV> with p = -1 builds a CKKS context for a power
// of two m: ring degree N = m/2, m/4 slots, a chain of about `bits` bits
// whose scaled primes lie near 2^r (one exact scale per level,
// engine/LevelScales.h) and c key-switching digits. Every product is
// rescaled at once, and operands of different levels are aligned by the
// operations themselves. addSome1DMatrices adds rotation keys by +-2^i
// (other steps are composed from them); addFrbMatrices adds the key of
// complex conjugation. EncryptedArrayCx encodes slot values and decrypts,
// with or without added noise.
//
// Binary forms (writeTo / readFrom / read) are engine object frames,
// bounded and checked against the context. Keys added to a PubKey after a
// Ctxt was made are visible to it; adding keys while other threads compute
// with the same key is not safe. Everything else follows the engine: a
// context is immutable; a Ctxt is used by one thread at a time.

#include <NTL/ZZ.h>

#include <complex>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/CkksEncoder.h"
#include "engine/Decryptor.h"
#include "engine/Encryptor.h"
#include "engine/Evaluator.h"
#include "engine/Keys.h"
#include "engine/LevelScales.h"
#include "engine/bgv/BgvEvaluator.h"

namespace tilecrypt::helib {

using NTL::ZZ;

class LogicError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

struct BGV {};
struct CKKS {};

using OptLong = std::optional<long>;
using cx_double = std::complex<double>;

// The engine objects of a CKKS context.
struct CkksRing {
  long m = 0, r = 0, bits = 0, c = 0;
  engine::ContextPtr ctx;
  std::shared_ptr<const engine::LevelScales> scales;
  std::shared_ptr<const engine::CkksEncoder> encoder;
  std::shared_ptr<const engine::Evaluator> evaluator;
};

// Relinearization and automorphism keys of a CKKS public key.
struct CkksKeys {
  engine::RelinKeys relin;
  engine::GaloisKeys galois;
};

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
  // A new context, owned by the caller (CKKS when p is -1). Throws
  // LogicError for parameters the engine refuses.
  Context* buildPtr() const;
  std::unique_ptr<Context> build() const { return std::unique_ptr<Context>(buildPtr()); }
  long getM() const { return m_; }
  long getP() const { return p_; }
  long getR() const { return r_; }
  long getC() const { return c_; }
  long getBits() const { return bits_; }

 private:
  long m_ = 0, p_ = 2, r_ = 1, c_ = 3, bits_ = 300;
};

class EncryptedArray {
 public:
  explicit EncryptedArray(const Context& context) : context_(&context) {}
  virtual ~EncryptedArray() = default;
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

class EncodedPtxt;
class SecKey;

// The encrypted array of a CKKS context.
class EncryptedArrayCx : public EncryptedArray {
 public:
  using EncryptedArray::EncryptedArray;
  // Encodes slot values for CKKSencrypt; returns the scaling factor (the
  // top level's scale). Magnitude and precision are chosen by the array.
  double encode(EncodedPtxt& out, const std::vector<cx_double>& values, double mag = -1,
                double prec = -1) const;
  // Decryption that adds a fresh Gaussian to the values: of standard
  // deviation 2^-precision times their largest magnitude (at least 1), or
  // the ciphertext's error estimate when no precision is given.
  void decrypt(const Ctxt& ctxt, const SecKey& key, std::vector<cx_double>& out, OptLong prec = OptLong()) const;
  // Exact decryption.
  void rawDecrypt(const Ctxt& ctxt, const SecKey& key, std::vector<cx_double>& out) const;
};

class Context {
 public:
  explicit Context(engine::bgv::BgvContextPtr bgv);
  explicit Context(std::shared_ptr<const CkksRing> ckks);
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
  bool isCKKS() const { return ckks_ != nullptr; }
  const EncryptedArray& getEA() const { return *ea_; }
  // The engine objects of the scheme; LogicError for the other scheme.
  const engine::bgv::BgvContextPtr& bgv() const;
  const CkksRing& ckks() const;

  void writeTo(std::ostream& out) const;
  // Reads what writeTo wrote; the caller owns the result.
  static Context* readPtrFrom(std::istream& in);
  // The parameters writeTo wrote, so that a reader can check them before
  // building the ring.
  static ContextBuilder<BGV> readBuilderFrom(std::istream& in);

  bool operator==(const Context& o) const;
  bool operator!=(const Context& o) const { return !(*this == o); }

 private:
  engine::bgv::BgvContextPtr bgv_;
  std::shared_ptr<const CkksRing> ckks_;
  std::unique_ptr<EncryptedArray> ea_;
};

template <class Scheme>
class Ptxt;

// A plaintext ready for ciphertext operations: the BGV polynomial, or the
// CKKS slot values, which each operation encodes at the level and scale of
// its ciphertext.
class EncodedPtxt {
 public:
  EncodedPtxt() = default;
  bool isEmpty() const { return !context_; }
  const engine::bgv::BgvPlaintext& poly() const { return poly_; }
  const std::vector<cx_double>& slots() const { return slots_; }
  const Context& getContext() const;

 private:
  friend class Ptxt<BGV>;
  friend class Ptxt<CKKS>;
  friend class EncryptedArrayCx;
  const Context* context_ = nullptr;
  engine::bgv::BgvPlaintext poly_;
  std::vector<cx_double> slots_;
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

template <>
class Ptxt<CKKS> {
 public:
  Ptxt() = default;
  explicit Ptxt(const Context& context);
  Ptxt(const Context& context, const std::vector<cx_double>& values);

  bool isValid() const { return context_ != nullptr; }
  long size() const { return static_cast<long>(slots_.size()); }
  long lsize() const { return size(); }
  const Context& getContext() const;
  cx_double& operator[](long i);
  cx_double operator[](long i) const;
  const std::vector<cx_double>& getSlotRepr() const { return slots_; }
  // Fewer values than slots leave the rest zero; more are refused.
  void setData(const std::vector<cx_double>& values);
  void setData(const std::vector<double>& values);
  Ptxt& negate();
  void encode(EncodedPtxt& out, double mag = -1, OptLong prec = OptLong()) const;

  void writeToJSON(std::ostream& out) const;
  // At most the context's slot count of finite values.
  static Ptxt readFromJSON(std::istream& in, const Context& context);

  bool operator==(const Ptxt& o) const;
  bool operator!=(const Ptxt& o) const { return !(*this == o); }

 private:
  const Context* context_ = nullptr;
  std::vector<cx_double> slots_;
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
  void Encrypt(Ctxt& out, const Ptxt<CKKS>& ptxt) const;
  // CKKS encryption of values encoded by EncryptedArrayCx::encode at the
  // top level. The size and scaling factor are accepted for HElib's
  // signature; a scaling factor other than -1 must be the one encode gave.
  void CKKSencrypt(Ctxt& out, const EncodedPtxt& ptxt, double ptxtSize = -1, double scaling = -1) const;
  // Whether the automorphism X -> X^g has a key-switching matrix.
  bool haveKeySWmatrix(long g) const;

  void writeTo(std::ostream& out) const;
  static PubKey readFrom(std::istream& in, const Context& context);

  const engine::bgv::BgvEvaluator& evaluator() const { return *evaluator_; }
  const CkksKeys& ckksKeys() const { return *ckKeys_; }

 protected:
  // Reads what writeTo wrote into this key.
  void readPublicPart(std::istream& in);
  void writeCkks(std::ostream& out) const;
  void readCkks(std::istream& in);
  void setCkksPublicKey(engine::PublicKey pk);

  const Context* context_;
  engine::bgv::BgvPublicKey pk_;
  std::shared_ptr<engine::bgv::BgvEvalKeys> keys_;
  std::shared_ptr<engine::bgv::BgvEvaluator> evaluator_;
  engine::PublicKey ckPk_;
  std::shared_ptr<CkksKeys> ckKeys_;
  std::shared_ptr<const engine::Encryptor> ckEncryptor_;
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
  // Exact CKKS decryption.
  void Decrypt(Ptxt<CKKS>& out, const Ctxt& ctxt) const;
  void decryptSlots(const Ctxt& ctxt, std::vector<cx_double>& out) const;
  // The decrypted polynomial.
  void Decrypt(engine::bgv::BgvPlaintext& out, const Ctxt& ctxt) const;

  void addKeys(size_t bound);
  void addFrobeniusKeys();

  // Writes the secret key (the caller keeps the stream owner-only).
  void writeTo(std::ostream& out) const;
  static SecKey readFrom(std::istream& in, const Context& context);

 private:
  void setCkksSecretKey(engine::SecretKey sk);
  void addCkksRotationKeys();
  void addCkksConjugationKey();
  void writeCkksSecret(std::ostream& out) const;
  void readCkksSecret(std::istream& in);

  engine::bgv::BgvSecretKey sk_;
  engine::SecretKey ckSk_;
  std::shared_ptr<const engine::Decryptor> ckDecryptor_;
};

void addSome1DMatrices(SecKey& key, long bound = 100, long keyID = 0);
void addFrbMatrices(SecKey& key, long keyID = 0);

class Ctxt {
 public:
  // An empty ciphertext of the key's context.
  explicit Ctxt(const PubKey& key, long ptxtSpace = 0);
  Ctxt(const Ctxt&) = default;
  Ctxt& operator=(const Ctxt& o);

  bool isEmpty() const;
  const PubKey& getPubKey() const { return *key_; }
  const Context& getContext() const { return key_->getContext(); }
  long getPtxtSpace() const;
  // Bits of modulus left above the noise estimate (CKKS: above the scale).
  double capacity() const;
  // CKKS: the error a fresh or freshly rescaled ciphertext of this scale
  // carries, in the units of its values.
  double errorEstimate() const;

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
  void multByConstant(const Ptxt<CKKS>& p);
  // CKKS only.
  void multByConstant(double c);
  void addConstant(const ZZ& c);
  void addConstant(long c);
  void addConstant(const EncodedPtxt& p, bool negative = false);
  void addConstant(const Ptxt<BGV>& p, bool negative = false);
  void addConstant(const Ptxt<CKKS>& p, bool negative = false);
  // CKKS only.
  void addConstant(double c);
  // c^e for e >= 1.
  void power(long e);
  // CKKS: complex conjugation of every slot (needs addFrbMatrices).
  void complexConj();
  void smartAutomorph(long g);
  void frobeniusAutomorph(long j);

  void writeTo(std::ostream& out) const;
  void read(std::istream& in);

  const engine::bgv::BgvCiphertext& engineCiphertext() const { return ct_; }
  engine::bgv::BgvCiphertext& engineCiphertext() { return ct_; }
  const engine::Ciphertext& ckksCiphertext() const { return ck_; }
  engine::Ciphertext& ckksCiphertext() { return ck_; }

 private:
  void requireSameContext(const Ctxt& o) const;
  void requireNonEmpty(const char* what) const;
  bool ckks() const { return getContext().isCKKS(); }
  // CKKS operations (HelibCkks.cpp).
  void ckksAdd(const Ctxt& other, bool negative);
  void ckksMultiply(const Ctxt& other, bool relinearize);
  void ckksReLinearize();
  void ckksMultByConstant(const EncodedPtxt& p);
  void ckksAddConstant(const EncodedPtxt& p, bool negative);
  void ckksMultByDouble(double c);
  void ckksAddDouble(double c);
  void ckksMultByInteger(long c);
  void ckksPower(long e);
  void ckksRotate(long k);
  void writeCkks(std::ostream& out) const;
  void readCkks(std::istream& in);
  friend class EncryptedArray;

  const PubKey* key_;
  engine::bgv::BgvCiphertext ct_;
  engine::Ciphertext ck_;
};

// out = product of all of v (a balanced tree); out may be one of v.
void totalProduct(Ctxt& out, const std::vector<Ctxt>& v);

}  // namespace tilecrypt::helib

#endif
