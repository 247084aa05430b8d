/*
 * Tests a tree classifier fitted on encrypted one-hot samples, and its plaintext forest
 * counterpart. Every test shares one lazily built mockup context. Tree leaves take their
 * conditions from nested random partitions of predictor columns. Calls must come in order:
 * initRandomWeights, then fit (possibly several batches, whose counts accumulate), then
 * decryptDecode. The plain forest is built with setForest, then configured and queried, and its
 * counts, probabilities, warnings and save/load round trip are checked against hand-worked
 * numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "ai/crf/CrfPlain.h"
#include "ai/crf/CrfTree.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;

namespace {

MockupContext& mockup()
{
  // The lambda runs once on the first call, so every test here reuses one initialised context
  // instead of building a new one.
  static std::shared_ptr<MockupContext> he = [] {
    auto c = std::make_shared<MockupContext>();
    c->init(HeConfigRequirement::insecure(16, 20, 40, 20));
    return c;
  }();
  return *he;
}

/// Two predictors: a categorical one on columns 0-2 and an ordinal one on
/// columns 3-6.
std::vector<PredictorDescription> predictors()
{
  return {PredictorDescription(0, {0, 1, 2}),
          PredictorDescription(1, {3, 4, 5, 6})};
}

/// One-hot samples of the two predictors and 0/1 labels.
void makeSamples(int n, int seed, DoubleTensor& samples, DoubleTensor& labels)
{
  std::mt19937 gen(seed);
  // The tests rely on the other entries of the fresh tensors reading 0. Each row then holds
  // exactly one 1 among columns 0-2 and one among 3-6, as predictors() expects.
  samples = DoubleTensor({n, 7});
  labels = DoubleTensor({n, 1});
  for (int s = 0; s < n; ++s) {
    // All draws come from one engine seeded per call, so the same seed always rebuilds the same
    // batch.
    samples.at(s, int(gen() % 3)) = 1;
    samples.at(s, 3 + int(gen() % 4)) = 1;
    labels.at(s, 0) = gen() % 2;
  }
}

// Builds a plain leaf from one column set per predictor and two counters, the first for label 0
// and the second for label 1.
CrfLeafPlain leaf(std::vector<std::set<int>> condition, int c0, int c1)
{
  CrfLeafPlain l;
  l.condition = std::move(condition);
  l.counters = {c0, c1};
  return l;
}

} // namespace

TEST(CrfTest, TreeStructure)
{
  // Depth 3 gives 2^3 = 8 leaves, indexed 0..7. The halves split at 3/4.
  CrfTree::SubTree all(3);
  EXPECT_EQ(all.first, 0);
  EXPECT_EQ(all.last, 7);
  EXPECT_EQ(all.getLeftSubTree().last, 3);
  EXPECT_EQ(all.getRightSubTree().first, 4);

  std::mt19937 engine(5);
  const std::vector<PredictorDescription> one = {
    PredictorDescription(1, {10, 11, 12, 13})};
  // Depth 3 on a single predictor over columns 10-13. The engine drives every random partition.
  CrfTree tree(mockup(), 3, one, engine);
  tree.initRandomWeights();
  ASSERT_EQ(tree.getLeaves().size(), 8u);
  // Leaf 5: the root's right set, then the right half's left set, then the
  // right set of the node over leaves 4 and 5.
  const auto& l4 = tree.getLeaves()[4].condition;
  const auto& l5 = tree.getLeaves()[5].condition;
  const auto& l0 = tree.getLeaves()[0].condition;
  ASSERT_EQ(l5.size(), 3u);
  // Leaves 5 and 7 both lie under the root's right side, so they share condition[0]. Leaves 4 and
  // 5 share the level-1 node, so they share condition[1]. Only level 2 tells them apart.
  EXPECT_EQ(l5[0], tree.getLeaves()[7].condition[0]);
  EXPECT_EQ(l5[1], tree.getLeaves()[4].condition[1]);
  EXPECT_NE(l5[2], l4[2]);
  // The root's left set (leaf 0) and right set (leaf 5) together must cover all four columns of
  // the predictor.
  std::set<int> both = l0[0];
  both.insert(l5[0].begin(), l5[0].end());
  EXPECT_EQ(both, one[0].columns);
  // Ordinal cuts keep the order: the lower part holds the smallest columns.
  for (int i = 0; i < 20; ++i) {
    // A valid ordinal cut is, for example, {10, 11} / {12, 13}. Both sides are non-empty and every
    // column on the left is below every column on the right.
    const auto parts = one[0].getOrdinalPartition(engine);
    ASSERT_FALSE(parts.first.empty());
    ASSERT_FALSE(parts.second.empty());
    EXPECT_LT(*parts.first.rbegin(), *parts.second.begin());
  }
  // With two categorical columns the only possible split puts one column on each side.
  const PredictorDescription two(0, {1, 2});
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(two.getCategoricalPartition(engine).first.size(), 1u);

  // Unsplittable predictors and depth 0 are refused before any draw.
  const std::vector<PredictorDescription> single = {PredictorDescription(0, {4})};
  // A one-column predictor cannot be split, and depth 0 is refused. The refused tree stays
  // uninitialised.
  CrfTree bad(mockup(), 2, single, engine);
  EXPECT_THROW(bad.initRandomWeights(), std::invalid_argument);
  CrfTree flat(mockup(), 0, one, engine);
  EXPECT_THROW(flat.initRandomWeights(), std::invalid_argument);
  EXPECT_FALSE(flat.isInitialized());
}

TEST(CrfTest, FittingCountsLikeThePlainLeaves)
{
  MockupContext& he = mockup();
  const auto preds = predictors();
  std::mt19937 engine(17);
  // Depth 2 gives four leaves.
  CrfTree tree(he, 2, preds, engine);
  DoubleTensor s1, y1, s2, y2;
  makeSamples(12, 1, s1, y1);
  makeSamples(9, 2, s2, y2);
  CTileTensor samples(he), labels(he);
  const TTEncoder enc(he);
  // Fitting before initRandomWeights throws. So does decoding before any fit.
  EXPECT_THROW(tree.fit(samples, labels), std::runtime_error);
  tree.initRandomWeights();
  EXPECT_THROW(tree.decryptDecode(), std::runtime_error);
  for (auto* batch : {&s1, &s2}) {
    CTileTensor cs(he), cl(he);
    // Each batch is encrypted and fitted on its own. The leaf counters add up over both calls.
    enc.encodeEncrypt(cs, TTShape({16, 1}), *batch);
    enc.encodeEncrypt(cl, TTShape({16, 1}), batch == &s1 ? y1 : y2);
    tree.fit(cs, cl);
  }
  const std::vector<CrfLeafPlain> plain = tree.decryptDecode();
  ASSERT_EQ(plain.size(), 4u);
  int total = 0;
  for (const CrfLeafPlain& l : plain) {
    int c0 = 0, c1 = 0;
    // Plain recount: for each leaf, the samples of both batches that satisfy its condition, split
    // by label.
    for (auto [s, y] : {std::make_pair(&s1, &y1), std::make_pair(&s2, &y2)})
      for (int i = 0; i < s->getDimSize(0); ++i)
        if (l.isLeafCorrect(*s, i))
          (y->at(i, 0) == 1 ? c1 : c0)++;
    EXPECT_EQ(l.counters[0], c0);
    EXPECT_EQ(l.counters[1], c1);
    total += c0 + c1;
  }
  // 12 + 9 = 21 shows that each sample reaches exactly one of the four leaves.
  EXPECT_EQ(total, 21);

  // Saved and loaded: the same counters; a loaded tree is not initialised.
  std::stringstream saved;
  tree.save(saved);
  // The loading tree must be built with the same depth and predictors as the saved one.
  CrfTree loaded(he, 2, preds, engine);
  loaded.load(saved);
  EXPECT_TRUE(loaded.isFitted());
  EXPECT_FALSE(loaded.isInitialized());
  EXPECT_EQ(loaded.decryptDecode()[3].counters, plain[3].counters);
  // Clearing drops the accumulated counts, so decoding fails again.
  tree.clearTrainingData();
  EXPECT_THROW(tree.decryptDecode(), std::runtime_error);
}

TEST(CrfTest, PlainForestPredicts)
{
  CrfPlain forest;
  const std::vector<PredictorDescription> preds = {
    PredictorDescription(0, {0, 1}), PredictorDescription(1, {2, 3})};
  // One tree of two leaves on predictor 0.
  const std::vector<CrfLeafPlain> tree = {leaf({{0}}, 3, 1), leaf({{1}}, 0, 0)};
  // Four sample columns. Predictor 0 owns columns 0-1 and predictor 1 owns columns 2-3.
  forest.setForest(4, preds, {tree});
  DoubleTensor samples({3, 4});
  samples.at(0, 0) = 1; // reaches the (3, 1) leaf
  samples.at(0, 2) = 1;
  samples.at(1, 1) = 1; // reaches the empty leaf
  samples.at(1, 3) = 1;
  samples.at(2, 2) = 1; // predictor 0 without a 1: reaches no leaf
  DoubleTensor scores, proba, cls;
  // Raw scores are the counters of the reached leaves. Sample 0 reaches (3, 1), so its scores are
  // 3 and 1.
  forest.predictAux(scores, samples);
  EXPECT_EQ(scores.at(0, 0), 3);
  EXPECT_EQ(scores.at(0, 1), 1);
  // Probabilities normalise the scores: 3 / (3 + 1) = 0.75 and 1 / 4 = 0.25.
  forest.predictProba(proba, samples);
  EXPECT_EQ(proba.at(0, 0), 0.75);
  EXPECT_EQ(proba.at(0, 1), 0.25);
  // Zero scores get the training data's ratio.
  EXPECT_EQ(proba.at(2, 0), 0.75);
  forest.predict(cls, samples);
  // Class 0 wins because 0.75 > 0.25.
  EXPECT_EQ(cls.at(0, 0), 0);

  // Voting over two equal trees gives the same shares.
  CrfPlain voting;
  voting.setForest(4, preds, {tree, tree});
  voting.setPredictionMethod("voting");
  voting.predictProba(proba, samples);
  EXPECT_DOUBLE_EQ(proba.at(0, 0), 0.75);
  // Unknown method names are refused: "max" for prediction and "zero" for NaN handling.
  EXPECT_THROW(voting.setPredictionMethod("max"), std::invalid_argument);
  EXPECT_THROW(voting.setNanHandlingMethod("zero", {0, 0}),
               std::invalid_argument);
  // Under "value", the given {0.2, 0.8} survives a later change of category weights.
  voting.setNanHandlingMethod("value", {0.2, 0.8});
  voting.setCategoryWeights({1, 3});
  EXPECT_EQ(voting.getNanProba()[1], 0.8); // not refreshed outside data_ratio
  voting.setNanHandlingMethod("data_ratio", {0, 0});
  // Under "data_ratio", the weights are applied to the counts. Two trees give 6 and 2, weighted 6
  // * 1 = 6 and 2 * 3 = 6, so each class gets 0.5.
  voting.setCategoryWeights({1, 3});
  EXPECT_EQ(voting.getNanProba()[1], 0.5);

  // Input checks and the zero-predictor warning.
  DoubleTensor twoOnes = samples;
  // Row 0 now has two ones in predictor 0's columns, which is not one-hot.
  twoOnes.at(0, 1) = 1;
  EXPECT_THROW(forest.predict(cls, twoOnes), std::invalid_argument);
  // Five columns where the forest was built for four.
  EXPECT_THROW(forest.predict(cls, DoubleTensor({3, 5})), std::invalid_argument);
  testing::internal::CaptureStderr();
  // All-zero rows reach no leaf. The warning reports all 7 but lists entries only up to the one
  // starting "(4:", then "...".
  forest.predict(cls, DoubleTensor({7, 4}));
  const std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_NE(warning.find("WARNING: 7 samples have predictors"), std::string::npos);
  EXPECT_NE(warning.find("(4: 0, 1) ...\n"), std::string::npos);
  EXPECT_EQ(warning.find("(5: "), std::string::npos);

  // Counters must be positive and add up to the training samples.
  forest.verifyCounters(4);
  EXPECT_THROW(forest.verifyCounters(5), std::runtime_error);
  CrfPlain negative;
  negative.setForest(4, preds, {{leaf({{0}}, -1, 1), leaf({{1}}, 0, 0)}});
  EXPECT_THROW(negative.verifyCounters(0), std::runtime_error);

  int tp, fp, tn, fn;
  DoubleTensor p({4}), a({4});
  p.at(0) = 1, p.at(1) = 1, a.at(0) = 1, a.at(2) = 1;
  // p = [1, 1, 0, 0] against a = [1, 0, 1, 0]: slot 0 is a true positive, 1 a false positive, 2 a
  // false negative, 3 a true negative.
  CrfPlain::assessResults(p, a, tp, fp, tn, fn);
  EXPECT_EQ(std::vector<int>({tp, fp, tn, fn}), std::vector<int>({1, 1, 1, 1}));
}

TEST(CrfTest, PlainForestSavesAndRefusesBadForests)
{
  const std::vector<PredictorDescription> preds = {
    PredictorDescription(0, {0, 1}), PredictorDescription(1, {2, 3})};
  CrfPlain forest;
  // Two trees. The first splits on predictor 0's columns, the second on predictor 1's.
  forest.setForest(4, preds,
                   {{leaf({{0}}, 3, 1), leaf({{1}}, 2, 2)},
                    {leaf({{2}}, 1, 1), leaf({{3}}, 4, 2)}});
  forest.setPredictionMethod("voting");
  forest.setNanHandlingMethod("value", {0.5, 0.5});
  std::stringstream saved;
  forest.save(saved);
  CrfPlain loaded;
  loaded.load(saved);
  EXPECT_EQ(loaded.getTrees().size(), 2u);
  EXPECT_EQ(loaded.getTrees()[1][1].counters, (std::vector<int>{4, 2}));
  // "voting" is stored as method 1.
  EXPECT_EQ(loaded.getPredictionMethod(), 1);
  // A loaded forest takes the training data's ratio.
  EXPECT_EQ(loaded.getNanHandlingMethod(), 1);
  EXPECT_DOUBLE_EQ(loaded.getNanProba()[0], 5.0 / 8);

  // An empty forest is refused, and so are trees with differing leaf counts (1 against 2).
  EXPECT_THROW(CrfPlain().setForest(4, preds, {}), std::invalid_argument);
  EXPECT_THROW(CrfPlain().setForest(4, preds,
                                    {{leaf({{0}}, 1, 1)},
                                     {leaf({{0}}, 1, 1), leaf({{1}}, 1, 1)}}),
               std::invalid_argument);
  // Saving or predicting needs a forest to be set first.
  EXPECT_THROW(CrfPlain().save(saved), std::invalid_argument);
  DoubleTensor out;
  EXPECT_THROW(CrfPlain().predict(out, DoubleTensor({1, 4})), std::runtime_error);
}
