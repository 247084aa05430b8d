/*
 * Moves computation onto a GPU for the life of a scope and then undoes the move. The constructor
 * records where the input tensor and the context's default device were, and then moves both to one
 * GPU. The destructor moves the output tensor back to the recorded device and restores the
 * recorded default device. moveToGpu must run before switchBackFromGpu, because the latter
 * compares against the fields the former fills.
 */
#include "math/HybridDevicePolicy.h"

#include <exception>
#include <iostream>

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"

namespace tilecrypt {

HybridDevicePolicy::HybridDevicePolicy(HeContext& he, CTileTensor& tensor)
    : HybridDevicePolicy(he, tensor, tensor)
{}

HybridDevicePolicy::HybridDevicePolicy(HeContext& he,
                                       CTileTensor& input,
                                       CTileTensor& output)
    : he(he), input(input), output(output)
{
  moveToGpu();
}

HybridDevicePolicy::~HybridDevicePolicy()
{
  try {
    switchBackFromGpu();
  } catch (const std::exception& e) {
    std::cerr << "HybridDevicePolicy: failed to switch back from the GPU: "
              << e.what() << std::endl;
  } catch (...) {
    std::cerr << "HybridDevicePolicy: failed to switch back from the GPU"
              << std::endl;
  }
}

void HybridDevicePolicy::moveToGpu()
{
  origDevice = input.getCurrentDevice();
  origDefaultDevice = he.getDefaultDevice();
  // The placement is recorded before this early return. With hybrid utilization off and a single
  // tensor, switchBackFromGpu then compares against real values and finds nothing to change.
  if (!he.getHybridDeviceUtilization())
    return;
  if (input.getCurrentDevice().first != DEVICE_GPU) {
    int numGpus = he.getNumDevicesOfType(DEVICE_GPU);
    always_assert_msg(numGpus > 0,
                      "hybrid device utilization without any GPU device");
    // Picks a GPU at random in [0, numGpus - 1]. With 3 GPUs, index 0, 1 or 2 can be chosen.
    input.toDevice(DEVICE_GPU, MathUtils::randInt(0, numGpus - 1));
  }
  std::pair<DeviceType, int> current = input.getCurrentDevice();
  if (current != origDefaultDevice)
    he.setDefaultDevice(current.first, current.second, false);
}

void HybridDevicePolicy::switchBackFromGpu()
{
  if (output.getCurrentDevice() != origDevice)
    output.toDevice(origDevice.first, origDevice.second);
  if (he.getDefaultDevice() != origDefaultDevice)
    he.setDefaultDevice(origDefaultDevice.first, origDefaultDevice.second, true);
}

} // namespace tilecrypt
