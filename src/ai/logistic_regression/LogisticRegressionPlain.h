#ifndef SRC_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSIONPLAIN_H
#define SRC_AI_LOGISTIC_REGRESSION_LOGISTICREGRESSIONPLAIN_H

#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/PlainModel.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

class H5Parser;

/// Logistic regression in the clear: a weight vector and a bias, a linear
/// score s = x . w + b followed by an activation, and mini-batch gradient
/// descent. The encrypted counterpart is LogisticRegression.
///
/// Activations (LRActivationType): the polynomial sigmoids p3(0.125 s),
/// p7(-0.125 s) and p9(0.1 s) of FunctionEvaluator (close to the logistic
/// function only while the polynomial's argument lies in [-1, 1]); SIGN gives
/// (sign(s) + 1) / 2, that is 0, 0.5 or 1, the same range as the encrypted
/// model's sign (which resolves only scores within +-2000 and not too close
/// to 0); NONE leaves the score (linear regression).
///
/// Weights come from JSON ("coef_": [[w0, ..., wn-1], ...], "intercept_":
/// [b, ...]), HDF5 (datasets "weights" (1, n) and "bias" (1, 1)), a tensor,
/// random values or zeros. A dump with an empty "coef_", no number in
/// "intercept_" or a weight that is not a finite number is refused.
///
/// Not thread-safe for concurrent modification.
class LogisticRegressionPlain : public PlainModel
{
public:
  LogisticRegressionPlain();
  ~LogisticRegressionPlain() override;

  void initFromJsonStream(std::istream& in);
  void initFromJsonFile(const std::string& fileName);
  void initFromHdf5(const H5Parser& parser);
  void initFromHdf5File(const std::string& fileName);
  void initFromHdf5Stream(std::istream& in);
  /// Weights of shape [n, 1, 1] and the bias; initialises a model that is
  /// not yet initialised with hp.
  void initFromTensor(const PlainModelHyperParams& hp,
                      const DoubleTensor& w,
                      double b);
  void initRandomWeights(double minRandValue,
                         double maxRandValue,
                         double sparseRate);
  void initZeroWeights();

  /// The activated scores [m, 1] of samples x [m, numFeatures].
  std::shared_ptr<DoubleTensor> computePrediction(
    std::shared_ptr<const DoubleTensor> x) const;

  /// (bias gradient, weight gradient [n, 1]) of the squared-error-like
  /// logistic loss on one batch: (1/m) sum d and (1/m) x^T d, d = p - y.
  static std::pair<double, DoubleTensor> gradient(const DoubleTensor& x,
                                                  const DoubleTensor& predictions,
                                                  const DoubleTensor& labels);

  /// The activation applied in place to a tensor of scores.
  static void applyActivation(DoubleTensor& scores, LRActivationType a);

  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata()
    const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override
  {
    return "LogisticRegressionPlain";
  }
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  /// Activation NONE, fit mode and useLinearRegressionEstimator: training is
  /// a one-feature linear regression solved in closed form.
  bool isLinearRegressionFitByEstimator() const;

  const DoubleTensor& getWeights() const { return weights; }
  const DoubleTensor& getBias() const { return bias; }
  LRActivationType getActivation() const { return activation; }
  int getNumFeatures() const { return numFeatures; }
  LRDistribution getLinearRegressionDistributionX() const
  {
    return linearRegressionDistributionX;
  }
  double getLinearRegressionMinX() const { return linearRegressionMinX; }
  double getLinearRegressionMaxX() const { return linearRegressionMaxX; }
  double getLinearRegressionMeanX() const { return linearRegressionMeanX; }
  double getLinearRegressionStdX() const { return linearRegressionStdX; }
  int getInverseApproximationPrecision() const
  {
    return inverseApproximationPrecision;
  }

protected:
  void doInit(const PlainModelHyperParams& hp,
              const Streams& streams,
              const std::vector<std::string>& files) override;
  void doInitFromFiles(const PlainModelHyperParams& hp,
                       const std::vector<std::string>& fileNames) override;
  Tensors predictImpl(const Tensors& inputs) const override;
  void fitImpl(const Tensors& inputs) override;

private:
  void initCommonInternal(const PlainModelHyperParams& hp);
  /// Records the feature count of a weight source; refuses a count that
  /// contradicts a known one.
  void updateNumFeatures(int n, const std::string& source);
  /// Runs body; when it throws, every field returns to its value before.
  void keepOnFailure(const std::function<void()>& body);

  DoubleTensor weights;
  DoubleTensor bias;
  int numFeatures = -1;
  LRActivationType activation = LRActivationType::NONE;
  LRDistribution linearRegressionDistributionX = LR_UNIFORM_DISTRIBUTION;
  double linearRegressionMinX = 0.0;
  double linearRegressionMaxX = 1.0;
  double linearRegressionMeanX = 0.0;
  double linearRegressionStdX = 1.0;
  int inverseApproximationPrecision = 5;
};

} // namespace tilecrypt

#endif
