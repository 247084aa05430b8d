#ifndef SRC_AI_ARIMA_ARIMAIOENCODERIMPL_H
#define SRC_AI_ARIMA_ARIMAIOENCODERIMPL_H

#include <cstdint>
#include <string>
#include <vector>

#include "ai/ModelIoEncoderImpl.h"

namespace tilecrypt {

/// The input and output encoding of an Arima model. In predict mode it cuts
/// a series [k, 1] (k >= numValuesUsedForPrediction) to its last
/// numValuesUsedForPrediction values before encoding, and picks the forecast
/// (slot numValuesUsedForPrediction) out of the decrypted output, as a
/// [1, 1] tensor. In fit mode the series passes unchanged.
///
/// Saved body: the base body, then int32 numValuesUsedForPrediction.
class ArimaIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  /// Empty, for loading.
  explicit ArimaIoEncoderImpl(const HeContext& he);
  ArimaIoEncoderImpl(const HeModel& model, int numValuesUsedForPrediction);
  ~ArimaIoEncoderImpl() override;

  Tensors preprocess(const Tensors& originals, bool skipScaling) const override;
  Tensors postprocess(const Tensors& originals) const override;
  void validateInputShapes(
    const std::vector<std::vector<int>>& shapes) const override;

  int getNumValuesUsedForPrediction() const
  {
    return numValuesUsedForPrediction;
  }

  void saveImpl(std::ostream& out) const override;
  /// On failure the encoder is unchanged.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override
  {
    return "ArimaIoEncoderImpl";
  }

private:
  int32_t numValuesUsedForPrediction = 0;
};

} // namespace tilecrypt

#endif
