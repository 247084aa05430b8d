#ifndef SRC_HEBASE_PALISADE_PALISADECKKSENCODER_H
#define SRC_HEBASE_PALISADE_PALISADECKKSENCODER_H

#include <complex>
#include <vector>

#include "hebase/AbstractEncoder.h"

namespace tilecrypt {

class PalisadeCkksContext;

/// The backend encoder of the PALISADE CKKS context: encodes at a chain
/// index with PALISADE's scaling factor of that level (it has no default
/// scale of its own), encrypts under the context's encryption key and
/// decrypts with its secret key. Keeps no state but its context.
class PalisadeCkksEncoder : public AbstractEncoder
{
public:
  explicit PalisadeCkksEncoder(const PalisadeCkksContext& he);
  ~PalisadeCkksEncoder() override;

  using AbstractEncoder::encode;

  void encode(AbstractPlaintext& p,
              const std::vector<double>& values,
              int chainIndex) const override;
  void encode(AbstractPlaintext& p,
              const std::vector<std::complex<double>>& values,
              int chainIndex) const override;
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(
    const AbstractPlaintext& p) const override;
  /// A missing public key (a multi-party context before its joint key) is a
  /// clear error.
  void encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const override;
  /// A missing secret key, or a decryption PALISADE reports as invalid, is a
  /// clear error.
  void decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const override;

  const HeContext& getHeContext() const override;

private:
  const PalisadeCkksContext& he;
};

} // namespace tilecrypt

#endif
