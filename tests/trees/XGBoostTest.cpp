/*
 * Runs the encrypted XGBoost model on the shared mockup context. Its outputs must match the
 * fixtures' expected outputs or the plain model's predictions, in encrypted and encoded form and
 * for a class without trees. The tests also cover writing trees to file storage and reading them
 * back, a tampered buffer, and saving and loading both the model and its I/O encoder. Further
 * cases are lazy encoding, refused lazy loading, and the encoder's preprocessing: selecting used
 * features, mapping and clipping them, and refusing non-finite values and a wrong shape.
 */
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "ai/decision_tree/XGBoost.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "hebase/Encoder.h"
#include "hebase/FileStorage.h"
#include "hebase/FileUtils.h"
#include "HeTreeTestUtils.h"
#include "TreeTestUtils.h"

namespace tilecrypt {

using namespace treetest;

namespace {

std::shared_ptr<XGBoostPlain> fixtureModel(
  const std::string& name,
  const PlainModelHyperParams& hp = storedThresholds())
{
  auto m = std::make_shared<XGBoostPlain>();
  m->initFromFiles(hp, {treeFixture(name + ".json")});
  return m;
}

std::shared_ptr<XGBoostPlain> textModel(
  const std::string& text,
  const PlainModelHyperParams& hp = storedThresholds())
{
  auto m = std::make_shared<XGBoostPlain>();
  m->init(hp, streamOf(text), {"model.json"});
  return m;
}

std::shared_ptr<XGBoost> encoded(const XGBoostPlain& plain,
                                 bool encrypted = true)
{
  return encodedModel<XGBoost>(plain, encrypted);
}

/// Shared comparisons over the trees after a prediction: nodes holding a
/// code, and those among them that computed it.
std::pair<int, int> sharedCounts(const XGBoost& model)
{
  // Counts the nodes that carry a code and, among them, those whose isCalculated is set after the
  // last prediction.
  int coded = 0, calculated = 0;
  for (const auto& cls : model.getTrees())
    for (const auto& tree : cls)
      for (const auto& node : tree->getAllNodes())
        if (!node->getNodeCode().empty()) {
          ++coded;
          calculated += node->isCalculated();
        }
  return {coded, calculated};
}

} // namespace

TEST(XGBoostTest, PredictsAsXGBoostOnEncryptedSamples)
{
  for (const auto& [name, classes] :
       std::vector<std::pair<std::string, int>>{{"xgb_binary", 1},
                                                {"xgb_multi", 3}}) {
    SCOPED_TRACE(name);
    const auto plain = fixtureModel(name);
    const auto model = encoded(*plain);
    EXPECT_EQ(model->getNumClasses(), classes);
    EXPECT_EQ(model->getUsedFeatures(), plain->getUsedFeatures());
    EXPECT_EQ(model->getNumFeatures(), 4);
    const TreeCases cases = loadTreeCases(name + "_expected.json");
    const auto got =
      runThrough(*model, model->createModelIoEncoder(), *cases.inputs);
    EXPECT_LT(maxDiff(*got, *cases.expected), 1e-3);
    // Every shared comparison was computed once for the last batch, by one
    // of the nodes holding its code.
    const auto [coded, calculated] = sharedCounts(*model);
    // More coded nodes than computed ones means some nodes reused a result. Computed nodes equal
    // to the cache entries means each entry was computed by exactly one node.
    EXPECT_GT(coded, calculated);
    EXPECT_EQ(calculated, static_cast<int>(model->getCache()->getNumEntries()));
  }
}

TEST(XGBoostTest, ClassWithoutTreesGetsZero)
{
  // tree_info "0, 2" leaves class 1 without trees. Row 0 (0.5) gets -1 in class 0 and 3 in class
  // 2; row 1 (1.5) gets 2 and 5.
  const auto plain = textModel(xgbModel({stump(-1, 2), stump(3, 5)}, "0, 2"));
  const auto model = encoded(*plain, false);
  EXPECT_EQ(model->getNumClasses(), 3);
  DoubleTensor x({3, 2});
  x.at(0, 0) = 0.5;
  x.at(1, 0) = 1.5;
  x.at(2, 0) = -4;
  const auto got = runThrough(*model, model->createModelIoEncoder(), x);
  const auto expected = plain->predict({std::make_shared<DoubleTensor>(x)});
  EXPECT_LT(maxDiff(*got, *expected.at(0)), 1e-3);
  EXPECT_NEAR(got->at(1, 1), 0.0, 1e-9);
}

TEST(XGBoostTest, StorageModeEqualsMemoryMode)
{
  MockupContext& he = treeMockup();
  const auto plain = fixtureModel("xgb_multi");
  const TreeCases cases = loadTreeCases("xgb_multi_expected.json");
  const auto memory = encoded(*plain);
  const ModelIoEncoder io = memory->createModelIoEncoder();
  const auto expected = runThrough(*memory, io, *cases.inputs);

  const std::string dir = "xgboost_storage";
  auto storage = std::make_shared<FileStorage>(dir, true);
  XGBoost written(he);
  // Flushing moves the trees into storage: memory keeps neither trees nor used tiles, only the 12
  // buffer names.
  written.attachOutputStorage(storage);
  written.encodeEncrypt(*plain, treeProfile(he, true));
  written.flushToStorage();
  EXPECT_TRUE(written.getTrees().empty());
  EXPECT_TRUE(written.getUsedTiles().empty());
  ASSERT_EQ(written.getTreeBufferNames().size(), 12u);
  EXPECT_EQ(written.getTreeBufferNames()[0], "tree-0-0");
  EXPECT_EQ(written.getTreeBufferNames()[5], "tree-1-1");

  XGBoost read(he);
  read.attachInputStorage(std::make_shared<FileStorage>(dir, false));
  // A model with only input storage attached reads the trees while predicting, and must give the
  // memory model's outputs within 1e-9.
  EXPECT_LT(maxDiff(*runThrough(read, io, *cases.inputs), *expected), 1e-9);

  // A buffer whose class index lies outside the model is refused.
  {
    // Opened for both reading and writing, the file is not truncated; only its first four bytes
    // become 7, and the error shows they are read as the class index.
    std::fstream f(dir + "/tree-1-0",
                   std::ios::in | std::ios::out | std::ios::binary);
    const int32_t bad = 7;
    f.write(reinterpret_cast<const char*>(&bad), sizeof(bad));
  }
  XGBoost tampered(he);
  tampered.attachInputStorage(std::make_shared<FileStorage>(dir, false));
  EXPECT_NE(errorOf([&] { runThrough(tampered, io, *cases.inputs); })
              .find("holds the class index 7"),
            std::string::npos);
  FileUtils::removeDir(dir);
}

TEST(XGBoostTest, SavedModelPredictsAfterLoading)
{
  MockupContext& he = treeMockup();
  const auto plain = fixtureModel("xgb_binary");
  const auto model = encoded(*plain);
  const ModelIoEncoder io = model->createModelIoEncoder();
  const TreeCases cases = loadTreeCases("xgb_binary_expected.json");
  std::stringstream form, ioForm;
  // The model and the implementation of its I/O encoder are saved to separate streams.
  model->save(form);
  io.getImpl()->save(ioForm);
  const auto loaded = std::dynamic_pointer_cast<XGBoost>(loadHeModel(he, form));
  ASSERT_NE(loaded, nullptr);
  // The cache entries survive the save and load.
  EXPECT_EQ(loaded->getCache()->getNumEntries(),
            model->getCache()->getNumEntries());
  EXPECT_LT(maxDiff(*runThrough(*loaded, io, *cases.inputs), *cases.expected),
            1e-3);
  // A model loaded from a buffer cannot make a new encoder implementation, so the saved
  // implementation is loaded with Saveable::load instead.
  EXPECT_NE(errorOf([&] { loaded->createIoEncoderImpl(); })
              .find("This XGBoost model was loaded from a buffer"),
            std::string::npos);
  // The encoder prepares inputs as before.
  const auto loadedIo = std::dynamic_pointer_cast<XGBoostIoEncoderImpl>(
    Saveable::load(he, ioForm));
  ASSERT_NE(loadedIo, nullptr);
  EXPECT_EQ(maxDiff(*loadedIo->preprocess({cases.inputs}, false).at(0),
                    *io.getImpl()->preprocess({cases.inputs}, false).at(0)),
            0.0);

  // A node code unknown to the cache fails inside the comparison loop; the
  // error reaches the caller.
  auto tree = loaded->getTrees().at(0).at(0);
  // An empty cache knows none of the tree's node codes, so predicting throws invalid_argument.
  tree->setCache(std::make_shared<DTreeCache>(he, loaded->getEvaluator()));
  DTree::InputSet set;
  tree->encodeEncryptInput(set, DoubleTensor({2, 4}));
  CTile out(he);
  EXPECT_THROW(tree->predict(out, set, loaded->getEvaluator()),
               std::invalid_argument);
}

TEST(XGBoostTest, LazyEncodingPredictsTheSame)
{
  MockupContext& he = treeMockup();
  const auto plain = fixtureModel("xgb_binary");
  const TreeCases cases = loadTreeCases("xgb_binary_expected.json");
  HeProfile prof = HeProfile::createForTest(
    treeRequirement(), TTShape({SLOTS, 1}), "DEFAULT", 0, false, false,
    LAZY_ENCODING, false, he.getContextFileHeaderCode());
  XGBoost model(he);
  model.encode(*plain, prof);
  // With LAZY_ENCODING, the leaf values stay lazy after encoding.
  EXPECT_TRUE(model.getTrees()[0][0]->getLeaves().begin()->second->isLazy());
  const ModelIoEncoder io = model.createModelIoEncoder();
  EXPECT_LT(maxDiff(*runThrough(model, io, *cases.inputs), *cases.expected),
            1e-3);
  // Saved, the values become tiles.
  std::stringstream form;
  model.save(form);
  EXPECT_LT(
    maxDiff(*runThrough(*loadHeModel(he, form), io, *cases.inputs),
            *cases.expected),
    1e-3);
  // Switching the same profile to LAZY_LOADING makes encode refuse.
  prof.lazyMode = LAZY_LOADING;
  prof.lazyLoadDir = "lazy_trees";
  XGBoost loading(he);
  EXPECT_NE(errorOf([&] { loading.encode(*plain, prof); })
              .find("lazy loading of the model weights is not supported"),
            std::string::npos);
}

TEST(XGBoostTest, IoEncoderSelectsMapsClipsAndRefuses)
{
  // Stumps on features 3 and 1 of 5, feature ranges (0, 10).
  PlainModelHyperParams hp;
  hp.featureRanges.assign(5, {0.0, 10.0});
  hp.gRep = 4;
  hp.fRep = 2;
  // Stumps on feature 3 at 4.0 and on feature 1 at 5.5, both in class 0. x(i, j) = 5i + j, so row
  // 0 is 0..4 and row 1 is 5..9.
  const auto plain = textModel(
    xgbModel({stump(1, 2, 3, 4.0, "5"), stump(1, 2, 1, 5.5, "5")}, "0, 0"), hp);
  const auto model = encoded(*plain);
  const auto io = model->createIoEncoderImpl();
  DoubleTensor x({3, 5});
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 5; ++j)
      x.at(i, j) = 5 * i + j;
  x.at(2, 1) = 100; // beyond the range: clipped
  x.at(2, 3) = -50;
  const auto in = std::make_shared<DoubleTensor>(x);
  const auto mapped = io->preprocess({in}, false).at(0);
  // Only the used features, 1 then 3, are kept, so 5 columns become 2. Mapped values are 1 from
  // x(0,1) and 8 from x(1,3).
  ASSERT_EQ(mapped->getShape(), (std::vector<int>{3, 2}));
  const auto& fm = *plain->getFeaturesManager();
  EXPECT_EQ(mapped->at(0, 0), fm.mapFeatureValue(1, 1));
  EXPECT_EQ(mapped->at(1, 1), fm.mapFeatureValue(8, 3));
  // 100 clips to the range top and maps to 1.0; -50 clips to the bottom and maps to 0.0.
  EXPECT_EQ(mapped->at(2, 0), 1.0);
  EXPECT_EQ(mapped->at(2, 1), 0.0);
  // With the flag true the values are selected but neither mapped nor clipped: x(1,1) = 6 and
  // x(2,1) = 100.
  const auto raw = io->preprocess({in}, true).at(0);
  EXPECT_EQ(raw->at(1, 0), 6.0);
  EXPECT_EQ(raw->at(2, 0), 100.0);
  for (double bad : {std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    auto withBad = std::make_shared<DoubleTensor>(x);
    withBad->at(1, 3) = bad;
    EXPECT_THROW(io->preprocess({withBad}, false), std::invalid_argument);
  }
  // Three columns, fewer than the five features, are refused.
  EXPECT_THROW(io->preprocess({std::make_shared<DoubleTensor>(
                                 std::vector<int>{2, 3})},
                              false),
               std::exception);
  // Clipped values keep their side of every threshold: predictions match.
  auto inRange = std::make_shared<DoubleTensor>(x);
  // 10 and 0 are the clipped values of 100 and -50, so the plain prediction on them must equal the
  // encrypted one on the raw x.
  inRange->at(2, 1) = 10;
  inRange->at(2, 3) = 0;
  EXPECT_LT(maxDiff(*runThrough(*model, model->createModelIoEncoder(), x),
                    *plain->predict({inRange}).at(0)),
            1e-3);
}

} // namespace tilecrypt
