/*
 * Accumulates the encrypted column covariances of a table that may be fed in chunks. setMetadata
 * must come first and should carry metadata merged over all chunks. Each addData then centres its
 * chunk on the whole table's means (sum / rows) and multiplies every pair of centred columns. It
 * scales each product by 1/(rows - 1) and adds the result into the output's map under the key (j,
 * k) with j ≤ k.
 */
#include "ai/statistic/Heatmap.h"

#include "math/impl/TileLoop.h"

namespace tilecrypt {

CTileTensor centreOnMeans(const HeContext& he,
                          const CTileTensor& data,
                          const std::vector<CTile>& means)
{
  TTShape shape = data.getShape();
  // Original sizes [1, n] with dimension 0 fully duplicated put each column's mean in every row
  // slot of that column.
  shape.setOriginalSizes({1, int(means.size())}, false);
  shape.validateDimExists(0);
  shape.getDim(0).setFullyDuplicated();
  const CTileTensor meansTensor =
    CTileTensor::internalCreateFromCTileVector(he, shape, means);
  CTileTensor centred = data.getSub(meansTensor);
  // Slots past the last row would hold -mean and add (-mean)^k to every
  // power sum: clear them.
  centred.setDimUnknown(0);
  centred.clearUnknowns();
  return centred;
}

Heatmap::Heatmap(const HeContext& he)
  : Statistic(he), output(std::make_shared<HeatmapOutput>(he))
{}

void Heatmap::setMetadata(const AnalysisMetadata& metadata)
{
  requireTwoRows(metadata);
  Statistic::setMetadata(metadata);
  output->getColumnNames() = metadata.getColumnNames();
  output->getCovariances().clear();
}

void Heatmap::addData(const CTileTensor& data)
{
  Statistic::addData(data);
  const int numRows = metadata.getNumRows();
  const int n = int(metadata.getColumnNames().size());
  std::vector<CTile> means;
  for (int i = 0; i < n; ++i) {
    CTile mean = metadata.getSum(i);
    // For example, a sum of 300 over 150 rows gives a mean of 2 in the tile.
    mean.multiplyScalar(1.0 / numRows);
    means.push_back(std::move(mean));
  }
  const CTileTensor centred = centreOnMeans(he, data, means);
  std::vector<CTileTensor> columns;
  for (int i = 0; i < n; ++i)
    columns.push_back(centred.getSlice(1, i, 1));
  // The pairs are independent: their products run in parallel.
  std::vector<std::pair<int, int>> pairs;
  // n columns give n(n+1)/2 pairs, the diagonal included; for example, 3 columns give 6 pairs.
  for (int j = 0; j < n; ++j)
    for (int k = j; k < n; ++k)
      pairs.emplace_back(j, k);
  std::vector<std::unique_ptr<CTile>> contributions(pairs.size());
  TileLoop::run(int(pairs.size()), true, [&](int p) {
    CTileTensor product =
      columns[pairs[p].first].getMultiply(columns[pairs[p].second]);
    product.multiplyScalar(1.0 / (numRows - 1));
    // Adding the column's tiles together leaves partial sums across the slots; HeatmapOutput adds
    // the slots after decryption.
    product.sumTilesOverDim(0);
    contributions[p] = std::make_unique<CTile>(product.getTileByFlatIndex(0));
  });
  auto& covariances = output->getCovariances();
  // The map is merged serially after the parallel loop, so no two tasks touch it at once.
  for (size_t p = 0; p < pairs.size(); ++p) {
    auto it = covariances.find(pairs[p]);
    if (it != covariances.end())
      it->second.add(*contributions[p]);
    else
      covariances.emplace(pairs[p], *contributions[p]);
  }
}

std::shared_ptr<StatisticOutput> Heatmap::compute() const
{
  return output;
}

} // namespace tilecrypt
