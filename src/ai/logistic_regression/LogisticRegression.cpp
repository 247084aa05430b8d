/*
 * Runs logistic regression on tile tensors under homomorphic encryption. init packs a plain
 * model's weights and bias into tiles whose layout is set by featuresDim and batchDim, and
 * predictImpl multiplies and sums the input with the weights, adds the bias and applies a sigmoid
 * polynomial or sign approximation. Each fitImpl call takes one gradient-descent step built on
 * predictImpl; on the estimator road it instead feeds samples and labels to
 * LinearRegressionEstimator, whose slope and intercept become the weights and bias at fitEnd.
 * switchToPredictMode reorders the trained weights and rebuilds the tensor metadata, and
 * saveModelImpl and loadModelImpl share one field order.
 */
#include "ai/logistic_regression/LogisticRegression.h"

#include <iostream>
#include <stdexcept>

#include "ai/PlainModel.h"
#include "ai/TensorDimensionMapping.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {

namespace {

// Registers a factory under the saved class name, so generic loading can build an empty model; the
// header is already consumed, so loadAfterLoadingHeader reads only the rest.
const bool logisticRegressionRegistered = Saveable::internalRegisterSaveable(
  "LogisticRegression",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<LogisticRegression>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

// Puts the batch on packed dimension 2 for inputs and outputs, which matches batchDim = 2 as set
// by resetModelImpl and switchToPredictMode.
ModelMode predictMode()
{
  ModelMode m;
  m.name = "DEFAULT";
  m.tileDims = 3;
  m.inputsBatchDim = 2;
  m.outputsBatchDim = 2;
  return m;
}

// Each entry gives, for a packed dimension, the original dimension it carries.
TensorDimensionMapping mappingOf(const std::vector<int>& packedToOrig)
{
  return TensorDimensionMapping::createFromPerm(packedToOrig);
}

} // namespace

LogisticRegression::LogisticRegression() = default;

LogisticRegression::LogisticRegression(const HeContext& he) : HeModel(he) {}

LogisticRegression::~LogisticRegression() = default;

// Restores the predict layout (features on 0, batch on 2), the same values as the field
// initializers.
void LogisticRegression::resetModelImpl()
{
  numFeatures = 0;
  negateSigmoid = false;
  tileLayout = TTShape();
  weights.reset();
  bias.reset();
  activation = LRActivationType::NONE;
  featuresDim = 0;
  batchDim = 2;
  linearRegressionEstimator.reset();
}

std::vector<ModelMode> LogisticRegression::getModelModes(
  const PlainModel& plain) const
{
  // Fit mode puts the batch on packed dimension 0; the estimator road uses two-dimensional tiles
  // whose dimension 1 is degenerate, since samples and labels are [batch, 1].
  if (!plain.isFitMode())
    return {predictMode()};
  ModelMode m;
  m.name = "FITMODE";
  m.tileDims = 3;
  m.inputsBatchDim = 0;
  if (dynamic_cast<const LogisticRegressionPlain&>(plain)
        .isLinearRegressionFitByEstimator()) {
    m.tileDims = 2;
    m.degenerateDims = {1};
  }
  return {m};
}

// Uses the same rule as LogisticRegressionPlain::isLinearRegressionFitByEstimator, so both sides
// agree on which road init takes.
bool LogisticRegression::isLinearRegressionFitByEstimator() const
{
  return activation == LRActivationType::NONE && isFitMode() &&
         hyperParams.useLinearRegressionEstimator;
}

void LogisticRegression::validateTileLayout(const TTShape& layout) const
{
  // The result depends on activation, which is why init sets the activation before calling this.
  const bool estimator = isLinearRegressionFitByEstimator();
  const int expected = estimator ? 2 : 3;
  if (layout.getNumDims() != expected)
    throw std::invalid_argument(
      "A " + std::to_string(expected) +
      "-dimensional shape is expected, while the received shape has " +
      std::to_string(layout.getNumDims()) + " dimensions.");
  if (!layout.areAllDimsIncomplete())
    throw std::invalid_argument("Tile layout is expected to be incomplete");
}

void LogisticRegression::validateInitInternal() const
{
  always_assert(!isLinearRegressionFitByEstimator() ||
                linearRegressionEstimator != nullptr);
  // Holds after init and after load, because on the estimator road both get empty placeholders.
  always_assert(weights != nullptr && bias != nullptr);
}

bool LogisticRegression::isWeightsAndBiasPacked() const
{
  // An empty CTileTensor has no dimensions; the estimator road keeps such placeholders until
  // fitEnd, so "not packed" means "not fitted yet".
  const bool w = weights->getShape().getNumDims() != 0;
  const bool b = bias->getShape().getNumDims() != 0;
  always_assert(w == b);
  return w;
}

void LogisticRegression::init(const PlainModel& plain,
                              const HeProfile& prof,
                              const DTensors& extraInputs)
{
  always_assert(getProfile().getLazyMode() == NONE);
  plain.validateInit();
  const auto& lr = dynamic_cast<const LogisticRegressionPlain&>(plain);
  // Must come before validateTileLayout and the estimator check below, both of which read
  // activation.
  setActivation(lr.getActivation());
  validateTileLayout(prof.getTileLayout());
  tileLayout = prof.getTileLayout();
  // Fit mode swaps the layout before initWeights, which reshapes and duplicates the weights by
  // these dimensions.
  if (lr.isFitMode()) {
    featuresDim = 2;
    batchDim = 0;
  }
  if (lr.isLinearRegressionFitByEstimator()) {
    initLinearRegressionFit(lr);
  } else {
    initWeights(lr.getWeights());
    initBias(lr.getBias());
  }
  fillHeTensorMetadata();
  // switchToPredictMode refuses to run unless this was recorded as true.
  canSwitchToPredictMode = getHeContext().getBootstrappable();
}

std::shared_ptr<TileTensor> LogisticRegression::pack(const DoubleTensor& t,
                                                     const TTShape& shape,
                                                     int chainIndex) const
{
  const TTEncoder enc(getHeContext(), NONE);
  // Encrypted mode yields a CTileTensor; otherwise the values are only encoded into a PTileTensor.
  // Either way they sit at chainIndex.
  if (getIsEncryptedMode()) {
    auto res = std::make_shared<CTileTensor>(getHeContext());
    enc.encodeEncrypt(*res, shape, t, chainIndex);
    return res;
  }
  auto res = std::make_shared<PTileTensor>(getHeContext());
  enc.encode(*res, shape, t, chainIndex);
  return res;
}

// Example with n = 4: predict keeps [4, 1, 1] and duplicates it over batch dimension 2; fit
// reshapes to [1, 1, 4] and duplicates it over batch dimension 0.
void LogisticRegression::initWeights(const DoubleTensor& w)
{
  if (w.order() != 3 || w.getDimSize(1) != 1 || w.getDimSize(2) != 1)
    throw std::invalid_argument("Weights should have dimensions of (n, 1, 1)");
  numFeatures = w.getDimSize(0);
  DoubleTensor copy = w;
  if (featuresDim == 2)
    copy.reshape({1, 1, numFeatures}, false, true);
  weights = pack(copy, tileLayout.getWithDuplicatedDim(batchDim),
                 getBaseChainIndex());
}

void LogisticRegression::initBias(const DoubleTensor& b)
{
  if (b.order() != 3 || b.getDimSize(0) != 1 || b.getDimSize(1) != 1 ||
      b.getDimSize(2) != 1)
    throw std::invalid_argument("Bias should have dimensions of (1, 1, 1)");
  // Added after the product with the weights, one level lower.
  bias = pack(b, tileLayout.getWithDuplicatedDims({featuresDim, batchDim}),
              getBaseChainIndex() - 1);
}

void LogisticRegression::initLinearRegressionFit(
  const LogisticRegressionPlain& plain)
{
  // Fixes one feature on dimension 1, which is the degenerate dimension that getModelModes
  // declares for this road.
  numFeatures = 1;
  featuresDim = 1;
  batchDim = 0;
  auto est = std::make_shared<LinearRegressionEstimator>(getHeContext());
  est->setInverseApproximationPrecision(
    plain.getInverseApproximationPrecision());
  // Uniform and unknown distributions carry a range (minX, maxX), while normal carries meanX and
  // stdX.
  switch (plain.getLinearRegressionDistributionX()) {
  case LR_UNIFORM_DISTRIBUTION:
  case LR_UNKNOWN_DISTRIBUTION:
    est->distributionX = plain.getLinearRegressionDistributionX();
    est->minX = plain.getLinearRegressionMinX();
    est->maxX = plain.getLinearRegressionMaxX();
    break;
  case LR_NORMAL_DISTRIBUTION:
    est->distributionX = LR_NORMAL_DISTRIBUTION;
    est->meanX = plain.getLinearRegressionMeanX();
    est->stdX = plain.getLinearRegressionStdX();
    break;
  }
  linearRegressionEstimator = est;
  // Unpacked placeholders: isWeightsAndBiasPacked stays false until fitEnd replaces them.
  weights = std::make_shared<CTileTensor>(getHeContext());
  bias = std::make_shared<CTileTensor>(getHeContext());
}

void LogisticRegression::fillHeTensorMetadata()
{
  const bool fit = isFitMode();
  const bool estimator = isLinearRegressionFitByEstimator();
  // Predict {1, 2, 0}: features on packed 0 and batch on packed 2. Fit {0, 2, 1}: batch on packed
  // 0 and features on packed 2. The estimator road is the identity over two dimensions.
  std::vector<int> input0 = {1, 2, 0};
  int numDims = 3;
  if (estimator) {
    input0 = {0, 1};
    numDims = 2;
  } else if (fit) {
    input0 = {0, 2, 1};
  }
  // Expects the base class to have created the entries already; switchToPredictMode resizes them
  // before calling this.
  always_assert(inputsHeTensorMetadata.size() > 0);
  inputsHeTensorMetadata[0].tensorDimensionMapping = mappingOf(input0);
  if (fit) {
    // The second input is the labels, with the batch on packed 0 like the samples.
    always_assert(inputsHeTensorMetadata.size() == 2);
    inputsHeTensorMetadata[1].tensorDimensionMapping =
      mappingOf(estimator ? std::vector<int>{0, 1} : std::vector<int>{0, 1, 2});
  }
  for (HeTensorMetadata& m : inputsHeTensorMetadata) {
    // Pads the plain shapes to the packed rank so that every packed dimension has a mapping.
    m.plainTensorMetadata.padToDimNum(numDims);
    m.setBatchDimByPackedDim(batchDim);
  }
  if (!fit) {
    always_assert(outputsHeTensorMetadata.size() == 1);
    HeTensorMetadata& out = outputsHeTensorMetadata[0];
    // The output is one score per sample, [-1, 1], and its batch sits on packed dimension 2.
    out.plainTensorMetadata = PlainTensorMetadata({-1, 1}, true, 0);
    out.tensorDimensionMapping = mappingOf({1, -1, 0});
    out.ttShape = tileLayout;
    out.populateSimpleTtShape();
    out.setBatchDimByPackedDim(batchDim);
  }
}

std::map<int, int> LogisticRegression::getUsedTiles() const
{
  validateInit();
  validateInitInternal();
  std::map<int, int> res;
  // Gives an empty map on the estimator road before fitEnd. Otherwise weights and bias sit at
  // different chain indices, since the bias is one below.
  if (!isWeightsAndBiasPacked())
    return res;
  res[weights->getChainIndex()] += weights->getNumUsedTiles();
  res[bias->getChainIndex()] += bias->getNumUsedTiles();
  return res;
}

HeModel::CTensors LogisticRegression::predictImpl(const CTensors& inputs) const
{
  validateInitInternal();
  always_assert(inputs.size() == 1);
  if (!isWeightsAndBiasPacked())
    throw std::runtime_error("LogisticRegression: the linear regression has "
                             "not been fitted yet");
  // Works on a copy, so the caller's input is left unchanged.
  CTileTensor x(*inputs[0]);
  // Sums over featuresDim. In predict mode, [n, 1, batch] times the weights gives [1, 1, batch];
  // in fit mode, [batch, 1, n] gives [batch, 1, 1].
  weights->multiplyAndSumTo(x, featuresDim);
  x.debugPrint("output", verbosity, std::cout);
  bias->addTo(x);
  x.debugPrint("after bias", verbosity, std::cout);
  // When negateSigmoid is set, the score is negated before the activation.
  if (negateSigmoid)
    x.negate();
  const TTFunctionEvaluator fe(getHeContext());
  switch (activation) {
  case LRActivationType::SIGMOID_POLY_3:
    fe.sigmoidInPlace(x, SIGMOID_DEGREE_3_POLYNOMIAL);
    break;
  case LRActivationType::SIGMOID_POLY_7:
    fe.sigmoidInPlace(x, SIGMOID_DEGREE_7_POLYNOMIAL);
    break;
  case LRActivationType::SIGMOID_POLY_9:
    fe.sigmoidInPlace(x, SIGMOID_DEGREE_9_POLYNOMIAL);
    break;
  case LRActivationType::SIGN:
    // Scores within +-2000 map into [-1, 1]; the result is near 0 or 1.
    x.multiplyScalar(0.0005);
    fe.signInPlace(x, 4, 1, 1.0, false);
    // Maps the sign result from [-1, 1] to [0, 1]. For example, a score of 400 becomes 0.2, its
    // sign is about 1 and the result about 1; -400 gives about 0. This matches the plain model's
    // (sign + 1) / 2.
    x.multiplyScalar(0.5);
    x.addScalar(0.5, false);
    break;
  case LRActivationType::NONE:
    break;
  default:
    throw std::runtime_error("Invalid activation function.");
  }
  x.debugPrint("after poly", verbosity, std::cout);
  return {std::make_shared<CTileTensor>(x)};
}

std::shared_ptr<PlainModel> LogisticRegression::getPlainModel() const
{
  // Returns an empty plain model of the matching type with no values; decryptDecode is the call
  // that returns the learned weights.
  return std::make_shared<LogisticRegressionPlain>();
}

void LogisticRegression::validateEncryptedWeights(
  const std::string& operation) const
{
  if (!weights->isEncrypted() || !bias->isEncrypted())
    throw std::runtime_error("LogisticRegression::" + operation +
                             " requires encrypted weights, while this model's "
                             "weights are only encoded");
  if (!isWeightsAndBiasPacked())
    throw std::runtime_error("LogisticRegression::" + operation +
                             ": the linear regression has not been fitted "
                             "yet");
}

// Both tensors go through getPlainModelFromDecodedInternals, which restores the plain [n, 1, 1]
// weight shape.
std::shared_ptr<PlainModel> LogisticRegression::decryptDecode() const
{
  validateInit();
  validateInitInternal();
  validateEncryptedWeights("decryptDecode");
  const TTEncoder enc(getHeContext(), NONE);
  auto w = std::make_shared<DoubleTensor>(
    enc.decryptDecodeDouble(dynamic_cast<const CTileTensor&>(*weights)));
  auto b = std::make_shared<DoubleTensor>(
    enc.decryptDecodeDouble(dynamic_cast<const CTileTensor&>(*bias)));
  return getPlainModelFromDecodedInternals({w, b});
}

EncryptedData LogisticRegression::getEncryptedInternals() const
{
  validateInit();
  validateFitMode();
  validateInitInternal();
  validateEncryptedWeights("getEncryptedInternals");
  EncryptedBatch batch(getHeContext());
  // Weights first, then bias: getPlainModelFromDecodedInternals reads internals in this order.
  batch.addItem(std::dynamic_pointer_cast<const CTileTensor>(
    std::static_pointer_cast<const TileTensor>(weights)));
  batch.addItem(std::dynamic_pointer_cast<const CTileTensor>(
    std::static_pointer_cast<const TileTensor>(bias)));
  EncryptedData res(getHeContext());
  res.addBatch(batch);
  return res;
}

std::shared_ptr<PlainModel> LogisticRegression::getPlainModelFromDecodedInternals(
  const DTensors& internals) const
{
  validateInit();
  validateInitInternal();
  PlainModelHyperParams hp;
  hp.verbose = isVerbose();
  hp.logisticRegressionActivation = activation;
  DoubleTensor w = *internals.at(0);
  const DoubleTensor& b = *internals.at(1);
  // For example, fit layout with n = 4 decodes as [1, 1, 4] and becomes [4, 1, 1]. Predict layout
  // already has n on dimension 0, so the reshape changes nothing.
  if (w.order() > featuresDim && w.getDimSize(featuresDim) == numFeatures)
    w.reshape({numFeatures, 1, 1}, false, true);
  // The bias has two dimensions on the estimator's road, three otherwise.
  if (b.size() != 1)
    throw std::invalid_argument("LogisticRegression: expecting a bias of one "
                                "element, received shape " +
                                b.getShapeAsString());
  auto res = std::make_shared<LogisticRegressionPlain>();
  // The new plain model is uninitialized, so initFromTensor initializes it with hp, which carries
  // this model's activation.
  res->initFromTensor(hp, w, b.data()[0]);
  return res;
}

// ---------------------------------------------------------------------------
// Training

void LogisticRegression::fitImpl(const CTensors& inputs)
{
  // Each call is one iteration on one batch. inputs[0] holds the samples and inputs[1] the labels,
  // in the fit layout.
  validateInitInternal();
  always_assert(inputs.size() == 2);
  const CTileTensor& x = *inputs.at(0);
  const CTileTensor& y = *inputs.at(1);
  const bool estimator = isLinearRegressionFitByEstimator();
  if (isVerbose()) {
    std::cout << "Starting LR training iteration. "
              << "Training set size="
              << x.getShape().getDim(batchDim).getOriginalSize();
    if (!estimator)
      std::cout << " (initial chain index=" << weights->getChainIndex() << ")";
    std::cout << std::endl;
  }
  // Concatenating [batch, 1] samples and labels along dimension 1 gives [batch, 2] rows. Nothing
  // is solved until fitEnd.
  if (estimator) {
    linearRegressionEstimator->addInput(
      std::make_shared<CTileTensor>(TTRemapOps::getConcatenate(x, y, 1)));
    return;
  }
  // The prediction runs in the fit layout, so the features are summed away and [batch, 1, 1]
  // scores remain.
  const std::shared_ptr<const CTileTensor> p = predictImpl({inputs.at(0)}).at(0);
  std::pair<CTileTensor, CTileTensor> steps =
    gradient(x, *p, y, getFitHyperParams().learningRate);
  // The updates are applied to new copies, so pointers handed out earlier by getWeights and
  // getBias keep the old values.
  auto newWeights =
    std::make_shared<CTileTensor>(dynamic_cast<const CTileTensor&>(*weights));
  auto newBias =
    std::make_shared<CTileTensor>(dynamic_cast<const CTileTensor&>(*bias));
  // steps.second is the weights step and steps.first is the bias step, in the order that gradient
  // returns them.
  newWeights->sub(steps.second);
  newBias->sub(steps.first);
  weights = newWeights;
  bias = newBias;
  if (isVerbose())
    std::cout << "Finished iteration (Chain index=" << weights->getChainIndex()
              << ")" << std::endl;
}

std::pair<CTileTensor, CTileTensor> LogisticRegression::gradient(
  const CTileTensor& x,
  const CTileTensor& predictions,
  const CTileTensor& labels,
  const double& learningRate) const
{
  x.getShape().validateDimExists(batchDim);
  // Uses the original batch size, not the padded tile size. For example, a learning rate of 0.1
  // with m = 50 gives a factor of 0.002, applied once to the samples and once to the bias sum.
  const int m = x.getShape().getDim(batchDim).getOriginalSize();
  const double factor = learningRate / m;
  CTileTensor xs = x.getMultiplyScalar(factor);
  CTileTensor d(predictions);
  // Unknown slots are cleared before the subtraction and the sums, so they do not add into the
  // steps.
  d.clearUnknowns();
  CTileTensor l(labels);
  predictions.debugPrint("predicted", verbosity, std::cout);
  labels.debugPrint("labels", verbosity, std::cout);
  d.getShape().validateDimExists(featuresDim);
  // If the predictions are duplicated over the features, the labels get the same duplication so
  // the shapes match for sub.
  if (d.getShape().getDim(featuresDim).isFullyDuplicated())
    l.duplicateOverDim(featuresDim);
  d.sub(l);
  d.debugPrint("yHat", verbosity, std::cout);
  // Aligns the chain index of the scaled samples with the error before they are multiplied.
  xs.setChainIndex(d);
  // Each feature column gets the same per-sample error. Summing over the batch then gives factor
  // times the sum over i of x_ik times d_i for each feature k.
  d.duplicateOverDim(featuresDim);
  CTileTensor stepW = xs.getMultiplyAndSum(d, batchDim);
  CTileTensor stepB = d.getSumOverDim(batchDim);
  stepB.multiplyScalar(factor);
  // The bias step is duplicated over the batch so that it matches the bias layout set in initBias.
  stepB.duplicateOverDim(batchDim);
  return {std::move(stepB), std::move(stepW)};
}

void LogisticRegression::fitEnd()
{
  if (!isLinearRegressionFitByEstimator())
    return;
  // Solves y ≈ phi0 + phi1 x from every batch passed to addInput.
  linearRegressionEstimator->fitSimpleLinearRegression();
  // y ~ phi0 + phi1 x: the slope multiplies the feature, the intercept is
  // the bias.
  weights = std::make_shared<CTileTensor>(linearRegressionEstimator->getPhi1());
  bias = std::make_shared<CTileTensor>(linearRegressionEstimator->getPhi0());
}

void LogisticRegression::switchToPredictMode()
{
  // All checks run before any state changes, so a refused switch leaves the model in fit mode.
  validateInit();
  if (!canSwitchToPredictMode)
    throw std::runtime_error(
      "switchToPredictMode: unable to switch between fit and predict mode ");
  validateFitMode();
  validateInitInternal();
  if (isLinearRegressionFitByEstimator())
    throw std::runtime_error(
      "switchToPredictMode: a linear regression fitted by the estimator "
      "cannot switch to predict mode; decrypt it with decryptDecode instead");
  // Everything that may fail is computed before the model changes.
  CTileTensor newWeights = TTRemapOps::getReorderDims(
    dynamic_cast<const CTileTensor&>(*weights), {2, 1, 0}, 1.0);
  newWeights.clearUnknowns();
  newWeights.duplicateOverDim(2);

  fitMode = false;
  mode = predictMode();
  featuresDim = 0;
  batchDim = 2;
  // Prediction takes only the samples, so the label input is dropped, and exactly one output is
  // ensured.
  inputsHeTensorMetadata.resize(1);
  if (outputsHeTensorMetadata.empty())
    outputsHeTensorMetadata.emplace_back();
  outputsHeTensorMetadata.resize(1);
  outputsHeTensorMetadata[0].plainTensorMetadata =
    PlainTensorMetadata({-1, 1}, true, 0);
  // In predict mode the samples are [-1, numFeatures], like the plain model's first input.
  inputsPlainTensorMetadata = {PlainTensorMetadata({-1, numFeatures}, true, 0)};
  inputsHeTensorMetadata[0].plainTensorMetadata = inputsPlainTensorMetadata[0];
  // The reordered weights keep the tile sizes of every position, and so do
  // the inputs.
  inputsHeTensorMetadata[0].ttShape = tileLayout;
  fillHeTensorMetadata();
  for (HeTensorMetadata& m : inputsHeTensorMetadata)
    m.fillOrigSizesFromPlain();
  weights = std::make_shared<CTileTensor>(std::move(newWeights));
}

// ---------------------------------------------------------------------------
// Files

void LogisticRegression::saveModelImpl(std::ostream& out) const
{
  // Field order must match loadModelImpl exactly. The flag lets an unfitted estimator model be
  // saved without tensors.
  validateInit();
  validateInitInternal();
  BinIoUtils::writeDimInt(out, numFeatures);
  BinIoUtils::writeBool(out, negateSigmoid);
  BinIoUtils::writeInt32(out, featuresDim);
  BinIoUtils::writeInt32(out, batchDim);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(activation));
  tileLayout.save(out);
  if (isLinearRegressionFitByEstimator())
    linearRegressionEstimator->save(out);
  const bool packed = isWeightsAndBiasPacked();
  BinIoUtils::writeBool(out, packed);
  if (packed) {
    weights->save(out);
    bias->save(out);
  }
}

void LogisticRegression::loadModelImpl(std::istream& in)
{
  const int n = BinIoUtils::readDimInt(in);
  const bool negate = BinIoUtils::readBool(in);
  const int fDim = BinIoUtils::readInt32(in);
  const int bDim = BinIoUtils::readInt32(in);
  const int a = BinIoUtils::readInt32(in);
  // Features and batch must be distinct dimensions within 0..2.
  if (fDim < 0 || fDim > 2 || bDim < 0 || bDim > 2 || fDim == bDim)
    throw std::runtime_error("LogisticRegression: saved dimensions of the "
                             "features and the batch are invalid");
  if (a < static_cast<int>(LRActivationType::SIGMOID_POLY_3) ||
      a > static_cast<int>(LRActivationType::NONE))
    throw std::runtime_error("Invalid activation function.");
  TTShape layout;
  layout.load(in);
  numFeatures = n;
  negateSigmoid = negate;
  featuresDim = fDim;
  batchDim = bDim;
  // Must be set before the estimator check below, which reads activation.
  setActivation(static_cast<LRActivationType>(a));
  tileLayout = layout;
  if (isLinearRegressionFitByEstimator()) {
    linearRegressionEstimator =
      std::make_shared<LinearRegressionEstimator>(getHeContext());
    linearRegressionEstimator->load(in);
  }
  if (BinIoUtils::readBool(in)) {
    weights = Saveable::loadAndVerifyClass<TileTensor>(getHeContext(), in,
                                                       "TileTensor");
    bias = Saveable::loadAndVerifyClass<TileTensor>(getHeContext(), in,
                                                    "TileTensor");
    if (weights->isEncrypted() != bias->isEncrypted())
      throw std::runtime_error("LogisticRegression: the saved weights and "
                               "bias must both be encrypted or both encoded");
  } else {
    // Only the estimator road may lack tensors; empty placeholders keep validateInitInternal true.
    if (!isLinearRegressionFitByEstimator())
      throw std::runtime_error("LogisticRegression: the saved model holds no "
                               "weights");
    weights = std::make_shared<CTileTensor>(getHeContext());
    bias = std::make_shared<CTileTensor>(getHeContext());
  }
}

} // namespace tilecrypt
