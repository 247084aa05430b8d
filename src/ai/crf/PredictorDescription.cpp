/*
 * Splits a predictor's columns into two non-empty random parts, the split each internal node of a
 * completely random tree makes, and reads and writes predictors. getRandomPartition sends type 0
 * to a categorical split and any other type to an ordinal split. Both kinds first refuse fewer
 * than two columns.
 */
#include "ai/crf/PredictorDescription.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/BinIoUtils.h"
#include "math/MathUtils.h"

namespace tilecrypt {

std::pair<std::set<int>, std::set<int>> PredictorDescription::getRandomPartition(
  std::mt19937& engine) const
{
  return type != 0 ? getOrdinalPartition(engine)
                   : getCategoricalPartition(engine);
}

std::pair<std::set<int>, std::set<int>>
PredictorDescription::getCategoricalPartition(std::mt19937& engine) const
{
  validateSplittable();
  std::set<int> a, b;
  // Each column goes to a side by coin flip and the draw repeats while a side is empty. With k
  // columns a draw succeeds with chance 1-2/2^k, so with 2 columns half the draws are redone.
  while (a.empty() || b.empty()) {
    a.clear();
    b.clear();
    for (int c : columns)
      (MathUtils::randInt(0, 1, engine) == 0 ? a : b).insert(c);
  }
  return {a, b};
}

std::pair<std::set<int>, std::set<int>> PredictorDescription::getOrdinalPartition(
  std::mt19937& engine) const
{
  validateSplittable();
  const int n = int(columns.size());
  // cut lies in 1..n-1, so both sides are non-empty and keep ascending order; e.g. columns
  // {3,4,5,6} with cut 2 give {3,4} and {5,6}.
  const int cut = MathUtils::randInt(1, n - 1, engine);
  std::set<int> a, b;
  int i = 0;
  for (int c : columns)
    (i++ < cut ? a : b).insert(c);
  return {a, b};
}

void PredictorDescription::validateSplittable() const
{
  if (columns.size() < 2)
    throw std::invalid_argument(
      "A predictor needs at least two columns to be split, while this one "
      "has " +
      std::to_string(columns.size()));
}

void PredictorDescription::save(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, type);
  BinIoUtils::writeSizeT(out, columns.size());
  for (int c : columns)
    BinIoUtils::writeInt32(out, c);
}

// cols is a set, so repeated column ids collapse and count once in the two-column check. Fields
// are assigned only after that check.
void PredictorDescription::load(std::istream& in)
{
  const int t = BinIoUtils::readInt32(in);
  const size_t n = BinIoUtils::readSizeTChecked(in, 100000);
  std::set<int> cols;
  for (size_t i = 0; i < n; ++i)
    cols.insert(BinIoUtils::readInt32(in));
  if (cols.size() < 2)
    throw std::runtime_error("Input stream is corrupt: a predictor with " +
                             std::to_string(cols.size()) + " columns");
  type = t;
  columns = std::move(cols);
}

} // namespace tilecrypt
