#ifndef SRC_HEBASE_MOCKUP_TRACKINGPLAINTEXT_H
#define SRC_HEBASE_MOCKUP_TRACKINGPLAINTEXT_H

#include <iostream>
#include <utility>

#include "hebase/AbstractPlaintext.h"
#include "hebase/mockup/RunStats.h"

namespace tilecrypt {

class TrackingContext;

/// Base of the simulated plaintexts: carries a chain index and a device,
/// saves and loads the chain index, and counts its operations in its
/// context.
class TrackingPlaintext : public AbstractPlaintext
{
public:
  explicit TrackingPlaintext(const TrackingContext& he);
  TrackingPlaintext(const TrackingPlaintext& src) = default;
  ~TrackingPlaintext() override;

  /// Records the device; no data moves and nothing is counted.
  void toDevice(DeviceType type, int deviceId) override;
  std::pair<DeviceType, int> getCurrentDevice() const override;

  /// Writes the chain index (4 bytes) and counts one P_SAVE.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the chain index and counts one P_LOAD. A chain index outside
  /// [-1, top chain index] is refused and nothing changes.
  std::streamoff load(std::istream& in) override;

  /// Counts one op at this plaintext's chain index and device type.
  void increaseOpCounter(RunStats::OperationType op) const;

  const TrackingContext& getTrackingContext() const { return trackingHe; }

protected:
  int chainIndex = -1;
  DeviceType deviceType = DEVICE_CPU;
  int deviceId = 0;
  const TrackingContext& trackingHe;
};

} // namespace tilecrypt

#endif
