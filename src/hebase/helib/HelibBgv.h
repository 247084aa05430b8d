#ifndef SRC_HEBASE_HELIB_HELIBBGV_H
#define SRC_HEBASE_HELIB_HELIBBGV_H

#include <complex>
#include <memory>
#include <vector>

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractFunctionEvaluator.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/helib/HelibCiphertext.h"
#include "hebase/helib/HelibContext.h"

namespace tilecrypt {

/// A BGV plaintext of HElib: one integer modulo p per slot. Its saved body
/// is the plaintext's JSON text as one string (at most 10240 characters
/// when loaded).
class HelibBgvPlaintext : public AbstractPlaintext
{
public:
  explicit HelibBgvPlaintext(const HelibBgvContext& context);

  std::shared_ptr<AbstractPlaintext> doClone() const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void setChainIndex(int) override {}
  int getChainIndex() const override { return -1; }
  void setScale(double scale) override;
  double getScale() const override { return 1.0; }
  int slotCount() const override { return context.slotCount(); }

  const helib::Ptxt<helib::BGV>& getPlaintext() const { return ptxt; }
  helib::Ptxt<helib::BGV>& getPlaintext() { return ptxt; }

  static void writePtxtToBinary(std::ostream& out,
                                const helib::Ptxt<helib::BGV>& ptxt);
  static void readPtxtFromBinary(std::istream& in,
                                 helib::Ptxt<helib::BGV>& ptxt,
                                 const helib::Context& context);

private:
  const HelibBgvContext& context;
  helib::Ptxt<helib::BGV> ptxt;
};

/// A BGV ciphertext of HElib.
class HelibBgvCiphertext : public HelibCiphertext
{
public:
  explicit HelibBgvCiphertext(const HelibBgvContext& context);

  std::shared_ptr<AbstractCiphertext> doClone() const override;
  void addPlainRaw(const AbstractPlaintext& p) override;
  void subPlainRaw(const AbstractPlaintext& p) override;
  void multiplyPlainRaw(const AbstractPlaintext& p) override;
  void conjugate() override {}
  void conjugateRaw() override {}
  void negate() override;
  void rotate(int n) override;
  int slotCount() const override { return context.slotCount(); }

private:
  const HelibBgvContext& context;
};

/// Moves vectors of integers between slots and BGV plaintexts, and
/// encrypts and decrypts them.
class HelibBgvEncoder : public AbstractEncoder
{
public:
  explicit HelibBgvEncoder(const HelibBgvContext& context);

  using AbstractEncoder::decodeComplex;
  using AbstractEncoder::decodeDouble;
  using AbstractEncoder::decodeInt;
  using AbstractEncoder::decodeLong;
  using AbstractEncoder::encode;

  void encode(AbstractPlaintext& p,
              const std::vector<int>& vals,
              int chainIndex) const override;
  void encode(AbstractPlaintext& p,
              const std::vector<long>& vals,
              int chainIndex) const override;
  /// Doubles are truncated towards zero; a value that is not finite or
  /// outside the 64-bit range is refused.
  void encode(AbstractPlaintext& p,
              const std::vector<double>& vals,
              int chainIndex) const override;
  void encode(AbstractPlaintext& p,
              const std::vector<std::complex<double>>& vals,
              int chainIndex) const override;
  std::vector<int> decodeInt(const AbstractPlaintext& p) const override;
  std::vector<long> decodeLong(const AbstractPlaintext& p) const override;
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(
    const AbstractPlaintext& p) const override;
  void encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const override;
  void decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const override;
  const HeContext& getHeContext() const override { return context; }

private:
  void encodeValues(AbstractPlaintext& p, const std::vector<long>& vals) const;
  size_t slotOf(size_t i) const;

  const HelibBgvContext& context;
};

/// Powers and products through the library's own algorithms.
class HelibBgvNativeFunctionEvaluator : public AbstractFunctionEvaluator
{
public:
  explicit HelibBgvNativeFunctionEvaluator(const HeContext& context);
  /// e must be at least 1.
  void powerInPlace(AbstractCiphertext& c, int e) const override;
  /// The list must not be empty; result may be one of the inputs.
  void totalProduct(
    AbstractCiphertext& result,
    const std::vector<std::shared_ptr<AbstractCiphertext>>& inputs)
    const override;
};

} // namespace tilecrypt

#endif
