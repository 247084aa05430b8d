/*
 * Builds sorting networks, either as Batcher's odd-even merge sort over a power-of-two number of
 * positions or by appending stages read from text. Both paths finish by calling computeMasks on
 * every stage with the final largestEntry, so after either call each stage's masks have
 * getLargestEntry slots. Text loading first collects and checks the new stages, and changes the
 * network only once the whole input has been read.
 */
#include "math/SortNetwork.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "hebase/FileUtils.h"

namespace tilecrypt {

SortNetwork SortNetwork::createBatcherSort(int logN)
{
  if (logN <= 0)
    throw std::invalid_argument(
        "createBatcherSort requires logN to be positive. The given logN is " +
        std::to_string(logN) + ". ");
  if (logN > MAX_LOG_N)
    throw std::invalid_argument("createBatcherSort supports logN up to " +
                                std::to_string(MAX_LOG_N) +
                                ". The given logN is " + std::to_string(logN) +
                                ". ");

  SortNetwork net;
  // n = 2^logN positions; for example, logN = 3 gives 8.
  int n = static_cast<int>(std::pow(2.0, logN));
  for (int p = 1; p < n; p += p) {
    for (int k = p; k >= 1; k /= 2) {
      SortNetworkStage stage;
      stage.dist = k;
      // j starts at k % p and steps by 2k; last keeps i + j + k below n. Example with n = 4, p =
      // 2, k = 1: j = 1 and i = 0 give the 0-based pair (1, 2). It lies in one block of 2p = 4, so
      // entry 2 is stored and largestEntry becomes 3.
      for (int j = k % p; j < n - k; j += 2 * k) {
        int last = std::min(k - 1, n - j - k - 1);
        for (int i = 0; i <= last; ++i) {
          // A pair is kept only when both of its 0-based positions fall in the same block of 2p;
          // the stored entry is 1-based.
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
            stage.entries.push_back(i + j + 1);
            net.largestEntry = std::max(net.largestEntry, i + j + k + 1);
          }
        }
      }
      // A stage with no pairs is dropped.
      if (!stage.entries.empty())
        net.stages.push_back(stage);
    }
  }
  // Masks are built only here, because the final largestEntry is known only after every stage has
  // been generated.
  for (SortNetworkStage& stage : net.stages)
    stage.computeMasks(net.largestEntry);
  return net;
}

void SortNetwork::loadFromTxt(std::istream& in)
{
  // Read aside, so that a malformed input leaves the network as it was.
  std::vector<SortNetworkStage> read;
  // Starts from the current largestEntry so that the existing stages still fit.
  int newLargestEntry = largestEntry;
  SortNetworkStage stage;
  while (SortNetworkStage::loadFromTxt(stage, in)) {
    newLargestEntry = std::max(newLargestEntry, stage.computeLargestEntry());
    // Counts the existing stages, those already read and this one. With 2^17 positions, at most
    // 256 stages stay within the 2^25 slots.
    long numStages = static_cast<long>(stages.size() + read.size()) + 1;
    if (numStages * newLargestEntry > MAX_MASK_SLOTS)
      throw std::runtime_error(
          "Sort network too large: " + std::to_string(numStages) +
          " stages over " + std::to_string(newLargestEntry) +
          " positions exceed the supported " +
          std::to_string(MAX_MASK_SLOTS) + " mask slots.");
    read.push_back(stage);
  }

  // The existing stages get new masks too, since the number of positions may have grown. The
  // member is replaced only after all reading succeeded.
  std::vector<SortNetworkStage> all = stages;
  all.insert(all.end(), read.begin(), read.end());
  for (SortNetworkStage& s : all)
    s.computeMasks(newLargestEntry);
  stages = std::move(all);
  largestEntry = newLargestEntry;
}

void SortNetwork::loadFromTxt(const std::string& fileName)
{
  std::ifstream in =
      FileUtils::openIfstream(fileName, std::ios_base::in, std::ios_base::badbit);
  loadFromTxt(in);
}

} // namespace tilecrypt
