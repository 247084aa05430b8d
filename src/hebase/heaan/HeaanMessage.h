#ifndef SRC_HEBASE_HEAAN_HEAANMESSAGE_H
#define SRC_HEBASE_HEAAN_HEAANMESSAGE_H

#include <complex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hebase/impl/AbstractMessage.h"
#include "platform/heaan/HEaaN.h"

namespace tilecrypt {

class HeaanContext;

/// Slot values of a HeaanContext before encoding, held as one library
/// message; empty until set. Copies are independent of their source.
class HeaanMessage : public AbstractMessage
{
public:
  explicit HeaanMessage(const HeaanContext& he);
  HeaanMessage(const HeaanMessage& src);
  ~HeaanMessage() override;

  /// A message of exactly values.size() slots holding the values; the count
  /// must be a power of two (std::invalid_argument otherwise, and the message
  /// is unchanged).
  void set(const std::vector<std::complex<double>>& values) override;
  int slotCount() const override;
  /// The context offers no GPU: nothing moves.
  void toDevice(DeviceType type, int deviceId) override;
  std::pair<DeviceType, int> getCurrentDevice() const override;

  /// Throws "HeaanMessage::<op> - message is empty." when empty.
  void verifyNotEmpty(const std::string& op) const;
  bool isEmpty() const { return msg == nullptr; }
  const heaan::Message& getMessage() const;

private:
  const HeaanContext& heaanContext;
  std::shared_ptr<heaan::Message> msg;
};

/// The system's device of a library device and back.
heaan::Device toHeaanDevice(DeviceType type, int deviceId);
std::pair<DeviceType, int> fromHeaanDevice(const heaan::Device& device);
/// "CPU", or "GPU" followed by the index.
std::string deviceToString(std::pair<DeviceType, int> device);

} // namespace tilecrypt

#endif
