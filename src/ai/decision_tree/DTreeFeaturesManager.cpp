/*
 * Maps plain feature values and tree thresholds onto the numbers that encrypted comparisons work
 * on, and counts repeated (feature, threshold) pairs so their comparisons can be shared. With
 * storeThresholds, each feature's distinct thresholds get ranks 1..m. A threshold then maps to
 * rank/(m+1), and a feature value to the half-rank next to the first threshold at or above it.
 * Without storeThresholds, values are shifted by the feature's minimum, scaled to
 * featuresScaleTarget and snapped to bins. roundBeforeStoringThresholds applies that scaling
 * before ranking. DTreePlainHist tallies mapped pairs and gives the most frequent ones codes "N0",
 * "N1", and so on.
 */
#include "ai/decision_tree/DTreeFeaturesManager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

// ---------------------------------------------------------------------------
// Threshold

void Threshold::save(std::ostream& out) const
{
  BinIoUtils::writeDouble(out, val);
  BinIoUtils::writeDimInt(out, index);
}

// Both fields are read before either is assigned, so a failed read leaves the threshold unchanged.
void Threshold::load(std::istream& in)
{
  double v = BinIoUtils::readDouble(in);
  int i = BinIoUtils::readDimInt(in);
  val = v;
  index = i;
}

// ---------------------------------------------------------------------------
// DTreeFeaturesManager

DTreeFeaturesManager::DTreeFeaturesManager() = default;

DTreeFeaturesManager::~DTreeFeaturesManager() = default;

// The negated comparison also refuses equal bounds, which would make mapUsingScale divide by zero
// through max - min.
void DTreeFeaturesManager::validateRanges(
  const std::vector<std::pair<double, double>>& ranges)
{
  for (size_t f = 0; f < ranges.size(); ++f) {
    const auto& r = ranges[f];
    if (!std::isfinite(r.first) || !std::isfinite(r.second) ||
        !(r.second > r.first))
      throw std::invalid_argument(
        "The range of feature " + std::to_string(f) + " is (" +
        std::to_string(r.first) + ", " + std::to_string(r.second) +
        "): its bounds must be finite and its max above its min.");
  }
}

// Ranges are validated even when thresholds are stored, since rounding may scale with them;
// thresholdSets is ignored without storeThresholds.
DTreeFeaturesManager::DTreeFeaturesManager(
  const PlainModelHyperParams& hyperParams,
  const std::vector<std::set<double>>& thresholdSets)
  : storeThresholds(hyperParams.storeThresholds),
    roundBeforeStoringThresholds(hyperParams.roundBeforeStoringThresholds),
    featuresScaleTarget(hyperParams.featuresScaleTarget),
    featuresBinSize(hyperParams.featuresBinSize),
    featureRanges(hyperParams.featureRanges)
{
  validateRanges(featureRanges);
  if (!storeThresholds)
    return;
  for (size_t f = 0; f < thresholdSets.size(); ++f) {
    std::set<double> values;
    // With rounding, distinct raw thresholds that land in the same bin merge into one stored
    // value.
    for (double t : thresholdSets[f])
      values.insert(roundBeforeStoringThresholds
                      ? scaleAndRoundThreshold(t, static_cast<int>(f))
                      : t);
    std::set<Threshold> stored;
    // std::set<double> yields values ascending, so ranks rise with value; e.g. {0.2, 0.5, 0.9} get
    // ranks 1, 2, 3, and appending at end() is the right hint.
    int rank = 1;
    for (double v : values)
      stored.emplace_hint(stored.end(), v, rank++);
    thresholds.push_back(std::move(stored));
  }
}

double DTreeFeaturesManager::mapFeatureValue(double value,
                                             int featureIndex) const
{
  if (storeThresholds)
    return mapUsingStoredThresholds(value, featureIndex, false);
  return scaleAndRoundFeature(value, featureIndex);
}

double DTreeFeaturesManager::mapThresholdValue(double value,
                                               int featureIndex) const
{
  if (storeThresholds)
    return mapUsingStoredThresholds(value, featureIndex, true);
  return scaleAndRoundThreshold(value, featureIndex);
}

double DTreeFeaturesManager::scaleAndRoundFeature(double value,
                                                  int featureIndex) const
{
  // With no ranges, values pass through unscaled.
  if (featureRanges.empty())
    return value;
  return mapUsingScale(value, featureIndex, false);
}

double DTreeFeaturesManager::scaleAndRoundThreshold(double value,
                                                    int featureIndex) const
{
  if (featureRanges.empty())
    return value;
  return mapUsingScale(value, featureIndex, true);
}

// Example: range (0,10), target 100, bin 10, value 4.3 gives k=round(4.3*10/10)=4 and r=40, which
// maps to 40/120=0.333. As a threshold it gets 40+5=45, i.e. 0.375, halfway between the bins at 40
// and 50. Values outside the range are not clamped: value 12 maps to 120/120=1.0.
double DTreeFeaturesManager::mapUsingScale(double value,
                                           int featureIndex,
                                           bool isThreshold) const
{
  if (featureIndex < 0 ||
      featureRanges.size() <= static_cast<size_t>(featureIndex))
    always_assert_fail("featureRanges.size() > featureIndex",
                       __FILE__,
                       __LINE__,
                       __func__);
  const double min = featureRanges[featureIndex].first;
  const double max = featureRanges[featureIndex].second;
  const double target = featuresScaleTarget;
  const int bin = featuresBinSize;
  const double k = std::round((value - min) * (target / (max - min)) / bin);
  double r = bin * k;
  if (isThreshold)
    r += bin / 2;
  return r / (target * 1.2);
}

const std::set<Threshold>& DTreeFeaturesManager::storedOf(
  int featureIndex) const
{
  if (featureIndex < 0 ||
      thresholds.size() <= static_cast<size_t>(featureIndex))
    always_assert_fail("thresholds.size() > featureIndex",
                       __FILE__,
                       __LINE__,
                       __func__);
  return thresholds[featureIndex];
}

// Example with stored {0.2:1, 0.5:2, 0.9:3}: value 0.5 equals the rank-2 threshold and gives 2.5,
// value 0.3 gives 1.5, value 0.1 gives 0.5, and value 1.0 is past every threshold and gives 3.5. A
// feature value thus always sits half a rank from any threshold's rank.
double DTreeFeaturesManager::mapFeatureUsingStoredThresholds(
  double value,
  int featureIndex) const
{
  const std::set<Threshold>& s = storedOf(featureIndex);
  auto t = s.lower_bound(Threshold(value, 0));
  if (t == s.end())
    return static_cast<double>(s.size()) + 0.5;
  if (t->val == value)
    return t->index + 0.5;
  always_assert(value < t->val);
  return t->index - 0.5;
}

// A threshold must match a stored value exactly, after the same rounding as at construction, or
// this throws.
double DTreeFeaturesManager::mapThresholdUsingStoredThresholds(
  double value,
  int featureIndex) const
{
  const std::set<Threshold>& s = storedOf(featureIndex);
  auto t = s.lower_bound(Threshold(value, 0));
  if (t != s.end() && t->val == value)
    return t->index;
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%f", value);
  throw std::runtime_error(
    std::string("Failed encoding the given threshold. The given threshold "
                "value (") +
    buf + ") is not found in the set of the stored thresholds.");
}

// The rounding applied at storage time is applied here too, so a training threshold is found
// again. Dividing by m+1 puts the ranks in (0,1): with 3 stored thresholds, thresholds map to
// 0.25..0.75 and features to 0.125..0.875.
double DTreeFeaturesManager::mapUsingStoredThresholds(double value,
                                                      int featureIndex,
                                                      bool isThreshold) const
{
  always_assert(storeThresholds);
  if (roundBeforeStoringThresholds)
    value = isThreshold ? scaleAndRoundThreshold(value, featureIndex)
                        : scaleAndRoundFeature(value, featureIndex);
  const double r = isThreshold
                     ? mapThresholdUsingStoredThresholds(value, featureIndex)
                     : mapFeatureUsingStoredThresholds(value, featureIndex);
  return r / (static_cast<double>(storedOf(featureIndex).size()) + 1);
}

int DTreeFeaturesManager::getNumUniqueThresholds(int featureIndex) const
{
  always_assert(storeThresholds);
  return static_cast<int>(storedOf(featureIndex).size());
}

std::shared_ptr<DTreeDefaultEvaluator> DTreeFeaturesManager::createEvaluator(
  const HeContext& context,
  int gRep,
  int fRep) const
{
  // The second argument is 1.0 when mapsIntoUnitRange holds and 10.0 otherwise.
  return std::make_shared<DTreeDefaultEvaluator>(
    context, mapsIntoUnitRange() ? 1.0 : 10.0, gRep, fRep);
}

// Layout: the two flags, the stored thresholds per feature, the scale target, the bin size, then
// the ranges; load reads the same order.
std::streamoff DTreeFeaturesManager::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeBool(out, storeThresholds);
  BinIoUtils::writeBool(out, roundBeforeStoringThresholds);
  BinIoUtils::writeSizeT(out, thresholds.size());
  for (const std::set<Threshold>& s : thresholds) {
    BinIoUtils::writeSizeT(out, s.size());
    for (const Threshold& t : s)
      t.save(out);
  }
  BinIoUtils::writeDouble(out, featuresScaleTarget);
  BinIoUtils::writeInt32(out, featuresBinSize);
  BinIoUtils::writeSizeT(out, featureRanges.size());
  for (const auto& r : featureRanges) {
    BinIoUtils::writeDouble(out, r.first);
    BinIoUtils::writeDouble(out, r.second);
  }
  return out.tellp() - start;
}

std::streamoff DTreeFeaturesManager::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const bool store = BinIoUtils::readBool(in);
  const bool round = BinIoUtils::readBool(in);
  // Feature and threshold counts are read with limits before any loop runs on them.
  const size_t numFeatures = BinIoUtils::readSizeTChecked(in, MAX_FEATURES);
  std::vector<std::set<Threshold>> loaded;
  for (size_t f = 0; f < numFeatures; ++f) {
    const size_t n =
      BinIoUtils::readSizeTChecked(in, MAX_THRESHOLDS_PER_FEATURE);
    std::set<Threshold> s;
    for (size_t i = 0; i < n; ++i) {
      Threshold t;
      t.load(in);
      // Mapping relies on ranks 1, 2, ... in ascending order of value.
      if (!std::isfinite(t.val) || t.index != static_cast<int>(i) + 1 ||
          (!s.empty() && !(s.rbegin()->val < t.val)))
        throw std::runtime_error(
          "DTreeFeaturesManager: stored threshold " + std::to_string(i) +
          " of feature " + std::to_string(f) +
          " is out of order or not finite.");
      // Values were just checked to rise, so appending at end() keeps the set in order.
      s.insert(s.end(), t);
    }
    loaded.push_back(std::move(s));
  }
  const double target = BinIoUtils::readDouble(in);
  const int bin = BinIoUtils::readInt32(in);
  const size_t numRanges = BinIoUtils::readSizeTChecked(in, MAX_FEATURES);
  std::vector<std::pair<double, double>> ranges;
  for (size_t i = 0; i < numRanges; ++i) {
    const double lo = BinIoUtils::readDouble(in);
    const double hi = BinIoUtils::readDouble(in);
    ranges.emplace_back(lo, hi);
  }
  // The scale target and bin size matter only with ranges, because scaling is skipped when there
  // are none.
  validateRanges(ranges);
  if (!ranges.empty() && (!(target > 0) || !std::isfinite(target) || bin <= 0))
    throw std::runtime_error("DTreeFeaturesManager: the scale target and the "
                             "bin size must be positive.");
  // Rounding stored thresholds needs a range for every feature that has thresholds; otherwise
  // mapUsingScale would assert at mapping time.
  if (store && round && !ranges.empty() && ranges.size() < loaded.size())
    throw std::runtime_error("DTreeFeaturesManager: thresholds of " +
                             std::to_string(loaded.size()) +
                             " features are rounded with the ranges of " +
                             std::to_string(ranges.size()) + ".");
  // Fields change only after every check has passed, so a corrupt stream leaves the manager
  // unchanged.
  storeThresholds = store;
  roundBeforeStoringThresholds = round;
  thresholds = std::move(loaded);
  featuresScaleTarget = target;
  featuresBinSize = bin;
  featureRanges = std::move(ranges);
  return in.tellg() - start;
}

void DTreeFeaturesManager::debugPrint(const std::string& title,
                                      Verbosity verbosity,
                                      std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "featuresManager", title);
  out << std::endl;
  if (storeThresholds) {
    out << thresholds.size() << " features." << std::endl;
    for (size_t i = 0; i < thresholds.size(); ++i) {
      out << "feature #" << i << " is compared with " << thresholds[i].size()
          << " unique thresholds." << std::endl;
      if (verbosity == VERBOSITY_EXTRA_DETAILED) {
        out << "thresholds of feature #" << i << ":" << std::endl << "[";
        bool first = true;
        for (const Threshold& t : thresholds[i]) {
          out << (first ? "" : ", ") << t.val;
          first = false;
        }
        out << "]" << std::endl;
      }
    }
    // Stored thresholds without rounding never use the scale settings, so they are not printed.
    if (!roundBeforeStoringThresholds)
      return;
  }
  if (featureRanges.empty()) {
    out << "no scaling or rounding is applied" << std::endl;
    return;
  }
  out << "featuresScaleTarget = " << featuresScaleTarget << std::endl;
  out << "featuresBinSize = " << featuresBinSize << std::endl;
  out << "featureRanges:" << std::endl << "{";
  for (size_t i = 0; i < featureRanges.size(); ++i)
    out << (i ? ", " : "") << "(" << featureRanges[i].first << ", "
        << featureRanges[i].second << ")";
  out << "}" << std::endl;
}

// ---------------------------------------------------------------------------
// DTreePlainHist

DTreePlainHist::DTreePlainHist() = default;

DTreePlainHist::~DTreePlainHist() = default;

void DTreePlainHist::add(int feature, double mappedThreshold)
{
  // Keys compare mapped thresholds by exact double equality, so only identical mapped values count
  // as one pair.
  ++counts[Key(feature, mappedThreshold)];
}

// Pairs are ordered by descending count, and stable_sort keeps counts' iteration order among ties.
// Codes go to at most numCodes pairs seen twice or more, and each such pair saves count-1
// comparisons. Example: counts 5, 3, 1 give codes N0 and N1, and 4+2=6 of 9 nodes saved.
void DTreePlainHist::calcTop(int numCodes)
{
  std::vector<std::pair<Key, int>> ordered(counts.begin(), counts.end());
  std::stable_sort(ordered.begin(),
                   ordered.end(),
                   [](const std::pair<Key, int>& a,
                      const std::pair<Key, int>& b) {
                     return a.second > b.second;
                   });
  long long total = 0;
  for (const auto& p : ordered)
    total += p.second;
  codes.clear();
  long long saved = 0;
  for (int r = 0; r < numCodes && r < static_cast<int>(ordered.size()); ++r) {
    // The list is sorted descending, so every pair after a count of 1 also has 1 and gains nothing
    // from sharing.
    if (ordered[r].second <= 1)
      break;
    saved += ordered[r].second - 1;
    codes[ordered[r].first] = "N" + std::to_string(r);
  }
  if (verbose)
    std::cout << saved << " duplicate nodes out of " << total << " saved."
              << std::endl;
}

std::string DTreePlainHist::getCode(int feature, double mappedThreshold) const
{
  auto it = codes.find(Key(feature, mappedThreshold));
  // An empty string means the pair got no code and its comparison is not shared.
  return it == codes.end() ? std::string() : it->second;
}

void DTreePlainHist::debugPrint(const std::string& title,
                                Verbosity verbosity,
                                std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "Plain hist " << title << ": " << std::endl;
  for (const auto& p : counts)
    out << "Ind=" << p.first.first << ", threshold=" << p.first.second
        << " count=" << p.second << std::endl;
  out << "Codes:" << std::endl;
  for (const auto& p : codes)
    out << "Ind=" << p.first.first << ", threshold=" << p.first.second
        << " count=" << counts.at(p.first) << " code=" << p.second
        << std::endl;
}

} // namespace tilecrypt
