#ifndef SRC_AI_STATISTIC_ANALYSISMETADATA_H
#define SRC_AI_STATISTIC_ANALYSISMETADATA_H

#include <array>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

class AnalysisDataPlain;
class HeContext;

/// The encrypted summary of one column of a table: its sum (in every slot),
/// the histogram limits (the minimum and maximum widened away from the data)
/// and the histogram scale 1 / (upper - lower), each a tile tensor holding
/// one value in every slot.
class ColMetadata : public Printable
{
public:
  explicit ColMetadata(const HeContext& he);
  ColMetadata(const HeContext& he, const AnalysisDataPlain& data, int colIndex);
  ColMetadata(const ColMetadata& src) = default;
  ColMetadata& operator=(const ColMetadata& other);

  void computeSum(const DoubleTensor& values);
  void computeMinMaxAndScale(const DoubleTensor& values);

  /// Adds the other column's encrypted sum to this one's.
  void add(const ColMetadata& other);

  const CTile& getSum() const { return sum; }
  const CTileTensor& getHistogramLimit(int limitIndex) const;
  const CTileTensor& getScaleForHistogram() const { return scaleForHistogram; }
  int getColIndex() const { return colIndex; }

  /// Refuses a limit index other than 0 (lower) and 1 (upper).
  static void verifyLimitIndex(int limitIndex);
  /// Widens a minimum (0) or maximum (1) away from the data by 5% of its
  /// magnitude; a limit of 0 moves by 0.5 (down for the lower limit, up for
  /// the upper one), so every value of the column lies strictly inside.
  static double getHistogramLimit(double value, int limitIndex);
  /// 1 / (upper limit - lower limit) of the widened range.
  static double getScaleForHistogram(double min, double max);

  void save(std::ostream& out) const;
  static ColMetadata load(const HeContext& he, std::istream& in);

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

private:
  const HeContext* he;
  int colIndex = 0;
  CTile sum;
  std::array<CTileTensor, 2> histogramLimits;
  CTileTensor scaleForHistogram;
};

/// The encrypted metadata of a table (or of several chunks of it, merged
/// with add): column names, row count, chunk count, and one ColMetadata per
/// column. Saved under the class name "AnalysisMetadata".
class AnalysisMetadata : public Saveable
{
public:
  explicit AnalysisMetadata(const HeContext& he);
  AnalysisMetadata(const AnalysisMetadata& src) = default;
  AnalysisMetadata& operator=(const AnalysisMetadata& other);

  /// The metadata of one plain table.
  void init(const AnalysisDataPlain& data);
  /// Merges another chunk's metadata: sums, rows and chunks add up, the
  /// histogram limits stay this object's. Into an empty object: a copy.
  void add(const AnalysisMetadata& other);

  void verifySameContextId(const AnalysisMetadata& other) const;
  void verifySameColumnNames(const AnalysisMetadata& other) const;

  const CTile& getSum(int column) const;
  const CTileTensor& getHistogramLimit(int column, int limitIndex) const;
  const CTileTensor& getScaleForHistogram(int column) const;
  const std::vector<std::string>& getColumnNames() const
  {
    return columnNames;
  }
  int getNumRows() const { return numRows; }
  int getNumChunks() const { return numChunks; }
  int getContextId() const override;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  /// Body: column names, one ColMetadata record per name, the row count and
  /// the chunk count.
  void saveImpl(std::ostream& out) const override;
  /// On failure the object is left as it was.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "AnalysisMetadata"; }

private:
  const HeContext& he;
  std::vector<std::string> columnNames;
  std::vector<ColMetadata> columnsMetadata;
  int numRows = 0;
  int numChunks = 1;

  const ColMetadata& column(int c) const;
};

} // namespace tilecrypt

#endif
