#include "hebase/RotateDependencyMapper.h"

#include <deque>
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
  if (numSlots < 1) {
    initialized = false;
    throw std::invalid_argument("Slot count must be positive. Recieved: " +
                                std::to_string(numSlots));
  }
  lastStep.assign(numSlots, UNREACHABLE);
  numSteps.assign(numSlots, UNREACHABLE);
  lastStep[0] = 0;
  numSteps[0] = 0;

  // Breadth-first search over the residues modulo numSlots; each residue
  // keeps the first way it was reached.
  std::deque<int> queue{0};
  while (!queue.empty()) {
    int n = queue.front();
    queue.pop_front();
    for (int r : rotations) {
      int m = MathUtils::mod(MathUtils::mod(n, numSlots) +
                               MathUtils::mod(r, numSlots),
                             numSlots);
      if (lastStep[m] == UNREACHABLE) {
        lastStep[m] = r;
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

std::vector<int> RotateDependencyMapper::getUsedPowersOfTwoRotations(
  int numSlots,
  const std::vector<int>& rotations)
{
  RotateDependencyMapper rdp;
  rdp.init(numSlots, HeUtils::getPowerOf2Rotations(numSlots));
  std::set<int> used;
  for (int rot : rotations) {
    std::vector<int> usedPowers;
    always_assert(rdp.composeRotate(rot, usedPowers));
    used.insert(usedPowers.begin(), usedPowers.end());
  }
  return std::vector<int>(used.begin(), used.end());
}

} // namespace tilecrypt
