#ifndef SRC_AI_PLAINMODELHYPERPARAMS_H
#define SRC_AI_PLAINMODELHYPERPARAMS_H

#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "math/LinearRegressionEstimator.h"

namespace tilecrypt {

class JsonWrapper;

/// Activation of logistic regression; the numeric values are saved. Scoped,
/// since the lazy modes of tile tensors already use the name NONE.
enum class LRActivationType
{
  SIGMOID_POLY_3 = 0,
  SIGMOID_POLY_7 = 1,
  SIGMOID_POLY_9 = 2,
  SIGN = 3,
  NONE = 4,
  DEFAULT = SIGMOID_POLY_9
};

/// Training settings shared by most training algorithms.
class FitHyperParams
{
public:
  /// Size of the batches when training by stochastic gradient descent.
  std::optional<int> fitBatchSize;
  double learningRate = 0.1;
  int numberOfIterations = 1;
  /// PlainModel::fit runs the model's training step this many times.
  int numberOfEpochs = 1;

  /// Reads the four fit keys present at the top level of json.
  void load(const JsonWrapper& json);

  void saveBin(std::ostream& out) const;

  /// Reads the binary form; an absent batch size clears the field.
  void loadBin(std::istream& in);
};

/// Every setting a plain model type may need when it is created. Each type
/// reads the fields it needs and ignores the rest. Filled in code, from JSON
/// (every key optional), or from the binary form saved inside an encrypted
/// model.
class PlainModelHyperParams
{
public:
  /// Largest modelSubclass read from a stream.
  static constexpr int64_t MAX_STRING_LENGTH = 10240;
  /// Largest phi or featureRanges list read from a stream.
  static constexpr int MAX_LIST_LENGTH = 100000;

  bool verbose = false;
  /// Whether the plain model allows fit (fit mode).
  bool trainable = false;
  bool initRandomWeights = false;
  double minRandValue = -0.5;
  double maxRandValue = 0.5;
  /// Rate of random values set to zero, in [0,1].
  double sparseRate = 0.0;
  FitHyperParams fitHyperParams;
  /// -1: the model file decides.
  int numberOfFeatures = -1;
  /// A specific variant of a model type (for example "bert").
  std::string modelSubclass;
  LRActivationType logisticRegressionActivation =
    LRActivationType::SIGMOID_POLY_9;
  bool negateSigmoidInput = false;
  int numberOfClasses = 2;
  bool useLinearRegressionEstimator = true;
  LRDistribution linearRegressionDistributionX = LR_UNIFORM_DISTRIBUTION;
  double linearRegressionMinX = 0.0;
  double linearRegressionMaxX = 1.0;
  double linearRegressionMeanX = 0.0;
  double linearRegressionStdX = 1.0;
  int inverseApproximationPrecision = 5;

  // ARIMA.
  int p = 1;
  int d = 0;
  int q = 1;
  int numValuesUsedForPrediction = -1;
  int numSamples = -1;
  double mu = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> phi;
  double theta1 = std::numeric_limits<double>::quiet_NaN();
  double varw = std::numeric_limits<double>::quiet_NaN();

  // k-means.
  int numCenters = -1;

  // Tree models.
  double featuresScaleTarget = 500.0;
  int featuresBinSize = 4;
  int gRep = 3;
  int fRep = 1;
  /// (minimum, maximum) of each feature.
  std::vector<std::pair<double, double>> featureRanges;
  int numberOfCachedNodes = 10;
  bool storeThresholds = false;
  bool roundBeforeStoringThresholds = false;

  /// The batch size is fixed to the one the plain model specifies.
  bool modelSpecifiedFixedBatchSize = false;
  bool plainPolyActivationCoeffsInEncryptedNn = false;
  bool plainBatchNormInEncryptedNn = false;

  // Anti-money-laundering model.
  double amlDelta = 0.5;
  /// Number of iterations, held as a double.
  double amlIterations = 1;
  int numAccounts = 0;

  /// Reads every key present in json; absent keys leave their fields. A
  /// present "featureRanges" or "phi" replaces the list. Unchanged on
  /// failure.
  void load(const JsonWrapper& json);

  /// Parses the JSON text of in, then the document form.
  void load(std::istream& in);

  /// Reads the JSON file fileName.
  void load(const std::string& fileName);

  void saveBin(std::ostream& out) const;

  /// Reads the binary form, setting every field it holds. Unchanged on
  /// failure.
  void loadBin(std::istream& in);
};

} // namespace tilecrypt

#endif
