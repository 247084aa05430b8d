#ifndef SRC_AI_STATISTIC_HEATMAPOUTPUT_H
#define SRC_AI_STATISTIC_HEATMAPOUTPUT_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ai/statistic/StatisticOutput.h"
#include "hebase/CTile.h"

namespace tilecrypt {

/// The encrypted result of a Heatmap: for every pair of columns (j, k),
/// j <= k, a ciphertext whose slots add up to the pair's sample covariance.
/// Decrypts into the correlation matrix {"data": [{"row", "col", "value"}]}.
class HeatmapOutput : public StatisticOutput
{
public:
  explicit HeatmapOutput(const HeContext& he) : StatisticOutput(he) {}

  std::string getStatisticType() const override { return "heatmap"; }
  /// Pearson correlations; a constant column gives NaN (JSON null).
  nlohmann::json decryptDecode() const override;
  nlohmann::json correlationsToJson(
    const std::map<std::pair<int, int>, double>& correlations) const;
  void validateColumnIndex(int index) const;

  void saveImpl(std::ostream& out) const override;
  /// On failure the output is left as it was.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "HeatmapOutput"; }

  std::map<std::pair<int, int>, CTile>& getCovariances() { return covariances; }
  const std::map<std::pair<int, int>, CTile>& getCovariances() const
  {
    return covariances;
  }
  std::vector<std::string>& getColumnNames() { return columnNames; }
  const std::vector<std::string>& getColumnNames() const { return columnNames; }

private:
  std::map<std::pair<int, int>, CTile> covariances;
  std::vector<std::string> columnNames;
};

} // namespace tilecrypt

#endif
