#ifndef SRC_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSION_H
#define SRC_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSION_H

#include <memory>
#include <utility>
#include <vector>

#include "ai/HeModel.h"
#include "math/CTileTensor.h"
#include "math/LinearRegressionEstimator.h"
#include "math/TTShape.h"
#include "math/TileTensor.h"

namespace tilecrypt {

class LogisticRegressionPlain;

/// Logistic regression on encrypted samples: prediction, and training by
/// mini-batch gradient descent or, for a one-feature linear regression, in
/// closed form by LinearRegressionEstimator. The plain counterpart is
/// LogisticRegressionPlain.
///
/// Layouts (featuresDim, batchDim):
/// - prediction (0, 2): samples [features, 1, batch], weights [n, 1, 1]
///   duplicated over the batch, output [1, 1, batch];
/// - training (2, 0): samples [batch, 1, features], weights [1, 1, n],
///   labels [batch, 1, 1];
/// - training by the estimator (1, 0): samples and labels [batch, 1] of two
///   dimensions; the weights (slope) and bias (intercept) exist only after
///   fitEnd.
/// The bias is [1, 1, 1], duplicated over both dimensions, one chain index
/// below the weights.
///
/// The sign activation scales the score by 0.0005 before the sign
/// approximation, so scores must lie within +-2000; scores of magnitude
/// below a few units are not resolved (the result tends to 0.5). Its
/// results lie near 0 and 1, as the plain model's (sign(s) + 1) / 2.
///
/// Training needs an encrypted model. switchToPredictMode needs a context
/// that bootstraps (recorded at encoding). decryptDecode and
/// getEncryptedInternals need encrypted weights.
///
/// Saved body after the base body: numFeatures, negateSigmoid, featuresDim,
/// batchDim, activation, the tile layout, the estimator (estimator road
/// only), a flag and then the weights and bias as whole saved objects.
///
/// One model is used by one thread at a time.
class LogisticRegression : public HeModel
{
public:
  /// An empty model with no context (see HeModel()).
  LogisticRegression();
  explicit LogisticRegression(const HeContext& he);
  ~LogisticRegression() override;

  void setActivation(LRActivationType a) { activation = a; }
  LRActivationType getActivation() const { return activation; }
  int getNumFeatures() const { return numFeatures; }
  bool getNegateSigmoid() const { return negateSigmoid; }
  int getFeaturesDim() const { return featuresDim; }
  int getBatchDim() const { return batchDim; }
  std::shared_ptr<const TileTensor> getWeights() const { return weights; }
  std::shared_ptr<const TileTensor> getBias() const { return bias; }

  void init(const PlainModel& plain,
            const HeProfile& profile,
            const DTensors& extraInputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  void validateTileLayout(const TTShape& layout) const;
  std::map<int, int> getUsedTiles() const override;
  CTensors predictImpl(const CTensors& inputs) const override;
  void fitImpl(const CTensors& inputs) override;
  void fitEnd() override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  std::shared_ptr<PlainModel> decryptDecode() const override;
  EncryptedData getEncryptedInternals() const override;
  std::shared_ptr<PlainModel> getPlainModelFromDecodedInternals(
    const DTensors& internals) const override;
  void switchToPredictMode() override;
  std::string getClassNameImpl() const override
  {
    return "LogisticRegression";
  }

  /// (bias step, weights step), scaled by learningRate over the batch size.
  std::pair<CTileTensor, CTileTensor> gradient(const CTileTensor& x,
                                               const CTileTensor& predictions,
                                               const CTileTensor& labels,
                                               const double& learningRate)
    const;

  bool isLinearRegressionFitByEstimator() const;
  bool isWeightsAndBiasPacked() const;

  /// Level of the diagnostic prints of predictImpl and gradient.
  Verbosity verbosity = VERBOSITY_NONE;

protected:
  void saveModelImpl(std::ostream& out) const override;
  void loadModelImpl(std::istream& in) override;
  void resetModelImpl() override;

private:
  void initWeights(const DoubleTensor& w);
  void initBias(const DoubleTensor& b);
  void initLinearRegressionFit(const LogisticRegressionPlain& plain);
  void fillHeTensorMetadata();
  void validateInitInternal() const;
  /// Throws unless weights and bias are encrypted.
  void validateEncryptedWeights(const std::string& operation) const;
  std::shared_ptr<TileTensor> pack(const DoubleTensor& t,
                                   const TTShape& shape,
                                   int chainIndex) const;

  int numFeatures = 0;
  bool negateSigmoid = false;
  TTShape tileLayout;
  std::shared_ptr<TileTensor> weights;
  std::shared_ptr<TileTensor> bias;
  LRActivationType activation = LRActivationType::NONE;
  int featuresDim = 0;
  int batchDim = 2;
  std::shared_ptr<LinearRegressionEstimator> linearRegressionEstimator;
};

} // namespace tilecrypt

#endif
