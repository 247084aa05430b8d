#ifndef SRC_HEBASE_LATTIGO_LATTIGOCIPHERTEXT_H
#define SRC_HEBASE_LATTIGO_LATTIGOCIPHERTEXT_H

#include <iostream>
#include <memory>

#include "gobridge/GoBridge.h"
#include "hebase/AbstractCiphertext.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace tilecrypt {

class LattigoContext;

/// A Lattigo ciphertext: one library ciphertext, changed in place by every
/// operation, always with the calling thread's evaluator. Its chain index is
/// the library's level; rescaling divides while the scale stays at or above
/// the parameters' default scale. Operations on an empty ciphertext, or
/// with an empty operand, are refused.
class LattigoCiphertext : public AbstractCiphertext
{
public:
  explicit LattigoCiphertext(const LattigoContext& context);
  /// A deep copy.
  LattigoCiphertext(const LattigoCiphertext& src);
  ~LattigoCiphertext() override;

  std::shared_ptr<AbstractCiphertext> doClone() const override;
  /// The relinearization flag, a 4-byte length, the library's bytes.
  std::streamoff save(std::ostream& out) const override;
  /// Changes the ciphertext only when the whole body was read.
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
  void multiplyScalar(int v) override;
  void multiplyScalar(double v) override;
  void multiplyScalarRaw(double v) override;
  void negate() override;
  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  double getScale() const override;
  void setScale(double scale) override;
  void rotate(int n) override;
  void conjugate() override;
  void conjugateRaw() override;
  int slotCount() const override;
  bool isEmpty() const override { return empty; }

  const gobridge::GoHandle<gobridge::GoType::Ciphertext>& getCiphertext() const { return ciphertext; }
  /// Takes a new library ciphertext (an encryption or a bootstrapping).
  void setCiphertext(const gobridge::GoHandle<gobridge::GoType::Ciphertext>& c);
  bool getNeedsRelinearization() const { return needsRelinearization; }

private:
  bool needsRelinearization = false;
  const LattigoContext& context;
  bool empty = true;
  gobridge::GoHandle<gobridge::GoType::Ciphertext> ciphertext;

  void requireNotEmpty(const char* op) const;
  const LattigoCiphertext& operand(const AbstractCiphertext& other, const char* op) const;
  gobridge::GoHandle<gobridge::GoType::Plaintext> plainOperand(const AbstractPlaintext& p, const char* op) const;
  void requireRescalable() const;
};

/// Bootstraps Lattigo ciphertexts with the context's library bootstrapper.
class LattigoBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  LattigoBootstrapEvaluator(const LattigoContext& context, const BootstrapConfig& config);
  ~LattigoBootstrapEvaluator() override;

  void bootstrap(CTile& c) const override;

private:
  gobridge::GoHandle<gobridge::GoType::Bootstrapper> bootstrapper;
};

} // namespace tilecrypt

#endif
