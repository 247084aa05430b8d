/*
 * Implements plaintext logistic regression and serves as the counterpart of the encrypted
 * LogisticRegression. Initialization takes weights and bias from a JSON or HDF5 source, random
 * values or zeros, and stores them as [n, 1, 1] and [1, 1, 1]. computePrediction takes a dot
 * product, adds the bias and applies the same activation approximations as the encrypted side.
 * fitImpl runs mini-batch gradient descent. keepOnFailure wraps initialization so that a throw
 * restores the previous fields before it propagates.
 */
#include "ai/logistic_regression/LogisticRegressionPlain.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "ai/H5Parser.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"
#include "math/FunctionEvaluator.h"

namespace tilecrypt {

namespace {

// Registers a factory under "LogisticRegressionPlain" so generic code can create this model by
// type name.
bool logisticRegressionPlainRegistered = PlainModel::registerModelType(
  "LogisticRegressionPlain",
  [] { return std::make_shared<LogisticRegressionPlain>(); });

// Rejects NaN and infinities in loaded values before they can reach the model.
void checkFinite(const std::vector<double>& vals, const std::string& what)
{
  for (double v : vals)
    if (!std::isfinite(v))
      throw std::runtime_error("LogisticRegressionPlain: malformed weights, " +
                               what + " holds a value that is not a finite "
                                      "number");
}

} // namespace

LogisticRegressionPlain::LogisticRegressionPlain() = default;

LogisticRegressionPlain::~LogisticRegressionPlain() = default;

void LogisticRegressionPlain::keepOnFailure(const std::function<void()>& body)
{
  // Snapshots every field that initialization writes. On any exception they are restored and the
  // exception is rethrown, so a failed load never leaves a half-updated model. Nested calls each
  // take their own snapshot.
  const DoubleTensor w = weights, b = bias;
  const int n = numFeatures;
  const LRActivationType a = activation;
  const LRDistribution dist = linearRegressionDistributionX;
  const double minX = linearRegressionMinX, maxX = linearRegressionMaxX,
               meanX = linearRegressionMeanX, stdX = linearRegressionStdX;
  const int precision = inverseApproximationPrecision;
  try {
    body();
  } catch (...) {
    weights = w;
    bias = b;
    numFeatures = n;
    activation = a;
    linearRegressionDistributionX = dist;
    linearRegressionMinX = minX;
    linearRegressionMaxX = maxX;
    linearRegressionMeanX = meanX;
    linearRegressionStdX = stdX;
    inverseApproximationPrecision = precision;
    throw;
  }
}

void LogisticRegressionPlain::initCommonInternal(const PlainModelHyperParams& hp)
{
  // A negative numberOfFeatures means "unspecified"; updateNumFeatures then accepts whatever count
  // a file provides.
  numFeatures = hp.numberOfFeatures;
  activation = hp.logisticRegressionActivation;
  linearRegressionDistributionX = hp.linearRegressionDistributionX;
  linearRegressionMinX = hp.linearRegressionMinX;
  linearRegressionMaxX = hp.linearRegressionMaxX;
  linearRegressionMeanX = hp.linearRegressionMeanX;
  linearRegressionStdX = hp.linearRegressionStdX;
  inverseApproximationPrecision = hp.inverseApproximationPrecision;
}

void LogisticRegressionPlain::doInit(const PlainModelHyperParams& hp,
                                     const Streams& streams,
                                     const std::vector<std::string>& files)
{
  // Sources are tried in order: random weights (no streams allowed, count required), then one
  // stream chosen by the extension of files[0], then an error for more streams, then zeros
  // (trainable and a count required).
  keepOnFailure([&] {
    initCommonInternal(hp);
    if (hp.numberOfClasses != 2)
      throw std::invalid_argument(
        "LogisticRegressionPlain::init - unsupported number of classes. Only "
        "2 classes supported.");
    if (hp.initRandomWeights) {
      if (!streams.empty())
        throw std::invalid_argument(
          "LogisticRegressionPlain::init - input streams not allowed when "
          "initRandomWeights=true");
      if (numFeatures < 0)
        throw std::invalid_argument(
          "LogisticRegressionPlain::init - numberOfFeatures must be specified "
          "if initRandomWeights=true");
      initRandomWeights(hp.minRandValue, hp.maxRandValue, hp.sparseRate);
      return;
    }
    if (streams.size() == 1) {
      const std::string ext = FileUtils::extractExtension(files.at(0));
      if (ext == JSON_EXTENSION)
        initFromJsonStream(*streams[0]);
      else if (ext == H5_EXTENSION)
        initFromHdf5Stream(*streams[0]);
      else
        throw std::runtime_error("Logistic regression initialization through "
                                 "stream is supported only from JSON or "
                                 "HDF5, " +
                                 ext + " given");
      return;
    }
    if (streams.size() > 1)
      throw std::invalid_argument(
        "LogisticRegressionPlain::init - at most one stream is expected. "
        "Recieved: " +
        std::to_string(streams.size()));
    if (!hp.trainable)
      throw std::invalid_argument(
        "LogisticRegressionPlain::init - no weights file specified in "
        "streams. This is only supported if trainable=true or "
        "initRandomWeights=true.");
    if (numFeatures < 0)
      throw std::invalid_argument(
        "LogisticRegressionPlain::init - numberOfFeatures must be specified "
        "if trainable=true and no initial weight file is given.");
    initZeroWeights();
  });
}

void LogisticRegressionPlain::doInitFromFiles(
  const PlainModelHyperParams& hp,
  const std::vector<std::string>& fileNames)
{
  // An empty file list goes through doInit with no streams, which ends in random or zero weights.
  if (fileNames.empty()) {
    doInit(hp, {}, {});
    return;
  }
  keepOnFailure([&] {
    initCommonInternal(hp);
    if (fileNames.size() > 1)
      throw std::invalid_argument(
        "LogisticRegressionPlain::initFromFiles - at most one file is "
        "expected. Recieved: " +
        std::to_string(fileNames.size()));
    const std::string& name = fileNames[0];
    const std::string ext = FileUtils::extractExtension(name);
    if (ext == JSON_EXTENSION)
      initFromJsonFile(name);
    else if (ext == H5_EXTENSION)
      initFromHdf5File(name);
    else
      throw std::runtime_error(
        "LogisticRegressionPlain::initFromFiles: The provided file named " +
        name + " has a name with invalid file extension. Extension must "
               "either be " +
        JSON_EXTENSION + " or " + H5_EXTENSION);
  });
}

void LogisticRegressionPlain::initFromJsonStream(std::istream& in)
{
  JsonWrapper json;
  json.load(in);
  const JsonSubtree root = json.getRoot();
  const std::vector<JsonSubtree> coef = root.getArrayChild("coef_");
  // Only the first row of "coef_" is used, one weight vector for two classes, and only the first
  // element of "intercept_".
  if (coef.empty())
    throw std::runtime_error("LogisticRegressionPlain: malformed weights, "
                             "\"coef_\" holds no weight list");
  const std::vector<double> w = coef[0].getDoubleArray("");
  if (w.empty())
    throw std::runtime_error("LogisticRegressionPlain: malformed weights, "
                             "the first element of \"coef_\" holds no "
                             "number");
  const std::vector<double> intercept = root.getDoubleArray("intercept_");
  if (intercept.empty())
    throw std::runtime_error("LogisticRegressionPlain: malformed weights, "
                             "\"intercept_\" holds no number");
  // Validation happens before any field changes, so malformed input throws with the model
  // untouched.
  checkFinite(w, "\"coef_\"");
  checkFinite({intercept[0]}, "\"intercept_\"");
  keepOnFailure([&] {
    updateNumFeatures(static_cast<int>(w.size()),
                      "Value loaded from json file");
    weights.init({numFeatures, 1, 1}, w, true);
    bias.init({1, 1, 1}, intercept[0]);
  });
}

void LogisticRegressionPlain::initFromJsonFile(const std::string& fileName)
{
  std::ifstream in = FileUtils::openIfstream(
    fileName, std::ios::binary, std::ios::failbit | std::ios::badbit);
  initFromJsonStream(in);
}

void LogisticRegressionPlain::initFromHdf5(const H5Parser& parser)
{
  DoubleTensor w, b;
  parser.readData("weights", w);
  parser.readData("bias", b);
  // HDF5 stores the weights as a [1, n] row and the bias as [1, 1]; the row is reshaped to [n, 1,
  // 1] below.
  if (w.order() != 2 || w.getDimSize(0) != 1)
    throw std::invalid_argument("Weights should have dimensions of (1, n)");
  if (b.order() != 2 || b.getDimSize(0) != 1 || b.getDimSize(1) != 1)
    throw std::invalid_argument("Bias should have dimensions of (1, 1)");
  checkFinite(w.getFlattened(true), "\"weights\"");
  checkFinite(b.getFlattened(true), "\"bias\"");
  const int n = w.getDimSize(1);
  w.reshape({n, 1, 1}, false, true);
  keepOnFailure([&] {
    updateNumFeatures(n, "Value loaded from hdf5 file");
    // Default hyperparameters are used only if the model is still uninitialized, because
    // initFromTensor ignores hp otherwise.
    initFromTensor(PlainModelHyperParams(), w, b.at(0, 0));
  });
}

void LogisticRegressionPlain::initFromHdf5File(const std::string& fileName)
{
  const H5Parser parser(fileName);
  initFromHdf5(parser);
}

void LogisticRegressionPlain::initFromHdf5Stream(std::istream& in)
{
  const H5Parser parser(in);
  initFromHdf5(parser);
}

void LogisticRegressionPlain::initFromTensor(const PlainModelHyperParams& hp,
                                             const DoubleTensor& w,
                                             double b)
{
  if (w.order() != 3 || w.getDimSize(1) != 1 || w.getDimSize(2) != 1)
    throw std::invalid_argument("Weights should have dimensions of (n, 1, 1)");
  // A fresh model takes hp here, as getPlainModelFromDecodedInternals does. An initialized one
  // keeps its settings, and only the count, weights and bias are replaced.
  if (!isInitialized()) {
    initWith(hp, [&] {
      keepOnFailure([&] { initCommonInternal(hp); });
    });
  }
  numFeatures = w.getDimSize(0);
  weights = w;
  bias.init({1, 1, 1}, b);
}

void LogisticRegressionPlain::initRandomWeights(double minRandValue,
                                                double maxRandValue,
                                                double sparseRate)
{
  DoubleTensor w(std::vector<int>{numFeatures, 1, 1});
  DoubleTensor b(std::vector<int>{1, 1, 1});
  w.initRandom(minRandValue, maxRandValue, sparseRate);
  // The bias is drawn from the same range and sparsity as the weights.
  b.initRandom(minRandValue, maxRandValue, sparseRate);
  weights = std::move(w);
  bias = std::move(b);
}

void LogisticRegressionPlain::initZeroWeights()
{
  weights.init({numFeatures, 1, 1}, 0.0);
  bias.init({1, 1, 1}, 0.0);
}

void LogisticRegressionPlain::updateNumFeatures(int n,
                                                const std::string& source)
{
  // Accepts when no count is set yet or when the counts agree. For example, a setting of 5 and a
  // file with 4 weights throws "..., 4 contradicts previous setting of 5".
  if (numFeatures == n || numFeatures < 0) {
    numFeatures = n;
    return;
  }
  throw std::invalid_argument(source + ", " + std::to_string(n) +
                              " contradicts previous setting of " +
                              std::to_string(numFeatures));
}

void LogisticRegressionPlain::applyActivation(DoubleTensor& s,
                                              LRActivationType a)
{
  switch (a) {
  case LRActivationType::SIGMOID_POLY_3:
    // Each sigmoid approximation scales the score by its factor and then evaluates the shared
    // polynomial coefficients, the same ones the encrypted evaluator uses.
    s.multiplyScalar(FunctionEvaluator::sig3Factor);
    s.elementPolyEval(FunctionEvaluator::sig3Coeffs);
    break;
  case LRActivationType::SIGMOID_POLY_7:
    s.multiplyScalar(FunctionEvaluator::sig7Factor);
    s.elementPolyEval(FunctionEvaluator::sig7Coeffs);
    break;
  case LRActivationType::SIGMOID_POLY_9:
    s.multiplyScalar(FunctionEvaluator::sig9Factor);
    s.elementPolyEval(FunctionEvaluator::sig9Coeffs);
    break;
  case LRActivationType::SIGN:
    // The range of the encrypted sign: 0, 0.5 or 1.
    s.sign();
    // For example, -3 gives -1 then 0; 0 gives 0.5; 2 gives 1.
    s.addScalar(1.0);
    s.multiplyScalar(0.5);
    break;
  case LRActivationType::NONE:
    break;
  default:
    throw std::runtime_error("Invalid activation function.");
  }
}

std::shared_ptr<DoubleTensor> LogisticRegressionPlain::computePrediction(
  std::shared_ptr<const DoubleTensor> x) const
{
  // Samples must be [batch, numFeatures]. For example, weights (0.5, -1), bias 0.2 and the sample
  // (2, 1) give a score of 1 - 1 + 0.2 = 0.2 before the activation.
  if (x->order() != 2 || x->getDimSize(1) != numFeatures)
    throw std::invalid_argument(
      "LogisticRegressionPlain expects samples of shape [batch," +
      std::to_string(numFeatures) + "], received " + x->getShapeAsString());
  const int m = x->getDimSize(0);
  auto s = std::make_shared<DoubleTensor>(std::vector<int>{m, 1});
  const double b = bias.at(0, 0, 0);
  for (int i = 0; i < m; ++i) {
    double v = 0;
    for (int k = 0; k < numFeatures; ++k)
      v += x->at(i, k) * weights.at(k, 0, 0);
    s->at(i, 0) = v + b;
  }
  applyActivation(*s, activation);
  return s;
}

PlainModel::Tensors LogisticRegressionPlain::predictImpl(
  const Tensors& inputs) const
{
  validateInit();
  return {computePrediction(inputs.at(0))};
}

std::pair<double, DoubleTensor> LogisticRegressionPlain::gradient(
  const DoubleTensor& x,
  const DoubleTensor& predictions,
  const DoubleTensor& labels)
{
  const int m = x.getDimSize(0);
  const int n = x.getDimSize(1);
  // Returns the mean error as the bias gradient and, for each feature k, the mean of x_ik times
  // the error. The learning rate is applied by the caller.
  always_assert(predictions.getDimSize(0) == m && labels.getDimSize(0) == m);
  DoubleTensor g(std::vector<int>{n, 1});
  double gb = 0;
  for (int i = 0; i < m; ++i) {
    const double d = predictions.at(i, 0) - labels.at(i, 0);
    gb += d;
    for (int k = 0; k < n; ++k)
      g.at(k, 0) += x.at(i, k) * d;
  }
  g.multiplyScalar(1.0 / m);
  return {gb / m, g};
}

void LogisticRegressionPlain::fitImpl(const Tensors& inputs)
{
  validateInit();
  const DoubleTensor& samples = *inputs.at(0);
  const DoubleTensor& labels = *inputs.at(1);
  const FitHyperParams& fhp = getHyperParams().fitHyperParams;
  const int n = samples.getDimSize(0);
  // Without fitBatchSize the whole set is one batch.
  const int batchSize = fhp.fitBatchSize.value_or(n);
  if (labels.getDimSize(0) != n)
    throw std::runtime_error(
      "LogisticRegressionPlain::fit was called with " + std::to_string(n) +
      " samples and" + std::to_string(labels.getDimSize(0)) +
      " labels. Please provide an equal number of samples and labels.");
  if (batchSize <= 0)
    throw std::invalid_argument(
      "LogisticRegressionPlain::fit - the fit batch size must be positive");
  const auto samplesBatches = samples.getSlices(0, batchSize);
  const auto labelsBatches = labels.getSlices(0, batchSize);
  always_assert(samplesBatches.size() == labelsBatches.size());
  // The slice count must equal numberOfIterations. For example, 100 samples with a batch size of
  // 25 give 4 slices, so the hyperparameters need 4 iterations.
  if (static_cast<int>(samplesBatches.size()) != fhp.numberOfIterations)
    throw std::runtime_error(
      "LogisticRegressionPlain::fit was called with inputs divided into " +
      std::to_string(samplesBatches.size()) +
      " batches, while the number of iterations defined in the model "
      "hyperparameters per epoch is " +
      std::to_string(fhp.numberOfIterations) +
      ". Please provide a different number of elements or set a different "
      "number of iterations or fit batch size in the model hyperparameters");
  const double rate = fhp.learningRate;
  // Each batch is predicted with the weights already updated by earlier batches in the same call.
  for (size_t i = 0; i < samplesBatches.size(); ++i) {
    const std::shared_ptr<DoubleTensor> p = computePrediction(samplesBatches[i]);
    std::pair<double, DoubleTensor> g =
      gradient(*samplesBatches[i], *p, *labelsBatches[i]);
    for (int k = 0; k < numFeatures; ++k)
      weights.at(k, 0, 0) -= rate * g.second.at(k, 0);
    bias.at(0, 0, 0) -= rate * g.first;
  }
}

std::vector<PlainTensorMetadata>
LogisticRegressionPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  std::vector<PlainTensorMetadata> res = {
    PlainTensorMetadata({-1, numFeatures}, true, 0)};
  // Fit mode adds the labels as a second input of shape [-1, 1].
  if (isFitMode())
    res.push_back(PlainTensorMetadata({-1, 1}, true, 0));
  return res;
}

bool LogisticRegressionPlain::isLinearRegressionFitByEstimator() const
{
  // The estimator is used only for a plain linear model (no activation) in fit mode, and only when
  // the hyperparameter asks for it.
  return activation == LRActivationType::NONE && isFitMode() &&
         getHyperParams().useLinearRegressionEstimator;
}

std::shared_ptr<HeModel> LogisticRegressionPlain::getEmptyHeModel(
  const HeContext& he) const
{
  return std::make_shared<LogisticRegression>(he);
}

void LogisticRegressionPlain::debugPrint(const std::string& title,
                                         Verbosity verbosity,
                                         std::ostream& out) const
{
  // Nothing is printed at VERBOSITY_NONE.
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "LogisticRegressionPlain", title);
  PlainModel::debugPrint("", verbosity, out);
  const FitHyperParams& fhp = getHyperParams().fitHyperParams;
  out << "numFeatures=" << numFeatures
      << "activation=" << static_cast<int>(activation)
      << " numIterations=" << fhp.numberOfIterations
      << " numEpochs=" << fhp.numberOfEpochs
      << " learningRate=" << fhp.learningRate << std::endl;
  out << "Weights:" << std::endl;
  weights.debugPrint("", VERBOSITY_REGULAR, out);
  out << "Bias: " << std::endl;
  bias.debugPrint("", VERBOSITY_REGULAR, out);
  out.flush();
}

} // namespace tilecrypt
