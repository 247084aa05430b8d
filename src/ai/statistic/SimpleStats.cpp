/*
 * Computes per-column means, sample variances and third and fourth central moments of an encrypted
 * table. setMetadata fixes the means from the metadata's sums, sizes the output and computes the
 * confidence factor. Each later addData centres one chunk on those means and adds its power sums
 * into the shared SimpleStatsOutput. compute returns that same object, so it reflects every chunk
 * added so far.
 */
#include "ai/statistic/SimpleStats.h"

#include <boost/math/special_functions/erf.hpp>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "ai/statistic/Heatmap.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

SimpleStats::SimpleStats(const HeContext& he)
  : Statistic(he), output(std::make_shared<SimpleStatsOutput>(he))
{}

void SimpleStats::init(const nlohmann::json& config)
{
  // A missing key keeps the default of 0.95.
  if (!config.is_object() || !config.contains("confidence_level"))
    return;
  const double level = config.at("confidence_level").get<double>();
  // The negated test also rejects NaN; 0 and 1 themselves are rejected.
  if (!(level > 0 && level < 1)) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", level);
    throw std::invalid_argument(
      "SimpleStats initialization failed: \"confidence_leve\" parameter must "
      "be in the range (0, 1), while the given confidence_level is " +
      std::string(text) + ".");
  }
  confidenceLevel = level;
}

void SimpleStats::setMetadata(const AnalysisMetadata& metadata)
{
  // Checked before the base class stores anything, so a too-short table changes nothing.
  requireTwoRows(metadata);
  Statistic::setMetadata(metadata);
  const int numRows = metadata.getNumRows();
  const int n = int(metadata.getColumnNames().size());
  output->columnNames = metadata.getColumnNames();
  // Reassigning empties the accumulators, so calling this again starts the sums over.
  output->means.assign(n, CTile(he));
  output->variances.assign(n, CTile(he));
  output->thirdMoments.assign(n, CTile(he));
  output->fourthMoments.assign(n, CTile(he));
  // For a level of 0.95 the critical value is about 1.96, so 100 rows give a factor of about
  // 0.196.
  output->confidenceFactor =
    getZValue(confidenceLevel) / std::sqrt(double(numRows));
  TileLoop::run(n, true, [&](int c) {
    // this->metadata is the member the base class has just stored, not the parameter.
    CTile mean = this->metadata.getSum(c);
    mean.multiplyScalar(1.0 / numRows);
    output->means[c] = std::move(mean);
  });
}

void SimpleStats::addData(const CTileTensor& data)
{
  Statistic::addData(data);
  const int n = int(metadata.getColumnNames().size());
  const CTileTensor centred = centreOnMeans(he, data, output->means);
  // The factor multiplies square before the higher powers are formed from it, so the variance and
  // both higher moments are all sums divided by rows - 1.
  const double f = 1.0 / (metadata.getNumRows() - 1);
  // Columns are independent: their powers run in parallel, and each adds
  // into its own accumulators.
  TileLoop::run(n, true, [&](int c) {
    const CTileTensor column = centred.getSlice(1, c, 1);
    CTileTensor square = column.getMultiplyScalar(f);
    square.multiply(column);
    CTileTensor cube = square.getMultiply(column);
    CTileTensor fourth = square.getMultiply(column.getSquare());
    square.sumTilesOverDim(0);
    cube.sumTilesOverDim(0);
    fourth.sumTilesOverDim(0);
    // The first chunk assigns, because an empty tile cannot be added to.
    auto accumulate = [](CTile& acc, const CTile& t) {
      if (acc.isEmpty())
        acc = t;
      else
        acc.add(t);
    };
    accumulate(output->variances[c], square.getTileByFlatIndex(0));
    accumulate(output->thirdMoments[c], cube.getTileByFlatIndex(0));
    accumulate(output->fourthMoments[c], fourth.getTileByFlatIndex(0));
  });
}

std::shared_ptr<StatisticOutput> SimpleStats::compute() const
{
  return output;
}

double SimpleStats::inverseNormalCdf(double p)
{
  // sqrt(2) times erf^-1(2p - 1); p = 0.975 gives about 1.96.
  return 1.4142135623730951 * boost::math::erf_inv(2 * p - 1);
}

double SimpleStats::getZValue(double level)
{
  // A level of 0.95 maps to p = 0.975, leaving 2.5% in each tail.
  return inverseNormalCdf((level + 1) * 0.5);
}

} // namespace tilecrypt
