/*
 * Builds one statistic per member of a JSON configuration and fans every call out to them in list
 * order. Metadata and data chunks go to each statistic in turn. compute gathers each statistic's
 * result into a single StatisticOutputs.
 */
#include "ai/statistic/StatisticsCalculator.h"

#include <stdexcept>

#include "ai/statistic/Heatmap.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/SimpleStats.h"

namespace tilecrypt {

StatisticsCalculator::StatisticsCalculator(const HeContext& he,
                                           const nlohmann::json& params)
  : he(he)
{
  // nlohmann::json keeps object members sorted by key, so {"simpleStats":…, "heatmap":…} creates
  // and runs the heatmap first. An unknown key throws from create, so no calculator is built.
  for (const auto& item : params.items()) {
    std::shared_ptr<Statistic> s = create(item.key());
    statistics.push_back(s);
    s->init(item.value());
  }
}

std::shared_ptr<Statistic> StatisticsCalculator::create(
  const std::string& name) const
{
  if (name == "heatmap")
    return std::make_shared<Heatmap>(he);
  if (name == "histogram")
    return std::make_shared<Histogram>(he);
  if (name == "simpleStats")
    return std::make_shared<SimpleStats>(he);
  throw std::invalid_argument(
    "Statistic creation failed: Unkown statistic type " + name + ".");
}

void StatisticsCalculator::setMetadata(const AnalysisMetadata& metadata)
{
  for (const auto& s : statistics)
    s->setMetadata(metadata);
}

void StatisticsCalculator::addData(const CTileTensor& data)
{
  for (const auto& s : statistics)
    s->addData(data);
}

std::shared_ptr<StatisticOutput> StatisticsCalculator::compute() const
{
  auto res = std::make_shared<StatisticOutputs>(he);
  for (const auto& s : statistics)
    res->addOutput(s->compute());
  return res;
}

} // namespace tilecrypt
