#ifndef SRC_HEBASE_PALISADE_PALISADEUTILS_H
#define SRC_HEBASE_PALISADE_PALISADEUTILS_H

#include <iostream>

namespace tilecrypt {

/// Reads and writes PALISADE's 32-bit unsigned integers (4 bytes, host
/// order) and booleans (one byte, 1 for true). None checks the stream: the
/// value after a failed read is unspecified, and callers that need to know
/// check the stream.
class PalisadeUtils
{
public:
  PalisadeUtils() = delete;

  static void writeUsint(std::ostream& out, unsigned int val);
  static unsigned int readUsint(std::istream& in);
  static void writeUsbool(std::ostream& out, bool val);
  /// True exactly when the byte is 1.
  static bool readUsbool(std::istream& in);
};

} // namespace tilecrypt

#endif
