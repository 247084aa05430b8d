/*
 * Turns the accumulated covariance tiles into a JSON correlation matrix, and saves and loads those
 * tiles. Each tile still holds per-slot partial sums. decryptDecode adds all of its slots to get a
 * covariance, takes the square roots of the diagonal as standard deviations, and divides each
 * covariance by the product of two of them. Loading fills a temporary object and takes its
 * contents only after every entry has been read and its indices checked.
 */
#include "ai/statistic/HeatmapOutput.h"

#include <cmath>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

namespace {

std::shared_ptr<Saveable> heatmapOutputLoader(const HeContext& he,
                                              const SaveableHeader& header,
                                              std::istream& in)
{
  auto res = std::make_shared<HeatmapOutput>(he);
  res->loadAfterLoadingHeader(in, header);
  return res;
}

bool heatmapOutputLoaderRegistered =
  Saveable::internalRegisterSaveable("HeatmapOutput", heatmapOutputLoader);

} // namespace

nlohmann::json HeatmapOutput::decryptDecode() const
{
  const Encoder enc(he);
  const int n = int(columnNames.size());
  std::map<std::pair<int, int>, double> cov;
  for (int j = 0; j < n; ++j)
    for (int k = j; k < n; ++k) {
      double s = 0.0;
      // Every slot is added; the slots past the data were cleared when the columns were centred,
      // so they contribute 0.
      for (double v : enc.decryptDecodeDouble(covariances.at({j, k})))
        s += v;
      cov[{j, k}] = s;
    }
  std::vector<double> stds(n);
  for (int i = 0; i < n; ++i)
    stds[i] = std::sqrt(cov.at({i, i}));
  std::map<std::pair<int, int>, double> corr;
  for (int j = 0; j < n; ++j)
    for (int k = j; k < n; ++k)
      corr[{j, k}] = cov.at({j, k}) / (stds[j] * stds[k]);
  return correlationsToJson(corr);
}

nlohmann::json HeatmapOutput::correlationsToJson(
  const std::map<std::pair<int, int>, double>& correlations) const
{
  nlohmann::json res;
  // With no correlations "data" stays null; the first push_back turns it into an array.
  res["data"] = nullptr;
  // The map holds only pairs with j ≤ k; off-diagonal values are written twice, mirrored, so 2
  // columns give 3 map entries and 4 JSON records.
  for (const auto& [key, value] : correlations) {
    const std::string& a = columnNames.at(key.first);
    const std::string& b = columnNames.at(key.second);
    res["data"].push_back({{"row", a}, {"col", b}, {"value", value}});
    if (a != b)
      res["data"].push_back({{"row", b}, {"col", a}, {"value", value}});
  }
  return res;
}

void HeatmapOutput::validateColumnIndex(int index) const
{
  if (index < 0 || size_t(index) >= columnNames.size())
    throw std::runtime_error(
      "HeatmapOuput::loadImpl failed: invalid column index (" +
      std::to_string(index) +
      ") has been read from the given stream. Column indexes must be "
      "non-negative and smaller than " +
      std::to_string(columnNames.size()) + ".");
}

void HeatmapOutput::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeStringVector(out, columnNames);
  BinIoUtils::writeSizeT(out, covariances.size());
  // The body is the names, the entry count, then per entry two int32 indices and the tile, in the
  // map's key order.
  for (const auto& [key, tile] : covariances) {
    BinIoUtils::writeInt32(out, key.first);
    BinIoUtils::writeInt32(out, key.second);
    tile.save(out);
  }
}

void HeatmapOutput::loadImpl(std::istream& in)
{
  HeatmapOutput loaded(he);
  loaded.columnNames = BinIoUtils::readStringVector(in, 100000, 1024);
  const size_t n = BinIoUtils::readSizeTChecked(in, 100000);
  for (size_t e = 0; e < n; ++e) {
    const int j = BinIoUtils::readInt32(in);
    loaded.validateColumnIndex(j);
    const int k = BinIoUtils::readInt32(in);
    loaded.validateColumnIndex(k);
    // A key that repeats in the stream keeps a single entry, and the later tile overwrites the
    // earlier one.
    auto it = loaded.covariances.try_emplace({j, k}, he).first;
    it->second.load(in);
  }
  covariances = std::move(loaded.covariances);
  columnNames = std::move(loaded.columnNames);
}

} // namespace tilecrypt
