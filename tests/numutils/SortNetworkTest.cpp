/*
 * Tests SortNetwork and its stages: the Batcher construction, the 0/1 masks a stage derives for a
 * given vector size, and the text loader with its limits. A stage lists 1-based left entries, each
 * compared with the entry dist places to its right. applyNetwork runs a network on plain doubles,
 * so the tests can check that it really sorts. loadError turns a load into the text of its
 * exception.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "hebase/utils/Assert.h"
#include "math/SortNetwork.h"

using namespace tilecrypt;

namespace {

std::vector<double> vals(const DoubleTensor& t) { return t.getFlattened(true); }

// One expected stage: the comparison distance and the 1-based left entries, in order.
struct ExpectedStage
{
  int dist;
  std::vector<int> entries;
};

void expectStages(const SortNetwork& net, const std::vector<ExpectedStage>& expected)
{
  // ASSERT ends the helper on a count mismatch, so the loop never indexes past the stages.
  ASSERT_EQ(net.getStages().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(net.getStages()[i].getDist(), expected[i].dist) << "stage " << i;
    EXPECT_EQ(net.getStages()[i].getEntries(), expected[i].entries) << "stage " << i;
  }
}

std::string loadError(const std::string& text)
{
  SortNetwork net;
  std::istringstream in(text);
  try {
    net.loadFromTxt(in);
  } catch (const std::exception& e) {
    return e.what();
  }
  // An empty string means the load succeeded.
  return "";
}

// Applies the network to values, larger values to the left entries.
std::vector<double> applyNetwork(const SortNetwork& net, std::vector<double> v)
{
  for (const auto& stage : net.getStages())
    for (int p : stage.getEntries()) {
      // Entries are 1-based, hence p - 1; at() throws rather than reading out of bounds if a stage
      // reaches past the vector.
      double& a = v.at(p - 1);
      double& b = v.at(p - 1 + stage.getDist());
      if (a < b)
        std::swap(a, b);
    }
  return v;
}

} // namespace

TEST(SortNetworkTest, BatcherNetworks)
{
  SortNetwork n1 = SortNetwork::createBatcherSort(1);
  // logN 1 gives two positions and a single comparison of 1 with 2, so the left mask is {1,0}, the
  // right mask {0,1}, and no position is left out.
  expectStages(n1, {{1, {1}}});
  EXPECT_EQ(n1.getLargestEntry(), 2);
  EXPECT_EQ(vals(n1.getStages()[0].getLeftEntriesMask()), std::vector<double>({1, 0}));
  EXPECT_EQ(vals(n1.getStages()[0].getRightEntriesMask()), std::vector<double>({0, 1}));
  EXPECT_EQ(vals(n1.getStages()[0].getNotTouchedMask()), std::vector<double>({0, 0}));

  SortNetwork n2 = SortNetwork::createBatcherSort(2);
  expectStages(n2, {{1, {1, 3}}, {2, {1, 2}}, {1, {2}}});
  EXPECT_EQ(n2.getLargestEntry(), 4);
  EXPECT_EQ(vals(n2.getStages()[1].getNotTouchedMask()),
            std::vector<double>({0, 0, 0, 0}));
  // The last stage for size 4 compares only 2 with 3, which leaves positions 1 and 4 untouched.
  EXPECT_EQ(vals(n2.getStages()[2].getNotTouchedMask()),
            std::vector<double>({1, 0, 0, 1}));

  SortNetwork n3 = SortNetwork::createBatcherSort(3);
  std::vector<int> dists;
  for (const auto& s : n3.getStages())
    dists.push_back(s.getDist());
  EXPECT_EQ(dists, std::vector<int>({1, 2, 1, 4, 2, 1}));
  EXPECT_EQ(n3.getStages()[0].getEntries(), std::vector<int>({1, 3, 5, 7}));

  // The networks sort (decreasing) every 0/1 input of 8 and 16 positions.
  for (int logN : {3, 4}) {
    SortNetwork net = SortNetwork::createBatcherSort(logN);
    int n = 1 << logN;
    // By the 0/1 principle, sorting every 0/1 input shows the network sorts any input. All 256
    // patterns are tried for 8 positions, and every seventh of the 65536 for 16 positions to keep
    // the run short.
    for (int bits = 0; bits < (1 << n); bits += (logN == 4 ? 7 : 1)) {
      std::vector<double> v(n);
      for (int i = 0; i < n; ++i)
        v[i] = (bits >> i) & 1;
      std::vector<double> sorted = applyNetwork(net, v);
      ASSERT_TRUE(std::is_sorted(sorted.rbegin(), sorted.rend())) << bits;
    }
  }

  for (int bad : {0, -2, 18, 40}) {
    try {
      SortNetwork::createBatcherSort(bad);
      FAIL() << bad;
    } catch (const std::invalid_argument& e) {
      // Only the message for non-positive logN is fixed; large values need only raise
      // invalid_argument.
      if (bad <= 0) {
        EXPECT_EQ(std::string(e.what()),
                  "createBatcherSort requires logN to be positive. The given "
                  "logN is " + std::to_string(bad) + ". ");
      }
    }
  }
}

TEST(SortNetworkTest, MasksForOtherSizes)
{
  SortNetwork n2 = SortNetwork::createBatcherSort(2);
  const SortNetworkStage& s = n2.getStages()[1]; // distance 2, entries 1 and 2
  // A comparison whose right entry falls beyond the requested size is dropped whole: at size 2
  // neither pair (1,3) nor pair (2,4) fits, so the left mask is all zero.
  EXPECT_EQ(vals(s.getLeftEntriesMask(2)), std::vector<double>({0, 0}));
  // At size 3 only pair (1,3) fits, so position 2 counts as untouched and only position 3 is a
  // right entry.
  EXPECT_EQ(vals(s.getNotTouchedMask(3)), std::vector<double>({0, 1, 0}));
  EXPECT_EQ(vals(s.getRightEntriesMask(3)), std::vector<double>({0, 0, 1}));
  EXPECT_EQ(vals(s.getLeftEntriesMask(6)),
            std::vector<double>({1, 1, 0, 0, 0, 0}));
  // Without an argument the masks use the network's largest entry, which is 4 here.
  EXPECT_EQ(vals(s.getLeftEntriesMask(4)), vals(s.getLeftEntriesMask()));

  SortNetworkStage empty;
  try {
    // A default stage has no masks, and asking for one fails the internal assertion, whose text
    // names the failed check.
    empty.getNotTouchedMask(4);
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("notTouchedMask != nullptr"),
              std::string::npos);
  }
}

TEST(SortNetworkTest, LoadsText)
{
  SortNetwork net;
  // Fields may be quoted or padded with spaces, and the last line needs no newline.
  std::istringstream in("1,1,3\n2,\"1\", 2\n1,2");
  net.loadFromTxt(in);
  SortNetwork batcher = SortNetwork::createBatcherSort(2);
  expectStages(net, {{1, {1, 3}}, {2, {1, 2}}, {1, {2}}});
  EXPECT_EQ(net.getLargestEntry(), 4);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(vals(net.getStages()[i].getLeftEntriesMask()),
              vals(batcher.getStages()[i].getLeftEntriesMask()));
    EXPECT_EQ(vals(net.getStages()[i].getNotTouchedMask()),
              vals(batcher.getStages()[i].getNotTouchedMask()));
  }

  // A further load appends and recomputes every mask for the new span.
  std::istringstream more("3,3\n");
  // Stage 3,3 compares 3 with 6, which raises the largest entry to 6.
  net.loadFromTxt(more);
  EXPECT_EQ(net.getLargestEntry(), 6);
  ASSERT_EQ(net.getStages().size(), 4u);
  EXPECT_EQ(vals(net.getStages()[0].getLeftEntriesMask()),
            std::vector<double>({1, 0, 1, 0, 0, 0}));

  // From a file.
  std::string path = ::testing::TempDir() + "sort_network_test.txt";
  {
    std::ofstream f(path);
    f << "1,1\n";
  }
  SortNetwork fromFile;
  fromFile.loadFromTxt(path);
  expectStages(fromFile, {{1, {1}}});
  std::remove(path.c_str());
  // Once the file is removed, loading from its path throws.
  EXPECT_ANY_THROW(fromFile.loadFromTxt(path));
}

TEST(SortNetworkTest, RefusesMalformedOrOversizedText)
{
  const std::string prefix = "Invalid format for SortNetworkStage. ";
  EXPECT_EQ(loadError("0,1\n"),
            prefix + "A positive distance is expected. The read distance is 0.");
  EXPECT_EQ(loadError("1,0\n"),
            prefix + "All compare entries must be strictly positive, while the "
                     "following entry has been read: 0.");
  // A line with a distance but no entries is malformed, and so is an empty line between stages.
  EXPECT_EQ(loadError("3\n"),
            prefix + "Expected format is: dist, ind_1, ..., ind_m.");
  EXPECT_EQ(loadError("1,1\n\n1,2\n"),
            prefix + "Expected format is: dist, ind_1, ..., ind_m.");
  // Entries that are not numbers, or that lie beyond int range, are refused.
  EXPECT_NE(loadError("1,x\n"), "");
  EXPECT_NE(loadError("1,99999999999\n"), "");

  // Positions and sizes that would need huge masks are refused.
  EXPECT_NE(loadError("1,131072\n"), "");
  EXPECT_NE(loadError("131072,1\n"), "");
  EXPECT_NE(loadError("2147483647,2147483647\n"), "");
  // 131071 is the largest accepted entry; 131072 is refused both as an entry and as a distance, as
  // are sums that would overflow int.
  EXPECT_EQ(loadError("1,131071\n"), "");
  std::string manyStages;
  for (int i = 0; i < 300; ++i)
    manyStages += "1,131071\n";
  // Each of these lines alone is accepted, but 300 of them together exceed the network size limit.
  EXPECT_NE(loadError(manyStages).find("Sort network too large"),
            std::string::npos);
  // A line as long as MAX_LINE_LENGTH is refused.
  EXPECT_NE(loadError("1," + std::string(SortNetworkStage::MAX_LINE_LENGTH, '1')),
            "");

  // A refused input leaves the network as it was.
  SortNetwork net = SortNetwork::createBatcherSort(1);
  std::istringstream bad("1,1,3\n0,1\n");
  // The first line is valid but the second has distance 0; the whole load is rolled back, not just
  // the bad line.
  EXPECT_THROW(net.loadFromTxt(bad), std::runtime_error);
  expectStages(net, {{1, {1}}});
  EXPECT_EQ(net.getLargestEntry(), 2);
}
