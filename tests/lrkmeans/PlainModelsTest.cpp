// The plain logistic regression and k-means: scikit-learn models read from
// their files, predictions against scikit-learn's, training steps, and the
// refusals of bad inputs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "LrKmeansTestUtils.h"
#include "ai/PlainModel.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/utils/Assert.h"

using namespace tilecrypt;
using namespace tilecrypt::lrtest;

namespace {

// Checks the plain logistic regression and k-means: weights read from JSON, HDF5 and CSV files or
// streams, predictions under each activation, one gradient step of training, and the exact error
// messages for bad sources and settings. Models are built through PlainModel::create, init with
// streams and format names, initFromFiles or initFromTensor. Every refused call must leave the
// model uninitialized. The helpers set one activation, load a logistic regression fixture, and
// wrap text as an input stream.
PlainModelHyperParams withActivation(LRActivationType a)
{
  PlainModelHyperParams hp;
  hp.logisticRegressionActivation = a;
  return hp;
}

std::shared_ptr<LogisticRegressionPlain> lrFromFile(const std::string& name,
                                                    LRActivationType a)
{
  // PlainModel::create picks the model type from the file. EXPECT_NE only records a failure, so
  // the pointer is returned either way.
  auto m = std::dynamic_pointer_cast<LogisticRegressionPlain>(
    PlainModel::create(withActivation(a), {fixture(name)}));
  EXPECT_NE(m, nullptr);
  return m;
}

std::shared_ptr<std::istream> streamOf(const std::string& text)
{
  return std::make_shared<std::istringstream>(text);
}

} // namespace

TEST(LogisticRegressionPlainTest, ScikitLearnModelInBothFileForms)
{
  const Expected e("lr_expected.json");
  const auto x = e.matrix("samples");
  const std::vector<double> scores = e.list("decision_function");
  const std::vector<double> classes = e.list("predict");

  // With no activation the output is the raw score, so both file forms must land within 1e-12 of
  // decision_function.
  const auto json = lrFromFile("lr.json", LRActivationType::NONE);
  const auto h5 = lrFromFile("lr.h5", LRActivationType::NONE);
  EXPECT_EQ(json->getNumFeatures(), 5);
  EXPECT_EQ(json->getWeights().getShape(), (std::vector<int>{5, 1, 1}));
  EXPECT_EQ(h5->getWeights().getFlattened(true),
            json->getWeights().getFlattened(true));
  EXPECT_EQ(h5->getBias().getFlattened(true), json->getBias().getFlattened(true));
  for (const auto& m : {json, h5})
    EXPECT_LT(maxDiff(*m->predict({x}).at(0), scores), 1e-12);

  // The stream forms, chosen by the format's extension.
  std::ifstream jsonFile(fixture("lr.json"), std::ios::binary);
  std::ostringstream text;
  text << jsonFile.rdbuf();
  LogisticRegressionPlain fromStream;
  // Only the extension of the format string counts, so a file name such as weights.json and a bare
  // .h5 both pick the reader.
  fromStream.init(withActivation(LRActivationType::NONE), {streamOf(text.str())},
                  {"weights.json"});
  EXPECT_LT(maxDiff(*fromStream.predict({x}).at(0), scores), 1e-12);
  auto h5Stream = std::make_shared<std::ifstream>(fixture("lr.h5"),
                                                  std::ios::binary);
  LogisticRegressionPlain fromH5Stream;
  fromH5Stream.init(withActivation(LRActivationType::NONE), {h5Stream}, {".h5"});
  EXPECT_LT(maxDiff(*fromH5Stream.predict({x}).at(0), scores), 1e-12);

  // The sigmoids are the polynomials; classes agree with scikit-learn's
  // where the polynomial's argument lies in [-1, 1].
  struct Case
  {
    LRActivationType a;
    std::string key;
    double factor;
  };
  // factor scales a score into the polynomial's argument. With 0.125, scores in [-8, 8] are
  // checked; with 0.1, scores in [-10, 10]. More than 8 samples must fall in range.
  for (const Case& c : {Case{LRActivationType::SIGMOID_POLY_3, "sigmoid3", 0.125},
                        Case{LRActivationType::SIGMOID_POLY_7, "sigmoid7", 0.125},
                        Case{LRActivationType::SIGMOID_POLY_9, "sigmoid9", 0.1}}) {
    SCOPED_TRACE(c.key);
    const auto p = lrFromFile("lr.json", c.a)->predict({x}).at(0);
    EXPECT_LT(maxDiff(*p, e.list(c.key)), 1e-9);
    int checked = 0;
    for (size_t i = 0; i < scores.size(); ++i)
      if (std::abs(c.factor * scores[i]) <= 1) {
        EXPECT_EQ(p->at(static_cast<int>(i), 0) > 0.5, classes[i] == 1) << i;
        ++checked;
      }
    EXPECT_GT(checked, 8);
  }
  // The sign in the encrypted model's range: (sign(s) + 1) / 2.
  EXPECT_EQ(maxDiff(*lrFromFile("lr.json", LRActivationType::SIGN)
                       ->predict({x})
                       .at(0),
                    classes),
            0.0);
  // A score of 0 gives 0.5.
  LogisticRegressionPlain sign;
  // The weights tensor is passed new and expected to score 0, which maps to (sign(0) + 1) / 2 =
  // 0.5.
  sign.initFromTensor(withActivation(LRActivationType::SIGN),
                      DoubleTensor(std::vector<int>{5, 1, 1}), 0.0);
  const auto zero = std::make_shared<DoubleTensor>(std::vector<int>{1, 5});
  EXPECT_EQ(sign.predict({zero}).at(0)->at(0, 0), 0.5);
}

TEST(LogisticRegressionPlainTest, RefusesBadSourcesAndSettings)
{
  // Starts from default hyperparameters and applies one change, so each case differs from the
  // defaults in a single setting.
  auto hp = [](std::function<void(PlainModelHyperParams&)> change) {
    PlainModelHyperParams p;
    change(p);
    return p;
  };
  const std::string good = R"({"coef_": [[0.5, -1.0, 2.0]], "intercept_": [0.25]})";
  struct Case
  {
    std::string name;
    PlainModelHyperParams hp;
    std::vector<std::string> texts;   // streams
    std::vector<std::string> formats; // or file names when texts is empty
    std::string error;
  };
  // In the contradiction case, good holds 3 weights while numberOfFeatures says 4.
  const std::vector<Case> cases = {
    {"classes", hp([](auto& p) { p.numberOfClasses = 3; }), {good}, {".json"},
     "LogisticRegressionPlain::init - unsupported number of classes. Only 2 "
     "classes supported."},
    {"random with stream", hp([](auto& p) { p.initRandomWeights = true; }),
     {good}, {".json"},
     "LogisticRegressionPlain::init - input streams not allowed when "
     "initRandomWeights=true"},
    {"random without count", hp([](auto& p) { p.initRandomWeights = true; }),
     {}, {},
     "LogisticRegressionPlain::init - numberOfFeatures must be specified if "
     "initRandomWeights=true"},
    {"two streams", {}, {good, good}, {"a.json", "b.json"},
     "LogisticRegressionPlain::init - at most one stream is expected. "
     "Recieved: 2"},
    {"stream extension", {}, {good}, {"w.csv"},
     "Logistic regression initialization through stream is supported only "
     "from JSON or HDF5, .csv given"},
    {"trainable without count", hp([](auto& p) { p.trainable = true; }), {},
     {},
     "LogisticRegressionPlain::init - numberOfFeatures must be specified if "
     "trainable=true and no initial weight file is given."},
    {"nothing", {}, {}, {},
     "LogisticRegressionPlain::init - no weights file specified in streams. "
     "This is only supported if trainable=true or initRandomWeights=true."},
    {"two files", {}, {}, {fixture("lr.json"), fixture("lr.h5")},
     "LogisticRegressionPlain::initFromFiles - at most one file is expected. "
     "Recieved: 2"},
    {"file extension", {}, {}, {"weights.txt"},
     "LogisticRegressionPlain::initFromFiles: The provided file named "
     "weights.txt has a name with invalid file extension. Extension must "
     "either be .json or .h5"},
    {"h5 shape", {}, {}, {fixture("lr_bad_shape.h5")},
     "Weights should have dimensions of (1, n)"},
    {"contradiction", hp([](auto& p) { p.numberOfFeatures = 4; }), {good},
     {".json"},
     "Value loaded from json file, 3 contradicts previous setting of 4"},
    {"empty coef_", {}, {R"({"coef_": [], "intercept_": [1]})"}, {".json"},
     "LogisticRegressionPlain: malformed weights, \"coef_\" holds no weight "
     "list"},
    {"empty weight list", {}, {R"({"coef_": [[]], "intercept_": [1]})"},
     {".json"},
     "LogisticRegressionPlain: malformed weights, the first element of "
     "\"coef_\" holds no number"},
    {"intercept_ without number", {},
     {R"({"coef_": [[1, 2]], "intercept_": ["a"]})"}, {".json"},
     "LogisticRegressionPlain: malformed weights, \"intercept_\" holds no "
     "number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogisticRegressionPlain m;
    std::string err;
    // Streams go through init with formats as names; otherwise formats are paths for
    // initFromFiles. Either way getNumFeatures() must stay at -1.
    if (!c.texts.empty()) {
      PlainModel::Streams streams;
      for (const std::string& t : c.texts)
        streams.push_back(streamOf(t));
      err = errorOf([&] { m.init(c.hp, streams, c.formats); });
    } else {
      err = errorOf([&] { m.initFromFiles(c.hp, c.formats); });
    }
    EXPECT_EQ(err, c.error);
    EXPECT_FALSE(m.isInitialized());
    EXPECT_EQ(m.getNumFeatures(), -1);
  }
  LogisticRegressionPlain t;
  // A {3, 2, 1} tensor has 2 in its second dimension, which the (n, 1, 1) shape check refuses.
  EXPECT_EQ(errorOf([&] {
              t.initFromTensor({}, DoubleTensor(std::vector<int>{3, 2, 1}), 0);
            }),
            "Weights should have dimensions of (n, 1, 1)");
  // A second row of "coef_" and further intercepts are ignored.
  LogisticRegressionPlain two;
  // Only the first row of coef_ and the first intercept are read, so the 7s and the 9 never reach
  // the model.
  two.init({}, {streamOf(R"({"coef_": [[0.5, -1.0, 2.0], [7, 7, 7]],
                              "intercept_": [0.25, 9]})")},
           {".json"});
  EXPECT_EQ(two.getWeights().getFlattened(true),
            (std::vector<double>{0.5, -1.0, 2.0}));
  EXPECT_EQ(two.getBias().at(0, 0, 0), 0.25);
}

TEST(LogisticRegressionPlainTest, TrainingSteps)
{
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.numberOfFeatures = 3;
  hp.logisticRegressionActivation = LRActivationType::NONE;
  hp.fitHyperParams.learningRate = 1.0;
  LogisticRegressionPlain m;
  m.init(hp, {}, {});
  EXPECT_EQ(m.getWeights().getFlattened(true), (std::vector<double>(3, 0.0)));
  // The two inputs are samples and a label column of shape {-1, 1}, where -1 leaves the row count
  // open.
  ASSERT_EQ(m.getInputsPlainTensorMetadata().size(), 2u);
  EXPECT_EQ(m.getInputsPlainTensorMetadata()[1].getShape(),
            (std::vector<int>{-1, 1}));
  // From zero weights with labels 1: the bias moves by 1, every weight by
  // the mean of its column.
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, 3});
  // With zero weights and no activation every prediction is 0 and every error is 1. A step at
  // learning rate 1 adds the column means (1 + 3) / 2 = 2, (2 + 0) / 2 = 1 and (3 - 1) / 2 = 1,
  // and the bias gains 1.
  x->init({{1, 2, 3}, {3, 0, -1}});
  m.fit({x, column({1, 1})});
  EXPECT_EQ(m.getWeights().getFlattened(true), (std::vector<double>{2, 1, 1}));
  EXPECT_EQ(m.getBias().at(0, 0, 0), 1.0);

  // 10 samples in batches of 5 need two iterations per epoch.
  PlainModelHyperParams batched = hp;
  batched.fitHyperParams.fitBatchSize = 5;
  batched.fitHyperParams.numberOfIterations = 3;
  LogisticRegressionPlain b;
  b.init(batched, {}, {});
  auto ten = std::make_shared<DoubleTensor>(std::vector<int>{10, 3});
  // 10 rows at 5 per batch give 2 batches, which does not match the 3 iterations, so fit refuses.
  EXPECT_EQ(errorOf([&] { b.fit({ten, column(std::vector<double>(10, 1))}); }),
            "LogisticRegressionPlain::fit was called with inputs divided into "
            "2 batches, while the number of iterations defined in the model "
            "hyperparameters per epoch is 3. Please provide a different "
            "number of elements or set a different number of iterations or "
            "fit batch size in the model hyperparameters");
}

TEST(KMeansPlainTest, ScikitLearnCentroidsAndEdgeCases)
{
  const Expected e("kmeans_expected.json");
  auto model = std::dynamic_pointer_cast<KMeansPlain>(
    PlainModel::create({}, {fixture("kmeans.csv")}));
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->getNumCentroids(), 4);
  // The {3, 4, 1} shape stores 4 centroids of 3 coordinates each, coordinate first and centroid
  // second.
  EXPECT_EQ(model->getCentroids().getShape(), (std::vector<int>{3, 4, 1}));
  EXPECT_EQ(maxDiff(*model->predict({e.matrix("samples")}).at(0),
                    e.list("predict")),
            0.0);

  // A sample halfway between two centroids goes to the lower index.
  KMeansPlain tie;
  // The centroids are 1 and -1 on one axis. The sample tensor is created without values and is
  // expected to sit at 0, equally far from both, so index 0 takes the tie.
  DoubleTensor c({2, 1});
  c.init({{1.0}, {-1.0}});
  tie.setCentroids(c);
  auto mid = std::make_shared<DoubleTensor>(std::vector<int>{1, 1});
  EXPECT_EQ(tie.predict({mid}).at(0)->at(0, 0), 0.0);
  // Three columns do not match the centroids' single coordinate.
  EXPECT_EQ(errorOf([&] {
              tie.predict({std::make_shared<DoubleTensor>(
                std::vector<int>{4, 3})});
            }),
            "Expecting shape [-1,1] but found [any,3]");

  struct Case
  {
    std::string name;
    std::vector<std::string> texts;
    std::vector<std::string> formats;
    std::string error;
  };
  // Non-finite values are refused wherever they sit, in a later row as well as the first.
  const std::vector<Case> cases = {
    {"two streams", {"1,2\n", "1,2\n"}, {"a.csv", "b.csv"},
     "KMeans initialization takes no more than one file/stream, 2 were "
     "given"},
    {"json", {"1,2\n"}, {"centroids.json"},
     "KMeans initialization: expecting CSV file/stream, .json given"},
    {"nan", {"1,2\nnan,3\n"}, {".csv"},
     "KMeans initialization: the centroids hold a value that is not a finite "
     "number"},
    {"inf", {"1,inf\n"}, {".csv"},
     "KMeans initialization: the centroids hold a value that is not a finite "
     "number"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    KMeansPlain m;
    PlainModel::Streams streams;
    for (const std::string& t : k.texts)
      streams.push_back(streamOf(t));
    EXPECT_EQ(errorOf([&] { m.init({}, streams, k.formats); }), k.error);
    EXPECT_FALSE(m.isInitialized());
  }
  KMeansPlain csv;
  // Each CSV row is one centroid: 3 rows of 2 numbers give {2, 3, 1}, and at(1, 2, 0) is the third
  // row's second number, 6.
  csv.init({}, {streamOf("1,2\n3,4\n5,6\n")}, {".csv"});
  EXPECT_EQ(csv.getCentroids().getShape(), (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(csv.getCentroids().at(1, 2, 0), 6.0);

  PlainModelHyperParams hp;
  hp.numberOfFeatures = 4;
  hp.numCenters = 5;
  hp.initRandomWeights = true;
  KMeansPlain random;
  // Random centroids follow the same layout, features by centers, giving {4, 5, 1}. VERBOSITY_NONE
  // prints nothing.
  random.init(hp, {}, {});
  EXPECT_EQ(random.getCentroids().getShape(), (std::vector<int>{4, 5, 1}));
  std::ostringstream out;
  random.debugPrint("", VERBOSITY_NONE, out);
  EXPECT_EQ(out.str(), "");
}
