/*
 * Checks DTree, the encrypted-domain form of a decision tree, on a mockup context. It is built by
 * encoding a DTreePlain (encoded or encrypted) or read directly from a JSON file. Its structure,
 * predictions, saved form and errors are then compared with the plain tree and with the expected
 * scikit-learn outputs. Inputs pass through a ModelIoEncoder, or through encodeEncryptInput into
 * an InputSet keyed by variable names such as x0, and predict, doComparisons and classify all read
 * from that set.
 */
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ai/decision_tree/DTreePlain.h"
#include "ai/ModelIoEncoderImpl.h"
#include "ai/decision_tree/DecisionTree.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/BinIoUtils.h"
#include "HeTreeTestUtils.h"
#include "TreeTestUtils.h"

namespace tilecrypt {

using namespace treetest;

namespace {

std::shared_ptr<DTreePlain> sklearnTree(const PlainModelHyperParams& hp)
{
  auto tree = std::make_shared<DTreePlain>();
  tree->initFromFiles(hp, {treeFixture("sklearn_tree.json")});
  return tree;
}

std::shared_ptr<DTree> encodedTree(const DTreePlain& plain, bool encrypted)
{
  return encodedModel<DTree>(plain, encrypted);
}

/// A chain of n internal nodes on feature 0, each with a leaf on its left.
std::string chainDump(int n)
{
  std::string nodes, values;
  for (int i = 0; i < n; ++i) {
    // Node 2i has a leaf at 2i + 1 and the next internal node at 2i + 2, so every child index
    // exceeds its parent's and the tree is n levels deep. For n = 2, the internal nodes are 0 and
    // 2, the leaves are 1, 3 and 4, and node_count is 5.
    const int node = 2 * i;
    nodes += "[" + std::to_string(node + 1) + ", " + std::to_string(node + 2) +
             ", 0, " + std::to_string(0.5 + i) + "], [-1, -1, -2, -2], ";
    values += "[[1, 1]], [[1, 3]], ";
  }
  // The last internal node's right child is the closing leaf at index 2n.
  nodes += "[-1, -1, -2, -2]";
  values += "[[3, 1]]";
  return dump(nodes, values, 2 * n + 1);
}

} // namespace

TEST(DTreeTest, PredictsAsScikitLearnOnEncryptedSamples)
{
  const auto plain = sklearnTree(storedThresholds());
  const TreeCases cases = loadTreeCases("sklearn_tree_expected.json");
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "encoded");
    const auto model = encodedTree(*plain, encrypted);
    // Structure: leaves numbered in node order, internal nodes in pre-order.
    EXPECT_EQ(model->getNumNodes(), plain->getNumNodes());
    EXPECT_EQ(model->getNumFeatures(), 4);
    EXPECT_EQ(model->getUsedFeatures(), plain->getUsedFeatures());
    EXPECT_EQ(static_cast<int>(model->getLeaves().size()), plain->numLeaves);
    // Leaves are keyed 0 to numLeaves - 1, so the largest key is numLeaves - 1.
    EXPECT_EQ(model->getLeaves().rbegin()->first, plain->numLeaves - 1);
    // getAllNodes lists only internal nodes, with the root first.
    EXPECT_EQ(model->getAllNodes().size(),
              static_cast<size_t>(plain->getNumNodes() - plain->numLeaves));
    EXPECT_EQ(model->getAllNodes().front(), model->getRoot());
    EXPECT_EQ(model->getMaxDepth(), plain->maxDepth);
    // All leaves share one tile, and the value paired with it equals the leaf count.
    const auto tiles = model->getUsedTiles();
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles.begin()->second, plain->numLeaves);

    // 40 samples: three batches of the 16 slots.
    const ModelIoEncoder io = model->createModelIoEncoder();
    const auto got = runThrough(*model, io, *cases.inputs);
    EXPECT_LT(maxDiff(*got, *cases.expected), 1e-3);
  }
}

TEST(DTreeTest, OneLeafAndTwoLeafTrees)
{
  MockupContext& he = treeMockup();
  PlainModelHyperParams hp = storedThresholds();
  {
    // One leaf: its value for every sample, no comparison, a zero score.
    DTreePlain plain;
    plain.init(hp, streamOf(dump("[-1, -1, -2, -2]", "[[3, 1]]", 1)),
               {"t.json"});
    const auto model = encodedTree(plain, true);
    EXPECT_TRUE(model->getRoot()->isLeaf());
    EXPECT_TRUE(model->getLeaves().empty());
    EXPECT_TRUE(model->getAllNodes().empty());
    EXPECT_EQ(model->getMaxDepth(), 0);
    CTile out(he);
    DTree::InputSet set;
    // With nothing to compare, predict accepts an empty InputSet and fills each slot with 1 / (3 +
    // 1) = 0.25; slot 5 is one of them.
    model->predict(out, set, model->getEvaluator());
    EXPECT_NEAR(Encoder(he).decryptDecodeDouble(out)[5], 0.25, 1e-9);
    EXPECT_GE(model->getLastPredictTime(), 0);
    const DTree::Scores scores = model->classify(set, *model->getEvaluator());
    ASSERT_EQ(scores.size(), 1u);
    EXPECT_NEAR(Encoder(he).decryptDecodeDouble(scores.at(0))[0], 0.0, 1e-9);
  }
  {
    // Root with two leaves on feature 1: the left leaf's score is c, the
    // right one's 1 - c.
    DTreePlain plain;
    plain.init(hp,
               streamOf(dump("[1, 2, 1, 0.5], [-1, -1, -2, -2], [-1, -1, -2, "
                             "-2]",
                             "[[1, 1]], [[3, 1]], [[1, 3]]", 3)),
               {"t.json"});
    const auto model = encodedTree(plain, false);
    DoubleTensor x({4, 2});
    // Feature 1 gets -1, 0, 4 and 5, so two rows fall below the threshold 0.5 and two above it;
    // feature 0 stays 0.
    for (int i = 0; i < 4; ++i)
      x.at(i, 1) = i < 2 ? -1.0 + i : 2.0 + i;
    const auto got =
      runThrough(*model, model->createModelIoEncoder(), x);
    // The plain tree's own predict serves as the reference for the encoded one.
    const auto expected = plain.predict({std::make_shared<DoubleTensor>(x)});
    EXPECT_LT(maxDiff(*got, *expected.at(0)), 1e-3);
    // The input set holds the mapped values of feature 1 under "x1".
    const auto mapped = model->createIoEncoderImpl()
                          ->preprocess({std::make_shared<DoubleTensor>(x)},
                                       false)
                          .at(0);
    DTree::InputSet columns, set;
    // The first preprocessed column lands under x0. It is re-keyed as x1, the key the root reads,
    // before doComparisons.
    model->encodeEncryptInput(columns, *mapped);
    set.emplace("x1", columns.at("x0"));
    // doComparisons stores each internal node's result on that node, where getComparisonResult
    // reads it back.
    model->doComparisons(set, *model->getEvaluator());
    const std::vector<double> c =
      Encoder(he).decryptDecodeDouble(model->getRoot()->getComparisonResult());
    const DTree::Scores scores = model->classify(set, *model->getEvaluator());
    // Slot 3 is the row whose feature 1 is 5.
    EXPECT_NEAR(Encoder(he).decryptDecodeDouble(scores.at(0))[3], c[3], 1e-9);
    EXPECT_NEAR(Encoder(he).decryptDecodeDouble(scores.at(1))[3], 1 - c[3],
                1e-9);
  }
}

TEST(DTreeTest, BuildsFromAJsonFile)
{
  MockupContext& he = treeMockup();
  const auto plain = sklearnTree(PlainModelHyperParams());
  {
    // When no evaluator is set, the tree read from JSON gets a default one with bound 10, gRep 4
    // and fRep 1.
    DTree tree(he);
    tree.initFromJsonFile(treeFixture("sklearn_tree.json"));
    const auto* ev =
      dynamic_cast<const DTreeDefaultEvaluator*>(tree.getEvaluator().get());
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->getMaxAbsVal(), 10.0);
    EXPECT_EQ(ev->getGRep(), 4);
    EXPECT_EQ(ev->getFRep(), 1);
    EXPECT_EQ(tree.getUsedFeatures(), plain->getUsedFeatures());
    EXPECT_EQ(tree.getNumNodes(), plain->getNumNodes());
    EXPECT_EQ(tree.getNumFeatures(), 4);
    EXPECT_EQ(tree.getRoot()->getVariableName(), "x0");
    // A tree read from JSON cannot create an IO encoder implementation and throws runtime_error.
    EXPECT_THROW(tree.createIoEncoderImpl(), std::runtime_error);
  }
  // With an evaluator of its own (raw values, bound 10, fine enough for the
  // fixture's gaps of 1e-3) the tree predicts the scikit-learn values.
  DTree tree(he);
  // The evaluator is set before loading, and loading keeps it.
  tree.setEvaluator(std::make_shared<DTreeDefaultEvaluator>(he, 10.0, 12, 3));
  tree.initFromJsonFile(treeFixture("sklearn_tree.json"));
  const TreeCases cases = loadTreeCases("sklearn_tree_expected.json");
  DTree::InputSet set;
  // Encodes the first SLOTS rows, one tile of samples, with one entry for each of the four
  // features.
  tree.encodeEncryptInput(set, cases.inputs->getSlice(0, 0, SLOTS));
  EXPECT_EQ(set.size(), 4u);
  CTile out(he);
  tree.predict(out, set, tree.getEvaluator());
  const std::vector<double> got = Encoder(he).decryptDecodeDouble(out);
  for (int i = 0; i < SLOTS; ++i)
    EXPECT_NEAR(got[i], cases.expected->at(i, 0), 1e-3) << i;

  // A refused file leaves the tree as it was.
  const std::string path = "dtree_cycle.json";
  {
    std::ofstream f(path);
    // Node 1's left child 0 is not above its own index, so the load fails with a message naming
    // node 1.
    f << dump("[1, 2, 0, 1.5], [0, 2, 1, 0.5], [-1, -1, -2, -2]",
              "[[1, 1]], [[1, 1]], [[3, 1]]", 3);
  }
  EXPECT_NE(errorOf([&] { tree.initFromJsonFile(path); }).find("node 1"),
            std::string::npos);
  std::remove(path.c_str());
  EXPECT_EQ(tree.getNumNodes(), plain->getNumNodes());
  EXPECT_THROW(tree.initFromJsonFile("no_such_tree.json"), std::exception);
}

TEST(DTreeTest, RefusesWhatItCannotPredictSoundly)
{
  MockupContext& he = treeMockup();
  // Tile layouts.
  const auto plain = sklearnTree(storedThresholds());
  // Only a two-dimensional [16, 1] layout is accepted; after either refusal the model stays
  // uninitialised.
  for (const auto& [layout, message] :
       std::vector<std::pair<TTShape, std::string>>{
         {TTShape({8, 2}), "a tile layout of [16, 1] is expected"},
         {TTShape({16, 1, 1}), "a 2-dimensional tile layout is expected"}}) {
    DTree model(he);
    HeProfile prof = HeProfile::createForTest(
      treeRequirement(), layout, "DEFAULT", 0, true, false, NONE, false,
      he.getContextFileHeaderCode());
    EXPECT_NE(errorOf([&] { model.encodeEncrypt(*plain, prof); })
                .find(message),
              std::string::npos)
      << message;
    EXPECT_FALSE(model.isInitialized());
  }
  // Feature ranges that do not cover a threshold.
  PlainModelHyperParams narrow;
  // Every range is [0, 1], which leaves out the fixture's thresholds, so encoding refuses with
  // that range in the message.
  narrow.featureRanges.assign(4, {0.0, 1.0});
  EXPECT_NE(errorOf([&] { encodedTree(*sklearnTree(narrow), true); })
              .find("outside [0, 1]"),
            std::string::npos);
  // Too deep a tree.
  DTreePlain deep;
  // A chain of MAX_DEPTH + 1 internal nodes loads as a plain tree, but encoding refuses it for
  // being one level too deep.
  deep.init(storedThresholds(), streamOf(chainDump(DTreeNode::MAX_DEPTH + 1)),
            {"deep.json"});
  EXPECT_NE(errorOf([&] { encodedTree(deep, false); }).find("deeper than"),
            std::string::npos);
  // A missing variable fails before any comparison.
  const auto model = encodedTree(*plain, false);
  DTree::InputSet set;
  model->encodeEncryptInput(set, DoubleTensor({2, 4}));
  // Encodes two zero rows and then drops x2, a variable one of the nodes reads, so predict names
  // x2 in its error.
  set.erase("x2");
  CTile out(he);
  EXPECT_EQ(errorOf([&] { model->predict(out, set, model->getEvaluator()); }),
            "DTree: Classification failed because value of the variable: x2 "
            "is not found in the given input.");
  // Leaves have no children.
  DTreeLeaf leaf(he, 0, nullptr);
  // Both ways of adding a child fail on a leaf with the same message.
  EXPECT_EQ(errorOf([&] { leaf.createLeftChild("x0", nullptr); }),
            DTreeLeaf::CANT_CREATE_CHILD_ERROR);
  EXPECT_EQ(errorOf([&] { leaf.createRightChild(1, nullptr); }),
            DTreeLeaf::CANT_CREATE_CHILD_ERROR);
}

TEST(DTreeTest, LoadingRefusesDeepOrInconsistentRecords)
{
  MockupContext& he = treeMockup();
  // Records of internal nodes with shared comparisons (no tile), each the
  // left child of the one before: nesting deeper than the bound, and a
  // depth that disagrees with the node's place.
  auto chain = [](int levels, int wrongAt) {
    std::stringstream s;
    // Each level writes the variable name, the shared code N0, its depth, and false for having no
    // tile. With wrongAt -1 no level matches, so the first case is refused for depth alone.
    for (int d = 0; d < levels; ++d) {
      BinIoUtils::writeString(s, "x0");
      BinIoUtils::writeString(s, "N0");
      // At level 3 this writes 8, which load compares with the depth at which it reads the record.
      BinIoUtils::writeInt32(s, d == wrongAt ? d + 5 : d);
      BinIoUtils::writeBool(s, false);
    }
    return s.str();
  };
  for (const auto& [form, message] : std::vector<std::pair<std::string,
                                                          std::string>>{
         {chain(DTreeNode::MAX_DEPTH + 10, -1), "deeper than"},
         {chain(5, 3), "states depth 8 at depth 3"}}) {
    std::istringstream in(form);
    DTreeNode node(he);
    EXPECT_NE(errorOf([&] { node.load(in, 0); }).find(message),
              std::string::npos)
      << message;
  }
}

TEST(DTreeTest, SavedTreePredictsAfterLoading)
{
  MockupContext& he = treeMockup();
  const auto plain = sklearnTree(storedThresholds());
  const auto model = encodedTree(*plain, true);
  const ModelIoEncoder io = model->createModelIoEncoder();
  std::stringstream form, ioForm;
  // Model and IO encoder are saved to separate streams. A loaded model cannot create its IO
  // encoder implementation, so the encoder must come back from its own stream.
  model->save(form);
  io.save(ioForm);
  // The generic loader must return a DTree again.
  const auto loaded = std::dynamic_pointer_cast<DTree>(loadHeModel(he, form));
  ASSERT_NE(loaded, nullptr);
  const auto loadedIo = loadIoEncoder(he, ioForm);
  EXPECT_EQ(loaded->getUsedFeatures(), model->getUsedFeatures());
  EXPECT_EQ(loaded->getNumNodes(), model->getNumNodes());
  EXPECT_EQ(loaded->getMaxDepth(), model->getMaxDepth());
  // Each leaf's depth survives the round trip.
  for (const auto& [index, leaf] : model->getLeaves())
    EXPECT_EQ(loaded->getLeaves().at(index)->getDepth(), leaf->getDepth());
  const TreeCases cases = loadTreeCases("sklearn_tree_expected.json");
  EXPECT_LT(maxDiff(*runThrough(*loaded, *loadedIo, *cases.inputs),
                    *cases.expected),
            1e-3);
  EXPECT_NE(errorOf([&] { loaded->createIoEncoderImpl(); })
              .find("This DTree model was loaded from a buffer"),
            std::string::npos);
}

} // namespace tilecrypt
