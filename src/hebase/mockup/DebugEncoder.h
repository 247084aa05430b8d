#ifndef SRC_HEBASE_MOCKUP_DEBUGENCODER_H
#define SRC_HEBASE_MOCKUP_DEBUGENCODER_H

#include <complex>
#include <memory>
#include <vector>

#include "hebase/AbstractEncoder.h"

namespace tilecrypt {

class DebugContext;
class DebugCiphertext;

/// The encoder of a debug context: one encoder of each inner context.
/// Encoding, encryption and decryption happen in both; decoding comes from
/// the first alone.
class DebugEncoder : public AbstractEncoder
{
public:
  explicit DebugEncoder(const DebugContext& he);
  ~DebugEncoder() override;

  void setDefaultScale(double scale) override;
  double getDefaultScale(int chainIndex) const override;
  void restoreDefaultScale() override;

  /// The decrypt-noise settings concern the first inner encoder only.
  void setDecryptAddedNoiseEnabled(bool enabled) override;
  bool getDecryptAddedNoiseEnabled() const override;
  void setDecryptAddedNoisePrecision(int precision) override;
  int getDecryptAddedNoisePrecision() const override;

  using AbstractEncoder::encode;
  void encode(AbstractPlaintext& p,
              const std::vector<double>& vals,
              int chainIndex) const override;
  void encode(AbstractPlaintext& p,
              const std::vector<std::complex<double>>& vals,
              int chainIndex) const override;

  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(
    const AbstractPlaintext& p) const override;

  void encrypt(AbstractCiphertext& c,
               const AbstractPlaintext& p) const override;
  void decrypt(AbstractPlaintext& p,
               const AbstractCiphertext& c) const override;

  const HeContext& getHeContext() const override;

  /// |first - second| of the decrypted complex values, slot by slot.
  std::vector<double> diffComplex(const DebugCiphertext& c) const;

  /// first - second of the decrypted real values, slot by slot.
  std::vector<double> diffDouble(const DebugCiphertext& c) const;

private:
  const DebugContext& debugHe;
  std::shared_ptr<AbstractEncoder> e1;
  std::shared_ptr<AbstractEncoder> e2;
};

} // namespace tilecrypt

#endif
