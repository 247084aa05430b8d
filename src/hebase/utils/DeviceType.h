#ifndef SRC_HEBASE_UTILS_DEVICETYPE_H
#define SRC_HEBASE_UTILS_DEVICETYPE_H

namespace tilecrypt {

/// Kind of device that holds data. A device is a pair of a DeviceType and
/// an int index.
enum DeviceType
{
  DEVICE_CPU = 0,
  DEVICE_GPU = 1
};

} // namespace tilecrypt

#endif
