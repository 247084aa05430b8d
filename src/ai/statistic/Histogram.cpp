/*
 * Counts the rows of each encrypted column into equal-width bins, chunk by chunk, and accumulates
 * the counts into a shared HistogramOutput. The call order is init, then setMetadata, which checks
 * the configuration, fixes the bound shift and empties the output, then addData once per chunk.
 * Each addData builds the column's bin bounds and shifted comparison bounds in computeBounds,
 * either plainly from user bounds or homomorphically from the metadata's encrypted limits. It then
 * turns one sign evaluation into per-bin indicators. compute hands out the same output object
 * throughout, so it reflects every chunk added so far.
 */
#include "ai/statistic/Histogram.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"

namespace tilecrypt {

namespace {

// Appended right after the column name in the errors thrown when a multi-chunk table lacks bounds
// for a column.
const char* const MISSING_BOUNDS_TAIL =
  " are not fully provided. Computing a histogram on more than one chunk of "
  "data requires providing lower and upper bounds on all of the histogram "
  "columns.";

// The map is cleared first, so a configuration without the key removes bounds set by an earlier
// init; a non-numeric value throws the same json type_error (302) a failed get<double> would,
// after the entries already read are kept.
void readBounds(const nlohmann::json& config,
                const char* key,
                std::map<std::string, double>& bounds)
{
  bounds.clear();
  if (!config.is_object() || !config.contains(key))
    return;
  for (const auto& [name, value] : config.at(key).items()) {
    if (!value.is_number())
      throw nlohmann::json::type_error::create(
        302, std::string("type must be number, but is ") + value.type_name(),
        &value);
    bounds[name] = value.get<double>();
  }
}

// An absent key leaves the field's default; true and false become 1 and 0, floats are truncated
// toward zero (4.9 gives 4), and any other non-integer type makes get<int> throw.
void readInt(const nlohmann::json& config, const char* key, int& field)
{
  if (config.is_object() && config.contains(key)) {
    const nlohmann::json& v = config.at(key);
    if (v.is_boolean())
      field = v.get<bool>() ? 1 : 0;
    else if (v.is_number_float())
      field = int(v.get<double>());
    else
      field = v.get<int>();
  }
}

} // namespace

Histogram::Histogram(const HeContext& he)
  : Statistic(he), output(std::make_shared<HistogramOutput>(he))
{}

// Values are only stored here; the bin count, bounds and repetitions are checked in setMetadata.
void Histogram::init(const nlohmann::json& config)
{
  readInt(config, "grep", gRep);
  readInt(config, "frep", fRep);
  readBounds(config, "lower_bounds", lowerBounds);
  readBounds(config, "upper_bounds", upperBounds);
  readInt(config, "bins", numBins);
}

// Every check, including boundShiftFor, runs before Statistic::setMetadata, so a throw leaves the
// earlier metadata and shift in place. The bound check only covers names with both bounds; equal
// bounds and NaN both fail !(lo < hi).
void Histogram::setMetadata(const AnalysisMetadata& metadata)
{
  if (numBins < 1)
    throw std::invalid_argument("Histogram: the number of bins must be "
                                "positive, while " +
                                std::to_string(numBins) + " is configured");
  for (const auto& [name, lo] : lowerBounds) {
    auto it = upperBounds.find(name);
    if (it != upperBounds.end() && !(lo < it->second))
      throw std::invalid_argument("Histogram: the lower bound of column " +
                                  name + " is not below its upper bound");
  }
  const double shift = boundShiftFor(gRep, fRep);
  Statistic::setMetadata(metadata);
  boundShift = shift;
  // Starts the counts over: bins from earlier chunks are discarded.
  initializeEmptyOutput();
}

// The counts of each new HistogramBins have no dimensions, which tells addData that the first
// chunk is to be assigned rather than added.
void Histogram::initializeEmptyOutput()
{
  std::vector<HistogramBins> bins;
  for (size_t i = 0; i < metadata.getColumnNames().size(); ++i)
    bins.emplace_back(he);
  output->getHistograms() = std::move(bins);
  output->getColumnNames() = metadata.getColumnNames();
}

std::shared_ptr<StatisticOutput> Histogram::compute() const
{
  return output;
}

bool Histogram::hasUserBounds(const std::string& name) const
{
  return lowerBounds.count(name) != 0 && upperBounds.count(name) != 0;
}

double Histogram::maxScaledDifference() const
{
  // With a shift of 0.009 the sign approximation must accept inputs up to 1.018.
  return 1.0 + 2 * boundShift;
}

// A difference equal to the shift s, divided by 1 + 2s, must reach the threshold point t, so s =
// t(1 + 2s), which gives s = t / (1 - 2t). For example t = 0.0088 gives s ≈ 0.00896.
double Histogram::boundShiftFor(int gRep, int fRep)
{
  const int MAX_REPETITIONS = 16;
  const auto refuse = [&] {
    return std::invalid_argument(
      "Histogram: the sign approximation with grep " + std::to_string(gRep) +
      " and frep " + std::to_string(fRep) +
      " is too coarse to count values into bins");
  };
  if (gRep < 0 || fRep < 0 || gRep > MAX_REPETITIONS ||
      fRep > MAX_REPETITIONS)
    throw refuse();
  // The approximation's input is the scaled difference divided by the
  // largest one, 1 + 2 * shift; the first grid point t past which its 0/1
  // form stays within BOUND_ERROR of 1 gives shift = t / (1 - 2t).
  const int STEPS = 100000;
  // -1 marks that no grid point has been close yet.
  double first = -1;
  // After the first close point, every later point up to 1 must stay close; a dip back out, or no
  // close point at all, refuses the repetitions.
  for (int k = 0; k <= STEPS; ++k) {
    const double x = double(k) / STEPS;
    const bool close =
      (1 + FunctionEvaluator::signPlain(x, gRep, fRep)) / 2 >= 1 - BOUND_ERROR;
    if (close && first < 0)
      first = x;
    else if (!close && first >= 0)
      throw refuse();
  }
  if (first < 0 || first / (1 - 2 * first) > MAX_BOUND_SHIFT)
    throw refuse();
  return first / (1 - 2 * first);
}

// Bounds are rebuilt and re-encrypted for every chunk and column.
void Histogram::addData(const CTileTensor& data)
{
  Statistic::addData(data);
  const TTFunctionEvaluator eval(he);
  const int numColumns = int(metadata.getColumnNames().size());
  for (int i = 0; i < numColumns; ++i) {
    HistogramBins& bins = output->getHistograms().at(i);
    Bounds b = computeBounds(i);
    const CTileTensor column = data.getSlice(1, i, 1);

    // About 1 where the value is at or above each bin's lower bound and, in
    // one column more, at or above the last bin's upper bound. The sign is
    // odd, so "below the upper bound of bin j" is 1 minus "at or above the
    // lower bound of bin j + 1" (the bins share their shifted bounds): one
    // sign evaluation on bins + 1 columns gives both comparisons.
    std::vector<CTileTensor> bounds;
    // Columns 0 to bins - 1 compare with the shifted lower bounds, and the extra column compares
    // with the last bin's raised upper bound. Example with 2 bins on [0, 10]: a value of 5 gives
    // above ≈ {1, 1, 0}, below = {0, 1} and count = {0, 1}. A value of 10 gives the same counts,
    // because it is still below 10 + shift.
    for (int j = 0; j < numBins; ++j)
      bounds.push_back(b.cmpLower.getSlice(1, j, 1));
    bounds.push_back(b.cmpUpper.getSlice(1, numBins - 1, 1));
    // The bound tensor has one row per slot, so each value is compared with all bins + 1 bounds at
    // once.
    CTileTensor above = column.getSub(CTileTensor::combineAlongDim(bounds, 1));
    multiplyByScale(above, metadata, i);
    // Slots outside the data are cleared before the sign so they count into no bin.
    above.clearUnknowns();
    eval.signInPlace(above, gRep, fRep, maxScaledDifference(), true);
    // About 1 where the value is below the bin's upper bound.
    CTileTensor below = above.getSlice(1, 1, numBins);
    below.negate();
    below.addScalar(1);

    CTileTensor count = above.getSlice(1, 0, numBins);
    count.multiply(below);
    count.clearUnknowns();
    // Summing the row tiles leaves one partial count per slot position and bin; decryptDecode
    // rounds and adds the slots.
    count.sumTilesOverDim(0);

    // Overwriting on each chunk is harmless: more than one chunk requires user bounds, which give
    // the same values every time.
    bins.lower = std::move(b.lower);
    bins.upper = std::move(b.upper);
    if (bins.counts.getShape().getNumDims() == 0)
      bins.counts = std::move(count);
    else
      bins.counts.add(count);
  }
}

Histogram::Bounds Histogram::computeBounds(int column) const
{
  const std::string& name = metadata.getColumnNames().at(column);
  Bounds b{CTileTensor(he), CTileTensor(he), CTileTensor(he), CTileTensor(he)};
  if (hasUserBounds(name)) {
    TTShape shape({he.slotCount(), 1});
    // A single plain row of bins, duplicated across all slots so it lines up with every row of the
    // data.
    shape.setOriginalSizes({1, numBins}, false);
    shape.getDim(0).setNumDuplicated(he.slotCount());
    const double min = lowerBounds.at(name);
    const double max = upperBounds.at(name);
    getHistogramBins(b.lower, b.upper, shape, min, max);
    // The shifted bounds, from the same accumulated values.
    const double width = (max - min) / numBins;
    // The shift converted from the scaled domain back to the column's own units.
    const double shift =
      boundShift / ColMetadata::getScaleForHistogram(min, max);
    DoubleTensor lo({1, numBins});
    DoubleTensor hi({1, numBins});
    double bound = min;
    // Uses the same accumulation as getHistogramBins, so the shifted lower bound of bin j + 1 and
    // the shifted upper bound of bin j come from the same value.
    for (int j = 0; j < numBins; ++j) {
      lo.at(0, j) = bound - shift;
      bound += width;
      hi.at(0, j) = j + 1 < numBins ? bound - shift : bound + shift;
    }
    const TTEncoder enc(he);
    enc.encodeEncrypt(b.cmpLower, shape, lo, -1);
    enc.encodeEncrypt(b.cmpUpper, shape, hi, -1);
    return b;
  }
  // Without user bounds only a single chunk is allowed.
  if (metadata.getNumChunks() > 1)
    throw std::runtime_error("The lower and upper bounds on column " + name +
                             MISSING_BOUNDS_TAIL);
  const CTileTensor& minLimit = metadata.getHistogramLimit(column, 0);
  const CTileTensor& maxLimit = metadata.getHistogramLimit(column, 1);
  // These are the encrypted counterparts of the plain path.
  getHistogramBins(b.lower, b.upper, minLimit, maxLimit);
  // shift = boundShift / scale = boundShift * (max - min), encrypted.
  CTileTensor shift = maxLimit;
  shift.sub(minLimit);
  shift.multiplyScalar(boundShift);
  std::vector<CTileTensor> lows;
  std::vector<CTileTensor> highs;
  for (int j = 0; j < numBins; ++j) {
    CTileTensor lo = b.lower.getSlice(1, j, 1);
    lo.sub(shift);
    lows.push_back(std::move(lo));
    CTileTensor hi = b.upper.getSlice(1, j, 1);
    // Inner upper bounds move down like the lower bounds, and only the last one moves up, so the
    // last bin is closed.
    if (j + 1 < numBins)
      hi.sub(shift);
    else
      hi.add(shift);
    highs.push_back(std::move(hi));
  }
  b.cmpLower = CTileTensor::combineAlongDim(lows, 1);
  b.cmpUpper = CTileTensor::combineAlongDim(highs, 1);
  return b;
}

// Does the same selection as computeBounds but without the shifted comparison bounds, and reads
// the given metadata rather than the member.
void Histogram::getHistogramBins(CTileTensor& lower,
                                 CTileTensor& upper,
                                 const AnalysisMetadata& metadata,
                                 int column) const
{
  const std::string& name = metadata.getColumnNames().at(column);
  if (hasUserBounds(name)) {
    TTShape shape({he.slotCount(), 1});
    shape.setOriginalSizes({1, numBins}, false);
    shape.getDim(0).setNumDuplicated(he.slotCount());
    getHistogramBins(lower, upper, shape, lowerBounds.at(name),
                     upperBounds.at(name));
    return;
  }
  if (metadata.getNumChunks() > 1)
    throw std::runtime_error("The lower and upper bounds on column " + name +
                             MISSING_BOUNDS_TAIL);
  getHistogramBins(lower, upper, metadata.getHistogramLimit(column, 0),
                   metadata.getHistogramLimit(column, 1));
}

void Histogram::getHistogramBins(CTileTensor& lower,
                                 CTileTensor& upper,
                                 const TTShape& shape,
                                 double min,
                                 double max) const
{
  // For example 0 to 1 with 5 bins gives width 0.2 and bounds 0, 0.2, …, 1. Each upper bound is
  // also the next lower bound, but accumulated rounding can leave the last one a few ulps off max.
  const double width = (max - min) / numBins;
  DoubleTensor lo({1, numBins});
  DoubleTensor hi({1, numBins});
  double bound = min;
  for (int j = 0; j < numBins; ++j) {
    lo.at(0, j) = bound;
    bound += width;
    hi.at(0, j) = bound;
  }
  const TTEncoder enc(he);
  enc.encodeEncrypt(lower, shape, lo, -1);
  enc.encodeEncrypt(upper, shape, hi, -1);
}

void Histogram::getHistogramBins(CTileTensor& lower,
                                 CTileTensor& upper,
                                 const CTileTensor& minLimit,
                                 const CTileTensor& maxLimit) const
{
  CTileTensor width = maxLimit;
  width.sub(minLimit);
  width.multiplyScalar(1.0 / numBins);
  CTileTensor bound = minLimit;
  // width has been through a scalar multiplication, so the running bound is set to its chain index
  // and the repeated additions combine ciphertexts at the same level.
  bound.setChainIndex(width.getChainIndex());
  std::vector<CTileTensor> lows;
  std::vector<CTileTensor> highs;
  for (int j = 0; j < numBins; ++j) {
    lows.push_back(bound);
    bound.add(width);
    highs.push_back(bound);
  }
  lower = CTileTensor::combineAlongDim(lows, 1);
  upper = CTileTensor::combineAlongDim(highs, 1);
}

// Uses the plain scale from the user bounds when both exist and the encrypted per-column scale for
// a single chunk; any other case throws.
void Histogram::multiplyByScale(CTileTensor& values,
                                const AnalysisMetadata& metadata,
                                int column) const
{
  const std::string& name = metadata.getColumnNames().at(column);
  if (hasUserBounds(name)) {
    values.multiplyScalar(ColMetadata::getScaleForHistogram(
      lowerBounds.at(name), upperBounds.at(name)));
    return;
  }
  if (metadata.getNumChunks() <= 1) {
    values.multiply(metadata.getScaleForHistogram(column));
    return;
  }
  throw std::runtime_error("lower and upper bounds on column " + name +
                           "are not fully provided. Computing a histogram on "
                           "more than one chunk of data requires providing "
                           "lower and upper bounds on all of the histogram "
                           "columns.");
}

} // namespace tilecrypt
