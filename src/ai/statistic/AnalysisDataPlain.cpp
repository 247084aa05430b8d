/*
 * Builds a plain table from CSV text, either from a stream or from a file opened by path. Both
 * constructors go through initFromCsv. It reads the optional header line first and then the
 * numeric rows. It checks the header width against the matrix width, or names the columns COL_i
 * when there is no header. The members are replaced only once the check has passed.
 */
#include "ai/statistic/AnalysisDataPlain.h"

#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TextIoUtils.h"

namespace tilecrypt {

AnalysisDataPlain::AnalysisDataPlain(std::istream& in, bool withHeader)
{
  initFromCsv(in, withHeader);
}

AnalysisDataPlain::AnalysisDataPlain(const std::string& csvPath,
                                     bool withHeader)
{
  std::ifstream in =
    FileUtils::openIfstream(csvPath, std::ios::in, std::ios::badbit);
  initFromCsv(in, withHeader);
  in.close();
}

void AnalysisDataPlain::initFromCsv(std::istream& in, bool withHeader)
{
  std::vector<std::string> names;
  if (withHeader)
    TextIoUtils::parseCsvLine(names, in, ',');
  DoubleTensor values = TextIoUtils::readMatrixFromCsvStream(in, false);
  // The width comes from the parsed matrix, not from the header; for example, a header "a,b,c"
  // over rows of two numbers gives 3 != 2 and throws.
  const int numColumns = values.getDimSize(1);
  if (withHeader && names.size() != size_t(numColumns))
    throw std::runtime_error(
      "Illegal CSV file: the header names " + std::to_string(names.size()) +
      " columns while the rows hold " + std::to_string(numColumns));
  if (!withHeader)
    for (int i = 0; i < numColumns; ++i)
      names.push_back("COL_" + std::to_string(i));
  columnNames = std::move(names);
  data = std::move(values);
}

int AnalysisDataPlain::getColumnIndex(const std::string& name) const
{
  // A linear scan in which the first match wins, so duplicate names resolve to the lowest index.
  for (size_t i = 0; i < columnNames.size(); ++i)
    if (columnNames[i] == name)
      return int(i);
  throw std::invalid_argument(
    "This AnalysisDataPlain object doesn't contain column " + name);
}

void AnalysisDataPlain::debugPrint(const std::string& title,
                                   Verbosity verbosity,
                                   std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AnalysisDataPlain", title);
  out << "\ncolumn names:\n";
  PrintUtils::printContainerAll(out, columnNames);
  out << "\n";
  data.debugPrint("data", verbosity, out);
}

} // namespace tilecrypt
