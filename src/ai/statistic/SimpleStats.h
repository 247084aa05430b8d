#ifndef SRC_AI_STATISTIC_SIMPLESTATS_H
#define SRC_AI_STATISTIC_SIMPLESTATS_H

#include <memory>

#include "ai/statistic/SimpleStatsOutput.h"
#include "ai/statistic/Statistic.h"

namespace tilecrypt {

/// Per column of an encrypted table: mean, sample variance, standard
/// deviation, skewness, kurtosis and a normal-approximation confidence
/// interval of the mean (see SimpleStatsOutput for the formulas). The means
/// come from the metadata's sums; each addData adds one chunk's central
/// power sums. Configuration key: "confidence_level" (default 0.95).
class SimpleStats : public Statistic
{
public:
  explicit SimpleStats(const HeContext& he);

  void init(const nlohmann::json& config) override;
  /// Once; the metadata must cover at least two rows.
  void setMetadata(const AnalysisMetadata& metadata) override;
  void addData(const CTileTensor& data) override;
  /// The live output object: later addData calls change it.
  std::shared_ptr<StatisticOutput> compute() const override;

  double getConfidenceLevel() const { return confidenceLevel; }

  /// The standard normal quantile sqrt(2) erf^-1(2p - 1).
  static double inverseNormalCdf(double p);
  /// The two-sided critical value inverseNormalCdf((level + 1) / 2).
  static double getZValue(double level);

private:
  double confidenceLevel = 0.95;
  std::shared_ptr<SimpleStatsOutput> output;
};

} // namespace tilecrypt

#endif
