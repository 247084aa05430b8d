#ifndef SRC_AI_STATISTIC_STATISTICSCALCULATOR_H
#define SRC_AI_STATISTIC_STATISTICSCALCULATOR_H

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ai/statistic/Statistic.h"

namespace tilecrypt {

/// Runs the statistics a JSON configuration names ("heatmap", "histogram",
/// "simpleStats"; each member's value configures its statistic), in the
/// configuration's key order, and gathers their results into one
/// StatisticOutputs.
class StatisticsCalculator : public StatisticApi
{
public:
  StatisticsCalculator(const HeContext& he, const nlohmann::json& params);

  std::shared_ptr<Statistic> create(const std::string& name) const;
  void setMetadata(const AnalysisMetadata& metadata) override;
  void addData(const CTileTensor& data) override;
  std::shared_ptr<StatisticOutput> compute() const override;

  const std::vector<std::shared_ptr<Statistic>>& getStatistics() const
  {
    return statistics;
  }

private:
  const HeContext& he;
  std::vector<std::shared_ptr<Statistic>> statistics;
};

} // namespace tilecrypt

#endif
