#ifndef SRC_AI_STATISTIC_HISTOGRAMOUTPUT_H
#define SRC_AI_STATISTIC_HISTOGRAMOUTPUT_H

#include <string>
#include <vector>

#include "ai/statistic/StatisticOutput.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

/// The encrypted bins of one column: the lower and upper bound of every bin
/// ([1, bins], one ciphertext per bin holding the bound in every slot) and
/// the partial counts ([slot positions, bins], summed after decryption).
class HistogramBins : public SaveableBasic
{
public:
  explicit HistogramBins(const HeContext& he)
    : lower(he), upper(he), counts(he)
  {}

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  CTileTensor lower;
  CTileTensor upper;
  CTileTensor counts;
};

/// The encrypted result of a Histogram: one HistogramBins per column.
/// Decrypts into {column: {"bins": [{"min", "max", "samples"}, ...]}}.
class HistogramOutput : public StatisticOutput
{
public:
  explicit HistogramOutput(const HeContext& he) : StatisticOutput(he) {}

  std::string getStatisticType() const override { return "histogram"; }
  /// JSON null without columns. Bounds are rounded to two decimals; each
  /// slot of the counts is rounded to an integer before the slots are added.
  nlohmann::json decryptDecode() const override;

  void saveImpl(std::ostream& out) const override;
  /// On failure the output is left as it was.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "HistogramOutput"; }

  std::vector<HistogramBins>& getHistograms() { return histograms; }
  const std::vector<HistogramBins>& getHistograms() const { return histograms; }
  std::vector<std::string>& getColumnNames() { return columnNames; }
  const std::vector<std::string>& getColumnNames() const { return columnNames; }

private:
  std::vector<HistogramBins> histograms;
  std::vector<std::string> columnNames;
};

} // namespace tilecrypt

#endif
