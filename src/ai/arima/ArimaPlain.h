#ifndef SRC_AI_ARIMA_ARIMAPLAIN_H
#define SRC_AI_ARIMA_ARIMAPLAIN_H

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ai/PlainModel.h"

namespace tilecrypt {

/// ARIMA(p, d, 1) in the clear: 1 to 10 autoregressive coefficients, at most
/// one differencing and one moving-average coefficient. It forecasts the
/// next value of a series [k, 1]:
///   y = x (d = 0) or its differences (d = 1), n = |y|;
///   AR(j) = mu + sum_k phi_k y[j - k];
///   e = y[p] - AR(p); e = y[j] - (theta1 e + AR(j)) for j = p+1 .. n-1;
///   forecast = theta1 e + AR(n), plus the last value of x when d = 1.
///
/// Made from hyper-parameters alone (p, d, q, numValuesUsedForPrediction and
/// numSamples, and in predict mode mu, phi, theta1 and optionally varw). It
/// is not fitted in the clear: the encrypted model (Arima) fits from an
/// encrypted series and decrypts into an ArimaPlain.
class ArimaPlain : public PlainModel
{
public:
  ArimaPlain();
  ~ArimaPlain() override;

  /// Assertions p in 1..10, d < 2, q == 1.
  void validateParams() const;
  double getErrorVariance() const { return varw; }
  /// mu + sum_{k=1..p} phi_k x[index - k]; p <= index <= |x|.
  double predictByAr(const std::vector<double>& x, int index) const;

  void validateInputs(const Tensors& inputs) const override;
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata()
    const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "ArimaPlain"; }
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  int getP() const { return p; }
  int getD() const { return d; }
  int getQ() const { return q; }
  int getNumValuesUsedForPrediction() const
  {
    return numValuesUsedForPrediction;
  }
  int getNumSamples() const { return numSamples; }
  double getMu() const { return mu; }
  const std::vector<double>& getPhi() const { return phi; }
  double getTheta1() const { return theta1; }

protected:
  void doInit(const PlainModelHyperParams& hyperParams,
              const Streams& streams,
              const std::vector<std::string>& files) override;
  Tensors predictImpl(const Tensors& inputs) const override;

private:
  int32_t p = 0;
  int32_t d = 0;
  int32_t q = 0;
  int32_t numValuesUsedForPrediction = 0;
  int32_t numSamples = 0;
  double mu = 0;
  std::vector<double> phi;
  double theta1 = 0;
  double varw = 0;
};

} // namespace tilecrypt

#endif
