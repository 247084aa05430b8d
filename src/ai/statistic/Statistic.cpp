/*
 * Implements the checks shared by every statistic kind. setMetadata stores one copy of the table's
 * metadata and must come first. addData only checks a chunk against that metadata: two dimensions,
 * tile size 1 across columns, matching column count. init accepts any configuration.
 */
#include "ai/statistic/Statistic.h"

#include <stdexcept>

namespace tilecrypt {

StatisticApi::~StatisticApi() = default;

Statistic::Statistic(const HeContext& he) : metadata(he), he(he) {}

Statistic::~Statistic() = default;

void Statistic::setMetadata(const AnalysisMetadata& metadata)
{
  // A stored non-empty column list is what marks the metadata as already set.
  if (!this->metadata.getColumnNames().empty())
    throw std::runtime_error("Statistic::setMetadata() may only be called once.");
  this->metadata = metadata;
}

void Statistic::addData(const CTileTensor& data)
{
  if (metadata.getColumnNames().empty())
    throw std::runtime_error(
      "Statistic::setMetadata() must be called before Statistic::addData().");
  const TTShape shape = data.getShape();
  if (shape.getNumDims() != 2)
    shape.reportError("Can't add data to statistic: 2D data is expected", -1);
  if (shape.getDim(1).getTileSize() != 1)
    shape.reportError("Can't add data to statistic: the tile size of the "
                      "second dimension is expcted to be 1",
                      1);
  // Compares the unpadded column count, e.g. metadata with 3 columns needs dimension 1 to have
  // original size 3, whatever the padding.
  if (shape.getDim(1).getOriginalSize() != int(metadata.getColumnNames().size()))
    throw std::invalid_argument(
      "Can't add data to statistic: the data has " +
      std::to_string(shape.getDim(1).getOriginalSize()) +
      " columns while the metadata has " +
      std::to_string(metadata.getColumnNames().size()));
}

void Statistic::init(const nlohmann::json& config) {}

void Statistic::requireTwoRows(const AnalysisMetadata& metadata)
{
  // The row count comes from the metadata, which covers every chunk to come, not from any single
  // chunk.
  if (metadata.getNumRows() < 2)
    throw std::invalid_argument(
      "Statistics need at least two rows, while the metadata has " +
      std::to_string(metadata.getNumRows()));
}

} // namespace tilecrypt
