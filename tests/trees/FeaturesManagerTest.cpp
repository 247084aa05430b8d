/*
 * Checks DTreeFeaturesManager, which maps feature values and split thresholds to the numbers an
 * encoded tree compares. It also checks DTreePlainHist, which gives shared codes to repeated
 * (feature, threshold) pairs. With no settings the manager passes values through, with feature
 * ranges it scales and bins them, and with storeThresholds it maps by rank among each feature's
 * stored thresholds. Its binary form is saved, reloaded and corrupted.
 */
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "hebase/utils/BinIoUtils.h"
#include "TreeTestUtils.h"

namespace tilecrypt {

namespace {

// One feature in [0, 10], scaled against a target of 500 in bins of 5.
PlainModelHyperParams rangesHp()
{
  PlainModelHyperParams hp;
  hp.featuresScaleTarget = 500;
  hp.featuresBinSize = 5;
  hp.featureRanges = {{0.0, 10.0}};
  return hp;
}

PlainModelHyperParams storedHp(bool round)
{
  PlainModelHyperParams hp = rangesHp();
  hp.storeThresholds = true;
  hp.roundBeforeStoringThresholds = round;
  // Without rounding, the ranges are dropped and thresholds are stored as given.
  if (!round)
    hp.featureRanges.clear();
  return hp;
}

} // namespace

TEST(FeaturesManagerTest, NoMappingKeepsValues)
{
  // Default settings map nothing, for any value or feature index.
  DTreeFeaturesManager m(PlainModelHyperParams(), {{1.0, 2.0}});
  EXPECT_EQ(m.mapFeatureValue(3.25, 0), 3.25);
  EXPECT_EQ(m.mapThresholdValue(-7.5, 3), -7.5);
  EXPECT_FALSE(m.mapsIntoUnitRange());
  EXPECT_TRUE(m.getThresholds().empty());
}

TEST(FeaturesManagerTest, ScalingRoundsValuesAndPlacesThresholdsBetweenBins)
{
  DTreeFeaturesManager m(rangesHp(), {});
  // 3.0 is 3/10 of the range, which is 150 of the target 500, and the expected values put it over
  // 600. The threshold 3.0 sits 2 higher, at 152, between bins of 5.
  EXPECT_DOUBLE_EQ(m.mapFeatureValue(3.0, 0), 150.0 / 600);
  EXPECT_DOUBLE_EQ(m.mapThresholdValue(3.0, 0), 152.0 / 600);
  // 3.04 rounds into the bin of 3.0, below the threshold 3.0.
  EXPECT_DOUBLE_EQ(m.mapFeatureValue(3.04, 0), 150.0 / 600);
  // Values outside the range are not clipped: -1 maps below 0, and 12 maps past 10's image of 500
  // / 600.
  EXPECT_LT(m.mapFeatureValue(-1, 0), 0.0);
  EXPECT_GT(m.mapFeatureValue(12, 0), 1 / 1.2);
  // Only feature 0 has a range, so asking for feature 1 asserts.
  expectAssert([&] { m.mapFeatureValue(1.0, 1); },
               "featureRanges.size() > featureIndex");

  PlainModelHyperParams one = rangesHp();
  one.featuresBinSize = 1;
  DTreeFeaturesManager m1(one, {});
  // With bins of 1, a threshold and an equal value map to the same number.
  EXPECT_EQ(m1.mapFeatureValue(3.0, 0), m1.mapThresholdValue(3.0, 0));
}

TEST(FeaturesManagerTest, RefusesEmptyOrInvalidRanges)
{
  // Each bad range is appended after the valid one, so the message names feature 1.
  for (auto r : {std::make_pair(1.0, 1.0),
                 std::make_pair(2.0, 1.0),
                 std::make_pair(0.0, std::numeric_limits<double>::quiet_NaN())}) {
    PlainModelHyperParams hp = rangesHp();
    hp.featureRanges.push_back(r);
    expectThrowWith<std::invalid_argument>(
      [&] { DTreeFeaturesManager(hp, {}); }, "The range of feature 1");
  }
}

TEST(FeaturesManagerTest, StoredThresholdsMapByRank)
{
  // The sorted thresholds 1.5, 2.5 and 7.0 get ranks 1 to 3 and map to rank / (3 + 1), so 2.5 maps
  // to 2 / 4.
  DTreeFeaturesManager m(storedHp(false), {{2.5, 7.0, 1.5}});
  EXPECT_EQ(m.getNumUniqueThresholds(0), 3);
  EXPECT_DOUBLE_EQ(m.mapThresholdValue(2.5, 0), 2.0 / 4);
  // A value maps to (thresholds at or below it + 0.5) / 4. For 2.0 only 1.5 counts, giving 1.5 /
  // 4. For 2.5 two count, giving 2.5 / 4, so a value equal to a threshold lands above it.
  const std::vector<std::pair<double, double>> cases = {
    {1.0, 0.5}, {1.5, 1.5}, {2.0, 1.5}, {2.5, 2.5}, {3.0, 2.5}, {8.0, 3.5}};
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(m.mapFeatureValue(c.first, 0), c.second / 4) << c.first;
  // Only stored thresholds can be mapped.
  expectThrowWith<std::runtime_error>(
    [&] { m.mapThresholdValue(2.0, 0); },
    "Failed encoding the given threshold. The given threshold value "
    "(2.000000) is not found");
  EXPECT_TRUE(m.mapsIntoUnitRange());

  // Rounding first makes 3.00 and 3.01 one threshold.
  DTreeFeaturesManager r(storedHp(true), {{3.0, 3.01, 6.0}});
  EXPECT_EQ(r.getNumUniqueThresholds(0), 2);
  // With range [0, 10], target 500 and bins of 5, both 3.0 and 3.01 fall into bin 150. 3.01
  // therefore has rank 1 of 2 and maps to 1 / 3.
  EXPECT_DOUBLE_EQ(r.mapThresholdValue(3.01, 0), 1.0 / 3);

  DTreeFeaturesManager plain(PlainModelHyperParams(), {});
  // A manager without storeThresholds asserts when asked for stored counts.
  expectAssert([&] { plain.getNumUniqueThresholds(0); }, "storeThresholds");
}

TEST(FeaturesManagerTest, SaveLoadRoundTripAndCorruptStreams)
{
  PlainModelHyperParams hp = storedHp(true);
  hp.featureRanges.push_back({-1.0, 1.0});
  DTreeFeaturesManager m(hp, {{1.0, 4.0}, {0.5}});
  std::stringstream ss;
  const auto written = m.save(ss);
  DTreeFeaturesManager loaded;
  // load must report as many bytes as save wrote, and saving again must reproduce the same bytes.
  EXPECT_EQ(loaded.load(ss), written);
  std::stringstream again;
  loaded.save(again);
  EXPECT_EQ(again.str(), ss.str());
  EXPECT_DOUBLE_EQ(loaded.mapFeatureValue(5.0, 0), m.mapFeatureValue(5.0, 0));

  // Thresholds out of order, a bad rank or an empty range are refused; the
  // manager keeps what it had.
  auto stream = [](double second, int secondRank, double rangeMax) {
    // Writes one feature with thresholds 1.0 at rank 1 and second at secondRank, then 500, a bin
    // size of 4 and the single range [0, rangeMax].
    std::stringstream b;
    BinIoUtils::writeBool(b, true);
    BinIoUtils::writeBool(b, false);
    BinIoUtils::writeSizeT(b, 1);
    BinIoUtils::writeSizeT(b, 2);
    Threshold(1.0, 1).save(b);
    Threshold(second, secondRank).save(b);
    BinIoUtils::writeDouble(b, 500);
    BinIoUtils::writeInt32(b, 4);
    BinIoUtils::writeSizeT(b, 1);
    BinIoUtils::writeDouble(b, 0.0);
    BinIoUtils::writeDouble(b, rangeMax);
    return b.str();
  };
  {
    std::istringstream good(stream(2.0, 2, 1.0));
    DTreeFeaturesManager g;
    g.load(good);
    EXPECT_EQ(g.getNumUniqueThresholds(0), 2);
  }
  for (const std::string& bytes :
       {stream(0.5, 2, 1.0), stream(2.0, 3, 1.0), stream(2.0, 2, 0.0)}) {
    std::istringstream bad(bytes);
    EXPECT_ANY_THROW(loaded.load(bad));
    EXPECT_EQ(loaded.getNumUniqueThresholds(0), 2);
    EXPECT_EQ(loaded.getFeatureRanges().size(), 2u);
  }
  // A form cut at 20 bytes throws too and leaves feature 1 with its single threshold.
  std::istringstream cut(ss.str().substr(0, 20));
  EXPECT_ANY_THROW(loaded.load(cut));
  EXPECT_EQ(loaded.getNumUniqueThresholds(1), 1);
}

TEST(FeaturesManagerTest, HistogramCodesMostFrequentRepeatedPairs)
{
  DTreePlainHist h;
  auto addN = [&](int f, double t, int n) {
    for (int i = 0; i < n; ++i)
      h.add(f, t);
  };
  addN(0, 0.5, 5);  // A
  addN(1, 0.25, 3); // B
  addN(2, 0.75, 3); // C
  addN(3, 0.5, 1);  // D
  h.setVerbose(true);
  testing::internal::CaptureStdout();
  h.calcTop(10);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "8 duplicate nodes out of 12 saved.\n");
  EXPECT_EQ(h.getCode(0, 0.5), "N0");
  EXPECT_EQ(h.getCode(1, 0.25), "N1");
  EXPECT_EQ(h.getCode(2, 0.75), "N2");
  EXPECT_EQ(h.getCode(3, 0.5), "");
  h.setVerbose(false);
  // Only two codes remain: A and B keep theirs, and C, tied with B at 3, loses its code.
  h.calcTop(2);
  EXPECT_EQ(h.getCodes().size(), 2u);
  EXPECT_EQ(h.getCode(2, 0.75), "");
  // A limit of zero or less clears every code.
  for (int n : {0, -1}) {
    h.calcTop(n);
    EXPECT_TRUE(h.getCodes().empty());
  }
}

} // namespace tilecrypt
