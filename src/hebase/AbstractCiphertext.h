#ifndef SRC_HEBASE_ABSTRACTCIPHERTEXT_H
#define SRC_HEBASE_ABSTRACTCIPHERTEXT_H

#include <complex>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt {

class HeContext;
class AbstractPlaintext;

/// The interface every backend ciphertext implements. A CTile holds one and
/// forwards every operation to it. The operations with a default here are
/// written in terms of the pure ones, the context's encoder and the context's
/// factories; a backend overrides them where its library does better.
class AbstractCiphertext : public Printable
{
protected:
  /// The context that created this ciphertext; it must outlive it.
  const HeContext& he;

  explicit AbstractCiphertext(const HeContext& he);
  AbstractCiphertext(const AbstractCiphertext& src) = default;

public:
  AbstractCiphertext& operator=(const AbstractCiphertext&) = delete;
  ~AbstractCiphertext() override;

  /// Prints the slot values and bookkeeping of the ciphertext (decrypting it
  /// when the context has a secret key).
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  /// An independent deep copy.
  virtual std::shared_ptr<AbstractCiphertext> doClone() const = 0;

  /// The backend's own body; each returns the number of bytes.
  virtual std::streamoff save(std::ostream& out) const = 0;
  virtual std::streamoff load(std::istream& in) = 0;

  virtual void add(const AbstractCiphertext& other) = 0;
  virtual void addRaw(const AbstractCiphertext& other) = 0;
  virtual void sub(const AbstractCiphertext& other) = 0;
  virtual void subRaw(const AbstractCiphertext& other) = 0;
  virtual void multiply(const AbstractCiphertext& other) = 0;
  virtual void multiplyRaw(const AbstractCiphertext& other) = 0;
  virtual void addPlain(const AbstractPlaintext& p) = 0;
  virtual void addPlainRaw(const AbstractPlaintext& p) = 0;
  virtual void subPlain(const AbstractPlaintext& p) = 0;
  virtual void subPlainRaw(const AbstractPlaintext& p) = 0;
  virtual void multiplyPlain(const AbstractPlaintext& p) = 0;
  virtual void multiplyPlainRaw(const AbstractPlaintext& p) = 0;
  virtual void square() = 0;
  virtual void squareRaw() = 0;

  /// Encode the scalar into every slot and add or multiply by it. The
  /// complex forms need a context that supports complex numbers.
  virtual void addScalar(int v);
  virtual void addScalar(double v);
  virtual void addScalar(const std::complex<double>& v);
  virtual void multiplyScalar(int v);
  virtual void multiplyScalar(double v);
  virtual void multiplyScalar(const std::complex<double>& v);
  virtual void multiplyScalarRaw(double v);
  virtual void multiplyScalarRaw(const std::complex<double>& v);

  /// Multiplies every slot by the imaginary unit; needs complex support.
  virtual void multiplyImaginaryUnit();

  /// Keeps the real part of every slot (adds the conjugate and halves).
  virtual void nullifyImaginaryPart();

  virtual void relinearize() = 0;
  virtual void rescale() = 0;
  virtual void rescaleRaw() = 0;
  virtual void setScale(double scale) = 0;
  virtual double getScale() const = 0;

  /// The number of polynomials of the ciphertext; throws by default.
  virtual int getSize() const;

  virtual void conjugate() = 0;
  virtual void conjugateRaw() = 0;
  virtual void negate() = 0;

  /// Afterwards slot i holds what slot (i + n) modulo the slot count held.
  virtual void rotate(int n) = 0;

  /// innerSum(1, n, false).
  virtual void innerSum(int n);

  /// While rot1 < rot2: add a copy rotated by rot1 (-rot1 when reverse), and
  /// double rot1.
  virtual void innerSum(int rot1, int rot2, bool reverse);

  /// multiplySlots(1, n, false).
  virtual void multiplySlots(int n);

  /// As innerSum with multiplication in place of addition.
  virtual void multiplySlots(int rot1, int rot2, bool reverse);

  virtual void toDevice(DeviceType type, int deviceId);
  virtual std::pair<DeviceType, int> getCurrentDevice() const;

  virtual void setChainIndex(int chainIndex) = 0;
  virtual int getChainIndex() const = 0;

  /// Raises a ciphertext at chain index 0 to chainIndex; throws by default.
  virtual void remod(int chainIndex);

  virtual int slotCount() const = 0;

  /// Slot i becomes the sum of slots i to i + n - 1 (cyclically), working
  /// through the bits of n from the most significant one.
  virtual void sumExpBySquaringLeftToRight(int n);

  /// The same result, through the bits of n from the least significant one.
  virtual void sumExpBySquaringRightToLeft(int n);

  /// Multiplies the decoded values by factor by changing the recorded scale.
  virtual void multiplyByChangingScale(double factor);

  virtual bool isEmpty() const = 0;

  /// Whether the backend's library marks the ciphertext as transparent (not
  /// masked by encryption).
  virtual bool isTransparent() const;

  /// When the ciphertext is transparent, adds a fresh encryption of zero at
  /// the same chain index and scale, so the value is kept and masked.
  virtual void encryptZeroIfTransparent();

  /// An estimate of the bytes the ciphertext occupies, or -1 for none.
  virtual int64_t getEstimatedMemoryUsageBytes() const;

  /// setChainIndex(getChainIndex() - 1).
  void reduceChainIndex();

  /// setChainIndex(other.getChainIndex()).
  void setChainIndex(const AbstractCiphertext& other);

  const HeContext& getHeContext() const { return he; }
};

} // namespace tilecrypt

#endif
