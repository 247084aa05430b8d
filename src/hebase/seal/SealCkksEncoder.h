#ifndef SRC_HEBASE_SEAL_SEALCKKSENCODER_H
#define SRC_HEBASE_SEAL_SEALCKKSENCODER_H

#include <complex>
#include <vector>

#include "hebase/AbstractEncoder.h"

namespace tilecrypt {

class SealCkksContext;

/// The backend encoder of the SEAL CKKS context: encodes at a chain index and
/// scale, encrypts with the public key, decrypts with the secret key and
/// decodes. Holds no SEAL object of its own; its only state is the scale of
/// the next encodings (-1: the context decides).
class SealCkksEncoder : public AbstractEncoder
{
public:
  explicit SealCkksEncoder(const SealCkksContext& he);
  ~SealCkksEncoder() override;

  using AbstractEncoder::encode;

  /// No validation.
  void setDefaultScale(double scale) override;
  /// The set scale, else the context's accurate scale of the chain index
  /// (accurate scaling on), else the context's default scale.
  double getDefaultScale(int chainIndex) const override;
  void restoreDefaultScale() override;

  void encode(AbstractPlaintext& res, int value, int chainIndex) const override;
  void encode(AbstractPlaintext& res, double value, int chainIndex) const override;
  void encode(AbstractPlaintext& res,
              const std::vector<double>& values,
              int chainIndex) const override;
  void encode(AbstractPlaintext& res,
              const std::vector<std::complex<double>>& values,
              int chainIndex) const override;

  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override;
  std::vector<std::complex<double>> decodeComplex(
    const AbstractPlaintext& src) const override;

  void encrypt(AbstractCiphertext& res,
               const AbstractPlaintext& src) const override;
  void decrypt(AbstractPlaintext& res,
               const AbstractCiphertext& src) const override;

  const HeContext& getHeContext() const override;

private:
  const SealCkksContext& heContext;
  double defaultScale = -1.0;

  /// Encodes values (one value for every slot, or a list) into res at the
  /// chain index, with the scale for that chain index.
  template <typename V>
  void encodeAt(AbstractPlaintext& res, const V& values, int chainIndex) const;

  /// The slots of src as values of type T.
  template <typename T>
  std::vector<T> decodeAs(const AbstractPlaintext& src) const;
};

} // namespace tilecrypt

#endif
