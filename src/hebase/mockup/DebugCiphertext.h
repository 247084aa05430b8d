#ifndef SRC_HEBASE_MOCKUP_DEBUGCIPHERTEXT_H
#define SRC_HEBASE_MOCKUP_DEBUGCIPHERTEXT_H

#include <memory>
#include <string>

#include "hebase/AbstractCiphertext.h"

namespace tilecrypt {

class DebugContext;

/// The ciphertext of a debug context: one ciphertext of each inner context.
/// Every operation is applied to the first, then to the second; its name is
/// appended to the operation log, and both are decrypted and compared slot
/// by slot against the context's tolerance. The first slot that differs more
/// (or holds a NaN on either side) is reported on standard output and stops
/// the computation with an exception.
class DebugCiphertext : public AbstractCiphertext
{
public:
  DebugCiphertext(const DebugContext& he,
                  std::shared_ptr<AbstractCiphertext> c1,
                  std::shared_ptr<AbstractCiphertext> c2);

  /// Copies both inner ciphertexts; the copy starts with an empty log.
  DebugCiphertext(const DebugCiphertext& src);
  ~DebugCiphertext() override;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// The first inner ciphertext's body directly followed by the second's.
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

  using AbstractCiphertext::addScalar;
  using AbstractCiphertext::multiplyScalar;
  void addScalar(int v) override;
  void addScalar(double v) override;
  void multiplyScalar(int v) override;
  void multiplyScalar(double v) override;

  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;
  void setScale(double scale) override;
  double getScale() const override;
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;
  int getChainIndex() const override;

  /// Applied to the first inner ciphertext only, without verification.
  void remod(int chainIndex) override;
  int slotCount() const override;
  void multiplyByChangingScale(double factor) override;
  bool isEmpty() const override;
  bool isTransparent() const override;

  /// Appends s and a line end to the operation log.
  void addToLog(const std::string& s);

  /// addToLog(s), then assertSimilar("After operation " + s).
  void verifyAndLog(const std::string& s);

  /// Compares the decrypted values of both inner ciphertexts.
  void assertSimilar(const std::string& title) const;

  /// Mean over the slots of |first - second|.
  double getMeanAbsoluteError() const;

  /// Replaces the second inner ciphertext by a fresh encryption of the
  /// first's values at its chain index.
  void copyFirstToSecond();

  /// Replaces the first inner ciphertext by a fresh encryption of the
  /// second's values at the first's chain index.
  void copySecondToFirst();

  AbstractCiphertext& getC1() const { return *c1; }
  AbstractCiphertext& getC2() const { return *c2; }
  const std::string& getOperationLog() const { return log; }

private:
  const DebugContext& debugHe;
  std::shared_ptr<AbstractCiphertext> c1;
  std::shared_ptr<AbstractCiphertext> c2;
  std::string log;
};

} // namespace tilecrypt

#endif
