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
/// Per column and chunk the values are compared with the bins' lower bounds
/// and the last upper bound in one sign evaluation on bins + 1 columns:
/// "below the upper bound of bin j" is 1 minus "at or above the lower bound
/// of bin j + 1", so the upper comparisons need no signs of their own.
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
  /// therefore use bounds moved down (the last bin's upper bound up) by the
  /// smallest difference at which the configured approximation is within
  /// BOUND_ERROR of 0 or 1, in the scaled domain of the approximation (a
  /// fraction of the range the differences are scaled by: about 0.009 with
  /// the default repetitions, 0.002 with "grep" 4, 0.0005 with "grep" 5).
  /// Values less than about twice that fraction of the range below a bound
  /// may be counted in the upper bin: more "grep" repetitions narrow that
  /// band, at the cost of depth.
  static constexpr double BOUND_ERROR = 0.01;
  /// The largest shift accepted: coarser approximations are refused.
  static constexpr double MAX_BOUND_SHIFT = 0.05;
  /// The shift of the comparison bounds for gRep giant and fRep baby steps
  /// of the sign approximation; throws std::invalid_argument when that
  /// approximation does not stay within BOUND_ERROR of 0/1 past a shift of
  /// at most MAX_BOUND_SHIFT.
  static double boundShiftFor(int gRep, int fRep);
  double getBoundShift() const { return boundShift; }

private:
  std::shared_ptr<HistogramOutput> output;
  int numBins = 5;
  int gRep = 3;
  int fRep = 1;
  double boundShift = 0;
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
