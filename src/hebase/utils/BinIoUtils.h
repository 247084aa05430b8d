#ifndef SRC_HEBASE_UTILS_BINIOUTILS_H
#define SRC_HEBASE_UTILS_BINIOUTILS_H

#include <complex>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace tilecrypt {

/// Writes numBytes bytes of a value in the byte order of the save format
/// (little-endian). This is the one place where a port to another byte order
/// would convert.
void writeEndiannessSafe(std::ostream& out, const char* data, int numBytes);

/// Reads numBytes bytes of a value stored in the byte order of the save format.
void readEndiannessSafe(std::istream& in, char* data, int numBytes);

/// The primitive encodings of the binary save format: little-endian,
/// fixed-width, unframed. Variable-length values are read with a
/// caller-supplied maximum so that a corrupt stream cannot trigger an
/// unbounded allocation.
class BinIoUtils
{
public:
  /// Largest amount of data a bounded string reader may be asked to accept
  /// (10 GiB).
  static constexpr uint64_t MAX_DATA_LIMIT = 0x280000000ULL;

  // Writers.
  static void writeBool(std::ostream& out, bool val);
  static void writeInt16(std::ostream& out, int16_t val);
  static void writeInt32(std::ostream& out, int32_t val);
  static void writeUint32(std::ostream& out, uint32_t val);
  static void writeDimInt(std::ostream& out, int val);
  static void writeOptionalDimInt(std::ostream& out, std::optional<int> val);
  static void writeInt64(std::ostream& out, int64_t val);
  static void writeUint64(std::ostream& out, uint64_t val);
  static void writeSizeT(std::ostream& out, size_t val);
  static void writeResultType(std::ostream& out, uint64_t val);
  static void writeDouble(std::ostream& out, double val);
  static void writeLongDouble(std::ostream& out, long double val);
  static void writeComplex(std::ostream& out, std::complex<double> val);
  static void writeString(std::ostream& out, const std::string& val);

  static void writeDoubleVector(std::ostream& out,
                                const std::vector<double>& vals);
  static void writeComplexVector(std::ostream& out,
                                 const std::vector<std::complex<double>>& vals);
  static void writeDimIntVector(std::ostream& out, const std::vector<int>& vals);
  static void writeInt32Vector(std::ostream& out, const std::vector<int>& vals);
  static void writeUint64Vector(std::ostream& out,
                                const std::vector<uint64_t>& vals);
  static void writeStringVector(std::ostream& out,
                                const std::vector<std::string>& vals);

  // Unbounded readers.
  static bool readBool(std::istream& in);
  static int16_t readInt16(std::istream& in);
  static int32_t readInt32(std::istream& in);
  static uint32_t readUint32(std::istream& in);
  static int readDimInt(std::istream& in);
  static std::optional<int> readOptionalDimInt(std::istream& in);
  static int64_t readInt64(std::istream& in);
  static uint64_t readUint64(std::istream& in);
  static size_t readSizeT(std::istream& in);
  static uint64_t readResultType(std::istream& in);
  static double readDouble(std::istream& in);
  static long double readLongDouble(std::istream& in);
  static std::complex<double> readComplex(std::istream& in);

  // Bounded readers.

  /// Reads a string. maxLength bounds the stored length (string length plus
  /// one); -1 means no bound on the stored length.
  static std::string readString(std::istream& in, int64_t maxLength);

  static std::vector<std::string> readStringVector(std::istream& in,
                                                   int64_t maxNumElements,
                                                   int64_t maxElementLength);

  /// Reads an 8-byte unsigned value that must not exceed maxValue.
  static size_t readSizeTChecked(std::istream& in, size_t maxValue);

  /// Reads a 4-byte signed value that must lie in [minValue, maxValue].
  static int32_t readInt32Checked(std::istream& in,
                                  int32_t minValue,
                                  int32_t maxValue);

  static std::vector<double> readDoubleVector(std::istream& in,
                                              int32_t maxCount);
  static std::vector<std::complex<double>> readComplexVector(std::istream& in,
                                                             int32_t maxCount);
  static std::vector<int> readDimIntVector(std::istream& in, int32_t maxCount);
  static std::vector<int> readInt32Vector(std::istream& in, int32_t maxCount);
  static std::vector<uint64_t> readUint64Vector(std::istream& in,
                                                int32_t maxCount);
};

} // namespace tilecrypt

#endif
