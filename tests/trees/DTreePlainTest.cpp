/*
 * Checks DTreePlain, a plain decision tree read from scikit-learn style JSON dumps. Trees are
 * loaded from text through init or from fixture files through initFromFiles, then predict, the
 * structure queries and the error messages are checked. In a node entry the numbers are left
 * child, right child, feature and threshold, and leaves carry -1 children and feature -2. Each
 * values entry holds two class weights, and a prediction is the second weight over their sum. A
 * row goes left only when its feature is below the threshold, so ties and NaN go right. A failed
 * load must leave the tree uninitialised and able to load again.
 */
#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "ai/decision_tree/DTreePlain.h"
#include "TreeTestUtils.h"

namespace tilecrypt {

namespace {

// Root tests feature 0 against 1.5; its right child tests feature 1
// against -2.
const std::string SMALL_NODES = "[1, 2, 0, 1.5, 0.3], [-1, -1, -2, -2], "
                                "[3, 4, 1, -2.0], [-1, -1, -2, -2], "
                                "[-1, -1, -2, -2]";
// Only the leaf entries reach predict's output. Node 1 gives 1 / (3 + 1) = 0.25, node 3 gives 0 /
// (1 + 0) = 0, and node 4 gives 0 / (0 + 0), which is NaN.
const std::string SMALL_VALUES =
  "[[5, 5]], [[3, 1]], [[2, 4]], [[1, 0]], [[0, 0]]";

// Wraps the dump in a single stream, because init refuses any other number of streams, as
// RefusesBadSettingsAndStreams shows.
std::shared_ptr<DTreePlain> initTree(const std::string& text,
                                     const PlainModelHyperParams& hp = {})
{
  auto tree = std::make_shared<DTreePlain>();
  tree->init(hp, streamOf(text), {"tree.json"});
  return tree;
}

std::vector<double> predictRows(const DTreePlain& tree,
                                 const std::vector<std::vector<double>>& rows)
{
  // Builds an n-by-2 tensor, since every dump here declares two features; predict answers with one
  // column per row.
  auto x = std::make_shared<DoubleTensor>(
    std::vector<int>{static_cast<int>(rows.size()), 2});
  for (size_t i = 0; i < rows.size(); ++i)
    for (int j = 0; j < 2; ++j)
      x->at(static_cast<int>(i), j) = rows[i][j];
  auto out = tree.predict({x});
  EXPECT_EQ(out.at(0)->getShape(), (std::vector<int>{int(rows.size()), 1}));
  std::vector<double> res;
  for (size_t i = 0; i < rows.size(); ++i)
    res.push_back(out[0]->at(static_cast<int>(i), 0));
  return res;
}

} // namespace

TEST(DTreePlainTest, EqualsScikitLearn)
{
  auto tree = std::make_shared<DTreePlain>();
  tree->initFromFiles(PlainModelHyperParams(),
                      {treeFixture("sklearn_tree.json")});
  const TreeCases cases = loadTreeCases("sklearn_tree_expected.json");
  auto out = tree->predict({cases.inputs});
  ASSERT_EQ(out.at(0)->getShape(), cases.expected->getShape());
  for (int i = 0; i < cases.expected->getDimSize(0); ++i)
    EXPECT_NEAR(out[0]->at(i, 0), cases.expected->at(i, 0), 1e-12) << i;
  // When every internal node has two children, there is exactly one fewer internal node than
  // leaves.
  EXPECT_EQ(tree->getNumNodes() - tree->numLeaves,
            tree->numLeaves - 1); // a binary tree
  // With default hyperparameters, the generic factory must produce a DTreePlain for this fixture.
  EXPECT_EQ(PlainModel::create(PlainModelHyperParams(),
                               {treeFixture("sklearn_tree.json")})
              ->getClassName(),
            "DTreePlain");
}

TEST(DTreePlainTest, LeavesTiesNaNAndQueries)
{
  auto tree = initTree(dump(SMALL_NODES, SMALL_VALUES, 5));
  EXPECT_EQ(tree->numLeaves, 3);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Row 1: 1.0 < 1.5 goes left to node 1 with weights [3, 1], giving 0.25. Row 4: 2.0 goes right,
  // and -2 is not below -2, so it ends at node 4, whose weights sum to zero.
  const std::vector<double> got = predictRows(
    *tree, {{1.0, 0.0}, {1.5, 0.0}, {nan, -5.0}, {2.0, -2.0}});
  EXPECT_DOUBLE_EQ(got[0], 0.25);
  EXPECT_TRUE(std::isnan(got[1])); // 1.5 goes right, then 0 >= -2: weights 0
  EXPECT_DOUBLE_EQ(got[2], 0.0); // NaN goes right, then -5 goes left
  EXPECT_TRUE(std::isnan(got[3]));
  EXPECT_EQ(tree->getUsedFeatures(), (std::set<int>{0, 1}));
  EXPECT_EQ(tree->getNumNodesWithFeature(0), 1);
  EXPECT_EQ(tree->getNumNodesWithFeature(-2), 0); // leaves do not count
  const auto th = tree->getAllThresholds();
  ASSERT_EQ(th.size(), 2u);
  EXPECT_EQ(th[0], (std::set<double>{1.5}));
  // Without a histogram, no node has a shared code.
  EXPECT_EQ(tree->getNodeCode(0), "");
  EXPECT_EQ(tree->getNodeCode(1), "");

  // The root is itself a leaf, so no feature is used, and every row gets 3 / (1 + 3) = 0.75.
  auto leaf = initTree(dump("[-1, -1, -2, -2.0]", "[[1, 3]]", 1));
  EXPECT_EQ(leaf->numLeaves, 1);
  EXPECT_TRUE(leaf->getUsedFeatures().empty());
  EXPECT_DOUBLE_EQ(predictRows(*leaf, {{9, 9}})[0], 0.75);

  // Near-integral indices pass.
  auto near = initTree(dump("[1.0000001, 2, 0, 0.0], [-1, -1, -2, -2], "
                            "[-1, -1, -2, -2]",
                            "[[1, 1]], [[1, 0]], [[0, 1]]",
                            3));
  // 1.0000001 lies within the tolerance of an integer and is stored as child 1; the 2.5 in
  // RefusesCorruptDumps is not.
  EXPECT_EQ(near->leftChildren[0], 1);
}

TEST(DTreePlainTest, StoredThresholdsAndHistogramCodes)
{
  PlainModelHyperParams hp;
  hp.storeThresholds = true;
  auto tree = initTree(dump(SMALL_NODES, SMALL_VALUES, 5), hp);
  ASSERT_TRUE(tree->featuresManager);
  EXPECT_EQ(tree->featuresManager->getNumUniqueThresholds(0), 1);
  // Stored thresholds map by rank: feature 1 has only -2, rank 1 of 1, which gives 1 / (1 + 1) =
  // 0.5.
  EXPECT_DOUBLE_EQ(tree->featuresManager->mapThresholdValue(-2.0, 1), 0.5);

  auto hist = std::make_shared<DTreePlainHist>();
  tree->addPlainHistogram(hist);
  tree->addPlainHistogram(hist); // as a second tree would
  // Each split's pair is now counted twice. A pair seen once gets no code, as the histogram test
  // in FeaturesManagerTest shows, so a single call would leave both splits uncoded.
  hist->calcTop(10);
  EXPECT_EQ(tree->getNodeCode(0), "N0");
  EXPECT_EQ(tree->getNodeCode(2), "N1");
  // A leaf has no (feature, threshold) pair, so asking it for a code throws instead of returning
  // an empty code.
  expectThrowWith<std::invalid_argument>([&] { tree->getNodeCode(1); },
                                         "Leaves can't be shared.");
}

TEST(DTreePlainTest, RefusesBadSettingsAndStreams)
{
  PlainModelHyperParams bin;
  bin.featuresBinSize = 0;
  DTreePlain t;
  expectThrowWith<assert_error>(
    [&] {
      t.init(bin, streamOf(dump(SMALL_NODES, SMALL_VALUES, 5)), {"t.json"});
    },
    "DTree requires featuresBinSize to be a positive number, while it is set "
    "to 0");
  auto two = streamOf("{}");
  two.push_back(two[0]);
  expectThrowWith<std::invalid_argument>(
    [&] { t.init(PlainModelHyperParams(), two, {"a.json", "b.json"}); },
    "expecting exactly one initialization stream, while 2 have been "
    "received.");
  EXPECT_FALSE(t.isInitialized());
  // A failed load leaves the tree empty and uninitialised; it can load again.
  EXPECT_ANY_THROW(t.init(PlainModelHyperParams(),
                          streamOf(dump("[1, 2, 0, 1]", "[[1, 1]]", 1)),
                          {"t.json"}));
  EXPECT_FALSE(t.isInitialized());
  EXPECT_TRUE(t.leftChildren.empty());
  t.init(PlainModelHyperParams(),
         streamOf(dump(SMALL_NODES, SMALL_VALUES, 5)),
         {"t.json"});
  EXPECT_EQ(t.getNumNodes(), 5);
}

TEST(DTreePlainTest, RefusesCorruptDumps)
{
  const std::string leaf = "[-1, -1, -2, -2]";
  const std::string w = "[[1, 1]]";
  struct Case
  {
    std::string text;
    std::string message;
  };
  // Each case breaks one parsing rule, and message is a substring of the expected runtime_error.
  // Counts must cover node_count, and child indices must lie inside the tree, exceed the parent's
  // index and have one parent each. Feature indices must fall in [0, feature count), where the
  // fourth argument of dump sets the count.
  const std::vector<Case> cases = {
    {dump(SMALL_NODES, SMALL_VALUES, 6),
     "\"nodes\" (5) or \"values\" (5) is shorter than \"node_count\" (6)"},
    {dump(SMALL_NODES, "[[5, 5]]", 5), "is shorter than \"node_count\""},
    {dump("[1, 2, 0], " + leaf + ", " + leaf, w + "," + w + "," + w, 3),
     "node 0: the entry holds fewer than four numbers"},
    {dump("[1, 3, 0, 1.0], " + leaf + ", " + leaf, w + "," + w + "," + w, 3),
     "node 0: child index 3 is outside the tree of 3 nodes"},
    {dump("[1, 2, 0, 1.0], [0, 2, 1, 1.0], " + leaf,
          w + "," + w + "," + w,
          3),
     "node 1: child index 0 is not above its parent's index"},
    {dump("[1, 2, 0, 1.0], [2, 3, 1, 1.0], " + leaf + ", " + leaf,
          w + "," + w + "," + w + "," + w,
          4),
     "node 1: node 2 has two parents"},
    {dump("[1, 2, 2, 1.0], " + leaf + ", " + leaf, w + "," + w + "," + w, 3),
     "node 0: feature index 2 is outside the 2 features"},
    {dump("[1, 2, -1, 1.0], " + leaf + ", " + leaf, w + "," + w + "," + w, 3),
     "node 0: feature index -1"},
    {dump(leaf, w, 1, 0), "the feature count 0"},
    {dump(leaf, w, 0), "\"node_count\" is 0"},
  };
  for (const Case& c : cases) {
    DTreePlain t;
    expectThrowWith<std::runtime_error>(
      [&] { t.init(PlainModelHyperParams(), streamOf(c.text), {"t.json"}); },
      c.message);
    EXPECT_FALSE(t.isInitialized());
  }
  DTreePlain t;
  // Entries that pass the parsing checks can still trip assertions. A values entry must hold
  // exactly two weights, and a child index must lie within epsilon of an integer.
  expectAssert(
    [&] {
      t.init(PlainModelHyperParams(),
             streamOf(dump(leaf, "[[1, 2, 3]]", 1)),
             {"t.json"});
    },
    "currOutputValues.size() == 2");
  expectAssert(
    [&] {
      t.init(PlainModelHyperParams(),
             streamOf(dump("[1, 2.5, 0, 1.0], " + leaf + ", " + leaf,
                           w + "," + w + "," + w,
                           3)),
             {"t.json"});
    },
    "fabs(v - res) < eps");
}

} // namespace tilecrypt
