#ifndef SRC_HEBASE_PALISADE_PALISADETFHEENCODER_H
#define SRC_HEBASE_PALISADE_PALISADETFHEENCODER_H

#include <complex>
#include <vector>

#include "hebase/AbstractEncoder.h"

namespace tilecrypt {

class PalisadeTfheContext;

/// Turns one non-negative integer into numBits bits (least significant
/// first) and back, and encrypts and decrypts bit by bit. Stateless besides
/// its context; safe to use from several threads.
class PalisadeTfheEncoder : public AbstractEncoder
{
public:
  explicit PalisadeTfheEncoder(const PalisadeTfheContext& he);
  ~PalisadeTfheEncoder() override;

  using AbstractEncoder::encode;
  /// vals must hold exactly one value: a finite number in the int range,
  /// truncated toward zero, that fits in numBits bits. The chain index is
  /// ignored.
  void encode(AbstractPlaintext& p,
              const std::vector<double>& vals,
              int chainIndex) const override;
  void encode(AbstractPlaintext& p,
              const std::vector<std::complex<double>>& vals,
              int chainIndex) const override;

  /// One value: the sum of bit i times 2^i.
  std::vector<int> decodeInt(const AbstractPlaintext& p) const override;
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(
    const AbstractPlaintext& p) const override;

  /// One bootstrapped encryption per bit; a plaintext with fewer than
  /// numBits bits is padded with encryptions of zero.
  void encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const override;
  void decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const override;

  using AbstractEncoder::encodeEncrypt;
  void encodeEncrypt(AbstractCiphertext& c,
                     const std::vector<std::complex<double>>& vals,
                     int chainIndex) const override;

  const HeContext& getHeContext() const override;

private:
  const PalisadeTfheContext& context;
};

} // namespace tilecrypt

#endif
