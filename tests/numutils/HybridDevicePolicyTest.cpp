/*
 * Tests HybridDevicePolicy as a scoped guard. Constructing it over a tensor moves the work to a
 * GPU and makes that GPU the context's default device; its destructor moves things back.
 * TwoGpuContext reports two GPUs, and DeviceTrackingTensor only records where it was sent, so the
 * tests read positions and move counts. Hybrid utilization is off while a policy is active and is
 * restored afterwards.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/HybridDevicePolicy.h"

using namespace tilecrypt;

namespace {

using Device = std::pair<DeviceType, int>;

class TwoGpuContext : public MockupContext
{
public:
  int getNumDevicesOfType(DeviceType type) const override
  {
    // With two GPUs, the policy may pick index 0 or 1.
    return type == DEVICE_GPU ? 2 : 1;
  }
};

// Records device moves instead of moving tiles.
class DeviceTrackingTensor : public CTileTensor
{
public:
  explicit DeviceTrackingTensor(const HeContext& he) : CTileTensor(he) {}

  void toDevice(DeviceType type, int index) override
  {
    // failMoves lets a test make the move back at scope exit throw.
    if (failMoves)
      throw std::runtime_error("device lost");
    device = {type, index};
    ++moves;
  }

  Device getCurrentDevice() const override { return device; }

  Device device{DEVICE_CPU, 0};
  int moves = 0;
  bool failMoves = false;
};

const Device CPU{DEVICE_CPU, 0};

} // namespace

TEST(HybridDevicePolicyTest, WithoutHybridUtilizationNothingMoves)
{
  TwoGpuContext he;
  DeviceTrackingTensor t(he);
  {
    HybridDevicePolicy policy(he, t);
    EXPECT_EQ(t.device, CPU);
    EXPECT_EQ(he.getDefaultDevice(), CPU);
  }
  // The context is never put into hybrid mode here, so the policy leaves both the tensor and the
  // default device alone.
  EXPECT_EQ(t.moves, 0);
  EXPECT_EQ(he.getDefaultDevice(), CPU);
  EXPECT_FALSE(he.getHybridDeviceUtilization());
}

TEST(HybridDevicePolicyTest, MovesToGpuAndBack)
{
  TwoGpuContext he;
  // The third argument turns hybrid utilization on, which the policy needs before it moves
  // anything.
  he.setDefaultDevice(DEVICE_CPU, 0, true);

  DeviceTrackingTensor t(he);
  {
    HybridDevicePolicy policy(he, t);
    EXPECT_EQ(t.device.first, DEVICE_GPU);
    EXPECT_TRUE(t.device.second == 0 || t.device.second == 1);
    EXPECT_EQ(he.getDefaultDevice(), t.device);
    EXPECT_FALSE(he.getHybridDeviceUtilization());
  }
  EXPECT_EQ(t.device, CPU);
  // One move goes to the GPU and one comes back to the CPU.
  EXPECT_EQ(t.moves, 2);
  EXPECT_EQ(he.getDefaultDevice(), CPU);
  EXPECT_TRUE(he.getHybridDeviceUtilization());

  // Separate output; an input already on a GPU stays there.
  DeviceTrackingTensor in(he);
  DeviceTrackingTensor out(he);
  in.device = {DEVICE_GPU, 1};
  out.device = {DEVICE_GPU, 0};
  {
    // The input's GPU 1 is reused and becomes the default; the output ends on that GPU, not on the
    // CPU.
    HybridDevicePolicy policy(he, in, out);
    EXPECT_EQ(in.moves, 0);
    EXPECT_EQ(he.getDefaultDevice(), Device(DEVICE_GPU, 1));
  }
  EXPECT_EQ(out.device, Device(DEVICE_GPU, 1));
  EXPECT_EQ(he.getDefaultDevice(), CPU);
  EXPECT_TRUE(he.getHybridDeviceUtilization());
}

TEST(HybridDevicePolicyTest, FailureWhenSwitchingBackDoesNotEscape)
{
  TwoGpuContext he;
  he.setDefaultDevice(DEVICE_CPU, 0, true);
  DeviceTrackingTensor t(he);
  testing::internal::CaptureStderr();
  {
    HybridDevicePolicy policy(he, t);
    // This is set after construction, so only the move back fails. The destructor reports the
    // failure on stderr instead of letting it escape.
    t.failMoves = true;
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("device lost"), std::string::npos);
}
