#ifndef SRC_AI_STATISTIC_ANALYSISDATA_H
#define SRC_AI_STATISTIC_ANALYSISDATA_H

#include <string>
#include <vector>

#include "ai/statistic/AnalysisMetadata.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

class AnalysisDataPlain;
class HeContext;

/// A table (or one chunk of a table) encrypted for the statistics, with its
/// encrypted metadata. The table is a tile tensor [rows, columns] with tile
/// sizes [slot count, 1]: each ciphertext holds up to slot-count consecutive
/// rows of one column. Saved under the class name "AnalysisData".
class AnalysisData : public Saveable
{
public:
  explicit AnalysisData(const HeContext& he);

  /// Computes the metadata, encrypts the table at chainIndex (-1: the
  /// highest) and takes the table's column names.
  void encodeEncrypt(const AnalysisDataPlain& plainData, int chainIndex = -1);

  const CTileTensor& getData() const { return data; }
  const AnalysisMetadata& getMetadata() const { return metadata; }
  std::vector<std::string> getColumnNames() const { return columnNames; }
  int getContextId() const override;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  void saveImpl(std::ostream& out) const override;
  /// On failure the object is left as it was.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "AnalysisData"; }

private:
  const HeContext& he;
  std::vector<std::string> columnNames;
  CTileTensor data;
  AnalysisMetadata metadata;
};

} // namespace tilecrypt

#endif
