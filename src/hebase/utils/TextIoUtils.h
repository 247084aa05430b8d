#ifndef SRC_HEBASE_UTILS_TEXTIOUTILS_H
#define SRC_HEBASE_UTILS_TEXTIOUTILS_H

#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "math/DoubleTensor.h"

namespace tilecrypt {

/// Helpers for simple comma-separated text and hand-written text parsers.
/// A CSV cell ends at the separator; one double quote is stripped from each
/// end of a cell; nothing else is interpreted.
class TextIoUtils
{
public:
  /// Reads one line of in and splits it into cells. Returns false, with out
  /// empty, when no line could be read.
  static bool parseCsvLine(std::vector<std::string>& out,
                           std::istream& in,
                           char separator);
  static bool parseCsvLine(std::vector<double>& out,
                           std::istream& in,
                           char separator);
  static bool parseCsvLine(std::vector<int>& out,
                           std::istream& in,
                           char separator);

  /// Reads a matrix of doubles, one row per line, up to the end of input or
  /// the first empty line.
  static DoubleTensor readMatrixFromCsvStream(std::istream& in, bool hasHeader);
  static DoubleTensor readMatrixFromCsvFile(const std::string& path,
                                            bool hasHeader);

  /// Writes an order-2 tensor as CSV, one row per line.
  static void writeMatrixToCsv(const DoubleTensor& dt, std::ostream& out);
  static void writeMatrixToCsv(const DoubleTensor& dt, const std::string& path);

  /// A stream holding the CSV text of dt, positioned at its start.
  static std::shared_ptr<std::istringstream> getCsvMatrixStream(
      const DoubleTensor& dt);

  /// Removes every white-space character of s.
  static void removeWhiteSpaces(std::string& s);

  /// The next character of in that is not white space (EOF as a char at the
  /// end of input).
  static char readNextNonWhiteSpace(std::istream& in);

  /// As above; throws std::invalid_argument when the character read is not
  /// expected.
  static char readNextNonWhiteSpace(std::istream& in, char expected);
};

} // namespace tilecrypt

#endif
