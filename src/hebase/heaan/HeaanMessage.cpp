/*
 * Wraps one HEaaN library message of a HeaanContext, empty until set fills it with a power-of-two
 * count of complex slot values. Accessors go through verifyNotEmpty, so reading an empty message
 * throws std::runtime_error naming the operation. The free functions convert between the system's
 * device pair and the library's device, and print a device pair as text.
 */
#include "hebase/heaan/HeaanMessage.h"

#include <stdexcept>

#include "hebase/heaan/HeaanContext.h"
#include "hebase/utils/TimerSection.h"

namespace tilecrypt {

HeaanMessage::HeaanMessage(const HeaanContext& he) : AbstractMessage(he), heaanContext(he) {}

// Deep copy: the library message is duplicated, so later changes to the copy never reach src, and
// an empty source gives an empty copy.
HeaanMessage::HeaanMessage(const HeaanMessage& src)
  : AbstractMessage(src),
    heaanContext(src.heaanContext),
    msg(src.msg ? std::make_shared<heaan::Message>(*src.msg) : nullptr)
{}

HeaanMessage::~HeaanMessage() = default;

void HeaanMessage::verifyNotEmpty(const std::string& op) const
{
  if (msg)
    return;
  if (op.empty())
    throw std::runtime_error("message is empty.");
  throw std::runtime_error("HeaanMessage::" + op + " - message is empty.");
}

const heaan::Message& HeaanMessage::getMessage() const
{
  verifyNotEmpty("getMessage");
  return *msg;
}

void HeaanMessage::set(const std::vector<std::complex<double>>& values)
{
  const size_t n = values.size();
  if (n == 0 || (n & (n - 1)) != 0 || n > (size_t{1} << 16))
    throw std::invalid_argument("HeaanMessage::set - the number of values must be a power of two from 1 to 65536, "
                                "and is " + std::to_string(n));
  // logSlots is log2(n), found by counting up; n = 8 gives 3 and n = 1 gives 0.
  int logSlots = 0;
  while ((size_t{1} << logSlots) < n)
    ++logSlots;
  auto m = std::make_shared<heaan::Message>(logSlots);
  for (size_t i = 0; i < n; ++i)
    (*m)[i] = values[i];
  msg = m;
}

int HeaanMessage::slotCount() const
{
  verifyNotEmpty("slotCount");
  return static_cast<int>(msg->getSize());
}

void HeaanMessage::toDevice(DeviceType type, int deviceId)
{
  TimerSection section("HeaanMessage::toDevice");
  // Moves are gated by the GPU trait, which this context leaves off.
  if (!heaanContext.getTraits().getSupportsGpu())
    return;
  // The empty check comes after the GPU gate, so without GPU support even an empty message returns
  // silently.
  verifyNotEmpty("toDevice");
  msg->to(toHeaanDevice(type, deviceId));
}

std::pair<DeviceType, int> HeaanMessage::getCurrentDevice() const
{
  verifyNotEmpty("getCurrentDevice");
  return fromHeaanDevice(msg->getDevice());
}

heaan::Device toHeaanDevice(DeviceType type, int deviceId)
{
  // Any type other than DEVICE_GPU maps to the library CPU; the index passes through unchanged.
  return heaan::Device(type == DEVICE_GPU ? heaan::DeviceType::GPU : heaan::DeviceType::CPU, deviceId);
}

std::pair<DeviceType, int> fromHeaanDevice(const heaan::Device& device)
{
  return {device.type == heaan::DeviceType::GPU ? DEVICE_GPU : DEVICE_CPU, device.index};
}

std::string deviceToString(std::pair<DeviceType, int> device)
{
  if (device.first == DEVICE_CPU)
    return "CPU";
  return "GPU" + std::to_string(device.second);
}

} // namespace tilecrypt
