#ifndef SRC_AI_STATISTIC_SIMPLESTATSOUTPUT_H
#define SRC_AI_STATISTIC_SIMPLESTATSOUTPUT_H

#include <string>
#include <utility>
#include <vector>

#include "ai/statistic/StatisticOutput.h"
#include "hebase/CTile.h"

namespace tilecrypt {

/// The encrypted result of SimpleStats: per column the mean (in every slot)
/// and the per-slot sums of the second, third and fourth central powers
/// divided by (rows - 1). Decrypts into "mean", "variance" (sample variance,
/// divisor rows - 1), "std", "skewness" (third power sum / std^3),
/// "kurtosis" (fourth power sum / std^4, not reduced by 3) and
/// "confidence_interval" (mean -/+ z std / sqrt(rows)), each keyed by
/// column name.
class SimpleStatsOutput : public StatisticOutput
{
public:
  explicit SimpleStatsOutput(const HeContext& he) : StatisticOutput(he) {}

  std::pair<double, double> getConfidenceInterval(double mean,
                                                  double std) const;
  std::string getStatisticType() const override { return "simpleStats"; }
  nlohmann::json decryptDecode() const override;

  void saveImpl(std::ostream& out) const override;
  /// Refuses tile lists of another length than the column names; on
  /// failure the output is left as it was.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "SimpleStatsOutput"; }

  double confidenceFactor = 0;
  std::vector<CTile> means;
  std::vector<CTile> variances;
  std::vector<CTile> thirdMoments;
  std::vector<CTile> fourthMoments;
  std::vector<std::string> columnNames;
};

} // namespace tilecrypt

#endif
