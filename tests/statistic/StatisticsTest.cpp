/*
 * Tests the encrypted statistics, which are histograms, correlation heatmaps and simple
 * statistics, against expected values stored beside a CSV fixture. Helpers encrypt row ranges of
 * the fixture on a shared mockup context and compare decrypted JSON results with the stored
 * expectations. Each statistic receives metadata through setMetadata first, then data through
 * addData, then gives an output through compute whose decryptDecode yields JSON. Further tests
 * cover merging chunk metadata, configuration refusals, saving and loading outputs, and two runs
 * on a real SEAL context.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;
using nlohmann::json;

namespace {

MockupContext& mockup()
{
  // Built once on first use and shared by every test: 64 slots, depth 40.
  static std::shared_ptr<MockupContext> he = [] {
    auto c = std::make_shared<MockupContext>();
    c->init(HeConfigRequirement::insecure(64, 40, 40, 20));
    return c;
  }();
  return *he;
}

std::string fixturePath(const std::string& name)
{
  return std::string(TILECRYPT_TESTS_SOURCE_DIR) + "/data/statistic/" + name;
}

const json& expected()
{
  // The expectations file is parsed on first use only; later calls return the same object.
  static const json e = [] {
    json j;
    std::ifstream(fixturePath("stats_expected.json")) >> j;
    return j;
  }();
  return e;
}

/// The fixture's lines, header first.
std::vector<std::string> fixtureLines()
{
  std::ifstream in(fixturePath("stats.csv"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

/// Rows [from, to) of the fixture, encrypted with their metadata.
std::unique_ptr<AnalysisData> chunk(const HeContext& he, int from, int to)
{
  const std::vector<std::string> lines = fixtureLines();
  std::string csv = lines[0] + "\n";
  for (int r = from; r < to; ++r)
    csv += lines[1 + r] + "\n";
  std::istringstream in(csv);
  auto data = std::make_unique<AnalysisData>(he);
  // The header flag makes the first line supply the column names.
  data->encodeEncrypt(AnalysisDataPlain(in, true));
  return data;
}

json userBoundsConfig()
{
  json lower, upper;
  // Each entry of user_bounds is a [lower, upper] pair, split into per-column maps.
  for (const auto& [name, b] : expected()["user_bounds"].items()) {
    lower[name] = b[0];
    upper[name] = b[1];
  }
  return {{"bins", expected()["bins"]},
          {"lower_bounds", lower},
          {"upper_bounds", upper}};
}

void expectHistograms(const json& decrypted, const json& counts)
{
  // Only the columns listed in counts are checked; the decrypted sample counts are compared with
  // the integer counts.
  for (const auto& [name, expectedCounts] : counts.items()) {
    const json& bins = decrypted.at(name).at("bins");
    ASSERT_EQ(bins.size(), expectedCounts.size()) << name;
    for (size_t j = 0; j < bins.size(); ++j)
      EXPECT_EQ(bins[j]["samples"].get<double>(), expectedCounts[j].get<int>())
        << name << " bin " << j;
  }
}

void expectRel(double actual, double wanted, const std::string& what)
{
  // Relative tolerance of 1e-4, absolute for expectations below 1 in magnitude; e.g. an expected
  // 250 allows 0.025.
  EXPECT_NEAR(actual, wanted, 1e-4 * std::max(1.0, std::fabs(wanted))) << what;
}

void expectCorrelations(const json& decrypted)
{
  std::map<std::string, double> values;
  // Cells with a null value are skipped; the rest are keyed as "row,col" to match the expectation
  // names.
  for (const json& cell : decrypted.at("data"))
    if (!cell["value"].is_null())
      values[cell["row"].get<std::string>() + "," +
             cell["col"].get<std::string>()] = cell["value"];
  for (const auto& [pair, value] : expected()["correlation"].items())
    expectRel(values.at(pair), value, "correlation " + pair);
}

void expectSimpleStats(const json& decrypted)
{
  for (const auto& [name, s] : expected()["simple"].items()) {
    for (const char* key : {"mean", "variance", "std", "skewness", "kurtosis"})
      if (s.contains(key))
        expectRel(decrypted[key][name], s[key], std::string(key) + " " + name);
    for (int i = 0; i < 2; ++i)
      expectRel(decrypted["confidence_interval"][name][i],
                s["confidence_interval"][i], "interval " + name);
  }
}

template <typename F>
void expectThrowWith(F&& f, const std::string& text)
{
  // Passes when the exception text contains the given text; not throwing is a failure, and
  // exceptions not derived from std::exception escape.
  try {
    f();
    ADD_FAILURE() << "nothing thrown, expected: " << text;
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos)
      << e.what() << " (expected: " << text << ")";
  }
}

} // namespace

TEST(StatisticsTest, CalculatorOnOneChunkMatchesNumpy)
{
  MockupContext& he = mockup();
  auto data = chunk(he, 0, expected()["rows"]);
  EXPECT_EQ(data->getColumnNames(),
            (std::vector<std::string>{"neg", "const", "ints", "mixed"}));
  // One statistic per configuration member, with its value as that statistic's configuration.
  StatisticsCalculator calc(
    he, {{"simpleStats", json::object()},
         {"heatmap", nullptr},
         {"histogram", {{"bins", expected()["bins"]}}}});
  ASSERT_EQ(calc.getStatistics().size(), 3u);
  calc.setMetadata(data->getMetadata());
  calc.addData(data->getData());
  const json res = calc.compute()->decryptDecode();
  // Bins from the metadata's limits, widened away from the data: the
  // negative column keeps its extreme values.
  expectHistograms(res["histogram"], expected()["histogram_metadata"]);
  expectCorrelations(res["heatmap"]);
  expectSimpleStats(res["simpleStats"]);
}

TEST(StatisticsTest, ChunksWithMergedMetadataGiveTheSameResults)
{
  MockupContext& he = mockup();
  const int rows = expected()["rows"];
  // Rows 0 to 74 and 75 to the end: two chunks, each with its own metadata.
  auto first = chunk(he, 0, 75);
  auto second = chunk(he, 75, rows);
  AnalysisMetadata merged(he);
  merged.add(first->getMetadata());
  merged.add(second->getMetadata());
  ASSERT_EQ(merged.getNumRows(), rows);
  ASSERT_EQ(merged.getNumChunks(), 2);
  // The chunk count survives saving.
  std::stringstream saved;
  merged.save(saved);
  AnalysisMetadata loaded(he);
  loaded.load(saved);
  EXPECT_EQ(loaded.getNumChunks(), 2);

  // Explicit histogram bounds replace the per-chunk limits, so merged metadata can be used.
  json config = {{"heatmap", nullptr},
                 {"histogram", userBoundsConfig()},
                 {"simpleStats", {{"confidence_level", 0.95}}}};
  StatisticsCalculator calc(he, config);
  calc.setMetadata(loaded);
  calc.addData(first->getData());
  calc.addData(second->getData());
  const json res = calc.compute()->decryptDecode();
  expectHistograms(res["histogram"], expected()["histogram_user"]);
  expectCorrelations(res["heatmap"]);
  expectSimpleStats(res["simpleStats"]);

  // Without bounds, merged chunks cannot use the first chunk's limits.
  Histogram h(he);
  h.setMetadata(loaded);
  expectThrowWith([&] { h.addData(first->getData()); },
                  "The lower and upper bounds on column neg are not fully "
                  "provided");
}

TEST(StatisticsTest, MetadataLimitsAndMerging)
{
  struct Case
  {
    double value;
    int limit;
    double expected;
  };
  // In these cases the limit moves away from the value by 5% of its magnitude, or by 0.5 at zero:
  // lower limit 10 to 9.5, upper limit 30 to 31.5 and -2 to -1.9.
  for (const Case& c : std::vector<Case>{{10, 0, 9.5},
                                         {30, 1, 31.5},
                                         {0, 0, -0.5},
                                         {0, 1, 0.5},
                                         {-10, 0, -10.5},
                                         {-2, 1, -1.9}})
    EXPECT_DOUBLE_EQ(ColMetadata::getHistogramLimit(c.value, c.limit),
                     c.expected)
      << c.value << " " << c.limit;
  EXPECT_DOUBLE_EQ(ColMetadata::getScaleForHistogram(10, 30), 1 / 22.0);
  expectThrowWith([] { ColMetadata::getHistogramLimit(1, 2); },
                  "limitIndex must be 0 or 1, while a value of 2 is given.");

  MockupContext& he = mockup();
  auto data = chunk(he, 0, 10);
  // On metadata, the second argument is the limit index and is range-checked too.
  expectThrowWith([&] { data->getMetadata().getHistogramLimit(0, -1); },
                  "limitIndex must be 0 or 1");
  const TTEncoder enc(he);
  // The encrypted lower limit of column 1 decrypts to 6.65.
  EXPECT_NEAR(enc.decryptDecodeDouble(data->getMetadata().getHistogramLimit(
                                        1, 0))
                .at(0, 0),
              6.65, 1e-9);

  std::istringstream other("b,a\n1,2\n");
  AnalysisData swapped(he);
  swapped.encodeEncrypt(AnalysisDataPlain(other, true));
  std::istringstream three("a,b,c\n1,2,3\n");
  AnalysisData wider(he);
  wider.encodeEncrypt(AnalysisDataPlain(three, true));
  // m starts with columns b, a; a chunk must match it in names, by position, and in column count.
  AnalysisMetadata m(he);
  m.add(swapped.getMetadata());
  std::istringstream ab("a,b\n1,2\n");
  AnalysisData abData(he);
  abData.encodeEncrypt(AnalysisDataPlain(ab, true));
  expectThrowWith([&] { m.add(abData.getMetadata()); },
                  "Column at index 0 of this AnalysisMetadata is b, while "
                  "column at index 0 of the given AnalysisMetadata is a.");
  expectThrowWith([&] { m.add(wider.getMetadata()); },
                  "This AnalysisMetadata has 2 columns, while the given "
                  "AnalysisMetadata has 3.");
}

TEST(StatisticsTest, ConfigurationsAndRefusals)
{
  MockupContext& he = mockup();
  // Unknown statistics, by the configuration's member names.
  expectThrowWith([&] { StatisticsCalculator(he, {{"mean", 1}}); },
                  "Statistic creation failed: Unkown statistic type mean.");
  expectThrowWith([&] { StatisticsCalculator(he, json::array({1})); },
                  "Unkown statistic type 0.");
  expectThrowWith([&] { StatisticsCalculator(he, 5); },
                  "Unkown statistic type .");
  // A null configuration holds no statistics, and its output decrypts to null.
  EXPECT_TRUE(StatisticsCalculator(he, nullptr).compute()->decryptDecode().is_null());

  Histogram h(he);
  // A fractional bin count is truncated, and true is read as grep 1; frep stays 1.
  h.init({{"bins", 10.9}, {"grep", true}});
  EXPECT_EQ(h.getNumBins(), 10);
  EXPECT_EQ(h.getGRep(), 1);
  EXPECT_EQ(h.getFRep(), 1);
  expectThrowWith([&] { h.init({{"bins", "x"}}); }, "type must be number");
  expectThrowWith([&] { h.init({{"lower_bounds", {{"a", true}}}}); },
                  "type must be number, but is boolean");

  // The comparison bounds' shift follows the sharpness of the sign
  // approximation; approximations that never settle near 0/1 are refused.
  EXPECT_NEAR(Histogram::boundShiftFor(3, 1), 0.0092, 2e-4);
  EXPECT_NEAR(Histogram::boundShiftFor(4, 1), 0.0020, 1e-4);
  EXPECT_LT(Histogram::boundShiftFor(5, 1), 6e-4);
  for (const auto& [g, f] : std::vector<std::pair<int, int>>{
         {3, 0}, {1, 1}, {-1, 1}, {2, 17}}) {
    SCOPED_TRACE(std::to_string(g) + " " + std::to_string(f));
    expectThrowWith([&] { Histogram::boundShiftFor(g, f); }, "too coarse");
  }
  Histogram coarse(he);
  // The default grep of 3 with frep 0 is refused once metadata arrives.
  coarse.init({{"frep", 0}});
  expectThrowWith(
    [&] { coarse.setMetadata(chunk(he, 0, 20)->getMetadata()); },
    "with grep 3 and frep 0 is too coarse");

  SimpleStats s(he);
  EXPECT_NEAR(SimpleStats::getZValue(0.95), 1.959964, 1e-6);
  EXPECT_EQ(SimpleStats::inverseNormalCdf(0.5), 0);
  // The level must lie strictly between 0 and 1; 1.5 and 0 are both refused.
  expectThrowWith([&] { s.init({{"confidence_level", 1.5}}); },
                  "the given confidence_level is 1.500000.");
  EXPECT_THROW(s.init({{"confidence_level", 0}}), std::invalid_argument);
  s.init({{"confidence_level", 0.99}});
  EXPECT_EQ(s.getConfidenceLevel(), 0.99);

  // Calling order, layout, column count and row count.
  auto data = chunk(he, 0, 20);
  Heatmap hm(he);
  // addData before setMetadata is refused, and setMetadata may not be repeated.
  expectThrowWith([&] { hm.addData(data->getData()); },
                  "Statistic::setMetadata() must be called before");
  hm.setMetadata(data->getMetadata());
  expectThrowWith([&] { hm.setMetadata(data->getMetadata()); },
                  "may only be called once");
  CTileTensor oneDim(he);
  TTEncoder(he).encodeEncrypt(oneDim, TTShape({64}), DoubleTensor({5}));
  expectThrowWith([&] { hm.addData(oneDim); }, "2D data is expected");
  CTileTensor wideTiles(he);
  TTEncoder(he).encodeEncrypt(wideTiles, TTShape({32, 2}),
                              DoubleTensor({20, 4}));
  // The tile size of the second dimension must fit the columns, so tiles of shape {32, 2} are
  // refused.
  expectThrowWith([&] { hm.addData(wideTiles); },
                  "the tile size of the second dimension");
  CTileTensor fewColumns(he);
  TTEncoder(he).encodeEncrypt(fewColumns, TTShape({64, 1}),
                              DoubleTensor({20, 3}));
  // The fixture metadata has four columns, so data with three is refused.
  expectThrowWith([&] { hm.addData(fewColumns); }, "3 columns");

  auto oneRow = chunk(he, 0, 1);
  // One row is too few for a heatmap or simple statistics.
  EXPECT_THROW(Heatmap(he).setMetadata(oneRow->getMetadata()),
               std::invalid_argument);
  EXPECT_THROW(SimpleStats(he).setMetadata(oneRow->getMetadata()),
               std::invalid_argument);

  std::istringstream mismatch("a,b\n1,2,3\n");
  expectThrowWith([&] { AnalysisDataPlain(mismatch, true); },
                  "the header names 2 columns while the rows hold 3");
  std::istringstream headerOnly("a,b\n");
  expectThrowWith([&] { AnalysisDataPlain(headerOnly, true); },
                  "could not read any row");
  // Without a header, columns are named COL_0, COL_1; the trailing comma adds no column, and only
  // two rows are kept.
  std::istringstream noHeader("1,2,\n3,4\n\n5,6,7\n");
  const AnalysisDataPlain plain(noHeader, false);
  EXPECT_EQ(plain.getColumnNames(), (std::vector<std::string>{"COL_0", "COL_1"}));
  EXPECT_EQ(plain.getData().getDimSize(0), 2);
  EXPECT_EQ(plain.getColumnIndex("COL_1"), 1);
  EXPECT_THROW(plain.getColumnIndex("x"), std::invalid_argument);
}

TEST(StatisticsTest, OutputsSaveAndLoadByClassName)
{
  MockupContext& he = mockup();
  auto data = chunk(he, 0, 40);
  StatisticsCalculator calc(he, {{"heatmap", nullptr},
                                 {"histogram", {{"bins", 3}}},
                                 {"simpleStats", nullptr}});
  calc.setMetadata(data->getMetadata());
  calc.addData(data->getData());
  const std::shared_ptr<StatisticOutput> outputs = calc.compute();
  const json original = outputs->decryptDecode();

  std::stringstream all;
  outputs->save(all);
  // The output is rebuilt by the class name stored in the stream, here as the multi-statistic
  // container.
  auto loaded = loadStatisticOutput(he, all);
  EXPECT_EQ(loaded->getStatisticType(), "multiple_statistics");
  EXPECT_EQ(loaded->decryptDecode(), original);
  // Each contained output also round-trips alone, keeping its class and its part of the combined
  // JSON.
  for (const auto& o : std::dynamic_pointer_cast<StatisticOutputs>(loaded)->getOutputs()) {
    std::stringstream one;
    o->save(one);
    auto back = loadStatisticOutput(he, one);
    EXPECT_EQ(back->getClassNameImpl(), o->getClassNameImpl());
    EXPECT_EQ(back->decryptDecode(), original[o->getStatisticType()]);
  }

  std::stringstream savedData;
  data->save(savedData);
  auto loadedData =
    Saveable::loadAndVerifyClass<AnalysisData>(he, savedData, "AnalysisData");
  EXPECT_EQ(loadedData->getColumnNames(), data->getColumnNames());
  EXPECT_EQ(loadedData->getMetadata().getNumRows(), 40);

  // Empty outputs.
  EXPECT_TRUE(HistogramOutput(he).decryptDecode().is_null());
  EXPECT_TRUE(HeatmapOutput(he).decryptDecode()["data"].is_null());
  EXPECT_TRUE(SimpleStatsOutput(he).decryptDecode()["mean"].is_null());
  SimpleStatsOutput so(he);
  so.confidenceFactor = 0.5;
  // Half-width is the factor times the second argument, 0.5 * 2 = 1, around 10.
  const auto interval = so.getConfidenceInterval(10.0, 2.0);
  EXPECT_EQ(interval.first, 9.0);
  EXPECT_EQ(interval.second, 11.0);
}

TEST(StatisticsTest, CalculatorOnSeal)
{
  SealCkksContext he;
  // A real SEAL context with 512 slots and depth 24.
  he.init(HeConfigRequirement::insecure(512, 24, 40, 10));
  std::string csv = "x,y\n";
  std::vector<double> xs, ys;
  for (int r = 0; r < 300; ++r) {
    // x takes the seven values 0.5 to 6.5, and y is nearly 2x, so every correlation is close to 1.
    const double x = (r % 7) + 0.5;
    const double y = 2 * x + (r % 3) * 0.25;
    xs.push_back(x);
    ys.push_back(y);
    csv += std::to_string(x) + "," + std::to_string(y) + "\n";
  }
  std::istringstream in(csv);
  AnalysisData data(he);
  data.encodeEncrypt(AnalysisDataPlain(in, true));
  StatisticsCalculator calc(
    he, {{"heatmap", nullptr},
         {"histogram",
          {{"bins", 7}, {"lower_bounds", {{"x", 0}}}, {"upper_bounds", {{"x", 7}}}}},
         {"simpleStats", nullptr}});
  calc.setMetadata(data.getMetadata());
  calc.addData(data.getData());
  const json res = calc.compute()->decryptDecode();
  double mean = 0;
  for (double x : xs)
    mean += x / xs.size();
  EXPECT_NEAR(res["simpleStats"]["mean"]["x"].get<double>(), mean, 1e-4);
  // Bins of width 1 over [0, 7] each hold one x value, about 300 / 7 rows each.
  for (const json& bin : res["histogram"]["x"]["bins"])
    EXPECT_NEAR(bin["samples"].get<double>(), 300 / 7.0, 1.0);
  for (const json& cell : res["heatmap"]["data"])
    EXPECT_GT(cell["value"].get<double>(), 0.9);
}

TEST(StatisticsTest, HistogramEdgesOnSeal)
{
  // Values on every bin edge and 0.02 (0.25% of the scaled range) below
  // it, over two row tiles: numpy's counts with a sharp enough sign.
  SealCkksContext he;
  he.init(HeConfigRequirement::insecure(512, 24, 40, 10));
  std::string csv = "x\n";
  // Each pass adds 15 rows, 300 in all.
  for (int r = 0; r < 20; ++r) {
    for (int k = 0; k <= 7; ++k)
      csv += std::to_string(k) + "\n";
    for (int k = 1; k <= 7; ++k)
      csv += std::to_string(k - 0.02) + "\n";
  }
  std::istringstream in(csv);
  AnalysisData data(he);
  data.encodeEncrypt(AnalysisDataPlain(in, true));
  Histogram h(he);
  // grep 5 makes the sign approximation sharp enough to separate values 0.02 apart.
  h.init({{"bins", 7},
          {"grep", 5},
          {"lower_bounds", {{"x", 0}}},
          {"upper_bounds", {{"x", 7}}}});
  h.setMetadata(data.getMetadata());
  h.addData(data.getData());
  const json bins = h.compute()->decryptDecode()["x"]["bins"];
  ASSERT_EQ(bins.size(), 7u);
  // Bin j gets j and j + 1 - 0.02, 2 per pass, 40 in all; the last bin also gets 7, its upper
  // edge, giving 3 per pass and 60.
  for (int j = 0; j < 7; ++j)
    EXPECT_EQ(bins[j]["samples"].get<double>(), j < 6 ? 40 : 60) << j;
}
