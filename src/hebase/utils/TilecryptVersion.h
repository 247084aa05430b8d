#ifndef SRC_HEBASE_UTILS_TILECRYPTVERSION_H
#define SRC_HEBASE_UTILS_TILECRYPTVERSION_H

#include <cstdint>
#include <string>

#include "hebase/utils/Printable.h"

namespace tilecrypt {

/// A library version: major, minor, patch and build, one byte each.
class TilecryptVersion : public Printable
{
public:
  uint8_t major;
  uint8_t minor;
  uint8_t patch;
  uint8_t build;

  /// Keeps the low 8 bits of each argument.
  TilecryptVersion(int major, int minor, int patch, int build);

  /// Unpacks a word holding major in bits 24-31, minor in 16-23, patch in
  /// 8-15 and build in 0-7.
  explicit TilecryptVersion(uint32_t packed);

  ~TilecryptVersion() override;

  /// Writes "tilecrypt " and the version text; title and verbosity are
  /// ignored.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  /// The four numbers in decimal joined by ".".
  std::string getVersionStr() const;

  bool operator==(const TilecryptVersion& other) const;
  bool operator<(const TilecryptVersion& other) const;
  bool operator<=(const TilecryptVersion& other) const;
  bool operator>(const TilecryptVersion& other) const;
  bool operator>=(const TilecryptVersion& other) const;
};

/// The version of this library.
const TilecryptVersion currentVersion(1, 5, 4, 1);

} // namespace tilecrypt

#endif
