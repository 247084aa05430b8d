#ifndef SRC_HEBASE_MOCKUP_EMPTYCIPHERTEXT_H
#define SRC_HEBASE_MOCKUP_EMPTYCIPHERTEXT_H

#include <memory>

#include "hebase/mockup/TrackingCiphertext.h"

namespace tilecrypt {

class EmptyContext;

/// The ciphertext of the empty context: a chain index, a device and a flag
/// that tells whether it was given content. Operations check and move the
/// chain index as a leveled scheme would and count themselves.
class EmptyCiphertext : public TrackingCiphertext
{
  friend class EmptyEncoder;

public:
  explicit EmptyCiphertext(const EmptyContext& he);
  EmptyCiphertext(const EmptyCiphertext& src) = default;
  ~EmptyCiphertext() override;

  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// The chain index, then the has-data flag.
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

  /// Nothing; the scale is always 1.
  void setScale(double scale) override;
  double getScale() const override;
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;

  using AbstractCiphertext::innerSum;
  void innerSum(int rot1, int rot2, bool reverse) override;

  /// Gives the ciphertext content; the chain index can be set once freely
  /// and afterwards only lowered. May raise the context's abort flag.
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;
  int getChainIndex() const override;
  int slotCount() const override;

  /// Not supported.
  void multiplyByChangingScale(double factor) override;
  bool isEmpty() const override;

  void validateCompatibility(const AbstractCiphertext& other) const;
  void validateCompatibility(const AbstractPlaintext& other) const;

private:
  const EmptyContext& emptyHe;
  bool hasData = false;
};

} // namespace tilecrypt

#endif
