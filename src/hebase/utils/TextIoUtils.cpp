/*
 * Reads and writes small CSV matrices and helps hand-written text parsers skip white space. The
 * string overload of parseCsvLine reads one line and splits it into cells. The double and int
 * overloads reuse it and convert each cell, wrapping any conversion failure in an exception that
 * names the cell. readMatrixFromCsvStream collects rows until an empty or missing line, checks
 * that they agree in column count and fills a DoubleTensor. writeMatrixToCsv produces the same
 * layout, and getCsvMatrixStream turns that text back into an input stream.
 */
#include "hebase/utils/TextIoUtils.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

namespace {

/// Converts every cell with convert, appending to out; a failed conversion
/// throws a runtime_error nested around the conversion's exception.
template <typename T, typename Convert>
void convertCells(std::vector<T>& out,
                  const std::vector<std::string>& cells,
                  const std::string& typeName,
                  const std::string& article,
                  Convert convert)
{
  for (const std::string& cell : cells) {
    std::string prefix = "parseCsvLine(vector<" + typeName +
                         ">, istream, delimiter) failed: Can't parse \"" +
                         cell + "\" to " + article + " " + typeName + ".";
    try {
      out.push_back(convert(cell));
    } catch (const std::exception& e) {
      // std::throw_with_nested keeps the conversion's own exception, such as std::invalid_argument
      // from std::stod on "abc", reachable through std::rethrow_if_nested.
      std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
    } catch (...) {
      throw std::runtime_error(prefix + ": unknown exception");
    }
  }
}

} // namespace

bool TextIoUtils::parseCsvLine(std::vector<std::string>& out,
                               std::istream& in,
                               char separator)
{
  out.clear();
  std::string line;
  std::getline(in, line, in.widen('\n'));
  // getline sets failbit only when it extracts nothing, so a last line without a newline is still
  // parsed, and only a read at the very end returns false.
  if (in.fail() || in.bad())
    return false;
  std::istringstream lineStream(line);
  std::string cell;
  // Splitting example: "a,,b" gives "a", "", "b", while "a," gives only "a", because getline fails
  // at the end without extracting anything. A separator inside quotes still splits the cell.
  while (std::getline(lineStream, cell, separator)) {
    // The closing quote is removed first, so a cell that is a single quote character ends up empty
    // and the front check is skipped.
    if (!cell.empty() && cell.back() == '"')
      cell.pop_back();
    if (!cell.empty() && cell.front() == '"')
      cell.erase(0, 1);
    out.push_back(cell);
  }
  return true;
}

bool TextIoUtils::parseCsvLine(std::vector<double>& out,
                               std::istream& in,
                               char separator)
{
  out.clear();
  std::vector<std::string> cells;
  if (!parseCsvLine(cells, in, separator))
    return false;
  // std::stod skips leading white space and stops at the first character it cannot use, so "1.5x"
  // becomes 1.5; only a cell with no leading number throws.
  convertCells(out, cells, "double", "a",
               [](const std::string& s) { return std::stod(s); });
  return true;
}

bool TextIoUtils::parseCsvLine(std::vector<int>& out,
                               std::istream& in,
                               char separator)
{
  out.clear();
  std::vector<std::string> cells;
  if (!parseCsvLine(cells, in, separator))
    return false;
  convertCells(out, cells, "int", "an",
               [](const std::string& s) { return std::stoi(s); });
  return true;
}

DoubleTensor TextIoUtils::readMatrixFromCsvStream(std::istream& in,
                                                  bool hasHeader)
{
  if (hasHeader) {
    std::string header;
    // The header line is discarded without being checked.
    std::getline(in, header);
  }
  std::vector<std::vector<double>> rows;
  std::vector<double> row;
  // A blank line yields no cells, so reading stops there and any lines after it are ignored.
  while (parseCsvLine(row, in, ',') && !row.empty()) {
    // Every row is compared with the first row, so the first row fixes the column count.
    if (!rows.empty() && row.size() != rows.front().size())
      throw std::runtime_error(
          "Illegal CSV file: all rows must have the same number of columns");
    rows.push_back(row);
  }
  if (rows.empty())
    throw std::runtime_error("Illegal CSV file: could not read any row, file "
                             "must start with a valid row of values");
  int numRows = static_cast<int>(rows.size());
  int numCols = static_cast<int>(rows.front().size());
  // Empty rows end the loop above, so the first row has at least one cell here.
  always_assert(numCols > 0);
  DoubleTensor res({numRows, numCols});
  res.init(rows);
  return res;
}

DoubleTensor TextIoUtils::readMatrixFromCsvFile(const std::string& path,
                                                bool hasHeader)
{
  std::ifstream in =
      FileUtils::openIfstream(path, std::ios_base::in, std::ios_base::badbit);
  return readMatrixFromCsvStream(in, hasHeader);
}

void TextIoUtils::writeMatrixToCsv(const DoubleTensor& dt, std::ostream& out)
{
  always_assert(dt.order() == 2);
  int numRows = dt.getDimSize(0);
  int numCols = dt.getDimSize(1);
  for (int i = 0; i < numRows; ++i) {
    for (int j = 0; j < numCols; ++j) {
      // Values are written with out's current formatting, so the precision of the text depends on
      // the stream's settings.
      out << dt.at(i, j);
      // The last value of a row ends with a newline instead of a comma, so no row has a trailing
      // separator.
      if (j == numCols - 1)
        out << std::endl;
      else
        out << ",";
    }
  }
}

void TextIoUtils::writeMatrixToCsv(const DoubleTensor& dt,
                                   const std::string& path)
{
  // Checked before the file is opened, so a bad call truncates nothing.
  always_assert(dt.order() == 2);
  std::ofstream out = FileUtils::openOfstream(
      path, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc,
      std::ios_base::badbit | std::ios_base::failbit);
  writeMatrixToCsv(dt, out);
}

std::shared_ptr<std::istringstream> TextIoUtils::getCsvMatrixStream(
    const DoubleTensor& dt)
{
  std::ostringstream text;
  writeMatrixToCsv(dt, text);
  // The returned stream owns a copy of the text and reads it from the start.
  return std::make_shared<std::istringstream>(text.str(), std::ios_base::in);
}

void TextIoUtils::removeWhiteSpaces(std::string& s)
{
  s.erase(std::remove_if(s.begin(), s.end(),
                         [](char c) {
                           // The cast to unsigned char keeps std::isspace defined for characters
                           // with the high bit set.
                           return std::isspace(static_cast<unsigned char>(c)) !=
                                  0;
                         }),
          s.end());
}

char TextIoUtils::readNextNonWhiteSpace(std::istream& in)
{
  while (true) {
    int c = in.get();
    // At end of input the EOF value is returned converted to char.
    if (c == std::char_traits<char>::eof())
      return static_cast<char>(c);
    // in.get() returns either an unsigned char value or EOF, so std::isspace can take c without a
    // cast.
    if (!std::isspace(c))
      return static_cast<char>(c);
  }
}

char TextIoUtils::readNextNonWhiteSpace(std::istream& in, char expected)
{
  char c = readNextNonWhiteSpace(in);
  // Reaching end of input also ends up here, because EOF as a char differs from the expected
  // character.
  if (c != expected)
    throw std::invalid_argument(std::string("Read failed. '") + expected +
                                "' charecter was expected. Got: '" + c + "'.");
  return c;
}

} // namespace tilecrypt
