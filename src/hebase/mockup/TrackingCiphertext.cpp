/*
 * Simulated ciphertext that holds only a chain index and a device. Saving writes the chain index
 * as a 32-bit integer, and loading reads it back through the context's range check. Every counted
 * operation is reported to the owning TrackingContext with this object's chain index and device
 * type, so the context's counters see where each operation would have run.
 */
#include "hebase/mockup/TrackingCiphertext.h"

#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

TrackingCiphertext::TrackingCiphertext(const TrackingContext& he)
    : AbstractCiphertext(he), trackingHe(he)
{
}

TrackingCiphertext::~TrackingCiphertext() = default;

void TrackingCiphertext::toDevice(DeviceType type, int id)
{
  deviceType = type;
  deviceId = id;
}

std::pair<DeviceType, int> TrackingCiphertext::getCurrentDevice() const
{
  return {deviceType, deviceId};
}

std::streamoff TrackingCiphertext::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, chainIndex);
  increaseOpCounter(RunStats::C_SAVE);
  return out.tellp() - start;
}

std::streamoff TrackingCiphertext::load(std::istream& in)
{
  std::streampos start = in.tellg();
  // readSavedChainIndex throws before chainIndex is assigned, so a corrupt value leaves the object
  // unchanged and no C_LOAD is counted.
  chainIndex = trackingHe.readSavedChainIndex(in);
  increaseOpCounter(RunStats::C_LOAD);
  return in.tellg() - start;
}

void TrackingCiphertext::increaseOpCounter(RunStats::OperationType op) const
{
  trackingHe.increaseOpCounter(op, getChainIndex(), getCurrentDevice().first,
                               1);
}

void TrackingCiphertext::increaseRotationCounter(int rotation) const
{
  trackingHe.increaseRotationCounter(rotation, getChainIndex(),
                                     getCurrentDevice().first);
}

} // namespace tilecrypt
