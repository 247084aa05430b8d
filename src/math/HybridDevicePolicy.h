#ifndef SRC_MATH_HYBRIDDEVICEPOLICY_H
#define SRC_MATH_HYBRIDDEVICEPOLICY_H

#include <utility>

#include "hebase/utils/DeviceType.h"

namespace tilecrypt {

class HeContext;
class CTileTensor;

/// Scope guard for contexts that use the CPU as default device together with
/// GPUs (hybrid utilization). On construction it moves the input tensor to a
/// GPU and makes that GPU the context's default device; on destruction it
/// moves the output back to where the input was and restores the context's
/// default device with hybrid utilization on. Without hybrid utilization it
/// changes nothing.
class HybridDevicePolicy
{
public:
  /// The tensor is both moved to the GPU and moved back.
  HybridDevicePolicy(HeContext& he, CTileTensor& tensor);

  HybridDevicePolicy(HeContext& he, CTileTensor& input, CTileTensor& output);

  HybridDevicePolicy(const HybridDevicePolicy&) = delete;
  HybridDevicePolicy& operator=(const HybridDevicePolicy&) = delete;

  /// Runs switchBackFromGpu(). A failure there cannot propagate out of a
  /// destructor; it is reported on standard error.
  ~HybridDevicePolicy();

  void moveToGpu();

  void switchBackFromGpu();

private:
  HeContext& he;
  CTileTensor& input;
  CTileTensor& output;
  std::pair<DeviceType, int> origDevice;
  std::pair<DeviceType, int> origDefaultDevice;
};

} // namespace tilecrypt

#endif
