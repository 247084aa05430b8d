/*
 * Tests the plain XGBoost model. Its margins must match the fixtures' expected outputs, and
 * PlainModel::create must pick it for a JSON model. With stored thresholds, every threshold that
 * repeats after mapping gets one shared node code. Classes come from tree_info, and a class with
 * no trees outputs 0. Bad settings, bad streams and corrupt model text must be refused with exact
 * messages, leaving the model uninitialized and without trees.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "ai/decision_tree/XGBoostPlain.h"
#include "TreeTestUtils.h"

namespace tilecrypt {

namespace {

std::shared_ptr<XGBoostPlain> initModel(const std::string& text,
                                        const PlainModelHyperParams& hp = {})
{
  auto m = std::make_shared<XGBoostPlain>();
  m->init(hp, streamOf(text), {"model.json"});
  return m;
}

// Each row and class is compared within 1e-5, after checking that the output shape matches the
// expected [rows, classes].
void expectMatchesFixture(const std::string& name, int classes)
{
  auto m = std::make_shared<XGBoostPlain>();
  m->initFromFiles(PlainModelHyperParams(), {treeFixture(name + ".json")});
  EXPECT_EQ(m->getNumClasses(), classes);
  const TreeCases cases = loadTreeCases(name + "_expected.json");
  auto out = m->predict({cases.inputs});
  ASSERT_EQ(out.at(0)->getShape(), cases.expected->getShape());
  for (int i = 0; i < cases.expected->getDimSize(0); ++i)
    for (int c = 0; c < classes; ++c)
      EXPECT_NEAR(out[0]->at(i, c), cases.expected->at(i, c), 1e-5) << i;
}

} // namespace

TEST(XGBoostPlainTest, EqualsXGBoostMargins)
{
  expectMatchesFixture("xgb_binary", 1);
  expectMatchesFixture("xgb_multi", 3);
  EXPECT_EQ(PlainModel::create(PlainModelHyperParams(),
                               {treeFixture("xgb_multi.json")})
              ->getClassName(),
            "XGBoostPlain");
}

TEST(XGBoostPlainTest, SharedThresholdsGetCodes)
{
  PlainModelHyperParams hp;
  hp.storeThresholds = true;
  hp.numberOfCachedNodes = 1000;
  auto m = std::make_shared<XGBoostPlain>();
  m->initFromFiles(hp, {treeFixture("xgb_multi.json")});
  // 16 bins make thresholds repeat over trees: every repeated pair is coded,
  // and every node of a coded pair reports the same code.
  const auto& counts = m->getPlainHistogram()->getCounts();
  // The histogram counts each (feature, mapped threshold) pair; only pairs seen more than once
  // should get a code.
  size_t repeated = 0;
  for (const auto& p : counts)
    if (p.second > 1)
      ++repeated;
  EXPECT_GT(repeated, 0u);
  EXPECT_EQ(m->getPlainHistogram()->getCodes().size(), repeated);
  const auto th = m->getAllThresholds();
  // The fixture has four features. Each one's number of unique thresholds must equal the size of
  // its threshold list.
  for (int f = 0; f < 4; ++f)
    EXPECT_EQ(m->getFeaturesManager()->getNumUniqueThresholds(f),
              static_cast<int>(th[f].size()));
  int internal = 0;
  for (const auto& classTrees : m->getTrees())
    for (const auto& tree : classTrees) {
      EXPECT_EQ(tree->featuresManager, m->getFeaturesManager());
      for (int i = 0; i < tree->getNumNodes(); ++i) {
        if (tree->isLeaf(i))
          continue;
        ++internal;
        const double mapped = m->getFeaturesManager()->mapThresholdValue(
          tree->splitConditions[i], tree->splitIndices[i]);
        // A node has a code exactly when its mapped threshold pair repeats in the histogram.
        EXPECT_EQ(tree->getNodeCode(i) != "",
                  counts.at({tree->splitIndices[i], mapped}) > 1);
      }
    }
  EXPECT_EQ(m->getNumInternalNodes(), internal);
  std::ostringstream none;
  // VERBOSITY_NONE must print nothing.
  m->debugPrint("", VERBOSITY_NONE, none);
  EXPECT_TRUE(none.str().empty());
}

TEST(XGBoostPlainTest, ClassesFromTreeInfo)
{
  // tree_info "0, 2, 0" puts the first and third stumps in class 0 and the second in class 2, so
  // class 1 has no trees.
  auto m = initModel(
    xgbModel({stump(1, 2), stump(10, 20), stump(100, 200, 1, 0.5)}, "0, 2, 0"));
  ASSERT_EQ(m->getNumClasses(), 3);
  EXPECT_EQ(m->getTrees()[1].size(), 0u);
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{2, 2});
  x->at(0, 0) = 0.0;
  x->at(0, 1) = 0.5; // equal to the threshold: right
  x->at(1, 0) = 1.0;
  x->at(1, 1) = 0.0;
  auto out = m->predict({x});
  ASSERT_EQ(out[0]->getShape(), (std::vector<int>{2, 3}));
  // Row 0: x0 = 0 < 1 gives 1, and x1 = 0.5 equals 0.5 and goes right to 200, so 201. Row 1: x0 =
  // 1 goes right to 2, and x1 = 0 < 0.5 gives 100, so 102.
  EXPECT_DOUBLE_EQ(out[0]->at(0, 0), 1 + 200);
  EXPECT_DOUBLE_EQ(out[0]->at(0, 1), 0);
  EXPECT_DOUBLE_EQ(out[0]->at(0, 2), 10);
  EXPECT_DOUBLE_EQ(out[0]->at(1, 0), 2 + 100);
  EXPECT_DOUBLE_EQ(out[0]->at(1, 2), 20);
  EXPECT_EQ(m->getUsedFeatures(), (std::set<int>{0, 1}));
  // Each stump has one internal node, so three stumps give 3.
  EXPECT_EQ(m->getNumInternalNodes(), 3);
}

TEST(XGBoostPlainTest, RefusesBadSettingsAndFormats)
{
  const std::string ok = xgbModel({stump(1, 2)}, "0");
  XGBoostPlain m;
  PlainModelHyperParams bin;
  bin.featuresBinSize = 0;
  expectThrowWith<assert_error>(
    [&] { m.init(bin, streamOf(ok), {"m.json"}); },
    "XGBoost requires featuresBinSize to be a positive number, while it is "
    "set to 0");
  // The same stream pushed twice makes two streams, which init refuses.
  auto two = streamOf(ok);
  two.push_back(two[0]);
  expectThrowWith<std::invalid_argument>(
    [&] { m.init(PlainModelHyperParams(), two, {"a.json", "b.json"}); },
    "XGBoostPlain::init() failed: expecting exactly one initialization "
    "stream, while 2 have been received.");
  // The file name's extension must be .json; a .txt name is refused before anything is parsed.
  expectThrowWith<std::runtime_error>(
    [&] { m.init(PlainModelHyperParams(), streamOf(ok), {"m.txt"}); },
    "XGBoost initialization: expecting JSON file/stream, .txt given");
  EXPECT_FALSE(m.isInitialized());
}

TEST(XGBoostPlainTest, RefusesCorruptModels)
{
  struct Case
  {
    std::string text;
    std::string message;
  };
  // Each case breaks one rule: tree_info length, class index range, equal num_feature across
  // trees, equal node array lengths, child index range, a child index above its parent's, feature
  // index range, or no trees at all.
  const std::vector<Case> cases = {
    {xgbModel({stump(1, 2), stump(1, 2)}, "0"),
     "\"tree_info\" holds 1 class indices for 2 trees"},
    {xgbModel({stump(1, 2)}, "-1"), "tree 0: class index -1"},
    {xgbModel({stump(1, 2)}, "100000000"), "tree 0: class index 100000000"},
    {xgbModel({stump(1, 2), xgbTree("1, -1, -1", "2, -1, -1", "0, 0, 0",
                                   "1, 2, 3", "3")},
              "0, 0"),
     "tree 1: \"num_feature\" is 3 while tree 0 has 2"},
    {xgbModel({xgbTree("1, -1", "2, -1, -1", "0, 0, 0", "1, 2, 3")}, "0"),
     "tree 0: the node arrays differ in length"},
    {xgbModel({xgbTree("1, -1, -1", "2, -1, -1", "0, 0", "1, 2, 3")}, "0"),
     "tree 0: the node arrays differ in length"},
    {xgbModel({xgbTree("1, -1, -1", "5, -1, -1", "0, 0, 0", "1, 2, 3")}, "0"),
     "tree 0, node 0: child index 5 is outside the tree of 3 nodes"},
    {xgbModel({xgbTree("1, 0, -1", "2, 2, -1", "0, 0, 0", "1, 2, 3")}, "0"),
     "tree 0, node 1: child index 0 is not above its parent's index"},
    {xgbModel({xgbTree("1, -1, -1", "2, -1, -1", "7, 0, 0", "1, 2, 3")}, "0"),
     "tree 0, node 0: feature index 7 is outside the 2 features"},
    {xgbModel({}, ""), "the model holds no trees"},
  };
  for (const Case& c : cases) {
    // A fresh model per case, so every check of the uninitialized state sees only that case's
    // failure.
    XGBoostPlain m;
    expectThrowWith<std::runtime_error>(
      [&] { m.init(PlainModelHyperParams(), streamOf(c.text), {"m.json"}); },
      c.message);
    EXPECT_FALSE(m.isInitialized());
    EXPECT_TRUE(m.getTrees().empty());
  }
}

} // namespace tilecrypt
