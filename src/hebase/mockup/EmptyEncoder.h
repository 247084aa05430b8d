#ifndef SRC_HEBASE_MOCKUP_EMPTYENCODER_H
#define SRC_HEBASE_MOCKUP_EMPTYENCODER_H

#include <complex>
#include <vector>

#include "hebase/AbstractEncoder.h"

namespace tilecrypt {

class EmptyContext;

/// The encoder of the empty context: moves chain indexes and devices
/// between plaintexts and ciphertexts and counts each step; the values are
/// never looked at and decoding returns zeros.
class EmptyEncoder : public AbstractEncoder
{
public:
  explicit EmptyEncoder(const EmptyContext& he);
  ~EmptyEncoder() override;

  void setDefaultScale(double scale) override;
  double getDefaultScale(int chainIndex) const override;
  void restoreDefaultScale() override;

  using AbstractEncoder::encode;
  void encode(AbstractPlaintext& p,
              const std::vector<double>& vals,
              int chainIndex) const override;
  void encode(AbstractPlaintext& p,
              const std::vector<std::complex<double>>& vals,
              int chainIndex) const override;

  /// slotCount() zeros.
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(
    const AbstractPlaintext& p) const override;

  /// The ciphertext takes the plaintext's chain index and device, replacing
  /// whatever it held.
  void encrypt(AbstractCiphertext& c,
               const AbstractPlaintext& p) const override;
  void decrypt(AbstractPlaintext& p,
               const AbstractCiphertext& c) const override;

  const HeContext& getHeContext() const override;

private:
  const EmptyContext& he;
  double defaultScale = 1.0;

  void encodeChainIndex(AbstractPlaintext& p, int chainIndex) const;
};

} // namespace tilecrypt

#endif
