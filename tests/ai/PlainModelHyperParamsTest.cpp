// Model hyper-parameters: JSON and binary forms.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "ai/AiTestUtils.h"
#include "ai/PlainModelHyperParams.h"
#include "hebase/utils/JsonWrapper.h"

using namespace tilecrypt;

namespace {

/// Every field set away from its default.
PlainModelHyperParams fullySet()
{
  // Because every field differs from its default, a field that load skips changes the binary form.
  PlainModelHyperParams hp;
  hp.verbose = true;
  hp.trainable = true;
  hp.initRandomWeights = true;
  hp.minRandValue = -2;
  hp.maxRandValue = 3;
  hp.sparseRate = 0.25;
  hp.fitHyperParams.fitBatchSize = 32;
  hp.fitHyperParams.learningRate = 0.01;
  hp.fitHyperParams.numberOfIterations = 7;
  hp.fitHyperParams.numberOfEpochs = 3;
  hp.numberOfFeatures = 12;
  hp.modelSubclass = "bert";
  hp.logisticRegressionActivation = LRActivationType::SIGN;
  hp.negateSigmoidInput = true;
  hp.numberOfClasses = 5;
  hp.useLinearRegressionEstimator = false;
  hp.linearRegressionDistributionX = LR_NORMAL_DISTRIBUTION;
  hp.linearRegressionMinX = -1;
  hp.linearRegressionMaxX = 4;
  hp.linearRegressionMeanX = 0.5;
  hp.linearRegressionStdX = 2;
  hp.inverseApproximationPrecision = 9;
  hp.p = 3;
  hp.d = 1;
  hp.q = 2;
  hp.numValuesUsedForPrediction = 6;
  hp.numSamples = 100;
  hp.mu = 0.1;
  hp.phi = {0.5, 0.2};
  hp.theta1 = 0.3;
  hp.varw = 0.7;
  hp.numCenters = 4;
  hp.featuresScaleTarget = 250;
  hp.featuresBinSize = 8;
  hp.gRep = 5;
  hp.fRep = 2;
  hp.featureRanges = {{0, 10}, {-1, 1}};
  hp.numberOfCachedNodes = 3;
  hp.storeThresholds = true;
  hp.roundBeforeStoringThresholds = true;
  hp.modelSpecifiedFixedBatchSize = true;
  hp.plainPolyActivationCoeffsInEncryptedNn = true;
  hp.plainBatchNormInEncryptedNn = true;
  hp.amlDelta = 0.75;
  hp.amlIterations = 4;
  hp.numAccounts = 20;
  return hp;
}

/// The binary form, as a comparable text of every field.
std::string binOf(const PlainModelHyperParams& hp)
{
  // Comparing binary forms as strings stands in for comparing every field.
  std::ostringstream out;
  hp.saveBin(out);
  return out.str();
}

// The second feature range carries a third number, 99, which fullySet lacks, and unknownKey has no
// field. Both are ignored, since the loaded object saves like fullySet.
const char* const FULL_JSON = R"({
  "verbose": true, "trainable": true, "initRandomWeights": true,
  "minRandValue": -2, "maxRandValue": 3, "sparseRate": 0.25,
  "fitBatchSize": 32, "learningRate": 0.01, "numberOfIterations": 7,
  "numberOfEpochs": 3, "numberOfFeatures": 12, "modelSubclass": "bert",
  "logisticRegressionActivation": "sign", "negateSigmoidInput": true,
  "numberOfClasses": 5, "useLinearRegressionEstimator": false,
  "linearRegressionDistributionX": "normal", "linearRegressionMinX": -1,
  "linearRegressionMaxX": 4, "linearRegressionMeanX": 0.5,
  "linearRegressionStdX": 2, "inverseApproximationPrecision": 9,
  "p": 3, "d": 1, "q": 2, "numValuesUsedForPrediction": 6,
  "numSamples": 100, "mu": 0.1, "phi": [0.5, 0.2], "theta1": 0.3,
  "varw": 0.7, "numCenters": 4, "featuresScaleTarget": 250,
  "featuresBinSize": 8, "featureRanges": [[0, 10], [-1, 1, 99]],
  "gRep": 5, "fRep": 2, "numberOfCachedNodes": 3, "storeThresholds": true,
  "roundBeforeStoringThresholds": true,
  "modelSpecifiedFixedBatchSize": true,
  "plainPolyActivationCoeffsInEncryptedNn": true,
  "plainBatchNormInEncryptedNn": true, "amlDelta": 0.75,
  "amlIterations": 4, "numAccounts": 20, "unknownKey": 1
})";

} // namespace

TEST(PlainModelHyperParamsTest, Defaults)
{
  PlainModelHyperParams hp;
  EXPECT_EQ(hp.amlIterations, 1);
  EXPECT_EQ(hp.logisticRegressionActivation, LRActivationType::DEFAULT);
  EXPECT_TRUE(std::isnan(hp.mu));
  EXPECT_EQ(hp.numberOfCachedNodes, 10);
  // 206 bytes of the original form, plus the tree-model settings it lacked.
  EXPECT_EQ(binOf(hp).size(), 206u + 4 + 1 + 1);
}

TEST(PlainModelHyperParamsTest, JsonSetsEveryKeyAndLoadsReplaceLists)
{
  PlainModelHyperParams hp;
  std::istringstream in(FULL_JSON);
  // Loading this document sets each field exactly as fullySet does.
  hp.load(in);
  EXPECT_EQ(binOf(hp), binOf(fullySet()));

  // Loading the same document again gives the same object: the lists are
  // replaced, not appended to.
  std::istringstream again(FULL_JSON);
  // Loading the same document again replaces phi and featureRanges instead of appending, so each
  // still has 2 elements.
  hp.load(again);
  EXPECT_EQ(hp.featureRanges.size(), 2u);
  EXPECT_EQ(hp.phi.size(), 2u);
  EXPECT_EQ(binOf(hp), binOf(fullySet()));

  // An empty document changes nothing.
  JsonWrapper empty;
  // An empty document sets no field: it leaves a fully set object unchanged and a fresh object at
  // its defaults.
  empty.load(std::string("{}"));
  hp.load(empty);
  EXPECT_EQ(binOf(hp), binOf(fullySet()));
  PlainModelHyperParams fresh;
  fresh.load(empty);
  EXPECT_EQ(binOf(fresh), binOf(PlainModelHyperParams()));
}

TEST(PlainModelHyperParamsTest, JsonFile)
{
  // The file is written in the working directory before it is loaded by name.
  const std::string name = "hyper_params_test.json";
  {
    std::ofstream out(name);
    out << FULL_JSON;
  }
  PlainModelHyperParams hp;
  hp.load(name);
  EXPECT_EQ(binOf(hp), binOf(fullySet()));
  EXPECT_EQ(errorOf([&] { hp.load(std::string("no_such_file.json")); }),
            "Failed to open file no_such_file.json");
}

TEST(PlainModelHyperParamsTest, RefusedJsonLeavesTheObjectUnchanged)
{
  struct Case
  {
    std::string text;
    std::string message;
  };
  // Enumeration names are matched in lower case only, so SIGN is refused where sign is accepted. A
  // non-integer number such as 2.5 is refused as an integer. A range needs at least two numbers. A
  // non-array element gives the array-of-numbers message.
  const std::vector<Case> cases = {
    {R"({"verbose": false, "logisticRegressionActivation": "SIGN"})",
     "Hyperparameters \"logisticRegressionActivation\" attribute has an "
     "invalid value: SIGN"},
    {R"({"linearRegressionDistributionX": "gauss"})",
     "Hyperparameters \"linearRegressionDistributionX\" attribute has an "
     "invalid value: gauss"},
    {R"({"verbose": false, "numberOfFeatures": "many"})",
     "No integer exists under the specified key: numberOfFeatures"},
    {R"({"fitBatchSize": 2.5})",
     "No integer exists under the specified key: fitBatchSize"},
    {R"({"trainable": {"a": 1}})",
     "No Boolean exists under the specified key: trainable"},
    {R"({"mu": "x"})", "No double exists under the specified key: mu"},
    {R"({"phi": 3})",
     "Hyperparameters \"phi\" attribute must be an array of numbers"},
    {R"({"phi": [1, "a"]})",
     "Hyperparameters \"phi\" attribute must be an array of numbers"},
    {R"({"featureRanges": [[0, 1], [2]]})",
     "Hyperparameters \"featureRanges\" attribute: every element must hold "
     "a minimum and a maximum, an element with 1 number(s) was given"},
    {R"({"featureRanges": [[0, 1], 5]})",
     "Hyperparameters \"featureRanges\" attribute must be an array of "
     "numbers"},
  };
  // Each case starts from fullySet. The ones that set verbose to false before a bad key show that
  // a refused document changes no field.
  for (const Case& c : cases) {
    PlainModelHyperParams hp = fullySet();
    std::istringstream in(c.text);
    EXPECT_EQ(errorOf([&] { hp.load(in); }), c.message) << c.text;
    EXPECT_EQ(binOf(hp), binOf(fullySet())) << c.text;
  }
  PlainModelHyperParams hp;
  std::istringstream sign(R"({"logisticRegressionActivation": "sign"})");
  hp.load(sign);
  // Accepting lower-case sign pins the integer value of that enumerator at 3.
  EXPECT_EQ(static_cast<int>(hp.logisticRegressionActivation), 3);
}

TEST(PlainModelHyperParamsTest, BinaryRoundTripSetsEveryField)
{
  const PlainModelHyperParams full = fullySet();
  const std::string saved = binOf(full);
  PlainModelHyperParams loaded;
  std::istringstream in(saved);
  loaded.loadBin(in);
  EXPECT_EQ(binOf(loaded), saved);
  EXPECT_EQ(loaded.numberOfCachedNodes, 3);
  EXPECT_TRUE(loaded.storeThresholds);
  EXPECT_TRUE(loaded.roundBeforeStoringThresholds);
  EXPECT_EQ(loaded.featureRanges, full.featureRanges);

  // Loading twice into one object keeps one copy of the lists; a default
  // form clears the fit batch size.
  std::istringstream again(saved);
  // A second load into the same object keeps one copy of each list.
  loaded.loadBin(again);
  EXPECT_EQ(loaded.featureRanges.size(), 2u);
  std::istringstream defaults(binOf(PlainModelHyperParams()));
  // Loading the default form clears the optional fit batch size again.
  loaded.loadBin(defaults);
  EXPECT_FALSE(loaded.fitHyperParams.fitBatchSize.has_value());
  EXPECT_EQ(binOf(loaded), binOf(PlainModelHyperParams()));

  // A truncated form or an unknown enumeration value changes nothing.
  std::string badActivation = saved;
  // The offset adds up the byte widths of the fields saved before the activation, 61 in all.
  // Writing 9 there gives an enumeration value the loader does not know.
  const size_t activationAt = 1 + 1 + 1 + 24 + 4 + 4 + 8 + 1 + 4 + 4 + 4 + 5;
  badActivation[activationAt] = 9;
  // A form one byte short, a form cut to 40 bytes and the bad activation each throw and leave the
  // target equal to full.
  for (const std::string& bad : {saved.substr(0, saved.size() - 1),
                                 saved.substr(0, 40), badActivation}) {
    PlainModelHyperParams target = full;
    std::istringstream badIn(bad);
    EXPECT_THROW(target.loadBin(badIn), std::runtime_error);
    EXPECT_EQ(binOf(target), saved);
  }
}
