/*
 * Reads memory figures from the Linux proc files by scanning for a labelled field and converting
 * its kilobyte value to megabytes; each public call opens its own stream, so the figures in one
 * status line come from separate reads.
 */
#include "hebase/utils/MemoryUtils.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace tilecrypt {

int MemoryUtils::extractMemInfoField(std::istream& in, const std::string& field)
{
  std::string token;
  while (in >> token) {
    if (token == field) {
      uint64_t kiloBytes;
      if (!(in >> kiloBytes))
        return -1;
      // Shifting by 10 divides by 1024 and truncates, e.g. 2047 kB gives 1 MB.
      return static_cast<int>(kiloBytes >> 10);
    }
    // Skips the rest of a non-matching line, so only the first token of each line is compared with
    // field.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

int MemoryUtils::getAvailableMemory()
{
  std::ifstream in("/proc/meminfo");
  if (!in.is_open())
    return -1;
  return extractMemInfoField(in, "MemAvailable:");
}

int MemoryUtils::getUsedRam()
{
  std::ifstream in("/proc/self/status");
  if (!in.is_open())
    return -1;
  return extractMemInfoField(in, "VmRSS:");
}

void MemoryUtils::printMemoryStatus(const std::string& title, std::ostream& out)
{
  out << "MEMORY";
  if (!title.empty())
    out << " " << title;
  out << ": ";
  out << "Used (RSS)=" << getUsedRam() << " MB,";
  out << " Free=" << getAvailableMemory() << " MB,";
  std::ifstream in("/proc/self/status");
  if (!in.is_open())
    throw std::invalid_argument("can't open /proc/self/status");
  out << " Total used (virtual)=" << extractMemInfoField(in, "VmSize:")
      << " MB." << std::endl;
}

} // namespace tilecrypt
