#ifndef SRC_HEBASE_LATTIGO_LATTIGOENCODER_H
#define SRC_HEBASE_LATTIGO_LATTIGOENCODER_H

#include <complex>
#include <vector>

#include "hebase/AbstractEncoder.h"

namespace tilecrypt {

class LattigoContext;

/// Encodes real values (imaginary parts are dropped) into Lattigo
/// plaintexts and encrypts and decrypts with the context's keys. It keeps no
/// library object: each call makes its own library encoder, encryptor or
/// decryptor.
class LattigoEncoder : public AbstractEncoder
{
public:
  explicit LattigoEncoder(const LattigoContext& context);
  ~LattigoEncoder() override;

  using AbstractEncoder::encode;
  using AbstractEncoder::encodeEncrypt;

  /// Values beyond the slot count are dropped, missing ones are 0.
  void encode(AbstractPlaintext& p, const std::vector<double>& values, int chainIndex) const override;
  void encode(AbstractPlaintext& p, const std::vector<std::complex<double>>& values, int chainIndex) const override;
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& p) const override;
  void encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const override;
  /// The plaintext takes the ciphertext's chain index.
  void decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const override;
  void encodeEncrypt(AbstractCiphertext& c, const std::vector<std::complex<double>>& values,
                     int chainIndex) const override;

  const HeContext& getHeContext() const override;

private:
  const LattigoContext& context;
};

} // namespace tilecrypt

#endif
