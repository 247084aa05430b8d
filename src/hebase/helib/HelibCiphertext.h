#ifndef SRC_HEBASE_HELIB_HELIBCIPHERTEXT_H
#define SRC_HEBASE_HELIB_HELIBCIPHERTEXT_H

#include <memory>

#include "hebase/AbstractCiphertext.h"
#include "hebase/helib/HelibContext.h"

namespace tilecrypt {

/// The part of the HElib BGV and CKKS ciphertexts they share. Moduli are
/// managed by the library: the chain index is always -1 and rescaling does
/// nothing. Operands must be HElib ciphertexts (std::bad_cast otherwise).
class HelibCiphertext : public AbstractCiphertext
{
public:
  explicit HelibCiphertext(const HelibContext& context);

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  void add(const AbstractCiphertext& other) override;
  void addRaw(const AbstractCiphertext& other) override;
  void sub(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  void multiply(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;
  void addPlain(const AbstractPlaintext& p) override;
  void subPlain(const AbstractPlaintext& p) override;
  void multiplyPlain(const AbstractPlaintext& p) override;
  void square() override;
  void squareRaw() override;
  void relinearize() override;
  void rescale() override {}
  void rescaleRaw() override {}
  void setScale(double scale) override;
  double getScale() const override { return 1.0; }
  void setChainIndex(int) override {}
  int getChainIndex() const override { return -1; }
  bool isEmpty() const override { return ctxt.isEmpty(); }

  const helib::Ctxt& getCiphertext() const { return ctxt; }
  helib::Ctxt& getCiphertext() { return ctxt; }

protected:
  /// Rotation by the encrypted array: rotate(n) moves slot i + n to slot i
  /// (the other way when the context reverses the slot order).
  void rotateBy(const helib::EncryptedArray* ea, int n);

  helib::Ctxt ctxt;
};

} // namespace tilecrypt

#endif
