/*
 * Simulated plaintext built like the simulated ciphertext: it keeps a chain index and a device,
 * and writes the chain index as a 32-bit integer on save. On load it validates the chain index
 * through the context. It reports P_SAVE, P_LOAD and every other counted operation to its
 * TrackingContext.
 */
#include "hebase/mockup/TrackingPlaintext.h"

#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

TrackingPlaintext::TrackingPlaintext(const TrackingContext& he)
    : AbstractPlaintext(he), trackingHe(he)
{
}

TrackingPlaintext::~TrackingPlaintext() = default;

void TrackingPlaintext::toDevice(DeviceType type, int id)
{
  deviceType = type;
  deviceId = id;
}

std::pair<DeviceType, int> TrackingPlaintext::getCurrentDevice() const
{
  return {deviceType, deviceId};
}

std::streamoff TrackingPlaintext::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, chainIndex);
  increaseOpCounter(RunStats::P_SAVE);
  return out.tellp() - start;
}

std::streamoff TrackingPlaintext::load(std::istream& in)
{
  std::streampos start = in.tellg();
  // A rejected value throws here, before the assignment and before P_LOAD is counted.
  chainIndex = trackingHe.readSavedChainIndex(in);
  increaseOpCounter(RunStats::P_LOAD);
  return in.tellg() - start;
}

void TrackingPlaintext::increaseOpCounter(RunStats::OperationType op) const
{
  trackingHe.increaseOpCounter(op, getChainIndex(), getCurrentDevice().first,
                               1);
}

} // namespace tilecrypt
