#ifndef SRC_AI_CRF_PREDICTORDESCRIPTION_H
#define SRC_AI_CRF_PREDICTORDESCRIPTION_H

#include <iostream>
#include <random>
#include <set>
#include <utility>

namespace tilecrypt {

/// One predictor of a completely random forest: a categorical (type 0) or
/// ordinal (any other type) variable, one-hot encoded in a set of input
/// columns (for an ordinal predictor, ascending columns are ascending
/// categories). A predictor needs at least two columns to be split.
class PredictorDescription
{
public:
  PredictorDescription() = default;
  PredictorDescription(int type, const std::set<int>& columns)
    : type(type), columns(columns)
  {}

  /// Two non-empty sets that together make the columns.
  std::pair<std::set<int>, std::set<int>> getRandomPartition(
    std::mt19937& engine) const;
  /// Every column to one side at random, until both sides hold one.
  std::pair<std::set<int>, std::set<int>> getCategoricalPartition(
    std::mt19937& engine) const;
  /// A random cut between two consecutive columns.
  std::pair<std::set<int>, std::set<int>> getOrdinalPartition(
    std::mt19937& engine) const;

  /// Refuses a predictor of fewer than two columns (std::invalid_argument).
  void validateSplittable() const;

  void save(std::ostream& out) const;
  /// Refuses fewer than two columns; on failure the object is unchanged.
  void load(std::istream& in);

  int type = 0;
  std::set<int> columns;
};

} // namespace tilecrypt

#endif
