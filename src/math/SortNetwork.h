#ifndef SRC_MATH_SORTNETWORK_H
#define SRC_MATH_SORTNETWORK_H

#include <istream>
#include <string>
#include <vector>

#include "math/SortNetworkStage.h"

namespace tilecrypt {

/// A data-independent sorting network: a sequence of stages, each comparing
/// many pairs of positions at the same distance. Built as Batcher's odd-even
/// merge sort, or read from text: one stage per line, the distance and then
/// the 1-based left positions, separated by ",".
class SortNetwork
{
public:
  /// Largest logN accepted by createBatcherSort.
  static constexpr int MAX_LOG_N = 17;

  /// Largest number of mask slots (stages times positions) of a network read
  /// from text.
  static constexpr long MAX_MASK_SLOTS = 1L << 25;

  SortNetwork() = default;

  /// Batcher's odd-even merge sort for 2^logN positions.
  static SortNetwork createBatcherSort(int logN);

  /// Appends the stages read from the stream and computes the masks of every
  /// stage for the enlarged number of positions. On a format error nothing
  /// is appended.
  void loadFromTxt(std::istream& in);

  /// Opens the file and reads it as above.
  void loadFromTxt(const std::string& fileName);

  /// Number of positions the network spans: the largest right position over
  /// all stages; the length of every mask.
  int getLargestEntry() const { return largestEntry; }

  /// The stages in the order they are applied.
  const std::vector<SortNetworkStage>& getStages() const { return stages; }

private:
  int largestEntry = 0;
  std::vector<SortNetworkStage> stages;
};

} // namespace tilecrypt

#endif
