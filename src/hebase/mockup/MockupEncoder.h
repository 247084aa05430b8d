#ifndef SRC_HEBASE_MOCKUP_MOCKUPENCODER_H
#define SRC_HEBASE_MOCKUP_MOCKUPENCODER_H

#include <complex>
#include <vector>

#include "hebase/AbstractEncoder.h"

namespace tilecrypt {

class MockupContext;

/// The encoder of the mockup context. Encoding puts the numbers into the
/// slots unchanged (no scaling, no rounding), padded with zeros; encryption
/// and decryption copy slot values, chain index and scale between plaintext
/// and ciphertext without noise. Every step counts itself in the context.
class MockupEncoder : public AbstractEncoder
{
public:
  explicit MockupEncoder(const MockupContext& he);
  ~MockupEncoder() override;

  void setDefaultScale(double scale) override;

  /// The default scale, whatever the chain index.
  double getDefaultScale(int chainIndex) const override;

  /// Back to 1.0.
  void restoreDefaultScale() override;

  using AbstractEncoder::encode;
  void encode(AbstractPlaintext& res,
              const std::vector<double>& vals,
              int chainIndex) const override;
  void encode(AbstractPlaintext& res,
              const std::vector<std::complex<double>>& vals,
              int chainIndex) const override;

  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(
    const AbstractPlaintext& p) const override;

  void encrypt(AbstractCiphertext& res,
               const AbstractPlaintext& p) const override;

  /// Needs the context's (simulated) secret key.
  void decrypt(AbstractPlaintext& res,
               const AbstractCiphertext& c) const override;

  const HeContext& getHeContext() const override;

private:
  const MockupContext& he;
  double defaultScale;

  template <typename T>
  void encodeValues(AbstractPlaintext& res,
                    const std::vector<T>& vals,
                    int chainIndex) const;
};

} // namespace tilecrypt

#endif
