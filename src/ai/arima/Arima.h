#ifndef SRC_AI_ARIMA_ARIMA_H
#define SRC_AI_ARIMA_ARIMA_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "hebase/CTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt {

class TTShape;

/// ARIMA(p, d, 1) on encrypted series (1 <= p <= 10, d in {0, 1}). The
/// series is one column [n, 1] packed in one tile, value t in slot t.
///
/// Predict mode: the coefficients come from an ArimaPlain, each repeated in
/// every slot of its own tile (ciphertexts when the profile encrypts the
/// model, plaintexts otherwise); predict takes numValuesUsedForPrediction
/// values and leaves the forecast of the next one in that slot.
///
/// Fit mode (encrypted only): fit estimates every coefficient from one
/// encrypted series of numSamples values by the method of moments, without
/// decrypting: the mean and autocovariances of the (differenced) series, the
/// modified Yule-Walker equations for phi, mu = (1 - sum phi) mean, theta1
/// from the lag-1 autocorrelation of the residuals through a fixed cubic,
/// and the error variance. Each fitted coefficient is valid in slot 0 of its
/// tile; decryptDecode turns them into an ArimaPlain.
///
/// Saved body: p, d, q, whether coefficients are present and then the
/// coefficient tiles (mu, phi, theta1, a presence flag and varw), numSamples
/// and numValuesUsedForPrediction.
class Arima : public HeModel
{
public:
  /// Range of the approximate inverses of the fit.
  static constexpr double INVERSE_LOWER_BOUND = 0.01;
  static constexpr double INVERSE_UPPER_BOUND = 2.5;

  /// A model with no context yet (see HeModel()).
  Arima();
  explicit Arima(const HeContext& he);
  ~Arima() override;

  /// Assertions p in 1..10, d < 2, q == 1.
  void validateParams() const;
  bool isCoefsComputed() const { return mu != nullptr || muPlain != nullptr; }
  void validateCoeffs(bool validateTheta) const;
  void validatePlainCoeffs(bool validateTheta) const;
  /// The layout of an input series: two dimensions, one used tile, and the
  /// length the mode expects.
  void verifyInput(const TTShape& shape) const;
  /// Tile sizes [slots, 1]; original sizes [numSamples or
  /// numValuesUsedForPrediction, 1].
  TTShape getInputShapeHelper() const;

  void init(const PlainModel& plain,
            const HeProfile& profile,
            const DTensors& extraInputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int, int> getUsedTiles() const override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  std::shared_ptr<PlainModel> decryptDecode() const override;
  std::string getClassNameImpl() const override { return "Arima"; }

  // ---- Prediction and series shifting --------------------------------------

  /// d times: x[j] = x[j+1] - x[j]; then the last d slots are cleared, or,
  /// with numValid >= 0, every slot from numValid on.
  void differentiateSeries(CTile& x, int d, int numValid = -1) const;
  /// Element i (i = 0..p) holds x[j - i - 1] in slots i+1 .. n-1, 0 elsewhere.
  std::shared_ptr<std::vector<CTile>> calcSeriesPrefixes(const CTile& x,
                                                         int n) const;
  /// out[j] = mu + sum_k phi_k prefixes[k-1][j].
  void predictSeriesByAr(CTile& out, const std::vector<CTile>& prefixes) const;
  using HeModel::predict;
  /// out holds the forecast in slot numValuesUsedForPrediction.
  void predict(CTile& out, const CTile& series) const;
  CTensors predictImpl(const CTensors& inputs) const override;

  // ---- Fitting ----------------------------------------------------------------

  void fitImpl(const CTensors& inputs) override;
  /// The whole fit on one series tile of N values (differenced in place).
  void computeCoefs(CTile& x, int N);
  /// Slot 0 of t becomes the sum of its first slots (n rounded up to a power
  /// of two) divided by numAveragedVals.
  void computeMeanInPlace(CTile& t, int n, int numAveragedVals) const;
  /// Element i (i = 0..p) holds x[j + i + 1] in slots 0 .. n-2-i, 0 elsewhere.
  std::shared_ptr<std::vector<CTile>> calcSeriesSuffixes(const CTile& x,
                                                         int n) const;
  void computeVar(CTile& out,
                  const CTile& t,
                  const CTile& mean,
                  int n,
                  int numAveragedVals) const;
  void computeCovars(std::vector<CTile>& cov,
                     const CTile& x,
                     const std::vector<CTile>& prefixes,
                     int n) const;
  void computePhis(const std::vector<CTile>& cov,
                   const CTile& var,
                   double lowerBound,
                   double upperBound);
  void computeMu(const CTile& mean);
  void computeTheta(const CTile& x,
                    const std::vector<CTile>& prefixes,
                    const PTile& nullifySlotsPlain,
                    int n,
                    double lowerBound,
                    double upperBound);
  void computeVarw(const std::vector<CTile>& cov,
                   const CTile& var,
                   double lowerBound,
                   double upperBound);

  int getP() const { return p; }
  int getD() const { return d; }
  int getNumSamples() const { return numSamples; }
  int getNumValuesUsedForPrediction() const
  {
    return numValuesUsedForPrediction;
  }

protected:
  void saveModelImpl(std::ostream& out) const override;
  void loadModelImpl(std::istream& in) override;
  void resetModelImpl() override;

private:
  /// An int mask encoded at the base chain index.
  PTile encodeMask(const std::vector<int>& mask) const;
  /// A new copy of tile, multiplied by 1 / tile by the approximate inverse.
  CTile inverseOf(const CTile& tile, double lowerBound, double upperBound) const;

  int32_t p = 1;
  int32_t d = 0;
  int32_t q = 1;
  std::shared_ptr<CTile> mu;
  std::vector<std::shared_ptr<CTile>> phi;
  std::shared_ptr<CTile> theta1;
  std::shared_ptr<CTile> varw;
  std::shared_ptr<PTile> muPlain;
  std::vector<std::shared_ptr<PTile>> phiPlain;
  std::shared_ptr<PTile> theta1Plain;
  std::shared_ptr<PTile> varwPlain;
  int32_t numSamples = 0;
  int32_t numValuesUsedForPrediction = 0;
  Verbosity verbosity = VERBOSITY_REGULAR;
};

} // namespace tilecrypt

#endif
