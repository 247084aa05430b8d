#ifndef SRC_AI_STATISTIC_STATISTIC_H
#define SRC_AI_STATISTIC_STATISTIC_H

#include <memory>
#include <nlohmann/json.hpp>

#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/StatisticOutput.h"
#include "math/CTileTensor.h"

namespace tilecrypt {

/// Anything that computes statistics over an encrypted table: the table's
/// metadata once (merged over every chunk to come), then the table in one or
/// more chunks, then the encrypted result.
class StatisticApi
{
public:
  virtual ~StatisticApi();
  virtual std::shared_ptr<StatisticOutput> compute() const = 0;
  /// One chunk of the table: [rows, columns] with tile sizes [slots, 1].
  virtual void addData(const CTileTensor& data) = 0;
  virtual void setMetadata(const AnalysisMetadata& metadata) = 0;
};

/// Base of the statistic kinds: keeps the context and its own copy of the
/// table's metadata, enforces the calling order and checks every chunk's
/// layout. The context must outlive the statistic.
class Statistic : public StatisticApi
{
public:
  explicit Statistic(const HeContext& he);
  ~Statistic() override;

  /// Once, with metadata of at least two rows.
  void setMetadata(const AnalysisMetadata& metadata) override;
  /// After setMetadata: data of two dimensions, tile size 1 in dimension 1,
  /// as many columns as the metadata.
  void addData(const CTileTensor& data) override;
  /// The statistic's configuration; ignored here.
  virtual void init(const nlohmann::json& config);

protected:
  AnalysisMetadata metadata;
  const HeContext& he;

  /// Refuses metadata of fewer than two rows (means and the divisor N - 1
  /// need them).
  static void requireTwoRows(const AnalysisMetadata& metadata);
};

} // namespace tilecrypt

#endif
