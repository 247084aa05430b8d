#ifndef SRC_HEBASE_PALISADE_PALISADECKKSCIPHERTEXT_H
#define SRC_HEBASE_PALISADE_PALISADECKKSCIPHERTEXT_H

#include <iostream>
#include <memory>

#include "hebase/AbstractCiphertext.h"
#include "platform/palisade/PalisadeCkks.h"

namespace tilecrypt {

class PalisadeCkksContext;

/// The backend ciphertext of the PALISADE CKKS context. Every operation
/// replaces the handle by the new PALISADE ciphertext the crypto context
/// returns, so clones share the object without a deep copy and never change
/// behind each other's back (setScale replaces the handle by a changed copy).
/// A failed operation leaves the ciphertext as it was.
///
/// multiply is multiplyRaw, relinearize and rescale; multiplyPlain and
/// multiplyScalar rescale once; additions and rotations do not. Operands of
/// different chain indexes are aligned by the crypto context. Conjugation is
/// not available.
class PalisadeCkksCiphertext : public AbstractCiphertext
{
public:
  explicit PalisadeCkksCiphertext(const PalisadeCkksContext& he);
  ~PalisadeCkksCiphertext() override;

  std::shared_ptr<AbstractCiphertext> doClone() const override;
  /// A cereal portable-binary archive holding the PALISADE ciphertext.
  std::streamoff save(std::ostream& out) const override;
  /// Refuses a ciphertext of another crypto context; a failed load leaves
  /// the ciphertext as it was.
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
  int getChainIndex() const override;
  int slotCount() const override;
  bool isEmpty() const override { return ciphertext == nullptr; }

  /// When the plaintext's depth or level differs from the ciphertext's, it is
  /// replaced by an encoding of its packed values at the ciphertext's depth
  /// and level.
  void multiplyMakeCtxtPtxtCompatible(const palisade::Ciphertext& c, palisade::Plaintext& p) const;

  const palisade::Ciphertext& getCiphertext() const { return ciphertext; }
  void setCiphertext(palisade::Ciphertext c) { ciphertext = std::move(c); }

private:
  const PalisadeCkksContext& he;
  palisade::Ciphertext ciphertext;

  const palisade::Ciphertext& require() const;
  const palisade::CryptoContext& cc() const;
};

} // namespace tilecrypt

#endif
