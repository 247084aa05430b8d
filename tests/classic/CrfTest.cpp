/*
 * Tests the encrypted CRF forest: its per-leaf label counts, reproducibility from a seed, saving
 * and loading, and refusals. Samples are rows of 7 columns, with exactly one 1 in the three
 * categorical columns and one 1 in the four ordinal columns, plus a 0/1 label. recount walks the
 * plain samples through a leaf's condition to get the expected counts for labels 0 and 1. The
 * first test fits two batches on SEAL and compares every decrypted leaf with that recount. The
 * second shows that the seed alone decides the drawn trees. The third checks that bad
 * hyper-parameters, values, shapes or a failing fit leave the forest as it was.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <vector>

#include "ClassicTestUtils.h"
#include "ai/crf/Crf.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;
using namespace tilecrypt::classictest;

namespace {

MockupContext& mockup()
{
  // One mockup context is shared by all tests in this file.
  static auto he =
    makeContext<MockupContext>(HeConfigRequirement::insecure(64, 8, 40, 20));
  return *he;
}

/// A categorical predictor on columns 0-2 and an ordinal one on 3-6.
std::vector<PredictorDescription> predictors()
{
  return {PredictorDescription(0, {0, 1, 2}),
          PredictorDescription(1, {3, 4, 5, 6})};
}

// The same seed always gives the same samples. gen() % 3 and gen() % 4 pick the one column set to
// 1 within each predictor.
void makeSamples(int n, int seed, DoubleTensor& x, DoubleTensor& y)
{
  std::mt19937 gen(seed);
  x = DoubleTensor({n, 7});
  y = DoubleTensor({n, 1});
  for (int s = 0; s < n; ++s) {
    x.at(s, int(gen() % 3)) = 1;
    x.at(s, 3 + int(gen() % 4)) = 1;
    y.at(s, 0) = gen() % 2;
  }
}

/// Recount of the samples (x, y) reaching a leaf: at every level the sample
/// has its 1 in the level's column set.
std::vector<int> recount(const std::vector<std::set<int>>& condition,
                         const DoubleTensor& x,
                         const DoubleTensor& y)
{
  // res[0] counts reaching samples labelled 0, res[1] those labelled 1. For example, a sample with
  // 1s in columns 0 and 4 reaches the condition {{0}, {3, 4}}, because each set sums to exactly 1.
  std::vector<int> res = {0, 0};
  for (int s = 0; s < x.getDimSize(0); ++s) {
    bool reaches = true;
    for (const std::set<int>& cols : condition) {
      double sum = 0;
      for (int c : cols)
        sum += x.at(s, c);
      reaches = reaches && sum == 1;
    }
    if (reaches)
      ++res[int(y.at(s, 0))];
  }
  return res;
}

std::vector<std::vector<std::set<int>>> conditionsOf(const Crf& crf)
{
  // All leaf conditions of all trees, flattened in order, so that two forests compare equal only
  // if they drew the same trees.
  std::vector<std::vector<std::set<int>>> res;
  for (const CrfTree& t : crf.getTrees())
    for (const CrfLeaf& l : t.getLeaves())
      res.push_back(l.condition);
  return res;
}

} // namespace

TEST(CrfTest, CountsOnSealMatchARecountOfThePlainData)
{
  // N = 2^13; depth 3 takes the samples at chain index 3.
  auto he = makeContext<SealCkksContext>(
    HeConfigRequirement::insecure(4096, 3, 40, 12));
  Crf crf(*he);
  // 3 trees of depth 3, seed 11.
  crf.setHyperParams(3, 3, predictors(), 11);
  EXPECT_EQ(crf.getSamplesChainIndex(), 3);
  DoubleTensor x1, y1, x2, y2;
  makeSamples(100, 1, x1, y1);
  makeSamples(50, 2, x2, y2);
  for (auto [x, y] : {std::make_pair(&x1, &y1), std::make_pair(&x2, &y2)}) {
    CTileTensor cx(*he), cy(*he);
    crf.encodeEncryptInput(cx, cy, *x, *y);
    EXPECT_EQ(cx.getChainIndex(), 3);
    // Samples sit at chain index 3 and labels at 1.
    EXPECT_EQ(cy.getChainIndex(), 1);
    crf.fit(cx, cy);
  }
  EXPECT_EQ(crf.getNumTrainingSamples(), 150);
  const CrfPlain plain = crf.decryptDecode();
  ASSERT_EQ(plain.getTrees().size(), 3u);
  for (const auto& tree : plain.getTrees()) {
    // Depth 3 gives 2^3 = 8 leaves per tree.
    ASSERT_EQ(tree.size(), 8u);
    for (const CrfLeafPlain& leaf : tree) {
      std::vector<int> expected = recount(leaf.condition, x1, y1);
      const std::vector<int> second = recount(leaf.condition, x2, y2);
      expected[0] += second[0];
      expected[1] += second[1];
      // Counts add up over both batches: 100 samples from the first and 50 from the second.
      EXPECT_EQ(leaf.counters, expected);
    }
  }
  EXPECT_EQ(plain.getNumInputCols(), 7);

  // Saved and loaded by class name: the same plain forest, and training goes
  // on from the loaded counters.
  std::stringstream saved;
  crf.save(saved);
  auto loaded = std::dynamic_pointer_cast<Crf>(Saveable::load(*he, saved));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(conditionsOf(*loaded), conditionsOf(crf));
  CTileTensor cx(*he), cy(*he);
  loaded->encodeEncryptInput(cx, cy, x2, y2);
  loaded->fit(cx, cy);
  // The loaded forest keeps counting from its saved 150 samples, so the second batch now counts
  // twice, for 200 in all.
  EXPECT_EQ(loaded->getNumTrainingSamples(), 200);
  const CrfPlain more = loaded->decryptDecode();
  const auto& leaf = more.getTrees()[1][5];
  std::vector<int> expected = recount(leaf.condition, x1, y1);
  for (int k = 0; k < 2; ++k)
    expected[k] += 2 * recount(leaf.condition, x2, y2)[k];
  EXPECT_EQ(leaf.counters, expected);
}

TEST(CrfTest, TheSeedFixesTheForest)
{
  MockupContext& he = mockup();
  DoubleTensor x, y;
  makeSamples(20, 3, x, y);
  auto fitted = [&](Crf& crf) {
    CTileTensor cx(he), cy(he);
    crf.encodeEncryptInput(cx, cy, x, y);
    crf.fit(cx, cy);
    return conditionsOf(crf);
  };
  Crf a(he), b(he), c(he);
  a.setHyperParams(4, 2, predictors(), 7);
  b.setHyperParams(4, 2, predictors(), 7);
  c.setHyperParams(4, 2, predictors(), 8);
  const auto drawn = fitted(a);
  // The same seed and hyper-parameters draw the same conditions. Seed 8 draws different ones.
  EXPECT_EQ(drawn, fitted(b));
  EXPECT_NE(drawn, fitted(c));

  // Saved before any fit, the forest draws the same trees after a load.
  Crf d(he);
  d.setHyperParams(4, 2, predictors(), 7);
  std::stringstream saved;
  d.save(saved);
  Crf e(he);
  e.load(saved);
  EXPECT_EQ(e.getSeed(), 7u);
  EXPECT_FALSE(e.isFitted());
  // The trees are not drawn until the first fit, so a forest loaded before fitting draws the same
  // trees as one fitted from the start with seed 7.
  EXPECT_EQ(fitted(e), drawn);

  // Without a seed, the one drawn at construction is kept and saved.
  Crf f(he);
  const uint64_t s = f.getSeed();
  f.setHyperParams(4, 2, predictors());
  EXPECT_EQ(f.getSeed(), s);

  // clearTrainingData forgets the counts; the next fit draws new trees.
  a.clearTrainingData();
  EXPECT_EQ(a.getNumTrainingSamples(), 0);
  EXPECT_THROW(a.decryptDecode(), std::runtime_error);
  EXPECT_NE(fitted(a), drawn);
  // The sample count restarts from zero and holds only the 20 new samples.
  EXPECT_EQ(a.getNumTrainingSamples(), 20);
}

TEST(CrfTest, Refusals)
{
  MockupContext& he = mockup();
  Crf crf(he);
  std::stringstream unsaved;
  // Nothing can be saved until the hyper-parameters are set.
  EXPECT_EQ(errorOf([&] { crf.save(unsaved); }),
            "saving a Crf object is only supported after setting its "
            "hyperparameters");
  CTileTensor cx(he), cy(he);
  DoubleTensor x, y;
  makeSamples(10, 4, x, y);
  // This forest, with seed 5, is the one every refusal below must leave unchanged. cx and cy are
  // kept for the fit at the end.
  crf.setHyperParams(2, 2, predictors(), 5);
  crf.encodeEncryptInput(cx, cy, x, y);
  Crf unset(he);
  unset.setHyperParams(2, 2, predictors(), 5);
  {
    Crf fresh(he);
    EXPECT_THROW(fresh.decryptDecode(), std::runtime_error);
  }

  // Hyper-parameters: refused before anything changes.
  using P = PredictorDescription;
  const struct
  {
    int trees, depth;
    std::vector<P> preds;
    std::string error;
  } bad[] = {
    {2, 2, {P(0, {0, 1}), P(0, {1, 2})},
     "Invalid predictor descriptions. The predcitors with indexes 1 and 0 "
     "both include column 1 in their representative columns set."},
    {2, 2, {P(0, {1, 2})},
     "Invalid predictorDescriptions. Column 0 is not matched to any "
     "predictor."},
    {2, 2, {P(0, {0, 1}), P(1, {3, 4})},
     "Invalid predictorDescriptions. Column 2 Is not matched to any "
     "predictor."},
    {2, 2, {P(0, {0, 1}), P(1, {2})}, "at least two columns"},
    {2, 0, predictors(), "depth of 1 to 11"},
    {2, 12, predictors(), "depth of 1 to 11"},
    {0, 2, predictors(), "1 to 100000 trees"},
    {2, 2, {}, "at least one predictor"},
  };
  // After each refused call the tree count, depth, seed and column count are the same as before.
  // The cases show that depth lies in 1..11, trees in 1..100000, and each column belongs to
  // exactly one predictor of at least two columns.
  for (const auto& c : bad) {
    const std::string e =
      errorOf([&] { crf.setHyperParams(c.trees, c.depth, c.preds, 9); });
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
    EXPECT_EQ(crf.getNumTrees(), 2);
    EXPECT_EQ(crf.getDepth(), 2);
    EXPECT_EQ(crf.getSeed(), 5u);
    EXPECT_EQ(crf.getNumCols(), 7);
  }

  // Samples and labels: exactly 0 or 1, one 1 per predictor.
  const struct
  {
    int row, col;
    double v;
    bool label;
    std::string error;
  } values[] = {
    {0, 0, 1.9, false, "holds 1.900000, while only 0 and 1 are valid"},
    {0, 0, 0.5, false, "holds 0.500000"},
    {1, 0, 1, false, "2 of the columns of predictor #0 contain a value of "
                     "'1' for sample #1, while exactly one column should."},
    {2, 0, 2, true, "Label #2 is 2.000000"},
    {2, 0, -1, true, "Label #2 is -1.000000"},
  };
  for (const auto& c : values) {
    DoubleTensor bx = x, by = y;
    // Label cases overwrite a label. Value cases clear row c.row in predictor 0 and write v. When
    // v is 1, column 1 is also set, so two columns of the predictor hold 1.
    if (c.label) {
      by.at(c.row, 0) = c.v;
    } else {
      for (int col = 0; col < 3; ++col)
        bx.at(c.row, col) = 0;
      bx.at(c.row, c.col) = c.v;
      if (c.v == 1)
        bx.at(c.row, 1) = 1;
    }
    CTileTensor ex(he), ey(he);
    const std::string e =
      errorOf([&] { crf.encodeEncryptInput(ex, ey, bx, by); });
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
  }
  DoubleTensor split = x;
  // Row 0's categorical columns hold 0.5 and 0.6: no exact 1 and no 0/1 values, which is refused
  // with invalid_argument.
  split.at(0, 0) = split.at(0, 1) = split.at(0, 2) = 0;
  split.at(0, 0) = 0.5;
  split.at(0, 1) = 0.6;
  CTileTensor ex(he), ey(he);
  EXPECT_THROW(crf.encodeEncryptInput(ex, ey, split, y), std::invalid_argument);

  // Shapes.
  EXPECT_EQ(errorOf([&] { crf.verifyValidShapes({1000, 7}, {500, 1}); }),
            "Mismatching number of samples and labels in xTrain and yTrain. "
            "xTrain includes 1000 smaples, while yTrain includes 500 labels.");
  EXPECT_EQ(errorOf([&] { crf.verifyValidShapes({1000, 7}, {1000, 2}); }),
            "yTrain tensor is expected to be of shape [n, 1]. The shape of "
            "the given tensor is [1000,2]");
  EXPECT_EQ(errorOf([&] { crf.verifyValidShapes({10, 6}, {10, 1}); }),
            "xTrain tensor is expected to be of shape [n, 7]. The shape of "
            "the given tensor is [10,6]");

  // An error inside the parallel tree loop reaches the caller and leaves
  // the forest as it was: the samples here are laid out but not encrypted.
  crf.fit(cx, cy);
  const auto before = conditionsOf(crf);
  // hollow has the layout of cx but holds no encrypted data, so fitting on it fails inside the
  // tree loop.
  CTileTensor hollow(he, cx.getShape());
  EXPECT_ANY_THROW(crf.fit(hollow, cy));
  EXPECT_EQ(crf.getNumTrainingSamples(), 10);
  EXPECT_EQ(conditionsOf(crf), before);
  // The failed fit changed nothing: still 10 samples, the same conditions, and the forest still
  // decrypts.
  EXPECT_EQ(crf.decryptDecode().getTrees().size(), 2u);
  Crf other(he);
  other.setHyperParams(2, 2, predictors(), 5);
  // A failed first fit leaves a fresh forest unfitted. Its next successful fit draws the same
  // trees as crf with the same seed, so the failure did not use up the draw.
  EXPECT_ANY_THROW(other.fit(hollow, cy));
  EXPECT_FALSE(other.isFitted());
  other.fit(cx, cy);
  EXPECT_EQ(conditionsOf(other), before);
}
