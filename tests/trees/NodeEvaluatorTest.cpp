/*
 * Tests the node evaluator and the comparison cache of the decision-tree models on a mockup
 * context of 16 slots at level 60. The evaluator is checked three ways: its leaf output as a
 * polynomial indicator of a score of zero, its threshold comparison, negation and score addition,
 * and its settings as made by the features manager and as saved and loaded. The cache tests add
 * threshold entries by node code, then check that each code's comparison is computed once, also
 * when many threads ask at the same time. They also check that results are dropped by
 * clearResults, and that a load replaces the entries and leaves them unchanged when the stream is
 * cut short.
 */
#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "funceval/FuncEvalTestUtils.h"
#include "hebase/PTile.h"
#include "hebase/utils/BinIoUtils.h"
#include "TreeTestUtils.h"

namespace tilecrypt {

using funceval_test::decrypt;
using funceval_test::encrypt;
using funceval_test::makeMockup;

namespace {

constexpr int SLOTS = 16;
constexpr int TOP = 60;

// Encodes one value into a fresh plain tile at level TOP; each call makes its own tile, so a test
// can hold several thresholds at once.
std::shared_ptr<PTile> plainOf(const HeContext& he, double v)
{
  auto p = std::make_shared<PTile>(he);
  Encoder(he).encode(*p, v, TOP);
  return p;
}

} // namespace

TEST(NodeEvaluatorTest, LeafOutputIsAnIndicatorOfScoreZero)
{
  auto he = makeMockup(SLOTS, TOP);
  DTreeDefaultEvaluator ev(*he, 1.0, 3, 1);
  // Slots 0..4 hold the scores 0..4 and every other slot holds 0, so slot 0 must give the leaf at
  // every depth.
  std::vector<double> s(SLOTS, 0.0);
  for (int i = 0; i < 5; ++i)
    s[i] = i;
  const CTile score = encrypt(*he, s, TOP);
  const auto leaf = plainOf(*he, 2.5);
  for (int depth : {0, 1, 2, 3, 4}) {
    const std::vector<double> got =
      decrypt(ev.computeLeafOutput(score, *leaf, depth));
    EXPECT_NEAR(got[0], 2.5, 1e-6) << depth;
    // Slots 1..depth hold the nonzero scores that the polynomial of that depth must send to zero;
    // a score above the depth, such as 4 at depth 3, is not zeroed.
    for (int i = 1; i <= depth; ++i)
      EXPECT_NEAR(got[i], 0.0, 1e-6) << depth << " " << i;
    // Depth 0 applies no factor, so slot 3, with score 3, still returns the leaf value.
    if (depth == 0)
      EXPECT_NEAR(got[3], 2.5, 1e-6);
  }
  // Depth 3 is ((S - 1)(-1/6)(S - 2)) ((S - 3) leaf): at S = 4, -leaf.
  EXPECT_NEAR(decrypt(ev.computeLeafOutput(score, *leaf, 3))[4], -2.5, 1e-6);
  // Depth 1 is (1 - S) leaf.
  EXPECT_NEAR(decrypt(ev.computeLeafOutput(score, *leaf, 1))[4], -7.5, 1e-6);
}

TEST(NodeEvaluatorTest, ComparesAndNegates)
{
  auto he = makeMockup(SLOTS, TOP);
  DTreeDefaultEvaluator ev(*he, 1.0, 3, 2);
  std::vector<double> x(SLOTS, 0.9);
  x[0] = 0.1;
  x[1] = 0.45;
  x[2] = 0.55;
  const CTile c = ev.compare(encrypt(*he, x, TOP), *plainOf(*he, 0.5));
  const std::vector<double> got = decrypt(c);
  // Slots 1 and 2 (0.45 and 0.55) sit closest to the threshold 0.5, so the approximate comparison
  // is checked there with the looser tolerance 5e-2.
  EXPECT_NEAR(got[0], 0.0, 1e-2);
  EXPECT_NEAR(got[1], 0.0, 5e-2);
  EXPECT_NEAR(got[2], 1.0, 5e-2);
  EXPECT_NEAR(got[3], 1.0, 1e-2);
  // Negation returns 1 - c: 1 - 0.25 = 0.75.
  EXPECT_NEAR(decrypt(ev.negateCompRes(encrypt(*he, {0.25}, TOP)))[0],
              0.75,
              1e-9);
  CTile sum = encrypt(*he, {1.0}, TOP);
  // addScore adds in place into its first argument: 1 + 2 = 3.
  ev.addScore(sum, encrypt(*he, {2.0}, TOP));
  EXPECT_NEAR(decrypt(sum)[0], 3.0, 1e-9);
}

TEST(NodeEvaluatorTest, EvaluatorSettingsSaveAndMatchTheMapping)
{
  auto he = makeMockup(SLOTS, TOP);
  PlainModelHyperParams hp;
  auto plain = DTreeFeaturesManager(hp, {}).createEvaluator(*he, 5, 2);
  // With default hyper-parameters the mapping's maximal absolute value is 10; the next check shows
  // that with stored thresholds {{1.0}} it is 1.0.
  EXPECT_EQ(plain->getMaxAbsVal(), 10.0);
  EXPECT_EQ(plain->getGRep(), 5);
  hp.storeThresholds = true;
  EXPECT_EQ(DTreeFeaturesManager(hp, {{1.0}}).createEvaluator(*he, 1, 1)
              ->getMaxAbsVal(),
            1.0);

  std::stringstream ss;
  plain->save(ss);
  DTreeDefaultEvaluator loaded(*he);
  loaded.load(ss);
  EXPECT_EQ(loaded.getMaxAbsVal(), 10.0);
  EXPECT_EQ(loaded.getGRep(), 5);
  EXPECT_EQ(loaded.getFRep(), 2);
  std::stringstream bad;
  // A stream of one double and two int32 values, one of them -1, is refused, and the failed load
  // keeps gRep at 5.
  BinIoUtils::writeDouble(bad, 1.0);
  BinIoUtils::writeInt32(bad, -1);
  BinIoUtils::writeInt32(bad, 1);
  EXPECT_THROW(loaded.load(bad), std::runtime_error);
  EXPECT_EQ(loaded.getGRep(), 5);
}

TEST(NodeEvaluatorTest, CacheComputesEachCodeOnce)
{
  auto he = makeMockup(SLOTS, TOP);
  auto ev = std::make_shared<DTreeDefaultEvaluator>(*he, 1.0, 3, 1);
  DTreeCache cache(*he, ev);
  cache.addEntry("N0", plainOf(*he, 0.5));
  // The count stays 3 after the duplicate N0, so a repeated code does not add an entry.
  cache.addEntry("N0", plainOf(*he, -0.5)); // keeps the first threshold
  cache.addEntry("N1", plainOf(*he, 0.25));
  cache.addEntry("N2", plainOf(*he, 0.75));
  EXPECT_TRUE(cache.hasEntry("N1"));
  EXPECT_FALSE(cache.hasEntry("N3"));
  EXPECT_EQ(cache.getNumEntries(), 3u);

  const CTile x = encrypt(*he, std::vector<double>(SLOTS, 0.9), TOP);
  bool calculated = false;
  // The first request computes and stores the comparison; the second returns the same shared tile
  // and clears the flag. Here 0.9 against 0.5 gives about 1.
  auto first = cache.calcComparisonResult("N0", x, calculated);
  EXPECT_TRUE(calculated);
  auto second = cache.calcComparisonResult("N0", x, calculated);
  EXPECT_FALSE(calculated);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_NEAR(decrypt(*first)[0], 1.0, 1e-2);
  // clearResults drops the stored results but keeps the entries, so N0 is computed again.
  cache.clearResults();
  cache.calcComparisonResult("N0", x, calculated);
  EXPECT_TRUE(calculated);
  expectThrowWith<std::invalid_argument>(
    [&] { cache.calcComparisonResult("N9", x, calculated); },
    "Internal error: entryCode N9 does not exist");

  // Many threads asking for one code: one computes, all get its result.
  cache.clearResults();
  std::atomic<int> computed{0};
  std::vector<std::shared_ptr<CTile>> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      bool c = false;
      // Odd threads ask for N1 and even threads for N2, so exactly two computations are expected.
      // Every later thread must get the tile of thread 0 or thread 1 with the same parity.
      results[t] = cache.calcComparisonResult(t % 2 ? "N1" : "N2", x, c);
      if (c)
        ++computed;
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(computed.load(), 2);
  for (int t = 2; t < 8; ++t)
    EXPECT_EQ(results[t].get(), results[t % 2].get());

  std::stringstream ss;
  const auto written = cache.save(ss);
  DTreeCache loaded(*he, ev);
  loaded.addEntry("old", plainOf(*he, 1.0));
  // load returns the same byte count that save wrote. It drops the entry "old" and restores only
  // the thresholds; the results come back empty.
  EXPECT_EQ(loaded.load(ss), written);
  ASSERT_EQ(loaded.getNumEntries(), 3u);
  EXPECT_FALSE(loaded.hasEntry("old"));
  for (const auto& p : loaded.getEntries()) {
    EXPECT_FALSE(p.second.result);
    EXPECT_NEAR(Encoder(*he).decryptDecodeTileDouble(*p.second.threshold)[0],
                Encoder(*he).decryptDecodeTileDouble(
                  *cache.getEntries().at(p.first).threshold)[0],
                1e-9);
  }
  // Half of the saved bytes make a load throw, and the three entries loaded before stay in place.
  std::istringstream cut(ss.str().substr(0, ss.str().size() / 2));
  EXPECT_ANY_THROW(loaded.load(cut));
  EXPECT_EQ(loaded.getNumEntries(), 3u);
}

} // namespace tilecrypt
