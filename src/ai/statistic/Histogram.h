#ifndef SRC_AI_STATISTIC_HISTOGRAM_H
#define SRC_AI_STATISTIC_HISTOGRAM_H

#include <map>
#include <memory>
#include <string>

#include "ai/statistic/HistogramOutput.h"
#include "ai/statistic/Statistic.h"

namespace tilecrypt {

/// Counts, per column of an encrypted table, the rows in each of numBins
/// equal-width bins, under encryption. Bins are half-open, [lower, upper),
/// and the last one is closed, as numpy.histogram counts them.
///
/// The range of a column comes from the configuration ("lower_bounds" and
/// "upper_bounds", by column name) or, for a table encrypted in one chunk,
/// from the metadata's encrypted histogram limits (the column's minimum and
/// maximum widened by 5%). User-given bounds must contain every value of
/// the column: a value outside them pushes the scaled differences out of
/// the sign approximation's range and the counts become wrong.
///
/// Configuration keys: "bins" (default 5), "grep" (3) and "frep" (1), the
/// repetitions of the sign approximation, "lower_bounds", "upper_bounds".
class Histogram : public Statistic
{
public:
  explicit Histogram(const HeContext& he);

  void init(const nlohmann::json& config) override;
  void setMetadata(const AnalysisMetadata& metadata) override;
  void initializeEmptyOutput();
  /// Adds one chunk's counts to every column's bins.
  void addData(const CTileTensor& data) override;
  /// The live output object: later addData calls change it.
  std::shared_ptr<StatisticOutput> compute() const override;

  /// The bin bounds of one column, from the user's bounds or from the
  /// metadata's limits.
  void getHistogramBins(CTileTensor& lower,
                        CTileTensor& upper,
                        const AnalysisMetadata& metadata,
                        int column) const;
  /// Bin bounds of a plain range, accumulated by repeated addition of the
  /// width and encrypted in shape.
  void getHistogramBins(CTileTensor& lower,
                        CTileTensor& upper,
                        const TTShape& shape,
                        double min,
                        double max) const;
  /// Bin bounds of an encrypted range.
  void getHistogramBins(CTileTensor& lower,
                        CTileTensor& upper,
                        const CTileTensor& minLimit,
                        const CTileTensor& maxLimit) const;
  /// Scales differences of a column's values into the range of the sign
  /// approximation.
  void multiplyByScale(CTileTensor& values,
                       const AnalysisMetadata& metadata,
                       int column) const;

  int getNumBins() const { return numBins; }
  int getGRep() const { return gRep; }
  int getFRep() const { return fRep; }
  const std::map<std::string, double>& getLowerBounds() const
  {
    return lowerBounds;
  }
  const std::map<std::string, double>& getUpperBounds() const
  {
    return upperBounds;
  }

  /// A value lying on a bound must fall into the upper bin only, but the
  /// sign approximation gives about 1/2 at 0, and the partial counts of
  /// every row tile (and chunk) of a slot are added before they are
  /// rounded, so each comparison must be close to 0 or 1. The comparisons
  /// therefore use bounds moved down (the last bin's upper bound up) by
  /// this much in the scaled domain of the sign approximation, that is by
  /// this fraction of the range the differences are scaled by. With the
  /// default repetitions (grep 3, frep 1) the approximation gives 0.99 at
  /// 0.009 and 1 - 1e-5 at 0.015, so a value on a bound counts once, in the
  /// upper bin, even summed over many tiles. Values less than about 2.5% of
  /// that range below a bound may be counted in the upper bin.
  static constexpr double BOUND_SHIFT = 0.015;

private:
  std::shared_ptr<HistogramOutput> output;
  int numBins = 5;
  int gRep = 3;
  int fRep = 1;
  std::map<std::string, double> lowerBounds;
  std::map<std::string, double> upperBounds;

  /// The bin bounds and the shifted bounds the comparisons use.
  struct Bounds
  {
    CTileTensor lower;
    CTileTensor upper;
    CTileTensor cmpLower;
    CTileTensor cmpUpper;
  };
  Bounds computeBounds(int column) const;
  bool hasUserBounds(const std::string& name) const;
  /// The largest magnitude of a scaled difference: the shift can take a
  /// difference a little past 1.
  double maxScaledDifference() const;
};

} // namespace tilecrypt

#endif
