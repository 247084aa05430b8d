/*
 * Checks that a mockup context counts operations only while tracking is on. Start creates a fresh
 * statistics object, stop pauses counting, resume continues into the same object, and printing
 * zeroes the counts. Further tests cover the rotation record, the saved ciphertext header, pricing
 * after a move to a GPU device, refusal to load a chain index above the top, and an uninitialised
 * context with imitated traits. The fixture gives every test a 4-slot context and two encrypted
 * tiles, a and b, both at chain index 3.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/BinIoUtils.h"

using namespace tilecrypt;

namespace {

// Each call also clears the counts, so consecutive prints show only what happened between them.
std::string printStats(const TrackingContext& he)
{
  std::ostringstream out;
  he.printStatsAndClear(out);
  return out.str();
}

class TrackingContextTest : public ::testing::Test
{
protected:
  MockupContext he;
  std::unique_ptr<CTile> a;
  std::unique_ptr<CTile> b;

  void SetUp() override
  {
    he.init(HeConfigRequirement::insecure(4, 3, 40, 10));
    a = std::make_unique<CTile>(he);
    b = std::make_unique<CTile>(he);
    Encoder enc(he);
    enc.encodeEncrypt(*a, std::vector<double>{1, 2, 3, 4});
    enc.encodeEncrypt(*b, std::vector<double>{1, 1, 1, 1});
  }
};

} // namespace

TEST_F(TrackingContextTest, StartStopResumeAndPrint)
{
  EXPECT_EQ(printStats(he),
            "Performance tracking is disabled.\n"
            "Call startOperationCountTrack() (Python: "
            "start_operation_count_track()) to enable tracking.\n");
  EXPECT_EQ(he.getRunStats(), nullptr);

  he.startOperationCountTrack();
  a->add(*b);
  he.stopOperationCountTrack();
  a->add(*b);
  // The add after the stop is not counted, so exactly one add shows.
  EXPECT_EQ(printStats(he), "Run stats\nadd            :    1\n");
  // Printing zeroed the counts.
  EXPECT_EQ(printStats(he), "Run stats\n");

  // Resume keeps counting into the existing statistics, which printing zeroed. With the stop and
  // resume in between, the count ends at two adds at chain index 3.
  he.resumeOperationCountTrack();
  a->add(*b);
  he.stopOperationCountTrack();
  he.resumeOperationCountTrack();
  a->add(*b);
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::ADD_RAW, 3), 2);

  // Start replaces the statistics object, while the old shared pointer keeps its own count.
  std::shared_ptr<RunStats> previous = he.getRunStats();
  he.startOperationCountTrack();
  a->add(*b);
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::ADD_RAW), 1);
  // The previous run's statistics stay valid for whoever holds them.
  EXPECT_EQ(previous->getOperationCount(RunStats::ADD_RAW), 2);
}

TEST_F(TrackingContextTest, RotationsUseTheContextsKeys)
{
  he.startOperationCountTrack();
  a->rotate(3); // 4 slots, keys 1, -1, 2: 3 is the key -1
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::ROTATE, 3), 1);
  // The requested step 3 is recorded, not the key that carries it out.
  EXPECT_EQ(he.getRunStats()->getRotations(), std::vector<int>{3});
}

TEST(TrackingContextBasics, UninitialisedDevicesAndTraits)
{
  MockupContext he;
  // Tracking cannot start before init, and no statistics object exists until then.
  EXPECT_THROW(he.startOperationCountTrack(), std::runtime_error);
  EXPECT_EQ(he.getRunStats(), nullptr);
  EXPECT_EQ(he.getNumDevicesOfType(DEVICE_GPU), 1);
  EXPECT_EQ(he.getNumDevicesOfType(DEVICE_CPU), 1);

  HeTraits t;
  t.setIsCircuitRecording(true);
  t.setSupportsGpu(true);
  t.setArithmeticModulus(17);
  // Imitation copies GPU support and the modulus but not circuit recording, and the mockup flag
  // stays set.
  he.imitateTraits(t);
  EXPECT_FALSE(he.getTraits().getIsCircuitRecording());
  EXPECT_TRUE(he.getTraits().getSupportsGpu());
  EXPECT_EQ(he.getTraits().getArithmeticModulus(), 17u);
  EXPECT_TRUE(he.getTraits().getIsMockup());
  EXPECT_FALSE(he.getTraits().getSupportsCKKSBootstrapping());

  std::map<std::string, int64_t> m = {{"time.addRaw.4.1", 3}};
  he.setEstimatedMeasures(m);
  EXPECT_EQ(he.getEstimatedMeasures(), m);
}

TEST_F(TrackingContextTest, SaveCountsAndDevice)
{
  he.startOperationCountTrack();
  std::ostringstream out;
  a->getImpl().save(out);
  // The saved form starts with the chain index, 3, as four little-endian bytes.
  EXPECT_EQ(out.str().substr(0, 4), std::string("\x03\x00\x00\x00", 4));
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::C_SAVE, 3), 1);

  a->toDevice(DEVICE_GPU, 1);
  b->toDevice(DEVICE_GPU, 1);
  EXPECT_EQ(a->getCurrentDevice(), std::make_pair(DEVICE_GPU, 1));
  // Restarting drops the save count, so only the add below is priced.
  he.startOperationCountTrack();
  a->add(*b);
  std::map<std::string, int64_t> m = {{"time_gpu.addRaw.4.3", 7}};
  // On the GPU the single add is priced from the GPU-time entry, so the total is 7.
  EXPECT_EQ(he.getRunStats()->getTotalCpuTime(m, 0), 7);
}

TEST_F(TrackingContextTest, LoadRefusesChainIndexAboveTop)
{
  std::stringstream s;
  BinIoUtils::writeInt32(s, 4); // top chain index is 3
  BinIoUtils::writeDouble(s, 1.0);
  BinIoUtils::writeSizeT(s, 0);
  // A failed load leaves the tile at its previous chain index.
  EXPECT_THROW(a->getImpl().load(s), std::runtime_error);
  EXPECT_EQ(a->getChainIndex(), 3);
}
