/*
 * Holds a four-part library version. It can be built from separate numbers or from one packed
 * 32-bit word, prints as dotted decimal text, and orders versions by comparing major, minor, patch
 * and build in turn.
 */
#include "hebase/utils/TilecryptVersion.h"

#include <sstream>

namespace tilecrypt {

// Each part is masked to one byte, so 300 becomes 44 (300 & 0xff) and -1 becomes 255.
TilecryptVersion::TilecryptVersion(int major, int minor, int patch, int build)
    : major(static_cast<uint8_t>(major & 0xff)),
      minor(static_cast<uint8_t>(minor & 0xff)),
      patch(static_cast<uint8_t>(patch & 0xff)),
      build(static_cast<uint8_t>(build & 0xff))
{}

// For example 0x01050401 unpacks to 1.5.4.1.
TilecryptVersion::TilecryptVersion(uint32_t packed)
    : major(static_cast<uint8_t>((packed >> 24) & 0xff)),
      minor(static_cast<uint8_t>((packed >> 16) & 0xff)),
      patch(static_cast<uint8_t>((packed >> 8) & 0xff)),
      build(static_cast<uint8_t>(packed & 0xff))
{}

TilecryptVersion::~TilecryptVersion() {}

void TilecryptVersion::debugPrint(const std::string& title,
                                  Verbosity verbosity,
                                  std::ostream& out) const
{
  out << "tilecrypt " << getVersionStr();
}

std::string TilecryptVersion::getVersionStr() const
{
  std::ostringstream ss;
  // The bytes are widened to unsigned because a uint8_t would be streamed as a character rather
  // than as a number.
  ss << static_cast<unsigned>(major) << "." << static_cast<unsigned>(minor)
     << "." << static_cast<unsigned>(patch) << "."
     << static_cast<unsigned>(build);
  return ss.str();
}

bool TilecryptVersion::operator==(const TilecryptVersion& other) const
{
  return major == other.major && minor == other.minor &&
         patch == other.patch && build == other.build;
}

bool TilecryptVersion::operator<(const TilecryptVersion& other) const
{
  if (major != other.major)
    return major < other.major;
  if (minor != other.minor)
    return minor < other.minor;
  if (patch != other.patch)
    return patch < other.patch;
  return build < other.build;
}

bool TilecryptVersion::operator<=(const TilecryptVersion& other) const
{
  return *this == other || *this < other;
}

// Greater is derived as not less-or-equal, so all four relations rest on operator== and operator<.
bool TilecryptVersion::operator>(const TilecryptVersion& other) const
{
  return !(*this <= other);
}

bool TilecryptVersion::operator>=(const TilecryptVersion& other) const
{
  return *this == other || *this > other;
}

} // namespace tilecrypt
