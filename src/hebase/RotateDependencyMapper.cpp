/*
 * Builds, by breadth-first search over offsets modulo the slot count, the shortest way to reach
 * each offset from the available rotation offsets, and reads rotation paths back out of those
 * tables. init fills two per-residue tables that every query then only reads. getShared keeps a
 * small mutex-guarded cache of built mappers keyed by slot count and offset list.
 */
#include "hebase/RotateDependencyMapper.h"

#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "hebase/HeUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/MathUtils.h"

namespace tilecrypt {

RotateDependencyMapper::RotateDependencyMapper() = default;

void RotateDependencyMapper::init(int numSlots,
                                  const std::vector<int>& rotations)
{
  availableRotations = rotations;
  this->numSlots = numSlots;
  // A slot count below 1 throws and leaves the mapper uninitialized, so every later query throws
  // too.
  if (numSlots < 1) {
    initialized = false;
    throw std::invalid_argument("Slot count must be positive. Recieved: " +
                                std::to_string(numSlots));
  }
  // lastStep[m] holds the offset, as given, of the final step of a shortest path to residue m;
  // numSteps[m] holds that path's length.
  lastStep.assign(numSlots, UNREACHABLE);
  numSteps.assign(numSlots, UNREACHABLE);
  lastStep[0] = 0;
  numSteps[0] = 0;

  // Breadth-first search over the residues modulo numSlots; each residue
  // keeps the first way it was reached. The offsets are reduced once, so a
  // step is one addition and at most one subtraction; every residue enters
  // the queue at most once.
  std::vector<int> reduced;
  reduced.reserve(rotations.size());
  for (int r : rotations)
    reduced.push_back(MathUtils::mod(r, numSlots));
  std::vector<int> queue;
  queue.reserve(numSlots);
  queue.push_back(0);
  // The queue grows while head walks it, so residues are handled in order of distance from zero
  // and the first visit gives the fewest steps.
  for (size_t head = 0; head < queue.size(); ++head) {
    const int n = queue[head];
    for (size_t k = 0; k < reduced.size(); ++k) {
      int m = n + reduced[k];
      if (m >= numSlots)
        m -= numSlots;
      if (lastStep[m] == UNREACHABLE) {
        // The offset is stored unreduced, for example -1 with 8 slots rather than 7, so callers
        // receive offsets the context has keys for.
        lastStep[m] = rotations[k];
        numSteps[m] = numSteps[n] + 1;
        queue.push_back(m);
      }
    }
  }
  initialized = true;
}

void RotateDependencyMapper::validateInit() const
{
  if (!initialized)
    throw std::runtime_error("RotateDependencyMapper not initialized");
}

bool RotateDependencyMapper::composeRotate(int rotation,
                                           std::vector<int>& steps) const
{
  validateInit();
  int n = MathUtils::mod(rotation, numSlots);
  if (lastStep[n] == UNREACHABLE)
    return false;
  // Walks back from the residue. For 8 slots and offsets {1, 2}, residue 3 was reached by 2 from
  // residue 1, which was reached by 1 from zero, so steps gets 2 and then 1.
  while (n != 0) {
    int s = lastStep[n];
    steps.push_back(s);
    n = MathUtils::mod(n - MathUtils::mod(s, numSlots), numSlots);
  }
  return true;
}

bool RotateDependencyMapper::canComposeRotate(int rotation) const
{
  std::vector<int> scratch;
  return composeRotate(rotation, scratch);
}

int RotateDependencyMapper::getNumComposedRotations(int rotation) const
{
  validateInit();
  int n = MathUtils::mod(rotation, numSlots);
  if (numSteps[n] == UNREACHABLE)
    throw std::runtime_error(
      "Insufficient rotation keys: cannot compose a rotation of " +
      std::to_string(n) + " out of the supported rotations: " +
      PrintUtils::toString(availableRotations, false, true));
  return numSteps[n];
}

std::shared_ptr<const RotateDependencyMapper> RotateDependencyMapper::getShared(
  int numSlots,
  const std::vector<int>& rotations)
{
  struct Entry
  {
    int numSlots;
    std::vector<int> rotations;
    std::shared_ptr<const RotateDependencyMapper> mapper;
  };
  // Entries are evicted oldest first, and a hit does not refresh an entry, so the cache order is
  // insertion order.
  static constexpr size_t MAX_ENTRIES = 16;
  static std::mutex mutex;
  static std::deque<Entry> entries;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The offset list must match exactly, including order: {1, 2} and {2, 1} are separate entries.
    for (const Entry& e : entries)
      if (e.numSlots == numSlots && e.rotations == rotations)
        return e.mapper;
  }
  // Built outside the lock; two threads building the same tables at once
  // both use their own.
  auto mapper = std::make_shared<RotateDependencyMapper>();
  // If init throws, nothing is cached.
  mapper->init(numSlots, rotations);
  std::lock_guard<std::mutex> lock(mutex);
  if (entries.size() == MAX_ENTRIES)
    entries.pop_front();
  entries.push_back({numSlots, rotations, mapper});
  return mapper;
}

std::vector<int> RotateDependencyMapper::getUsedPowersOfTwoRotations(
  int numSlots,
  const std::vector<int>& rotations)
{
  const std::shared_ptr<const RotateDependencyMapper> rdp =
    getShared(numSlots, HeUtils::getPowerOf2Rotations(numSlots));
  std::set<int> used;
  for (int rot : rotations) {
    std::vector<int> usedPowers;
    // A rotation that the power-of-two offsets cannot compose fails the assertion.
    always_assert(rdp->composeRotate(rot, usedPowers));
    used.insert(usedPowers.begin(), usedPowers.end());
  }
  return std::vector<int>(used.begin(), used.end());
}

} // namespace tilecrypt
