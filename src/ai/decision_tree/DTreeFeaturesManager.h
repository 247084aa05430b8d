#ifndef SRC_AI_DECISION_TREE_DTREEFEATURESMANAGER_H
#define SRC_AI_DECISION_TREE_DTREEFEATURESMANAGER_H

#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ai/PlainModelHyperParams.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "hebase/utils/Printable.h"
#include "hebase/utils/Saveable.h"

namespace tilecrypt {

/// One stored threshold of a feature: its value and its rank (1 for the
/// smallest threshold of the feature). Thresholds are ordered by value alone.
struct Threshold
{
  double val = 0.0;
  int index = 0;

  Threshold() = default;
  Threshold(double val, int index) : val(val), index(index) {}

  bool operator<(const Threshold& other) const { return val < other.val; }

  void save(std::ostream& out) const;
  void load(std::istream& in);
};

/// Maps tree thresholds and feature values to the numbers that encrypted
/// trees compare. Three mappings, chosen by the hyper-parameters:
///  - none (no feature ranges, thresholds not stored): values pass unchanged;
///    encrypted comparisons then assume |value - threshold| <= 10;
///  - scaling: a value is scaled into [0, featuresScaleTarget] by its
///    feature's range, rounded to a multiple of featuresBinSize and divided by
///    1.2 * featuresScaleTarget; a threshold lands half a bin (in integers)
///    above its multiple;
///  - stored thresholds: a threshold becomes its rank k and a value the
///    half-integer rank between its neighbouring thresholds, both divided by
///    the threshold count plus one. This keeps the exact order of values and
///    thresholds (a value equal to a threshold maps above it).
/// Immutable once built; the mappings may run on several threads at once.
class DTreeFeaturesManager : public SaveableBasic
{
public:
  /// Largest feature count and range count read from a stream.
  static constexpr size_t MAX_FEATURES = 30000;
  /// Largest threshold count of one feature read from a stream.
  static constexpr size_t MAX_THRESHOLDS_PER_FEATURE = 100000;

  /// Empty; for load.
  DTreeFeaturesManager();

  /// Takes the mapping settings from hyperParams; with storeThresholds set,
  /// stores the distinct values of thresholds[f] (rounded first when
  /// roundBeforeStoringThresholds is set) as the ranks of feature f. Throws
  /// std::invalid_argument on a feature range whose max is not above its min.
  DTreeFeaturesManager(const PlainModelHyperParams& hyperParams,
                       const std::vector<std::set<double>>& thresholds);
  ~DTreeFeaturesManager() override;

  double mapFeatureValue(double value, int featureIndex) const;
  double mapThresholdValue(double value, int featureIndex) const;

  double scaleAndRoundFeature(double value, int featureIndex) const;
  double scaleAndRoundThreshold(double value, int featureIndex) const;
  double mapUsingScale(double value, int featureIndex, bool isThreshold) const;

  double mapUsingStoredThresholds(double value,
                                  int featureIndex,
                                  bool isThreshold) const;
  double mapFeatureUsingStoredThresholds(double value, int featureIndex) const;
  double mapThresholdUsingStoredThresholds(double value,
                                           int featureIndex) const;

  int getNumUniqueThresholds(int featureIndex) const;

  /// The evaluator matching the mapping: bound 1.0 when values are mapped
  /// into [0, 1], else 10.0.
  std::shared_ptr<DTreeDefaultEvaluator> createEvaluator(
    const HeContext& context,
    int gRep,
    int fRep) const;

  bool getStoreThresholds() const { return storeThresholds; }
  bool getRoundBeforeStoringThresholds() const
  {
    return roundBeforeStoringThresholds;
  }
  /// Whether feature values are mapped into [0, 1] (stored thresholds or
  /// feature ranges).
  bool mapsIntoUnitRange() const
  {
    return storeThresholds || !featureRanges.empty();
  }
  double getFeaturesScaleTarget() const { return featuresScaleTarget; }
  int getFeaturesBinSize() const { return featuresBinSize; }
  const std::vector<std::pair<double, double>>& getFeatureRanges() const
  {
    return featureRanges;
  }
  const std::vector<std::set<Threshold>>& getThresholds() const
  {
    return thresholds;
  }

  std::streamoff save(std::ostream& out) const override;
  /// Leaves the manager unchanged when the stream is corrupt.
  std::streamoff load(std::istream& in) override;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

private:
  const std::set<Threshold>& storedOf(int featureIndex) const;
  static void validateRanges(
    const std::vector<std::pair<double, double>>& ranges);

  bool storeThresholds = false;
  bool roundBeforeStoringThresholds = false;
  std::vector<std::set<Threshold>> thresholds;
  double featuresScaleTarget = 0.0;
  int featuresBinSize = 0;
  std::vector<std::pair<double, double>> featureRanges;
};

/// Counts the (feature, mapped threshold) pairs of the internal nodes of all
/// trees of a forest and gives the most frequent repeated pairs a code ("N"
/// followed by a rank), under which encrypted trees share one comparison.
class DTreePlainHist : public Printable
{
public:
  using Key = std::pair<int, double>;

  DTreePlainHist();
  ~DTreePlainHist() override;

  void add(int feature, double mappedThreshold);
  /// Gives codes to at most numCodes pairs that occur two or more times,
  /// the most frequent first (ties in feature, then threshold order).
  void calcTop(int numCodes);
  /// The pair's code, or the empty string.
  std::string getCode(int feature, double mappedThreshold) const;

  void setVerbose(bool v) { verbose = v; }
  const std::map<Key, int>& getCounts() const { return counts; }
  const std::map<Key, std::string>& getCodes() const { return codes; }

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

private:
  std::map<Key, int> counts;
  std::map<Key, std::string> codes;
  bool verbose = false;
};

} // namespace tilecrypt

#endif
