/*
 * Reads PlainModelHyperParams and its nested FitHyperParams from a JSON document, a JSON stream or
 * a JSON file, and writes or reads them in a fixed binary form. Every loader fills a local copy
 * named res and assigns it to *this only as its last step, so a throw leaves the object as it was.
 * JSON loading starts from the current values, so absent keys keep them, while binary loading
 * starts from defaults and sets every field it holds. saveBin and loadBin must list the fields in
 * exactly the same order, with the fit block nested after sparseRate, so a new field has to be
 * added at the same position in both.
 */
#include "ai/PlainModelHyperParams.h"

#include <fstream>
#include <map>
#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"

namespace tilecrypt {

namespace {

// Readers of one top-level key. The getters of JsonSubtree name the key when
// the value has the wrong type.

bool isArray(const JsonSubtree& node)
{
  // A node counts as an array only when it has no string value of its own and none of its children
  // has a non-empty key; a single named key marks it as an object.
  if (!node.getString("").empty())
    return false;
  for (const std::string& key : node.getAllKeys())
    if (!key.empty())
      return false;
  return true;
}

// key is used only in error messages. For example [1, 2.5] gives {1.0, 2.5}, while [1, "a"] or a
// scalar value throws.
std::vector<double> readNumbers(const JsonSubtree& node,
                                const std::string& key)
{
  if (!isArray(node))
    throw std::runtime_error("Hyperparameters \"" + key +
                             "\" attribute must be an array of numbers");
  std::vector<double> res;
  for (const JsonSubtree& elem : node.getArrayChild("")) {
    // The element must both read as a number and have no children, so a nested array or object
    // inside the list is refused.
    if (!elem.doesDoubleExist("") || !elem.getAllKeys().empty())
      throw std::runtime_error("Hyperparameters \"" + key +
                               "\" attribute must be an array of numbers");
    res.push_back(elem.getDouble(""));
  }
  return res;
}

// Maps the string under key through names; an unlisted string throws invalid_argument that quotes
// it. For example "sigmoid_poly_7_approximation" gives SIGMOID_POLY_7, while "tanh" throws.
template <typename E>
E readName(const JsonSubtree& root,
           const std::string& key,
           const std::map<std::string, E>& names)
{
  const std::string value = root.getString(key);
  auto it = names.find(value);
  if (it == names.end())
    throw std::invalid_argument("Hyperparameters \"" + key +
                                "\" attribute has an invalid value: " + value);
  return it->second;
}

// readBool, readInt and readDouble assign only when the key is present, which is how an absent key
// keeps the field's current value.
void readBool(const JsonSubtree& root, const std::string& key, bool& field)
{
  if (root.doesChildExist(key))
    field = root.getBool(key);
}

void readInt(const JsonSubtree& root, const std::string& key, int& field)
{
  if (root.doesChildExist(key))
    field = root.getInt(key);
}

void readDouble(const JsonSubtree& root, const std::string& key, double& field)
{
  if (root.doesChildExist(key))
    field = root.getDouble(key);
}

} // namespace

// fitBatchSize is assigned directly because it is an optional and readInt takes an int; an absent
// key keeps the current batch size and never clears it.
void FitHyperParams::load(const JsonWrapper& json)
{
  const JsonSubtree root = json.getRoot();
  FitHyperParams res = *this;
  if (root.doesChildExist("fitBatchSize"))
    res.fitBatchSize = root.getInt("fitBatchSize");
  readDouble(root, "learningRate", res.learningRate);
  readInt(root, "numberOfIterations", res.numberOfIterations);
  readInt(root, "numberOfEpochs", res.numberOfEpochs);
  *this = res;
}

// Layout: iterations, epochs, learning rate, a presence flag, then the batch size only when the
// flag is true.
void FitHyperParams::saveBin(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, numberOfIterations);
  BinIoUtils::writeInt32(out, numberOfEpochs);
  BinIoUtils::writeDouble(out, learningRate);
  BinIoUtils::writeBool(out, fitBatchSize.has_value());
  if (fitBatchSize.has_value())
    BinIoUtils::writeInt32(out, *fitBatchSize);
}

// res starts from defaults, so a false presence flag leaves fitBatchSize empty instead of keeping
// the old value. The stream is checked once after all reads, and a failure throws before *this
// changes.
void FitHyperParams::loadBin(std::istream& in)
{
  FitHyperParams res;
  res.numberOfIterations = BinIoUtils::readInt32(in);
  res.numberOfEpochs = BinIoUtils::readInt32(in);
  res.learningRate = BinIoUtils::readDouble(in);
  if (BinIoUtils::readBool(in))
    res.fitBatchSize = BinIoUtils::readInt32(in);
  if (!in)
    throw std::runtime_error(
      "Input stream is corrupt: fit hyper-parameters are truncated");
  *this = res;
}

void PlainModelHyperParams::load(const JsonWrapper& json)
{
  // Function-local statics, built on first use; they are the only JSON names accepted for the two
  // enum keys.
  static const std::map<std::string, LRActivationType> activations = {
    {"sigmoid_poly_3_approximation", LRActivationType::SIGMOID_POLY_3},
    {"sigmoid_poly_7_approximation", LRActivationType::SIGMOID_POLY_7},
    {"sigmoid_poly_9_approximation", LRActivationType::SIGMOID_POLY_9},
    {"sign", LRActivationType::SIGN},
    {"none", LRActivationType::NONE}};
  static const std::map<std::string, LRDistribution> distributions = {
    {"unknown", LR_UNKNOWN_DISTRIBUTION},
    {"uniform", LR_UNIFORM_DISTRIBUTION},
    {"normal", LR_NORMAL_DISTRIBUTION}};

  const JsonSubtree root = json.getRoot();
  // Starting from *this lets the JSON overlay the existing values rather than the defaults.
  PlainModelHyperParams res = *this;
  readBool(root, "verbose", res.verbose);
  readBool(root, "trainable", res.trainable);
  readBool(root, "initRandomWeights", res.initRandomWeights);
  readDouble(root, "minRandValue", res.minRandValue);
  readDouble(root, "maxRandValue", res.maxRandValue);
  readDouble(root, "sparseRate", res.sparseRate);
  // The fit keys sit at the same top level as the other keys, so the whole document is passed on
  // and not a child of it.
  res.fitHyperParams.load(json);
  readInt(root, "numberOfFeatures", res.numberOfFeatures);
  if (root.doesChildExist("modelSubclass"))
    res.modelSubclass = root.getString("modelSubclass");
  if (root.doesChildExist("logisticRegressionActivation"))
    res.logisticRegressionActivation =
      readName(root, "logisticRegressionActivation", activations);
  readBool(root, "negateSigmoidInput", res.negateSigmoidInput);
  readInt(root, "numberOfClasses", res.numberOfClasses);
  readBool(root, "useLinearRegressionEstimator",
           res.useLinearRegressionEstimator);
  if (root.doesChildExist("linearRegressionDistributionX"))
    res.linearRegressionDistributionX =
      readName(root, "linearRegressionDistributionX", distributions);
  readDouble(root, "linearRegressionMinX", res.linearRegressionMinX);
  readDouble(root, "linearRegressionMaxX", res.linearRegressionMaxX);
  readDouble(root, "linearRegressionMeanX", res.linearRegressionMeanX);
  readDouble(root, "linearRegressionStdX", res.linearRegressionStdX);
  readInt(root, "inverseApproximationPrecision",
          res.inverseApproximationPrecision);
  readInt(root, "p", res.p);
  readInt(root, "d", res.d);
  readInt(root, "q", res.q);
  readInt(root, "numValuesUsedForPrediction", res.numValuesUsedForPrediction);
  readInt(root, "numSamples", res.numSamples);
  readDouble(root, "mu", res.mu);
  // A present "phi" replaces the whole list; readNumbers throws before res.phi changes.
  if (root.doesChildExist("phi"))
    res.phi = readNumbers(root.getChild("phi"), "phi");
  readDouble(root, "theta1", res.theta1);
  readDouble(root, "varw", res.varw);
  readInt(root, "numCenters", res.numCenters);
  readDouble(root, "featuresScaleTarget", res.featuresScaleTarget);
  readInt(root, "featuresBinSize", res.featuresBinSize);
  // Each element must itself be an array of at least two numbers, read as (minimum, maximum);
  // extra numbers are ignored. For example [[0,1],[5,9,3]] gives (0,1),(5,9), while [[4]] throws
  // with "1 number(s)".
  if (root.doesChildExist("featureRanges")) {
    const JsonSubtree node = root.getChild("featureRanges");
    if (!isArray(node))
      throw std::runtime_error("Hyperparameters \"featureRanges\" attribute "
                               "must be an array of arrays of numbers");
    // res began as a copy of *this, so the old ranges are dropped before the new ones are
    // appended.
    res.featureRanges.clear();
    for (const JsonSubtree& elem : node.getArrayChild("")) {
      const std::vector<double> range = readNumbers(elem, "featureRanges");
      if (range.size() < 2)
        throw std::runtime_error(
          "Hyperparameters \"featureRanges\" attribute: every element must "
          "hold a minimum and a maximum, an element with " +
          std::to_string(range.size()) + " number(s) was given");
      res.featureRanges.emplace_back(range[0], range[1]);
    }
  }
  readInt(root, "gRep", res.gRep);
  readInt(root, "fRep", res.fRep);
  readInt(root, "numberOfCachedNodes", res.numberOfCachedNodes);
  readBool(root, "storeThresholds", res.storeThresholds);
  readBool(root, "roundBeforeStoringThresholds",
           res.roundBeforeStoringThresholds);
  readBool(root, "modelSpecifiedFixedBatchSize",
           res.modelSpecifiedFixedBatchSize);
  readBool(root, "plainPolyActivationCoeffsInEncryptedNn",
           res.plainPolyActivationCoeffsInEncryptedNn);
  readBool(root, "plainBatchNormInEncryptedNn",
           res.plainBatchNormInEncryptedNn);
  readDouble(root, "amlDelta", res.amlDelta);
  readDouble(root, "amlIterations", res.amlIterations);
  readInt(root, "numAccounts", res.numAccounts);
  *this = std::move(res);
}

// The whole stream is parsed as JSON before any field is read.
void PlainModelHyperParams::load(std::istream& in)
{
  JsonWrapper json;
  json.load(in);
  load(json);
}

void PlainModelHyperParams::load(const std::string& fileName)
{
  std::ifstream in = FileUtils::openIfstream(
    fileName, std::ios::binary, std::ios::badbit | std::ios::failbit);
  load(in);
}

// The binary order differs from the JSON order; for example numberOfCachedNodes and the two
// threshold flags come last here. Enums are written as their int values.
void PlainModelHyperParams::saveBin(std::ostream& out) const
{
  BinIoUtils::writeBool(out, verbose);
  BinIoUtils::writeBool(out, trainable);
  BinIoUtils::writeBool(out, initRandomWeights);
  BinIoUtils::writeDouble(out, minRandValue);
  BinIoUtils::writeDouble(out, maxRandValue);
  BinIoUtils::writeDouble(out, sparseRate);
  fitHyperParams.saveBin(out);
  BinIoUtils::writeInt32(out, numberOfFeatures);
  BinIoUtils::writeString(out, modelSubclass);
  BinIoUtils::writeInt32(out, static_cast<int>(logisticRegressionActivation));
  BinIoUtils::writeBool(out, negateSigmoidInput);
  BinIoUtils::writeInt32(out, numberOfClasses);
  BinIoUtils::writeBool(out, useLinearRegressionEstimator);
  BinIoUtils::writeInt32(out, static_cast<int>(linearRegressionDistributionX));
  BinIoUtils::writeDouble(out, linearRegressionMinX);
  BinIoUtils::writeDouble(out, linearRegressionMaxX);
  BinIoUtils::writeDouble(out, linearRegressionMeanX);
  BinIoUtils::writeDouble(out, linearRegressionStdX);
  // loadBin reads these six ints through pointers listed in this same order.
  for (int v : {inverseApproximationPrecision, p, d, q,
                numValuesUsedForPrediction, numSamples})
    BinIoUtils::writeInt32(out, v);
  BinIoUtils::writeDouble(out, mu);
  BinIoUtils::writeDoubleVector(out, phi);
  BinIoUtils::writeDouble(out, theta1);
  BinIoUtils::writeDouble(out, varw);
  BinIoUtils::writeInt32(out, numCenters);
  BinIoUtils::writeDouble(out, featuresScaleTarget);
  BinIoUtils::writeInt32(out, featuresBinSize);
  BinIoUtils::writeInt32(out, gRep);
  BinIoUtils::writeInt32(out, fRep);
  // The count comes first so that loadBin knows how many pairs follow.
  BinIoUtils::writeSizeT(out, featureRanges.size());
  for (const auto& range : featureRanges) {
    BinIoUtils::writeDouble(out, range.first);
    BinIoUtils::writeDouble(out, range.second);
  }
  BinIoUtils::writeBool(out, modelSpecifiedFixedBatchSize);
  BinIoUtils::writeBool(out, plainPolyActivationCoeffsInEncryptedNn);
  BinIoUtils::writeBool(out, plainBatchNormInEncryptedNn);
  BinIoUtils::writeDouble(out, amlDelta);
  BinIoUtils::writeDouble(out, amlIterations);
  BinIoUtils::writeInt32(out, numAccounts);
  BinIoUtils::writeInt32(out, numberOfCachedNodes);
  BinIoUtils::writeBool(out, storeThresholds);
  BinIoUtils::writeBool(out, roundBeforeStoringThresholds);
}

void PlainModelHyperParams::loadBin(std::istream& in)
{
  // Throws once the stream has failed; it is called after each group of reads and before any value
  // read so far is used as a count or checked as an enum.
  auto truncated = [&in] {
    if (!in)
      throw std::runtime_error(
        "Input stream is corrupt: plain model hyper-parameters are "
        "truncated");
  };
  // Default-constructed, so every field comes from the stream and nothing is kept from *this.
  PlainModelHyperParams res;
  res.verbose = BinIoUtils::readBool(in);
  res.trainable = BinIoUtils::readBool(in);
  res.initRandomWeights = BinIoUtils::readBool(in);
  res.minRandValue = BinIoUtils::readDouble(in);
  res.maxRandValue = BinIoUtils::readDouble(in);
  res.sparseRate = BinIoUtils::readDouble(in);
  res.fitHyperParams.loadBin(in);
  res.numberOfFeatures = BinIoUtils::readInt32(in);
  truncated();
  // The string length is bounded by MAX_STRING_LENGTH (10240).
  res.modelSubclass = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  const int activation = BinIoUtils::readInt32(in);
  res.negateSigmoidInput = BinIoUtils::readBool(in);
  res.numberOfClasses = BinIoUtils::readInt32(in);
  res.useLinearRegressionEstimator = BinIoUtils::readBool(in);
  const int distribution = BinIoUtils::readInt32(in);
  // Checking the stream first reports a short stream as truncated rather than as an unknown enum
  // value.
  truncated();
  // The int must lie between SIGMOID_POLY_3 and NONE (0 to 4) before it is cast; for example 7
  // throws, so no unlisted enum value is stored.
  if (activation < static_cast<int>(LRActivationType::SIGMOID_POLY_3) ||
      activation > static_cast<int>(LRActivationType::NONE))
    throw std::runtime_error(
      "Input stream is corrupt: unknown logistic regression activation " +
      std::to_string(activation));
  // Same range check for the distribution, bounded by its first and last enumerators.
  if (distribution < LR_UNKNOWN_DISTRIBUTION ||
      distribution > LR_NORMAL_DISTRIBUTION)
    throw std::runtime_error(
      "Input stream is corrupt: unknown linear regression distribution " +
      std::to_string(distribution));
  res.logisticRegressionActivation =
    static_cast<LRActivationType>(activation);
  res.linearRegressionDistributionX =
    static_cast<LRDistribution>(distribution);
  res.linearRegressionMinX = BinIoUtils::readDouble(in);
  res.linearRegressionMaxX = BinIoUtils::readDouble(in);
  res.linearRegressionMeanX = BinIoUtils::readDouble(in);
  res.linearRegressionStdX = BinIoUtils::readDouble(in);
  // Pointers in the same order as the list in saveBin.
  for (int* v : {&res.inverseApproximationPrecision, &res.p, &res.d, &res.q,
                 &res.numValuesUsedForPrediction, &res.numSamples})
    *v = BinIoUtils::readInt32(in);
  res.mu = BinIoUtils::readDouble(in);
  truncated();
  // phi may hold at most MAX_LIST_LENGTH (100000) numbers.
  res.phi = BinIoUtils::readDoubleVector(in, MAX_LIST_LENGTH);
  res.theta1 = BinIoUtils::readDouble(in);
  res.varw = BinIoUtils::readDouble(in);
  res.numCenters = BinIoUtils::readInt32(in);
  res.featuresScaleTarget = BinIoUtils::readDouble(in);
  res.featuresBinSize = BinIoUtils::readInt32(in);
  res.gRep = BinIoUtils::readInt32(in);
  res.fRep = BinIoUtils::readInt32(in);
  truncated();
  // The count is bounded by MAX_LIST_LENGTH and the stream is checked before the loop, so a
  // corrupt count cannot drive the loop.
  const size_t numRanges = BinIoUtils::readSizeTChecked(in, MAX_LIST_LENGTH);
  truncated();
  for (size_t i = 0; i < numRanges; ++i) {
    const double lo = BinIoUtils::readDouble(in);
    const double hi = BinIoUtils::readDouble(in);
    // Each pair is checked before it is appended, so a short stream stops at the first incomplete
    // pair.
    truncated();
    res.featureRanges.emplace_back(lo, hi);
  }
  res.modelSpecifiedFixedBatchSize = BinIoUtils::readBool(in);
  res.plainPolyActivationCoeffsInEncryptedNn = BinIoUtils::readBool(in);
  res.plainBatchNormInEncryptedNn = BinIoUtils::readBool(in);
  res.amlDelta = BinIoUtils::readDouble(in);
  res.amlIterations = BinIoUtils::readDouble(in);
  res.numAccounts = BinIoUtils::readInt32(in);
  res.numberOfCachedNodes = BinIoUtils::readInt32(in);
  res.storeThresholds = BinIoUtils::readBool(in);
  res.roundBeforeStoringThresholds = BinIoUtils::readBool(in);
  // This last check covers the trailing fields; only after it does res replace *this.
  truncated();
  *this = std::move(res);
}

} // namespace tilecrypt
