#ifndef SRC_HEBASE_MOCKUP_MOCKUPCIPHERTEXT_H
#define SRC_HEBASE_MOCKUP_MOCKUPCIPHERTEXT_H

#include <complex>
#include <memory>
#include <vector>

#include "hebase/mockup/TrackingCiphertext.h"

namespace tilecrypt {

class MockupContext;
class MockupPlaintext;

/// The ciphertext of the mockup context. Holds the slot values in the clear
/// and computes on them exactly, while it keeps the bookkeeping of a CKKS
/// ciphertext: a chain index that rescaling consumes and that can only be
/// lowered, a scale tag, a device, and the operand checks of a real backend.
/// Every operation counts itself in the context, reports the magnitudes it
/// produced to the context's value tracking, and is timed.
class MockupCiphertext : public TrackingCiphertext
{
  friend class MockupEncoder;

public:
  explicit MockupCiphertext(const MockupContext& he);
  MockupCiphertext(const MockupCiphertext& src) = default;
  MockupCiphertext(MockupCiphertext&& src) noexcept;
  ~MockupCiphertext() override;

  /// Prints as the base does; without a secret key the values are not shown.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  std::shared_ptr<AbstractCiphertext> doClone() const override;
  std::streamoff save(std::ostream& out) const override;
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

  using AbstractCiphertext::multiplyScalar;
  void multiplyScalar(int v) override;
  void multiplyImaginaryUnit() override;

  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;
  void setScale(double scale) override;
  double getScale() const override;
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;

  using AbstractCiphertext::innerSum;
  void innerSum(int rot1, int rot2, bool reverse) override;

  /// Lowers the chain index (never raises it).
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;

  /// -1 when the context does not support explicit chain indexes.
  int getChainIndex() const override;
  int slotCount() const override;
  void multiplyByChangingScale(double factor) override;
  bool isEmpty() const override;

  void validateSameDevice(const AbstractCiphertext& other) const;
  void validateSameDevice(const AbstractPlaintext& other) const;
  void validateCompatibility(const MockupCiphertext& other) const;
  void validateCompatibility(const MockupPlaintext& other) const;

  const std::vector<std::complex<long double>>& getRawVals() const
  {
    return rawVals;
  }

private:
  std::vector<std::complex<long double>> rawVals;
  double scale = 1.0;
  const MockupContext& mockupHe;

  void validateSize(size_t otherSize) const;

  /// Reports the current values to the context's value tracking.
  void updateSeenValues() const;
};

} // namespace tilecrypt

#endif
