/*
 * Holds the context and the config copy that every backend evaluator shares. Gives throwing
 * defaults for the optional operations. Provides the device round trip that backends wrap around
 * bootstrapping: moveToGpuIfHybrid before the work, then switchBackFromGpuIfHybrid with its return
 * value after.
 */
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"

namespace tilecrypt {

AbstractBootstrapEvaluator::AbstractBootstrapEvaluator(
  const HeContext& he,
  const BootstrapConfig& config)
  : he(he), config(config)
{}

AbstractBootstrapEvaluator::~AbstractBootstrapEvaluator() = default;

void AbstractBootstrapEvaluator::bootstrapReal(CTile& a, CTile& b) const
{
  throw std::runtime_error("bootstrapReal not implemented");
}

void AbstractBootstrapEvaluator::bootstrapMockup(CTile& c) const
{
  throw std::runtime_error("bootstrapMockup not implemented");
}

std::pair<DeviceType, int> AbstractBootstrapEvaluator::moveToGpuIfHybrid(
  CTile& c) const
{
  std::pair<DeviceType, int> previous = c.getCurrentDevice();
  // Only a tile on the CPU moves. A tile already on a GPU stays where it is, and previous still
  // records its device.
  if (previous.first == DEVICE_CPU && he.getHybridDeviceUtilization()) {
    int numGpus = he.getNumDevicesOfType(DEVICE_GPU);
    if (numGpus < 1)
      throw std::runtime_error(
        "Hybrid utilization of different device types needs at least one "
        "GPU, and this HeContext has none");
    c.toDevice(DEVICE_GPU, MathUtils::randInt(0, numGpus - 1));
  }
  return previous;
}

void AbstractBootstrapEvaluator::switchBackFromGpuIfHybrid(
  CTile& c,
  const std::pair<DeviceType, int>& previous) const
{
  // Only device types are compared, so a tile that started on a GPU is never moved back. A type
  // change can only come from the hybrid move, which the assertion checks.
  if (c.getCurrentDevice().first == previous.first)
    return;
  always_assert(he.getHybridDeviceUtilization());
  c.toDevice(previous.first, previous.second);
}

} // namespace tilecrypt
