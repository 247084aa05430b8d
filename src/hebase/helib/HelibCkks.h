#ifndef SRC_HEBASE_HELIB_HELIBCKKS_H
#define SRC_HEBASE_HELIB_HELIBCKKS_H

#include <complex>
#include <memory>
#include <vector>

#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/helib/HelibCiphertext.h"
#include "hebase/helib/HelibContext.h"

namespace tilecrypt {

/// A CKKS plaintext of HElib: one complex value per slot. Its saved body is
/// the plaintext's JSON text as one string, bounded by the slot count.
class HelibCkksPlaintext : public AbstractPlaintext
{
public:
  explicit HelibCkksPlaintext(const HelibCkksContext& context);

  std::shared_ptr<AbstractPlaintext> doClone() const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void setChainIndex(int) override {}
  int getChainIndex() const override { return -1; }
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override { return context.slotCount(); }

  const helib::Ptxt<helib::CKKS>& getPlaintext() const { return ptxt; }
  helib::Ptxt<helib::CKKS>& getPlaintext() { return ptxt; }

  /// Characters a saved body may hold per slot (and once more in all).
  static constexpr int64_t JSON_CHARS_PER_SLOT = 64;

private:
  const HelibCkksContext& context;
  helib::Ptxt<helib::CKKS> ptxt;
};

/// A CKKS ciphertext of HElib. Products are rescaled by the library, and
/// operands of different levels are aligned by it.
class HelibCkksCiphertext : public HelibCiphertext
{
public:
  explicit HelibCkksCiphertext(const HelibCkksContext& context);

  std::shared_ptr<AbstractCiphertext> doClone() const override;
  void addPlainRaw(const AbstractPlaintext& p) override;
  void subPlainRaw(const AbstractPlaintext& p) override;
  void multiplyPlainRaw(const AbstractPlaintext& p) override;
  using AbstractCiphertext::addScalar;
  using AbstractCiphertext::multiplyScalar;
  void multiplyScalar(double v) override;
  void multiplyScalar(int v) override;
  void addScalar(double v) override;
  void addScalar(int v) override;
  void multiplyByChangingScale(double factor) override;
  /// Needs a context initialised with enableConjugate.
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override { return context.slotCount(); }

private:
  const HelibCkksContext& context;
};

/// Moves vectors of real or complex values between slots and CKKS
/// plaintexts, and encrypts and decrypts them. Decryption adds noise by
/// default (at the given precision, or at the ciphertext's error estimate
/// when the precision is below 1).
class HelibCkksEncoder : public AbstractEncoder
{
public:
  explicit HelibCkksEncoder(const HelibCkksContext& context);

  using AbstractEncoder::decodeComplex;
  using AbstractEncoder::decodeDouble;
  using AbstractEncoder::encode;

  void encode(AbstractPlaintext& p,
              const std::vector<double>& vals,
              int chainIndex) const override;
  void encode(AbstractPlaintext& p,
              const std::vector<std::complex<double>>& vals,
              int chainIndex) const override;
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(
    const AbstractPlaintext& p) const override;
  void encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const override;
  void decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const override;
  void setDecryptAddedNoiseEnabled(bool enabled) override;
  bool getDecryptAddedNoiseEnabled() const override;
  void setDecryptAddedNoisePrecision(int precision) override;
  int getDecryptAddedNoisePrecision() const override;
  const HeContext& getHeContext() const override { return context; }

private:
  size_t slotOf(size_t i) const;
  const helib::EncryptedArrayCx& encryptedArray() const;

  const HelibCkksContext& context;
  bool decryptAddedNoiseEnabled = true;
  int decryptAddedNoisePrecision = -1;
};

} // namespace tilecrypt

#endif
