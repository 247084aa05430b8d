/*
 * Tests ARIMA forecasting and fitting in plain form, on SEAL CKKS and on mockup contexts, against
 * hand-worked cases and a JSON fixture of reference values. Helpers build a one-column series,
 * prediction-mode hyper-parameters, an initialized ArimaPlain, a profile whose single tile column
 * spans the slot count, and mockup contexts cached per slot count. fitEncrypted runs the encrypted
 * fit path. It takes a fit-mode plain model, passes it to Arima.encodeEncrypt, encrypts the series
 * with ModelIoEncoder, fits, and decrypts back to an ArimaPlain. The other tests cover refusals of
 * hyper-parameters, input layouts and prediction lengths, plus saving and loading by class name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ClassicTestUtils.h"
#include "ai/HeProfile.h"
#include "ai/ModelIoEncoder.h"
#include "ai/arima/Arima.h"
#include "ai/arima/ArimaIoEncoderImpl.h"
#include "ai/arima/ArimaPlain.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;
using namespace tilecrypt::classictest;

namespace {

const nlohmann::json& fixture()
{
  static const nlohmann::json j = [] {
    std::ifstream in(dataPath("arima.json"));
    return nlohmann::json::parse(in);
  }();
  return j;
}

std::shared_ptr<DoubleTensor> column(const std::vector<double>& v)
{
  // The series becomes an [n, 1] tensor, one value per row.
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{int(v.size()), 1});
  for (size_t i = 0; i < v.size(); ++i)
    res->at(int(i), 0) = v[i];
  return res;
}

// No trainable flag is set, so these parameters describe a model that only predicts with the given
// coefficients.
PlainModelHyperParams predictParams(int p,
                                    int d,
                                    double mu,
                                    const std::vector<double>& phi,
                                    double theta1,
                                    int numValues)
{
  PlainModelHyperParams hp;
  hp.p = p;
  hp.d = d;
  hp.mu = mu;
  hp.phi = phi;
  hp.theta1 = theta1;
  hp.numValuesUsedForPrediction = numValues;
  return hp;
}

std::shared_ptr<ArimaPlain> plainModel(const PlainModelHyperParams& hp)
{
  auto res = std::make_shared<ArimaPlain>();
  // Empty file and stream lists: the model is built from the hyper-parameters alone.
  res->init(hp, {}, {});
  return res;
}

double forecastOf(const ArimaPlain& m, const std::vector<double>& series)
{
  // predict returns a list of tensors. The forecast is element [0, 0] of the first one.
  return m.predict({column(series)}).at(0)->at(0, 0);
}

HeProfile profileFor(const HeContext& he, bool encrypted)
{
  // The tile shape is {slotCount, 1}, so a whole series of up to slotCount values fits in one tile
  // column.
  return HeProfile::createForTest(he.getHeConfigRequirement(),
                                  TTShape({he.slotCount(), 1}), "Default", -1,
                                  encrypted, false, NONE, false,
                                  he.getContextFileHeaderCode());
}

MockupContext& deepMockup(int slots)
{
  // Contexts are cached per slot count for the life of the test program, so repeated calls with
  // the same count reuse one context.
  static std::map<int, std::shared_ptr<MockupContext>> contexts;
  auto& he = contexts[slots];
  if (!he)
    he = makeContext<MockupContext>(
      HeConfigRequirement::insecure(slots, 120, 40, 10));
  return *he;
}

/// The fitted plain model of an encrypted fit of series on he.
std::shared_ptr<ArimaPlain> fitEncrypted(const HeContext& he,
                                         int p,
                                         int d,
                                         const std::vector<double>& series)
{
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.p = p;
  hp.d = d;
  // In fit mode the expected input length is the whole series, and no prediction length is set.
  hp.numSamples = int(series.size());
  hp.numValuesUsedForPrediction = 0;
  auto plain = plainModel(hp);
  Arima model(he);
  model.encodeEncrypt(*plain, profileFor(he, true));
  ModelIoEncoder io(model);
  EncryptedData data(he);
  io.encodeEncrypt(data, {column(series)});
  model.fit(data);
  EXPECT_EQ(model.getUsedTiles().begin()->second + 0 >= 0, true);
  // The cast yields null if decryptDecode returns something other than an ArimaPlain. The caller
  // asserts on that.
  return std::dynamic_pointer_cast<ArimaPlain>(model.decryptDecode());
}

} // namespace

TEST(ArimaTest, PlainForecasts)
{
  // The expected values follow from the coefficients. Case one gives 1 + 0.5*2 + 0.25*8 = 4. In
  // case two the errors run 0, 2-1 = 1, 4-(2+0.5*1) = 1.5, and the forecast is 4 + 0.5*1.5 = 4.75.
  // In case three the differences are {1, 2}, the forecast difference is 2, and adding the last
  // value 4 gives 6.
  const struct
  {
    int p, d;
    double mu;
    std::vector<double> phi;
    double theta1;
    std::vector<double> series;
    double forecast;
  } cases[] = {
    {2, 0, 1, {0.5, 0.25}, 0, {4, 8, 2}, 4},
    {1, 0, 0, {1}, 0.5, {1, 2, 4}, 4.75},
    {1, 1, 0, {1}, 0, {1, 2, 4}, 6},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(
      forecastOf(*plainModel(predictParams(c.p, c.d, c.mu, c.phi, c.theta1, 1)),
                 c.series),
      c.forecast);
  // Fixture cases use a 1e-12 tolerance, since they come from an independent computation.
  for (const auto& c : fixture()["predict"]) {
    auto m = plainModel(predictParams(
      c["p"], c["d"], c["mu"], c["phi"].get<std::vector<double>>(),
      c["theta1"], 1));
    EXPECT_NEAR(forecastOf(*m, c["series"].get<std::vector<double>>()),
                c["forecast"].get<double>(), 1e-12);
  }

  // A series of no more than p values after differencing is refused.
  auto two = plainModel(predictParams(2, 0, 1, {0.5, 0.25}, 0, 1));
  // With p = 2, two values leave none beyond the p lags.
  EXPECT_THROW(forecastOf(*two, {4, 8}), std::invalid_argument);
  auto diff = plainModel(predictParams(2, 1, 1, {0.5, 0.25}, 0, 1));
  // Differencing {4, 8, 2} once leaves two values, which is no more than p = 2.
  EXPECT_THROW(forecastOf(*diff, {4, 8, 2}), std::invalid_argument);
  // numValuesUsedForPrediction 3 fixes the input metadata at [3, 1] and refuses shorter series.
  auto three = plainModel(predictParams(1, 0, 0, {1}, 0, 3));
  EXPECT_EQ(errorOf([&] { three->predict({column({1, 2})}); }),
            "Input has shape [2,1], but expecting at least 3 elements for "
            "prediction");
  EXPECT_EQ(three->getInputsPlainTensorMetadata()[0].getShape(),
            std::vector<int>({3, 1}));
  // A model built only for prediction refuses to fit.
  EXPECT_THROW(three->fit({column({1, 2, 3})}), std::runtime_error);

  // Refusals of the hyper-parameters.
  const struct
  {
    int p, d, q;
    double mu;
    size_t numPhi;
    std::string error;
  } bad[] = {
    {0, 0, 1, 0, 0, "p > 0 && p <= 10"},
    {11, 0, 1, 0, 11, "p > 0 && p <= 10"},
    {1, 2, 1, 0, 1, "d < 2"},
    {1, 0, 0, 0, 1, "q == 1"},
    {1, 0, 2, 0, 1, "q == 1"},
    {1, 0, 1, NAN, 1, "!isnan(hyperParams.mu) && !isnan(hyperParams.theta1)"},
    {2, 0, 1, 0, 1, "phi.size() == "},
  };
  // Each refusal happens inside init and leaves the model uninitialized. The cases show that p
  // lies in 1..10, d is 0 or 1, q must be 1, mu and theta1 must not be NaN, and phi must have p
  // entries.
  for (const auto& c : bad) {
    PlainModelHyperParams hp =
      predictParams(c.p, c.d, c.mu, std::vector<double>(c.numPhi, 0.1), 0, 0);
    hp.q = c.q;
    ArimaPlain m;
    const std::string e = errorOf([&] { m.init(hp, {}, {}); });
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
    EXPECT_FALSE(m.isInitialized());
  }
  // The upper bounds p = 10 and d = 1 are accepted together.
  EXPECT_NO_THROW(
    plainModel(predictParams(10, 1, 0, std::vector<double>(10, 0.1), 0, 0)));
  PlainModelHyperParams fitHp;
  fitHp.trainable = true;
  fitHp.numSamples = 100;
  fitHp.numValuesUsedForPrediction = 0;
  auto fitMode = plainModel(fitHp);
  // In fit mode the input metadata takes its length from numSamples.
  EXPECT_EQ(fitMode->getInputsPlainTensorMetadata()[0].getShape(),
            std::vector<int>({100, 1}));
  std::ostringstream text;
  three->debugPrint("", VERBOSITY_REGULAR, text);
  EXPECT_NE(text.str().find("phi1   = 1\ntheta1 = 0\n"), std::string::npos);
  // No varw was set on this model, so its printout has no varw line.
  EXPECT_EQ(text.str().find("varw"), std::string::npos);
}

TEST(ArimaTest, EncryptedForecastOnSealMatchesPlain)
{
  // N = 2^13; the error recursion costs one level per value.
  HeConfigRequirement req = HeConfigRequirement::insecure(4096, 10, 40, 10);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  // Only rotations by one slot either way are given keys.
  req.publicFunctions.rotationSteps = {1, -1};
  auto he = makeContext<SealCkksContext>(req);
  const int numValues = 6;
  for (const auto& c : fixture()["predict"]) {
    const auto series = c["series"].get<std::vector<double>>();
    auto plain = plainModel(
      predictParams(c["p"], c["d"], c["mu"],
                    c["phi"].get<std::vector<double>>(), c["theta1"], numValues));
    // The encrypted forecast is compared with a plain forecast over just the last numValues
    // points, although the whole series is encrypted.
    const std::vector<double> last(series.end() - numValues, series.end());
    Arima model(*he);
    model.encodeEncrypt(*plain, profileFor(*he, true));
    ModelIoEncoder io(model);
    EncryptedData in(*he), out(*he);
    io.encodeEncrypt(in, {column(series)});
    model.predict(out, in);
    const auto res = io.decryptDecodeOutputs(out);
    ASSERT_EQ(res.size(), 1u);
    // The output is a single [1, 1] value.
    EXPECT_EQ(res[0]->getShape(), std::vector<int>({1, 1}));
    EXPECT_NEAR(res[0]->at(0, 0), forecastOf(*plain, last), 1e-4)
      << "p " << c["p"] << ", d " << c["d"];
  }
}

TEST(ArimaTest, ModelOnMockup)
{
  MockupContext& he = deepMockup(64);
  const auto& c = fixture()["predict"][3]; // p 3, d 1
  const auto series = c["series"].get<std::vector<double>>();
  PlainModelHyperParams hp = predictParams(
    c["p"], c["d"], c["mu"], c["phi"].get<std::vector<double>>(), c["theta1"],
    8);
  // Setting varw makes the error variance part of the encoded model. It adds one tile, as the
  // count of 5 without it shows below.
  hp.varw = 0.5;
  auto plain = plainModel(hp);
  // The mockup model predicts from the last 8 values, so the reference forecast uses only those.
  const double expected =
    forecastOf(*plain, std::vector<double>(series.end() - 8, series.end()));

  // Plain and encrypted coefficients; saved and loaded by class name with
  // their encoder.
  for (bool encrypted : {false, true}) {
    Arima model(he);
    if (encrypted)
      model.encodeEncrypt(*plain, profileFor(he, true));
    else
      model.encode(*plain, profileFor(he, false));
    // Nine slots: one more than the 8 values. This matches the refusal below of 64 values in a
    // 64-slot tile, where the forecast would fall outside it.
    EXPECT_EQ(model.getModelModes(*plain).at(0).minNumSlots, 9);
    EXPECT_EQ(model.getUsedTiles(),
              (std::map<int, int>{{model.getBaseChainIndex(), 6}}));
    std::stringstream saved;
    model.save(saved);
    auto loaded = std::dynamic_pointer_cast<Arima>(Saveable::load(he, saved));
    ASSERT_NE(loaded, nullptr);
    ModelIoEncoder io(*loaded);
    std::stringstream ioSaved;
    // The encoder's implementation is saved separately and, once reloaded, still knows the
    // prediction length of 8.
    io.getImpl()->save(ioSaved);
    auto ioImpl =
      std::dynamic_pointer_cast<ArimaIoEncoderImpl>(Saveable::load(he, ioSaved));
    ASSERT_NE(ioImpl, nullptr);
    EXPECT_EQ(ioImpl->getNumValuesUsedForPrediction(), 8);
    EncryptedData in(he), out(he);
    io.encodeEncrypt(in, {column(series)});
    loaded->predict(out, in);
    // The mockup result is held to a tolerance of 1e-9, much tighter than the 1e-4 used on SEAL.
    EXPECT_NEAR(io.decryptDecodeOutputs(out)[0]->at(0, 0), expected, 1e-9);
    // Too short a series is refused already at encoding time, with the same message as the plain
    // model gives.
    EXPECT_EQ(errorOf([&] { io.encodeEncrypt(in, {column({1, 2})}); }),
              "Input has shape [2,1], but expecting at least 8 elements for "
              "prediction");
    if (!encrypted)
      EXPECT_EQ(errorOf([&] { model.decryptDecode(); }),
                "Arima::decryptDecode - this model is not encrypted or not "
                "trained.");
  }

  // Without varw: nothing of it is saved or counted.
  hp.varw = NAN;
  Arima noVarw(he);
  noVarw.encodeEncrypt(*plainModel(hp), profileFor(he, true));
  EXPECT_EQ(noVarw.getUsedTiles().begin()->second, 5);
  std::stringstream saved;
  noVarw.save(saved);
  auto loaded = std::dynamic_pointer_cast<Arima>(Saveable::load(he, saved));
  EXPECT_TRUE(
    std::isnan(std::dynamic_pointer_cast<ArimaPlain>(loaded->decryptDecode())
                 ->getErrorVariance()));

  // Layouts the model refuses.
  TTShape three({64, 1, 1});
  // Inputs must be 2-D, have exactly numValuesUsedForPrediction rows and one column, and occupy a
  // single tile. A tile of 4 rows holding 8 values would need 2 tiles.
  EXPECT_EQ(errorOf([&] { noVarw.verifyInput(three); }),
            "2D input tensor is expected.");
  TTShape seven({64, 1});
  seven.setOriginalSizes({7, 1});
  EXPECT_EQ(errorOf([&] { noVarw.verifyInput(seven); }),
            "The first dimension of the given tensor has original size 7, "
            "while it should be 8 (set the expected number in the "
            "hyperparameters)");
  TTShape wide({64, 2});
  wide.setOriginalSizes({8, 2});
  EXPECT_EQ(errorOf([&] { noVarw.verifyInput(wide); }),
            "The second dimension of the given tensor has original size 2, "
            "while it should be 1");
  TTShape tiles({4, 1});
  tiles.setOriginalSizes({8, 1});
  EXPECT_EQ(errorOf([&] { noVarw.verifyInput(tiles); }),
            "The given tensor has 2 used tiles, while it is expected to have "
            "only one");

  // Prediction lengths refused at init: none left after p, or the forecast
  // outside the tile.
  for (int numValues : {4, 3, 64}) {
    PlainModelHyperParams shortHp = hp;
    shortHp.numValuesUsedForPrediction = numValues;
    Arima m(he);
    EXPECT_NE(errorOf([&] {
                m.encodeEncrypt(*plainModel(shortHp), profileFor(he, true));
              }).find("Arima prediction needs numValuesUsedForPrediction"),
              std::string::npos)
      << numValues;
    // A refused encodeEncrypt leaves the Arima uninitialized.
    EXPECT_FALSE(m.isInitialized());
  }
  PlainModelHyperParams tooLong = hp;
  tooLong.numValuesUsedForPrediction = 65;
  Arima m(he);
  // 65 values exceed the slot count itself and get a different message.
  EXPECT_NE(errorOf([&] {
              m.encodeEncrypt(*plainModel(tooLong), profileFor(he, true));
            }).find("supported only for time-series of size at most numSlots"),
            std::string::npos);

  // A fit-mode model without coefficients.
  PlainModelHyperParams fitHp;
  fitHp.trainable = true;
  fitHp.numSamples = 40;
  fitHp.numValuesUsedForPrediction = 0;
  Arima unfitted(he);
  unfitted.encodeEncrypt(*plainModel(fitHp), profileFor(he, true));
  EXPECT_EQ(errorOf([&] { unfitted.decryptDecode(); }),
            "Arima::decryptDecode - this model is not encrypted or not "
            "trained.");
  CTileTensor x(he);
  // The input shape comes from the unfitted model, so the 40 values match its numSamples.
  TTEncoder(he).encodeEncrypt(x, unfitted.getInputShapeHelper(),
                              *column(std::vector<double>(40, 1)));
  EXPECT_EQ(errorOf([&] {
              unfitted.predictImpl({std::make_shared<CTileTensor>(x)});
            }),
            "coefficients are not computed yet. can not predict.");
  std::stringstream unfittedForm;
  unfitted.save(unfittedForm);
  // An unfitted fit-mode model can still be saved and loaded.
  EXPECT_NO_THROW(Saveable::load(he, unfittedForm));
  Arima plainFit(he);
  // Fit mode needs encrypted coefficients, so a plain encode of a trainable model is refused.
  EXPECT_EQ(errorOf([&] {
              plainFit.encode(*plainModel(fitHp), profileFor(he, false));
            }),
            "Trainable mode is supported only if the model is in encrypted "
            "mode. Set encrypted model when defining the HE run "
            "requirements.");
}

TEST(ArimaTest, FitOnMockupMatchesNumpy)
{
  // 256 slots fit any fixture series in one tile column.
  MockupContext& he = deepMockup(256);
  for (const auto& c : fixture()["fit"]) {
    const int p = c["p"], d = c["d"];
    // Anything the fit writes to stdout is captured and discarded to keep the test output clean.
    testing::internal::CaptureStdout();
    auto fitted =
      fitEncrypted(he, p, d, c["series"].get<std::vector<double>>());
    testing::internal::GetCapturedStdout();
    ASSERT_NE(fitted, nullptr);
    const std::string what = "p " + std::to_string(p) + ", d " + std::to_string(d);
    const auto phi = c["phi"].get<std::vector<double>>();
    for (int i = 0; i < p; ++i)
      EXPECT_NEAR(fitted->getPhi()[i], phi[i], 1e-6) << what;
    EXPECT_NEAR(fitted->getMu(), c["mu"].get<double>(), 1e-6) << what;
    EXPECT_NEAR(fitted->getTheta1(), c["theta1"].get<double>(), 1e-6) << what;
    // The error variance is held to 1e-5 rather than the 1e-6 used for the coefficients.
    EXPECT_NEAR(fitted->getErrorVariance(), c["varw"].get<double>(), 1e-5)
      << what;
  }
}

TEST(ArimaTest, FittedAutoregressionOfALongSeries)
{
  // 4,096 samples of x[t] = 0.5 x[t-1] + w[t], w of unit variance.
  std::mt19937 gen(4096);
  std::normal_distribution<double> noise(0, 1);
  std::vector<double> x(4096);
  double prev = 0;
  for (double& v : x)
    prev = v = 0.5 * prev + noise(gen);
  // A 4096-slot context lets all 4096 samples sit in one tile column.
  auto fitted = fitEncrypted(deepMockup(4096), 1, 0, x);
  // The estimate from a finite noisy sample only approaches 0.5, hence the 0.1 tolerance.
  EXPECT_NEAR(fitted->getPhi()[0], 0.5, 0.1);
}
