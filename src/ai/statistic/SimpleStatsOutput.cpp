/*
 * Serializes, loads and decrypts the results of SimpleStats. Each of the four per-column tile
 * lists (means, variances, third and fourth moments) is written with a count prefix and checked
 * against the column count on load. decryptDecode adds each moment tile's slots to get the column
 * total. It then derives the standard deviation, skewness, kurtosis and confidence interval from
 * those totals.
 */
#include "ai/statistic/SimpleStatsOutput.h"

#include <cmath>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

namespace {

std::shared_ptr<Saveable> simpleStatsOutputLoader(const HeContext& he,
                                                  const SaveableHeader& header,
                                                  std::istream& in)
{
  auto res = std::make_shared<SimpleStatsOutput>(he);
  res->loadAfterLoadingHeader(in, header);
  return res;
}

bool simpleStatsOutputLoaderRegistered = Saveable::internalRegisterSaveable(
  "SimpleStatsOutput",
  simpleStatsOutputLoader);

// The moment tiles hold partial sums spread over slots, so the decoded slots are added up to get
// the column's total.
double slotSum(const Encoder& enc, const CTile& c)
{
  double s = 0.0;
  for (double v : enc.decryptDecodeDouble(c))
    s += v;
  return s;
}

void writeTiles(std::ostream& out, const std::vector<CTile>& tiles)
{
  BinIoUtils::writeSizeT(out, tiles.size());
  for (const CTile& c : tiles)
    c.save(out);
}

std::vector<CTile> readTiles(const HeContext& he,
                             std::istream& in,
                             size_t expected)
{
  // The count must equal the number of column names read before it, so lists of mismatched length
  // are rejected before any tile is loaded.
  const size_t n = BinIoUtils::readSizeTChecked(in, 100000);
  if (n != expected)
    throw std::runtime_error(
      "Input stream is corrupt: a SimpleStatsOutput list holds " +
      std::to_string(n) + " tiles for " + std::to_string(expected) +
      " columns");
  std::vector<CTile> res;
  for (size_t i = 0; i < n; ++i) {
    CTile c(he);
    c.load(in);
    res.push_back(std::move(c));
  }
  return res;
}

} // namespace

std::pair<double, double> SimpleStatsOutput::getConfidenceInterval(
  double mean,
  double std) const
{
  // For example a mean of 10, a standard deviation of 2 and a factor of 0.196 give the interval
  // [9.608, 10.392].
  const double halfWidth = std * confidenceFactor;
  return {mean - halfWidth, mean + halfWidth};
}

nlohmann::json SimpleStatsOutput::decryptDecode() const
{
  const Encoder enc(he);
  // With no columns each of these stays JSON null in the result.
  nlohmann::json mean, variance, stdv, skewness, kurtosis, interval;
  for (size_t i = 0; i < columnNames.size(); ++i) {
    const std::string& name = columnNames[i];
    // The mean tile already holds the mean itself, so only its first slot is read rather than the
    // slot sum.
    const double m = enc.decryptDecodeDouble(means.at(i)).at(0);
    mean[name] = m;
    const double var = slotSum(enc, variances.at(i));
    variance[name] = var;
    const double s = std::sqrt(var);
    stdv[name] = s;
    const auto ci = getConfidenceInterval(m, s);
    interval[name] = {ci.first, ci.second};
    // Both ratios divide the accumulated moment sum by a power of the standard deviation.
    skewness[name] = slotSum(enc, thirdMoments.at(i)) / std::pow(s, 3.0);
    kurtosis[name] = slotSum(enc, fourthMoments.at(i)) / std::pow(s, 4.0);
  }
  nlohmann::json res = nlohmann::json::object();
  res["mean"] = mean;
  res["variance"] = variance;
  res["std"] = stdv;
  res["skewness"] = skewness;
  res["kurtosis"] = kurtosis;
  res["confidence_interval"] = interval;
  return res;
}

void SimpleStatsOutput::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeDouble(out, confidenceFactor);
  BinIoUtils::writeStringVector(out, columnNames);
  writeTiles(out, means);
  writeTiles(out, variances);
  writeTiles(out, thirdMoments);
  writeTiles(out, fourthMoments);
}

void SimpleStatsOutput::loadImpl(std::istream& in)
{
  // Everything is read into locals first; the members are replaced only after all four lists have
  // loaded, so a failure leaves the output as it was.
  const double factor = BinIoUtils::readDouble(in);
  std::vector<std::string> names =
    BinIoUtils::readStringVector(in, 100000, 1024);
  std::vector<CTile> m = readTiles(he, in, names.size());
  std::vector<CTile> v = readTiles(he, in, names.size());
  std::vector<CTile> t = readTiles(he, in, names.size());
  std::vector<CTile> f = readTiles(he, in, names.size());
  confidenceFactor = factor;
  columnNames = std::move(names);
  means = std::move(m);
  variances = std::move(v);
  thirdMoments = std::move(t);
  fourthMoments = std::move(f);
}

} // namespace tilecrypt
