/*
 * Serializes, loads and decrypts histogram results. A loader registered under "HistogramOutput"
 * rebuilds the object from a stream. Each column's HistogramBins is written and read as lower,
 * upper and counts, in that order. decryptDecode turns the per-slot partial counts into one sample
 * count per bin.
 */
#include "ai/statistic/HistogramOutput.h"

#include <cmath>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"

namespace tilecrypt {

namespace {

std::shared_ptr<Saveable> histogramOutputLoader(const HeContext& he,
                                                const SaveableHeader& header,
                                                std::istream& in)
{
  auto res = std::make_shared<HistogramOutput>(he);
  res->loadAfterLoadingHeader(in, header);
  return res;
}

// Registration runs during static initialization, under the same name getClassNameImpl returns.
bool histogramOutputLoaderRegistered =
  Saveable::internalRegisterSaveable("HistogramOutput", histogramOutputLoader);

} // namespace

// Returns the number of bytes written; load must read the three tensors in this same order.
std::streamoff HistogramBins::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  lower.save(out);
  upper.save(out);
  counts.save(out);
  return out.tellp() - start;
}

std::streamoff HistogramBins::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  lower.load(in);
  upper.load(in);
  counts.load(in);
  return in.tellg() - start;
}

nlohmann::json HistogramOutput::decryptDecode() const
{
  // Stays JSON null when there are no columns.
  nlohmann::json res;
  const TTEncoder enc(he);
  for (size_t i = 0; i < histograms.size(); ++i) {
    nlohmann::json column;
    // Becomes an array on the first push_back; it stays null when the bins dimension is empty.
    column["bins"] = nullptr;
    const DoubleTensor lower = enc.decryptDecodeDouble(histograms[i].lower);
    const DoubleTensor upper = enc.decryptDecodeDouble(histograms[i].upper);
    const DoubleTensor counts = enc.decryptDecodeDouble(histograms[i].counts);
    for (int j = 0; j < counts.getDimSize(1); ++j) {
      double samples = 0;
      // Rows are slot positions: each slot is rounded before adding, so 0.98 and 1.03 give 2.
      for (int k = 0; k < counts.getDimSize(0); ++k)
        samples += std::round(counts.at(k, j));
      nlohmann::json bin;
      bin["min"] = std::round(lower.at(0, j) * 100) / 100;
      bin["max"] = std::round(upper.at(0, j) * 100) / 100;
      bin["samples"] = samples;
      column["bins"].push_back(bin);
    }
    res[columnNames.at(i)] = column;
  }
  return res;
}

void HistogramOutput::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeStringVector(out, columnNames);
  always_assert(histograms.size() == columnNames.size());
  for (const HistogramBins& b : histograms)
    b.save(out);
}

void HistogramOutput::loadImpl(std::istream& in)
{
  // The number of bins records read below is taken from the number of names, up to the limits
  // given to readStringVector.
  std::vector<std::string> names =
    BinIoUtils::readStringVector(in, 100000, 1024);
  std::vector<HistogramBins> loaded;
  for (size_t i = 0; i < names.size(); ++i) {
    loaded.emplace_back(he);
    loaded.back().load(in);
  }
  // Members change only after every record has loaded, so a throw leaves the previous state.
  columnNames = std::move(names);
  histograms = std::move(loaded);
}

} // namespace tilecrypt
