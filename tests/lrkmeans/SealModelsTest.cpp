// Logistic regression and k-means once on the SEAL CKKS backend at a small
// ring: encrypted predictions within 1e-3 of the plain models, k-means labels
// equal to scikit-learn's; a model without a context compiled for insecure
// rings and run on the context it creates.
#include <gtest/gtest.h>

#include "LrKmeansTestUtils.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/EncryptedData.h"
#include "math/bootstrap/BootstrapConfig.h"

using namespace tilecrypt;
using namespace tilecrypt::lrtest;

namespace {

HeConfigRequirement sealRequirement()
{
  return HeConfigRequirement::insecure(512, 5, 40, 10);
}

SealCkksContext& sealContext()
{
  static std::shared_ptr<SealCkksContext> he = [] {
    auto ctx = std::make_shared<SealCkksContext>();
    ctx->init(sealRequirement());
    return ctx;
  }();
  return *he;
}

std::shared_ptr<const DoubleTensor> runThrough(const HeModel& model,
                                               const PlainModel::Tensors& x)
{
  const ModelIoEncoder io = model.createModelIoEncoder();
  EncryptedData in(sealContext()), out(sealContext());
  io.encodeEncrypt(in, x);
  model.predict(out, in);
  return io.decryptDecodeOutput(out);
}

} // namespace

TEST(SealModelsTest, LogisticRegressionAndKMeansPredictAsThePlainModels)
{
  const Expected lr("lr_expected.json");
  const auto x = lr.matrix("samples");
  PlainModelHyperParams hp;
  hp.logisticRegressionActivation = LRActivationType::SIGMOID_POLY_3;
  LogisticRegressionPlain plainLr;
  plainLr.initFromFiles(hp, {fixture("lr.json")});
  LogisticRegression heLr(sealContext());
  heLr.encodeEncrypt(plainLr, HeProfile::createForTest(
                                sealRequirement(), TTShape({8, 1, 64}),
                                "DEFAULT", 2, true, false, NONE, false,
                                "SEAL_CKKS"));
  EXPECT_LT(maxDiff(*runThrough(heLr, {x}),
                    plainLr.predict({x}).at(0)->getFlattened(false)),
            1e-3);

  const Expected km("kmeans_expected.json");
  KMeansPlain plainKm;
  plainKm.initFromFiles({}, {fixture("kmeans.csv")});
  KMeans heKm(sealContext());
  heKm.encodeEncrypt(plainKm, HeProfile::createForTest(
                                sealRequirement(), TTShape({4, 4, 32}),
                                "DEFAULT", 2, true, false, NONE, false,
                                "SEAL_CKKS"));
  EXPECT_EQ(maxDiff(*runThrough(heKm, {km.matrix("samples")}),
                    km.list("predict")),
            0.0);
}

TEST(SealModelsTest, TrainedModelSwitchesToPredictModeWithBootstrapping)
{
  // Bootstrapping of 30 Chebyshev coefficients (precise to about 1e-4) from
  // chain index 0 back to 6, automatic: the tile operations refresh what
  // reaches chain index 0 during training and prediction.
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 24, 50, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  BootstrapConfig bs;
  bs.nT = 30;
  bs.storeEncMatrices = false;
  bs.minChainIndexForBootstrapping = 0;
  bs.targetChainIndex = 6;
  req.bootstrapConfig = bs;
  SealCkksContext he;
  he.init(req);

  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.initRandomWeights = true;
  hp.numberOfFeatures = 5;
  hp.logisticRegressionActivation = LRActivationType::SIGMOID_POLY_3;
  hp.fitHyperParams.fitBatchSize = 8;
  hp.fitHyperParams.learningRate = 0.5;
  LogisticRegressionPlain plain;
  plain.init(hp, {}, {});
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{8, 5});
  x->initRandom(-1, 1, 0);
  const auto y = column({1, 0, 0, 1, 1, 1, 0, 0});

  LogisticRegression model(he);
  model.encodeEncrypt(plain, HeProfile::createForTest(
                               req, TTShape({8, 1, 64}), "FITMODE", 0, true,
                               false, NONE, false, "SEAL_CKKS"));
  const ModelIoEncoder io = model.createModelIoEncoder();
  EncryptedData in(he);
  io.encodeEncrypt(in, {x, y});
  model.fit(in);
  plain.fit({x, y});
  const auto trained =
    std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
  EXPECT_LT(maxDiff(trained->getWeights(),
                    plain.getWeights().getFlattened(false)),
            1e-3);

  model.switchToPredictMode();
  const ModelIoEncoder predictIo = model.createModelIoEncoder();
  EncryptedData xs(he), out(he);
  predictIo.encodeEncrypt(xs, {x});
  model.predict(out, xs);
  EXPECT_LT(maxDiff(*predictIo.decryptDecodeOutput(out),
                    trained->predict({x}).at(0)->getFlattened(false)),
            1e-3);
}

TEST(SealModelsTest, ModelWithoutAContextCompilesForInsecureRingsAndCreatesOne)
{
  // Security 0 lets the profile optimizer consider rings the SEAL cost model
  // has no sizes for at the model's depth (512 slots reach chain index 2
  // only): it passes over them instead of failing.
  const Expected e("lr_expected.json");
  const auto x = e.matrix("samples");
  PlainModelHyperParams hp;
  hp.logisticRegressionActivation = LRActivationType::SIGMOID_POLY_3;
  LogisticRegressionPlain plain;
  plain.initFromFiles(hp, {fixture("lr.json")});

  LogisticRegression model;
  EXPECT_FALSE(model.hasHeContext());
  const std::string noContext =
    "LogisticRegression has no HE context: it was constructed without one "
    "and gets its own when encoded from files or streams.";
  try {
    model.encodeEncrypt(plain, HeProfile::createForTest(
                                 sealRequirement(), TTShape({8, 1, 64}),
                                 "DEFAULT", 2, true, false, NONE, false,
                                 "SEAL_CKKS"));
    ADD_FAILURE() << "expected a refusal";
  } catch (const std::runtime_error& err) {
    EXPECT_EQ(err.what(), noContext);
  }
  EXPECT_FALSE(model.isInitialized());

  HeRunRequirements req;
  req.setHeContextOptions({std::make_shared<SealCkksContext>()});
  req.setNotSecure();
  req.optimizeForBatchSize(16);
  model.encodeEncrypt({fixture("lr.json")}, req, hp);
  ASSERT_TRUE(model.hasHeContext());
  EXPECT_EQ(&model.getHeContext(), model.getCreatedHeContext().get());
  EXPECT_EQ(model.getProfile().getHeConfigRequirement().securityLevel, 0);
  const ModelIoEncoder io = model.createModelIoEncoder();
  EncryptedData in(model.getHeContext()), out(model.getHeContext());
  io.encodeEncrypt(in, {x});
  model.predict(out, in);
  EXPECT_LT(maxDiff(*io.decryptDecodeOutput(out),
                    plain.predict({x}).at(0)->getFlattened(false)),
            1e-3);
}
