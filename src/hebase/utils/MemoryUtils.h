#ifndef SRC_HEBASE_UTILS_MEMORYUTILS_H
#define SRC_HEBASE_UTILS_MEMORYUTILS_H

#include <istream>
#include <ostream>
#include <string>

namespace tilecrypt {

/// Memory use of the process and memory available on the machine, in whole
/// megabytes (1024 kB), from the Linux process and memory information files.
/// -1 means the value is not available.
class MemoryUtils
{
public:
  /// Scans in line by line for a line starting with field (including its
  /// trailing colon) and returns its kB value in MB, or -1.
  static int extractMemInfoField(std::istream& in, const std::string& field);

  /// MemAvailable of /proc/meminfo in MB, or -1.
  static int getAvailableMemory();

  /// Resident set size of this process in MB, or -1.
  static int getUsedRam();

  /// Writes a one-line memory status to out.
  static void printMemoryStatus(const std::string& title, std::ostream& out);
};

} // namespace tilecrypt

#endif
