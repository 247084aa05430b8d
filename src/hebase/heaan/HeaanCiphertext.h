#ifndef SRC_HEBASE_HEAAN_HEAANCIPHERTEXT_H
#define SRC_HEBASE_HEAAN_HEAANCIPHERTEXT_H

#include <complex>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "hebase/AbstractCiphertext.h"
#include "platform/heaan/HEaaN.h"

namespace tilecrypt {

class HeaanContext;
class HeaanPlaintext;

/// One encrypted vector of a HeaanContext, held as a library ciphertext.
/// Its chain index is the library level. Products without rescaling
/// (multiplyRaw, multiplyPlainRaw, squareRaw, multiplyScalarRaw) leave one
/// rescale pending; while one is, getScale reports the product's scale,
/// recorded when the product was made, else the library's current scale.
/// Before an operation the other operand is brought, as a copy, to this
/// ciphertext's number of polynomials and pending rescales. Copies are
/// independent of their source.
class HeaanCiphertext : public AbstractCiphertext
{
  friend class HeaanEncoder;
  friend class HeaanBootstrapEvaluator;

public:
  explicit HeaanCiphertext(const HeaanContext& he);
  HeaanCiphertext(const HeaanCiphertext& src);
  ~HeaanCiphertext() override;

  std::shared_ptr<AbstractCiphertext> doClone() const override;
  /// The library ciphertext's bytes followed by the pending scale.
  std::streamoff save(std::ostream& out) const override;
  /// Replaces the ciphertext only when the whole body loads.
  std::streamoff load(std::istream& in) override;

  void add(const AbstractCiphertext& other) override;
  void addRaw(const AbstractCiphertext& other) override;
  void sub(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  void multiply(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;
  void addPlain(const AbstractPlaintext& p) override;
  void addPlainRaw(const AbstractPlaintext& p) override;
  void subPlain(const AbstractPlaintext& p) override;
  void subPlainRaw(const AbstractPlaintext& p) override;
  void multiplyPlain(const AbstractPlaintext& p) override;
  void multiplyPlainRaw(const AbstractPlaintext& p) override;
  void square() override;
  void squareRaw() override;
  void addScalar(int v) override;
  void addScalar(double v) override;
  using AbstractCiphertext::addScalar;
  /// Exact: -1 negates, 1 does nothing, others multiply by the integer.
  void multiplyScalar(int v) override;
  void multiplyScalar(double v) override;
  void multiplyScalar(const std::complex<double>& v) override;
  void multiplyScalarRaw(double v) override;
  void multiplyScalarRaw(const std::complex<double>& v) override;
  void multiplyImaginaryUnit() override;
  void nullifyImaginaryPart() override;
  void relinearize() override;
  void rescale() override;
  /// One pending rescale at most; none pending does nothing.
  void rescaleRaw() override;
  /// Always std::runtime_error.
  void setScale(double scale) override;
  double getScale() const override;
  int getSize() const override;
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  /// Left rotation by n modulo the slot count.
  void rotate(int n) override;
  /// The context offers no GPU: nothing moves.
  void toDevice(DeviceType type, int deviceId) override;
  std::pair<DeviceType, int> getCurrentDevice() const override;
  /// Lowers the level; raising or a negative target throws.
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;
  int getChainIndex() const override;
  /// Always std::runtime_error.
  void remod(int chainIndex) override;
  int slotCount() const override;
  bool isEmpty() const override { return ctxt == nullptr; }
  /// True when every polynomial after the first is zero: the value is then
  /// readable without the secret key.
  bool isTransparent() const override;
  /// Adds a fresh encryption of zero at the same level and rescale counter
  /// to a transparent ciphertext.
  void encryptZeroIfTransparent() override;
  int64_t getEstimatedMemoryUsageBytes() const override;

  void verifyNotEmpty(const std::string& op) const;
  void verifyOtherNotEmpty(const HeaanCiphertext& other, const std::string& op) const;
  void verifyOtherNotEmpty(const HeaanPlaintext& other, const std::string& op) const;
  bool isLinear() const;
  int getNumberRescalesNeeded() const;
  bool isScaled() const { return getNumberRescalesNeeded() == 0; }
  double getPendingScale() const { return pendingScale; }

  const heaan::Ciphertext& getCiphertext() const;

private:
  const HeaanContext& heaanContext;
  std::shared_ptr<heaan::Ciphertext> ctxt;
  double pendingScale = 0.0;

  std::shared_ptr<const heaan::Ciphertext> makeMatchingRelin(
    const std::shared_ptr<const heaan::Ciphertext>& other);
  std::shared_ptr<const heaan::Ciphertext> makeMatchingRelinAndScale(
    const std::shared_ptr<const heaan::Ciphertext>& other);
  std::shared_ptr<const heaan::Plaintext> makeMatchingScale(
    const std::shared_ptr<const heaan::Plaintext>& other) const;
  const HeaanCiphertext& otherCipher(const AbstractCiphertext& other, const std::string& op) const;
  const HeaanPlaintext& otherPlain(const AbstractPlaintext& other, const std::string& op) const;
};

} // namespace tilecrypt

#endif
