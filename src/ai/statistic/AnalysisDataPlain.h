#ifndef SRC_AI_STATISTIC_ANALYSISDATAPLAIN_H
#define SRC_AI_STATISTIC_ANALYSISDATAPLAIN_H

#include <istream>
#include <string>
#include <vector>

#include "hebase/utils/Printable.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

/// A table of numbers in the clear: records in rows, features in columns,
/// one name per column. Read from CSV: comma-separated numbers, one record
/// per line, up to the end of the text or the first empty line; with a
/// header line its cells name the columns (one double quote stripped from
/// each end), otherwise the columns are named "COL_0", "COL_1", ...
class AnalysisDataPlain : public Printable
{
public:
  AnalysisDataPlain(std::istream& in, bool withHeader);
  AnalysisDataPlain(const std::string& csvPath, bool withHeader);

  /// Replaces names and values. A header whose name count differs from the
  /// column count is refused (std::runtime_error); on failure the table is
  /// unchanged.
  void initFromCsv(std::istream& in, bool withHeader);

  /// Index of the first column of that name (std::invalid_argument when
  /// there is none).
  int getColumnIndex(const std::string& name) const;
  std::vector<std::string> getColumnNames() const { return columnNames; }
  /// Shape [rows, columns].
  const DoubleTensor& getData() const { return data; }

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

private:
  std::vector<std::string> columnNames;
  DoubleTensor data;
};

} // namespace tilecrypt

#endif
