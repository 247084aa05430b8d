#ifndef SRC_AI_STATISTIC_HEATMAP_H
#define SRC_AI_STATISTIC_HEATMAP_H

#include <memory>

#include "ai/statistic/HeatmapOutput.h"
#include "ai/statistic/Statistic.h"

namespace tilecrypt {

/// The correlation matrix of the columns of an encrypted table. Under
/// encryption it accumulates, for every pair of columns, the products of the
/// columns centred on the whole table's means (from the metadata's sums),
/// divided by (rows - 1); the output's decryption normalises them. A table
/// may be fed in chunks when the metadata is merged over all of them.
class Heatmap : public Statistic
{
public:
  explicit Heatmap(const HeContext& he);

  /// Once; the metadata must cover at least two rows.
  void setMetadata(const AnalysisMetadata& metadata) override;
  void addData(const CTileTensor& data) override;
  /// The live output object: later addData calls change it.
  std::shared_ptr<StatisticOutput> compute() const override;

private:
  std::shared_ptr<HeatmapOutput> output;
};

/// The table centred on the means, with the slots past the last row
/// cleared: [rows, n] minus a tensor holding each column's mean in every
/// slot. Shared by the statistics that work on central moments.
CTileTensor centreOnMeans(const HeContext& he,
                          const CTileTensor& data,
                          const std::vector<CTile>& means);

} // namespace tilecrypt

#endif
