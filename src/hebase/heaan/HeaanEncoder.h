#ifndef SRC_HEBASE_HEAAN_HEAANENCODER_H
#define SRC_HEBASE_HEAAN_HEAANENCODER_H

#include <complex>
#include <cstddef>
#include <vector>

#include "hebase/AbstractEncoder.h"
#include "platform/heaan/HEaaN.h"

namespace tilecrypt {

class HeaanContext;

/// The backend encoder of the HEaaN context. Every encoding fills all the
/// context's slots (a scalar in each, a vector in the first ones and zeros
/// after it) at the level's default scale; a chain index outside 0 .. top
/// means the top. Encrypts with the secret key when the context has one,
/// else with the public key.
class HeaanEncoder : public AbstractEncoder
{
public:
  explicit HeaanEncoder(const HeaanContext& he);
  ~HeaanEncoder() override;

  using AbstractEncoder::encode;
  using AbstractEncoder::encodeEncrypt;

  /// Always std::runtime_error: the scales are the context's.
  void setDefaultScale(double scale) override;
  double getDefaultScale(int chainIndex) const override;
  /// Always std::runtime_error.
  void restoreDefaultScale() override;

  int getValidChainIndex(int chainIndex) const;
  /// std::invalid_argument when n exceeds the slot count.
  void validateInputVecSize(size_t n) const;

  void encode(AbstractPlaintext& p, int v, int chainIndex) const override;
  void encode(AbstractPlaintext& p, double v, int chainIndex) const override;
  void encode(AbstractPlaintext& p, const std::complex<double>& v, int chainIndex) const override;
  void encode(AbstractPlaintext& p, const std::vector<double>& vals, int chainIndex) const override;
  void encode(AbstractPlaintext& p,
              const std::vector<std::complex<double>>& vals,
              int chainIndex) const override;
  /// m must be a HeaanMessage filling every slot.
  void encode(AbstractPlaintext& p, const AbstractMessage& m, int chainIndex) const override;

  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& p) const override;

  void encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const override;
  void decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const override;

  void encodeEncrypt(AbstractCiphertext& c, int v, int chainIndex) const override;
  void encodeEncrypt(AbstractCiphertext& c, double v, int chainIndex) const override;
  void encodeEncrypt(AbstractCiphertext& c, const std::vector<double>& vals, int chainIndex) const override;
  void encodeEncrypt(AbstractCiphertext& c,
                     const std::vector<std::complex<double>>& vals,
                     int chainIndex) const override;

  const HeContext& getHeContext() const override;

private:
  const HeaanContext& heaanContext;

  heaan::Message filledMessage(std::complex<double> value) const;
  template <typename V>
  heaan::Message vectorMessage(const std::vector<V>& vals) const;
  void doEncode(AbstractPlaintext& p, const heaan::Message& m, int chainIndex) const;
  void doEncryptMessage(AbstractCiphertext& c, const heaan::Message& m, int chainIndex) const;
};

} // namespace tilecrypt

#endif
