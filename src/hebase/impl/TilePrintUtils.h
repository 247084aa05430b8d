#ifndef SRC_HEBASE_IMPL_TILEPRINTUTILS_H
#define SRC_HEBASE_IMPL_TILEPRINTUTILS_H

#include <algorithm>
#include <cmath>
#include <complex>
#include <ostream>
#include <utility>
#include <vector>

#include "hebase/HeTraits.h"
#include "hebase/utils/DeviceType.h"

namespace tilecrypt {

/// The parts of the debug print that ciphertexts and plaintexts share. Tile
/// is AbstractCiphertext or AbstractPlaintext; a property is read only when
/// the traits say the context supports it.
class TilePrintUtils
{
public:
  TilePrintUtils() = delete;

  /// Writes the fields of the title line that the context supports: the
  /// chain index, the log of the scale and the current device, separated by
  /// ",". Returns whether any field was written.
  template <typename Tile>
  static bool printFields(std::ostream& out,
                          const HeTraits& traits,
                          const Tile& tile)
  {
    bool fieldWritten = false;
    if (traits.getSupportsExplicitChainIndices()) {
      out << " CI=" << tile.getChainIndex();
      fieldWritten = true;
    }
    if (traits.getSupportsScaledEncoding()) {
      if (fieldWritten)
        out << ",";
      out << " logscale=" << std::log2(tile.getScale());
      fieldWritten = true;
    }
    if (traits.getSupportsGpu()) {
      if (fieldWritten)
        out << ",";
      std::pair<DeviceType, int> device = tile.getCurrentDevice();
      out << " current device=" << (device.first == DEVICE_CPU ? "CPU" : "GPU")
          << device.second;
      fieldWritten = true;
    }
    return fieldWritten;
  }

  /// Writes the bit usage of vals (where the context supports scaled
  /// encoding) and the label " max value=", after a "," when fields were
  /// written before. Returns the largest absolute value in vals, which the
  /// caller writes next.
  template <typename Tile>
  static double printUsage(std::ostream& out,
                           const HeTraits& traits,
                           const Tile& tile,
                           bool fieldWritten,
                           const std::vector<std::complex<double>>& vals)
  {
    double maxVal = 0;
    for (const std::complex<double>& v : vals)
      maxVal = std::max(maxVal, std::abs(v));
    if (traits.getSupportsScaledEncoding()) {
      if (fieldWritten)
        out << ",";
      out << " bit usage=" << std::log2(tile.getScale() * maxVal) << ",";
    } else if (fieldWritten) {
      out << ",";
    }
    out << " max value=";
    return maxVal;
  }
};

} // namespace tilecrypt

#endif
