/*
 * Unit tests for RunStats, which counts operations per type, chain index and device, and tracks
 * the range of chain indexes used and the rotation amounts requested. It also turns counts into
 * times by looking up measured values in a map of keys. Each test builds its own RunStats from a
 * size, which appears in the keys, and the set of rotation keys available. The last test drives
 * one object from several threads at once.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "hebase/HeUtils.h"
#include "hebase/mockup/RunStats.h"

using namespace tilecrypt;

namespace {

// Only std::runtime_error is caught, so an exception of another type fails the test instead of
// yielding a message.
std::string runtimeErrorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

} // namespace

TEST(RunStatsTest, FreshObjectAndChainIndexRange)
{
  RunStats rs(8, HeUtils::getPowerOf2Rotations(8));
  // -1 marks that no chain index has been recorded yet.
  EXPECT_EQ(rs.getMinChainIndex(), -1);
  EXPECT_EQ(rs.getMaxChainIndex(), -1);
  EXPECT_TRUE(rs.getRotations().empty());
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    EXPECT_EQ(rs.getOperationCount(static_cast<RunStats::OperationType>(op)), 0);

  rs.addChainIndex(5);
  rs.addChainIndex(2);
  EXPECT_EQ(rs.getMinChainIndex(), 2);
  EXPECT_EQ(rs.getMaxChainIndex(), 5);

  rs.increaseOpCounter(RunStats::ADD_RAW, 3, DEVICE_CPU, 1);
  rs.increaseRotationCounter(3, 3, DEVICE_CPU);
  // resetAll clears the counts, the chain index range and the rotation list together.
  rs.resetAll();
  EXPECT_EQ(rs.getMinChainIndex(), -1);
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW), 0);
  EXPECT_TRUE(rs.getRotations().empty());
}

TEST(RunStatsTest, CountsByDeviceAndBoundsChecks)
{
  RunStats rs(8192, {});
  rs.increaseOpCounter(RunStats::ADD_RAW, 3, DEVICE_CPU, 1);
  rs.increaseOpCounter(RunStats::ADD_RAW, 3, DEVICE_CPU, 1);
  rs.increaseOpCounter(RunStats::ADD_RAW, 3, DEVICE_GPU, 1);
  // Counts at an index add up both devices: 2 on CPU and 1 on GPU.
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW, 3), 3);
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW), 3);

  std::map<std::string, int64_t> m = {{"time.addRaw.8192.3", 10},
                                      {"time_gpu.addRaw.8192.3", 1}};
  // CPU counts use the time key and GPU counts use the time_gpu key: 2 * 10 + 1 * 1 = 21.
  EXPECT_EQ(rs.getTotalCpuTime(m, 0), 21);

  // Chain indexes must lie in 0..100 and the device must be CPU or GPU; each rejected call leaves
  // the counts as they were.
  EXPECT_THROW(rs.increaseOpCounter(RunStats::ADD_RAW, 101, DEVICE_CPU, 1),
               std::out_of_range);
  EXPECT_THROW(rs.increaseOpCounter(RunStats::ADD_RAW, -1, DEVICE_CPU, 1),
               std::out_of_range);
  EXPECT_THROW(rs.increaseOpCounter(RunStats::ADD_RAW, 1,
                                    static_cast<DeviceType>(2), 1),
               std::out_of_range);
  EXPECT_THROW(rs.increaseRotationCounter(0, 101, DEVICE_CPU),
               std::out_of_range);
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW), 3);
  EXPECT_TRUE(rs.getRotations().empty());
  rs.increaseOpCounter(RunStats::ADD_RAW, 100, DEVICE_CPU, 1);
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW, 100), 1);
}

TEST(RunStatsTest, RotationsCountComposedKeyRotations)
{
  RunStats rs(8, HeUtils::getPowerOf2Rotations(8));
  // With power-of-two keys, a rotation by 3 is counted as two key rotations and one by -1 as one,
  // so the three calls add 2 + 1 + 2 = 5.
  rs.increaseRotationCounter(3, 2, DEVICE_CPU); // 2 + 1
  rs.increaseRotationCounter(-1, 2, DEVICE_CPU);
  rs.increaseRotationCounter(3, 2, DEVICE_CPU);
  EXPECT_EQ(rs.getOperationCount(RunStats::ROTATE, 2), 5);
  // Each requested amount appears once, in ascending order.
  EXPECT_EQ(rs.getRotations(), (std::vector<int>{-1, 3}));

  RunStats onlyTwo(8, {2});
  // A rotation by 1 cannot be built from the single key 2, so it throws and counts nothing.
  EXPECT_THROW(onlyTwo.increaseRotationCounter(1, 0, DEVICE_CPU),
               std::runtime_error);
  EXPECT_EQ(onlyTwo.getOperationCount(RunStats::ROTATE), 0);
}

TEST(RunStatsTest, Keys)
{
  // Time keys hold time or time_gpu, then the operation name, the size and the chain index.
  EXPECT_EQ(RunStats::getTimeKey(RunStats::ROTATE, 3, 8192, DEVICE_GPU),
            "time_gpu.rotate.8192.3");
  EXPECT_EQ(RunStats::getTimeKey(RunStats::MULTIPLY_RAW, 5, 16384, DEVICE_CPU),
            "time.multiplyRaw.16384.5");
  EXPECT_EQ(RunStats::getSizeKey(RunStats::CTILE, 3, 8192), "size.ctile.8192.3");
  EXPECT_EQ(RunStats::operationTypeStrs[RunStats::TO_DEVICE], "toDevice");
  EXPECT_EQ(RunStats::objectTypeStrs[RunStats::CONTEXT_BS_DEFAULT_ROT],
            "contextBsDefaultRot");

  std::map<std::string, int64_t> m = {{"size.ctile.8192.3", 7},
                                      {"time.rotate.8192.3", 4}};
  EXPECT_EQ(RunStats::getObjectSize(m, RunStats::CTILE, 3, 8192), 7);
  // A missing size key throws out_of_range, while a missing time key below throws runtime_error
  // naming the key.
  EXPECT_THROW(RunStats::getObjectSize(m, RunStats::PTILE, 3, 8192),
               std::out_of_range);
  EXPECT_EQ(RunStats::getOperationTime(m, RunStats::ROTATE, 3, 8192, DEVICE_CPU),
            4);
  EXPECT_EQ(runtimeErrorOf([&] {
              RunStats::getOperationTime(m, RunStats::ROTATE, 2, 8192,
                                         DEVICE_CPU);
            }),
            "RunStats::getOperationTime - key doesn't exists. Key: "
            "time.rotate.8192.2");
}

TEST(RunStatsTest, CpuTimeWithOffsetAndMissingKeys)
{
  RunStats rs(8192, {});
  // ADD_RAW is counted once at 2 and twice at 5. Offset 2 shifts these to the keys at 0 and 3,
  // giving 1 * 1 + 2 * 100 = 201.
  rs.increaseOpCounter(RunStats::ADD_RAW, 2, DEVICE_CPU, 1);
  rs.increaseOpCounter(RunStats::ADD_RAW, 5, DEVICE_CPU, 2);
  std::map<std::string, int64_t> m = {{"time.addRaw.8192.0", 1},
                                      {"time.addRaw.8192.3", 100}};
  // Only additions were counted: no key for any other operation is needed.
  EXPECT_EQ(rs.getTotalCpuTime(m, 2), 201);
  // An offset of 3 would take the count at index 2 below 0, so it is refused.
  EXPECT_EQ(runtimeErrorOf([&] { rs.getTotalCpuTime(m, 3); }),
            "The given chain index offset 3 is too large. Some operations have "
            "been executed with a chain index 2 which is smaller than this "
            "chain index offset.");

  RunStats mul(8192, {});
  mul.increaseOpCounter(RunStats::MULTIPLY_RAW, 4, DEVICE_CPU, 1);
  std::map<std::string, int64_t> known = {{"time.multiplyRaw.8192.1", 5}};
  // For the multiplication counted at 4 with offset 0, the lookup uses the key at index 1, as the
  // error below names. With that key present, the total is -1 rather than 5.
  EXPECT_EQ(mul.getTotalCpuTime(known, 0), -1);
  EXPECT_EQ(runtimeErrorOf([&] { mul.getTotalCpuTime({}, 0); }),
            "Error retrieving CPU time for key time.multiplyRaw.8192.1");
}

TEST(RunStatsTest, DebugPrint)
{
  RunStats rs(8, {});
  std::ostringstream none;
  rs.increaseOpCounter(RunStats::ADD_RAW, 1, DEVICE_CPU, 5);
  // VERBOSITY_NONE prints nothing even when counts exist.
  rs.debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  rs.increaseOpCounter(RunStats::C_COPY, 1, DEVICE_CPU, 2);
  rs.increaseOpCounter(RunStats::MULTIPLY_PLAIN_RAW, 1, DEVICE_CPU, 1234);
  std::ostringstream out;
  rs.debugPrint("", VERBOSITY_LOW, out);
  // Only nonzero counts are listed, under display names such as add and multiplyPlain that differ
  // from the time-key names. Each name is padded to a column and each count right-aligned to width
  // 4.
  EXPECT_EQ(out.str(),
            "Run stats\n"
            "copy           :    2\n"
            "add            :    5\n"
            "multiplyPlain  : 1234\n");
}

TEST(RunStatsTest, ConcurrentCountingIsExact)
{
  RunStats rs(16, HeUtils::getPowerOf2Rotations(16));
  const int numThreads = 8;
  const int perThread = 10000;
  std::vector<std::thread> threads;
  // Every thread mixes counting, rotation and chain index updates on the shared object, so lost
  // updates would show up as wrong totals.
  for (int t = 0; t < numThreads; ++t)
    threads.emplace_back([&rs, t] {
      for (int i = 0; i < perThread; ++i) {
        rs.increaseOpCounter(RunStats::ADD_RAW, i % 3, DEVICE_CPU, 1);
        rs.increaseRotationCounter(1 + (i % 2), 0, DEVICE_CPU);
        rs.addChainIndex(t + i % 5);
      }
    });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(rs.getOperationCount(RunStats::ADD_RAW), numThreads * perThread);
  // Rotations by 1 and 2 each match a single key, so every call counts once at index 0, 8 * 10000
  // in all, and only those two amounts are listed.
  EXPECT_EQ(rs.getOperationCount(RunStats::ROTATE, 0), numThreads * perThread);
  EXPECT_EQ(rs.getRotations(), (std::vector<int>{1, 2}));
  EXPECT_EQ(rs.getMinChainIndex(), 0);
  // Chain indexes t + i % 5 reach at most 7 + 4 = 11 and at least 0.
  EXPECT_EQ(rs.getMaxChainIndex(), numThreads - 1 + 4);
}
