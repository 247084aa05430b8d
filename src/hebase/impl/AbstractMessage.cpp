/*
 * Base of the encoded slot-value types. It keeps the creating context and provides a debug print
 * and a default device report that GPU-aware subclasses can override.
 */
#include "hebase/impl/AbstractMessage.h"

#include "hebase/HeContext.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

AbstractMessage::AbstractMessage(const HeContext& he) : he(he) {}

AbstractMessage::~AbstractMessage() = default;

void AbstractMessage::debugPrint(const std::string& title,
                                 Verbosity verbosity,
                                 std::ostream& out) const
{
  // The timer starts before the verbosity check, so even a silent call is timed.
  TilecryptTimer timer("AbstractMessage::debugPrint");
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AbstractMessage", title);
  // Printed only when the context reports GPU support; with the base getCurrentDevice it reads ",
  // current device=CPU0".
  if (he.getTraits().getSupportsGpu()) {
    std::pair<DeviceType, int> device = getCurrentDevice();
    out << "," << " current device="
        << (device.first == DEVICE_CPU ? "CPU" : "GPU") << device.second;
  }
}

std::pair<DeviceType, int> AbstractMessage::getCurrentDevice() const
{
  return {DEVICE_CPU, 0};
}

} // namespace tilecrypt
