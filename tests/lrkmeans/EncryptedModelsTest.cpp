// The encrypted logistic regression and k-means on the mockup context:
// predictions against the plain models, encoded and encrypted weights,
// saved models, training by gradient descent and by the estimator, and the
// switch of a trained model to prediction.
#include <gtest/gtest.h>

#include <sstream>

#include "LrKmeansTestUtils.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/mockup/MockupContext.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;
using namespace tilecrypt::lrtest;

namespace {

// Checks the encrypted logistic regression and k-means on mockup contexts against their plain
// models. Each test builds a plain model and encodes or encrypts it into the HE model under an
// HeProfile made from a tile layout and a mode. It then sends samples through the model's own
// ModelIoEncoder. Training tests encrypt inputs and labels together, fit, and decrypt the model
// back to a plain one to compare weights. Every model, input and reloaded model uses one cached
// context for each flavor.
constexpr int SLOTS = 64;
// Weights are encoded at chain index DEPTH (40) and the bias at DEPTH - 1. One verbose training
// iteration is expected to end at DEPTH - 4.
constexpr int DEPTH = 40;

// Contexts and profiles are both built from this requirement. With bootstrappable set, it adds a
// minimum chain index of 1 for bootstrapping and a target chain index of 38 (DEPTH - 2).
HeConfigRequirement requirement(bool bootstrappable = false)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, DEPTH, 40, 10);
  if (bootstrappable) {
    req.bootstrappable = true;
    BootstrapConfig bs;
    bs.minChainIndexForBootstrapping = 1;
    bs.targetChainIndex = DEPTH - 2;
    req.bootstrapConfig = bs;
  }
  return req;
}

// At most one context is created and initialized for each flavor, and a function-local static
// shared_ptr owns it. Every caller gets the same object, and the reference stays valid until the
// program ends.
MockupContext& mockup(bool bootstrappable = false)
{
  static std::shared_ptr<MockupContext> plain, bs;
  std::shared_ptr<MockupContext>& he = bootstrappable ? bs : plain;
  if (!he) {
    he = std::make_shared<MockupContext>();
    he->init(requirement(bootstrappable));
  }
  return *he;
}

// The fourth argument is layout.getNumDims() - 1 in DEFAULT mode and 0 in any other mode. The
// tests see the same numbers through getBatchDim() and inputsBatchDim: 2 when predicting on {8, 1,
// 8} and 0 when fitting on {4, 1, 16}.
HeProfile profile(const TTShape& layout,
                  const std::string& mode,
                  bool encrypted,
                  bool bootstrappable = false)
{
  return HeProfile::createForTest(requirement(bootstrappable), layout, mode,
                                  mode == "DEFAULT" ? layout.getNumDims() - 1 : 0, encrypted, false,
                                  NONE, false, "Mockup_Mockup");
}

/// Encodes, or encodes and encrypts, as the profile says.
void encodeModel(HeModel& model, const PlainModel& plain, const HeProfile& prof)
{
  // Only the profile's encrypted flag chooses the path, so one loop over profiles covers both
  // weight forms.
  if (prof.getIsModelEncrypted())
    model.encodeEncrypt(plain, prof);
  else
    model.encode(plain, prof);
}

/// Encrypts inputs through the model's encoder, predicts, decrypts.
std::shared_ptr<const DoubleTensor> runThrough(const HeModel& model,
                                               const PlainModel::Tensors& x)
{
  // The encoder comes from the model, so inputs are laid out as its profile requires. For example,
  // 12 samples in two batches decode to a {12, 1} tensor.
  const HeContext& he = model.getHeContext();
  const ModelIoEncoder io = model.createModelIoEncoder();
  EncryptedData in(he), out(he);
  io.encodeEncrypt(in, x);
  model.predict(out, in);
  return io.decryptDecodeOutput(out);
}

std::shared_ptr<LogisticRegressionPlain> lrModel(LRActivationType a)
{
  PlainModelHyperParams hp;
  hp.logisticRegressionActivation = a;
  auto m = std::make_shared<LogisticRegressionPlain>();
  m->initFromFiles(hp, {fixture("lr.json")});
  return m;
}

/// A trainable model of 5 features: fit batches of 4, two per epoch.
std::shared_ptr<LogisticRegressionPlain> trainableModel(LRActivationType a)
{
  // At a batch size of 4, 8 samples make 2 batches, which matches numberOfIterations = 2. The
  // random start is shared because each test copies it into the HE model before either side
  // trains.
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.initRandomWeights = true;
  hp.numberOfFeatures = 5;
  hp.logisticRegressionActivation = a;
  hp.fitHyperParams.fitBatchSize = 4;
  hp.fitHyperParams.numberOfIterations = 2;
  hp.fitHyperParams.learningRate = 0.5;
  auto m = std::make_shared<LogisticRegressionPlain>();
  m->init(hp, {}, {});
  return m;
}

// Five features fit dimension 0, of size 8. Samples go on the last dimension, 8 per batch, so 12
// samples split as 8 + 4.
const TTShape PREDICT_LAYOUT({8, 1, 8});
// Samples go on dimension 0, 4 per batch to match fitBatchSize, and features go on dimension 2.
const TTShape FIT_LAYOUT({4, 1, 16});

} // namespace

TEST(LogisticRegressionTest, PredictsAsThePlainModel)
{
  const Expected e("lr_expected.json");
  const auto x = e.matrix("samples"); // 12 samples: batches of 8 and 4
  for (LRActivationType a :
       {LRActivationType::NONE, LRActivationType::SIGMOID_POLY_3,
        LRActivationType::SIGMOID_POLY_7, LRActivationType::SIGMOID_POLY_9})
    for (bool encrypted : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(a)) +
                   (encrypted ? " encrypted" : " encoded"));
      const auto plain = lrModel(a);
      LogisticRegression model(mockup());
      const HeProfile prof = profile(PREDICT_LAYOUT, "DEFAULT", encrypted);
      encodeModel(model, *plain, prof);
      EXPECT_EQ(model.getWeights()->isEncrypted(), encrypted);
      // Weights sit at the top chain index and the bias one level lower, one tile each, as
      // getUsedTiles() counts per chain index.
      EXPECT_EQ(model.getWeights()->getChainIndex(), DEPTH);
      EXPECT_EQ(model.getBias()->getChainIndex(), DEPTH - 1);
      EXPECT_EQ(model.getUsedTiles(),
                (std::map<int, int>{{DEPTH, 1}, {DEPTH - 1, 1}}));
      const auto got = runThrough(model, {x});
      EXPECT_EQ(got->getShape(), (std::vector<int>{12, 1}));
      EXPECT_LT(maxDiff(*got, plain->predict({x}).at(0)->getFlattened(false)),
                1e-3);
      // Only encrypted weights can be turned back into a plain model. It comes back in prediction
      // mode.
      if (encrypted) {
        const auto back = std::dynamic_pointer_cast<LogisticRegressionPlain>(
          model.decryptDecode());
        ASSERT_NE(back, nullptr);
        EXPECT_FALSE(back->isFitMode());
        EXPECT_LT(maxDiff(back->getWeights(),
                          plain->getWeights().getFlattened(false)),
                  1e-6);
      } else {
        EXPECT_EQ(errorOf([&] { model.decryptDecode(); }),
                  "LogisticRegression::decryptDecode requires encrypted "
                  "weights, while this model's weights are only encoded");
      }
    }
}

TEST(LogisticRegressionTest, SignResolvesLargeScores)
{
  // Scores of +-1000 and +-300 come out near 1 and 0.
  DoubleTensor w(std::vector<int>{2, 1, 1});
  // With bias 0 the score is 100 * x0 - 100 * x1. The rows below score 1000, -1000, 300 and -300,
  // far from 0, so the encrypted sign lands within 0.05 of the class.
  w.at(0, 0, 0) = 100;
  w.at(1, 0, 0) = -100;
  PlainModelHyperParams hp;
  hp.logisticRegressionActivation = LRActivationType::SIGN;
  LogisticRegressionPlain plain;
  plain.initFromTensor(hp, w, 0);
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{4, 2});
  x->init({{10, 0}, {0, 10}, {3, 0}, {0, 3}});
  LogisticRegression model(mockup());
  model.encodeEncrypt(plain, profile(PREDICT_LAYOUT, "DEFAULT", true));
  const auto got = runThrough(model, {x});
  EXPECT_LT(maxDiff(*got, {1, 0, 1, 0}), 0.05);
  EXPECT_EQ(maxDiff(*plain.predict({x}).at(0), {1, 0, 1, 0}), 0.0);
}

TEST(LogisticRegressionTest, SavedModelPredictsAfterLoading)
{
  const Expected e("lr_expected.json");
  const auto x = e.matrix("samples");
  const auto plain = lrModel(LRActivationType::SIGMOID_POLY_3);
  for (bool encrypted : {true, false}) {
    LogisticRegression model(mockup());
    const HeProfile prof = profile(PREDICT_LAYOUT, "DEFAULT", encrypted);
    encodeModel(model, *plain, prof);
    std::stringstream form;
    model.save(form);
    // loadHeModel rebuilds the concrete type from the saved stream, which is why the cast can
    // succeed.
    const auto loaded = std::dynamic_pointer_cast<LogisticRegression>(
      loadHeModel(mockup(), form));
    ASSERT_NE(loaded, nullptr);
    // The layout dimensions, activation, encryption state and tile counts all survive the round
    // trip.
    EXPECT_EQ(loaded->getFeaturesDim(), 0);
    EXPECT_EQ(loaded->getBatchDim(), 2);
    EXPECT_EQ(loaded->getActivation(), LRActivationType::SIGMOID_POLY_3);
    EXPECT_EQ(loaded->getWeights()->isEncrypted(), encrypted);
    EXPECT_EQ(loaded->getUsedTiles(), model.getUsedTiles());
    EXPECT_LT(maxDiff(*runThrough(*loaded, {x}),
                      plain->predict({x}).at(0)->getFlattened(false)),
              1e-3);
  }
}

TEST(LogisticRegressionTest, RefusesLayoutsAndModes)
{
  const auto plain = lrModel(LRActivationType::SIGMOID_POLY_3);
  TTShape complete({8, 1, 8});
  // Giving dimension 0 an original size of 5 makes the layout the "complete" case, which the
  // encoder refuses.
  complete.getDim(0).setOriginalSize(5, false);
  struct Case
  {
    std::string name;
    HeProfile prof;
    std::string error;
  };
  const std::vector<Case> cases = {
    {"two dims", profile(TTShape({8, 8}), "DEFAULT", true),
     "A 3-dimensional shape is expected, while the received shape has 2 "
     "dimensions."},
    {"complete", profile(complete, "DEFAULT", true),
     "Tile layout is expected to be incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogisticRegression model(mockup());
    EXPECT_EQ(errorOf([&] { model.encodeEncrypt(*plain, c.prof); }), c.error);
    EXPECT_FALSE(model.isInitialized());
  }
  // Modes: prediction, gradient descent, estimator.
  LogisticRegression m(mockup());
  // The first mode follows the plain model. A prediction model gets DEFAULT with the batch on
  // dimension 2. A trainable sigmoid model gets FITMODE with three tile dimensions, the batch on
  // dimension 0 and no output batch dimension. A trainable model without an activation gets two
  // tile dimensions, with dimension 1 degenerate.
  const ModelMode p = m.getModelModes(*plain).at(0);
  EXPECT_EQ(p.name, "DEFAULT");
  EXPECT_EQ(p.inputsBatchDim, 2);
  const ModelMode f =
    m.getModelModes(*trainableModel(LRActivationType::SIGMOID_POLY_3)).at(0);
  EXPECT_EQ(f.name, "FITMODE");
  EXPECT_EQ(f.tileDims, 3);
  EXPECT_EQ(f.inputsBatchDim, 0);
  EXPECT_FALSE(f.outputsBatchDim.has_value());
  const ModelMode est =
    m.getModelModes(*trainableModel(LRActivationType::NONE)).at(0);
  EXPECT_EQ(est.tileDims, 2);
  EXPECT_EQ(est.degenerateDims, (std::vector<int>{1}));
}

TEST(LogisticRegressionTest, EncryptedEpochEqualsThePlainOne)
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{8, 5});
  x->initRandom(-1, 1, 0);
  const auto y = column({1, 0, 0, 1, 1, 1, 0, 0});
  const auto plain = trainableModel(LRActivationType::SIGMOID_POLY_3);

  LogisticRegression model(mockup());
  // The HE model is encoded before plain->fit runs. Both sides therefore start from the same
  // random weights, and one epoch must end within 1e-3 of each other.
  model.encodeEncrypt(*plain, profile(FIT_LAYOUT, "FITMODE", true));
  EXPECT_EQ(model.getFeaturesDim(), 2);
  EXPECT_EQ(model.getBatchDim(), 0);
  const ModelIoEncoder io = model.createModelIoEncoder();
  EncryptedData in(mockup());
  io.encodeEncrypt(in, {x, y});
  // 8 samples at 4 per batch give 2 batches, one for each iteration of the epoch.
  ASSERT_EQ(in.getNumBatches(), 2u);
  model.fit(in);

  plain->fit({x, y});
  const auto trained =
    std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
  ASSERT_NE(trained, nullptr);
  EXPECT_LT(maxDiff(trained->getWeights(),
                    plain->getWeights().getFlattened(false)),
            1e-3);
  EXPECT_LT(std::abs(trained->getBias().at(0, 0, 0) -
                     plain->getBias().at(0, 0, 0)),
            1e-3);
  const EncryptedData internals = model.getEncryptedInternals();
  EXPECT_EQ(internals.getBatch(0).getItems().size(), 2u);

  // A model trained on a context that does not bootstrap stays in fit mode.
  EXPECT_EQ(errorOf([&] { model.switchToPredictMode(); }),
            "switchToPredictMode: unable to switch between fit and predict "
            "mode ");
  // The refused switch leaves the mode unchanged.
  EXPECT_TRUE(model.isFitMode());
}

TEST(LogisticRegressionTest, SwitchToPredictModeOnABootstrappableContext)
{
  MockupContext& he = mockup(true);
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{8, 5});
  x->initRandom(-1, 1, 0);
  const auto y = column({1, 0, 0, 1, 1, 1, 0, 0});
  const auto plain = trainableModel(LRActivationType::SIGMOID_POLY_3);
  LogisticRegression model(he);
  // The profile carries the same bootstrappable flag as the context it runs on.
  model.encodeEncrypt(*plain, profile(FIT_LAYOUT, "FITMODE", true, true));
  const ModelIoEncoder io = model.createModelIoEncoder();
  EncryptedData in(he);
  io.encodeEncrypt(in, {x, y});
  model.fit(in);
  // The reference is decrypted before the switch, so it holds the weights as trained.
  const auto trained =
    std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());

  model.switchToPredictMode();
  EXPECT_FALSE(model.isFitMode());
  // After the switch, features sit on dimension 0 and the model takes a single input tensor
  // without labels, so runThrough can feed it x alone.
  EXPECT_EQ(model.getFeaturesDim(), 0);
  EXPECT_EQ(model.getInputsHeTensorMetadata().size(), 1u);
  const auto got = runThrough(model, {x});
  EXPECT_LT(maxDiff(*got, trained->predict({x}).at(0)->getFlattened(false)),
            1e-3);
}

TEST(LogisticRegressionTest, EstimatorFitsALine)
{
  const Expected e("lr_estimator.json");
  const std::vector<double> xs = e.list("x");
  const auto x = column(xs);
  const auto y = column(e.list("y"));
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.numberOfFeatures = 1;
  hp.logisticRegressionActivation = LRActivationType::NONE;
  hp.useLinearRegressionEstimator = true;
  LogisticRegressionPlain plain;
  plain.init(hp, {}, {});
  ASSERT_TRUE(plain.isLinearRegressionFitByEstimator());

  LogisticRegression model(mockup());
  // The {64, 1} layout holds all samples in one column. Before the fit the estimator uses no
  // tiles, so the save below holds settings only.
  model.encodeEncrypt(plain, profile(TTShape({SLOTS, 1}), "FITMODE", true));
  EXPECT_EQ(model.getUsedTiles(), (std::map<int, int>{}));
  // Saved before the fit: the estimator's settings and no tensors.
  std::stringstream early;
  model.save(early);
  EXPECT_NE(loadHeModel(mockup(), early), nullptr);

  const ModelIoEncoder io = model.createModelIoEncoder();
  EncryptedData in(mockup());
  io.encodeEncrypt(in, {x, y});
  model.fit(in);
  EXPECT_FALSE(model.getUsedTiles().empty());

  const auto line =
    std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
  ASSERT_NE(line, nullptr);
  EXPECT_NEAR(line->getWeights().at(0, 0, 0), e.number("slope"), 1e-2);
  EXPECT_NEAR(line->getBias().at(0, 0, 0), e.number("intercept"), 1e-2);

  // The fitted model predicts slope * x + intercept on encrypted inputs.
  EncryptedData xin(mockup());
  // The fit-mode encoder still takes inputs and labels, but predictImpl gets only the first item
  // of batch 0, the x column.
  io.encodeEncrypt(xin, {x, y});
  const auto p =
    model.predictImpl({xin.getBatch(0).getItems().at(0)}).at(0);
  const DoubleTensor got = TTEncoder(mockup()).decryptDecodeDouble(*p);
  // Every sample is read from batch 0, so the fixture must hold at most 64 samples.
  for (int i = 0; i < static_cast<int>(xs.size()); ++i)
    EXPECT_NEAR(got.at(i, 0),
                e.number("slope") * xs[i] + e.number("intercept"), 2e-2);
}

TEST(KMeansTest, PredictsAsThePlainModel)
{
  const Expected e("kmeans_expected.json");
  const auto x = e.matrix("samples"); // 10 samples: batches of 8 and 2
  auto plain = std::make_shared<KMeansPlain>();
  plain->initFromFiles({}, {fixture("kmeans.csv")});
  // Samples go on the last dimension, 8 per batch, so 10 samples split as 8 + 2.
  const TTShape layout({4, 2, 8});
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "encoded");
    KMeans model(mockup());
    const HeProfile prof = profile(layout, "DEFAULT", encrypted);
    encodeModel(model, *plain, prof);
    EXPECT_EQ(model.getCentroids()->isEncrypted(), encrypted);
    EXPECT_EQ(model.getUsedTiles(), (std::map<int, int>{{DEPTH, 2}}));
    const auto got = runThrough(model, {x});
    // The cluster indices come as one row, {1, 10}, and must match exactly.
    EXPECT_EQ(got->getShape(), (std::vector<int>{1, 10}));
    EXPECT_EQ(maxDiff(*got, e.list("predict")), 0.0);

    // The model and its encoder, saved and loaded.
    std::stringstream modelForm, ioForm;
    model.save(modelForm);
    model.createModelIoEncoder().save(ioForm);
    const auto loaded = loadHeModel(mockup(), modelForm);
    // The model and its encoder are reloaded from separate streams, and together they reproduce
    // the predictions.
    const auto io = loadIoEncoder(mockup(), ioForm);
    EXPECT_EQ(io->getImpl()->getClassNameImpl(), "KMeansIoEncoderImpl");
    EncryptedData in(mockup()), out(mockup());
    io->encodeEncrypt(in, {x});
    loaded->predict(out, in);
    EXPECT_EQ(maxDiff(*io->decryptDecodeOutput(out), e.list("predict")), 0.0);
  }
  KMeans two(mockup());
  EXPECT_EQ(errorOf([&] {
              two.encodeEncrypt(*plain, profile(TTShape({8, 8}), "DEFAULT", true));
            }),
            "A 3-dimensional shape is expected, while the received shape has 2 "
            "dimensions.");
}

TEST(LogisticRegressionTest, VerboseTrainingAndPlainDebugPrint)
{
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.verbose = true;
  hp.numberOfFeatures = 5;
  hp.logisticRegressionActivation = LRActivationType::SIGMOID_POLY_3;
  hp.fitHyperParams.fitBatchSize = 4;
  LogisticRegressionPlain plain;
  plain.init(hp, {}, {});
  std::ostringstream printed;
  // Only fitBatchSize changed, so the line shows the defaults: 1 iteration, 1 epoch, learning rate
  // 0.1.
  plain.debugPrint("", VERBOSITY_REGULAR, printed);
  EXPECT_NE(printed.str().find("numFeatures=5activation=0 numIterations=1 "
                               "numEpochs=1 learningRate=0.1\nWeights:"),
            std::string::npos)
    << printed.str();
  std::ostringstream silent;
  plain.debugPrint("", VERBOSITY_NONE, silent);
  EXPECT_EQ(silent.str(), "");

  LogisticRegression model(mockup());
  model.encodeEncrypt(plain, profile(FIT_LAYOUT, "FITMODE", true));
  EncryptedData in(mockup());
  model.createModelIoEncoder().encodeEncrypt(
    in, {std::make_shared<DoubleTensor>(std::vector<int>{4, 5}),
         column({1, 0, 1, 0})});
  testing::internal::CaptureStdout();
  model.fit(in);
  const std::string out = testing::internal::GetCapturedStdout();
  // One iteration takes the chain index from 40 to 36, and verbose mode prints both values to
  // stdout.
  EXPECT_NE(out.find("Starting LR training iteration. Training set size=4 "
                     "(initial chain index=" +
                     std::to_string(DEPTH) + ")\nFinished iteration (Chain "
                                             "index=" +
                     std::to_string(DEPTH - 4) + ")\n"),
            std::string::npos)
    << out;
}
