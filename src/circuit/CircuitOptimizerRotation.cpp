// The rotation-dependency optimiser.

#include <bitset>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "circuit/CircuitOptimizer.h"
#include "circuit/Nodes.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "math/MathUtils.h"

namespace tilecrypt {
namespace circuit {

CircuitOptimizerRotationDependency::~CircuitOptimizerRotationDependency() =
  default;

// Builds the offsets a rewired rotation may use: each power of two below slotCount, positive and
// negative, skipping one equal modulo slotCount to an offset already held. With slotCount 8 the
// set is {-2,-1,1,2,4}; -4 is left out because 8-4 == 4 is present. A non-empty set is kept, so
// optimize() clears it when the slot count changes.
void CircuitOptimizerRotationDependency::setSupportedOffsets()
{
  if (!supportedOffsets.empty())
    return;
  if (slotCount == 0)
    throw std::runtime_error("Expecting slotCount field to be set by optimize()");
  for (int b = 1; b < slotCount; b *= 2) {
    if (!supportedOffsets.count(b) && !supportedOffsets.count(b - slotCount))
      supportedOffsets.insert(b);
    if (!supportedOffsets.count(-b) && !supportedOffsets.count(slotCount - b))
      supportedOffsets.insert(-b);
  }
}

// Folds the keys, ascending in map order, into runs of consecutive values, skipping a 0 where a
// run would start. For example, keys {0,1,2,3,5,7,8} give "1-3,5,7-8". Rotation sets with the same
// nonzero keys therefore share one cached map.
std::string CircuitOptimizerRotationDependency::getRotationSetSignature(
  std::map<int, std::shared_ptr<Node>>& rotations) const
{
  std::ostringstream sig;
  bool first = true;
  auto it = rotations.begin();
  while (it != rotations.end()) {
    if (it->first == 0) {
      ++it;
      continue;
    }
    const int start = it->first;
    int last = start;
    ++it;
    while (it != rotations.end() && it->first == last + 1) {
      last = it->first;
      ++it;
    }
    if (!first)
      sig << ",";
    first = false;
    sig << start;
    if (last != start)
      sig << "-" << last;
  }
  return sig.str();
}

// Breadth-first search. Each frontier value tries every supported offset, and a sum that is still
// a target records its source and step, leaves targets and joins the next frontier. Only reached
// targets are expanded, and the first hit wins. With 64 slots and targets {1,2,3} from 0, 1 and 2
// get source 0, then 3 gets {1,2}.
void CircuitOptimizerRotationDependency::searchForDependencyPathsStartingAt(
  int start,
  std::set<int>& targets,
  DependencyMap& dependencies)
{
  std::set<int> frontier = {start};
  while (!frontier.empty()) {
    std::set<int> next;
    for (int x : frontier) {
      for (int s : supportedOffsets) {
        const int v = MathUtils::mod(x + s, slotCount);
        if (targets.count(v) == 0)
          continue;
        dependencies[v] = RotationInfo{x, s};
        next.insert(v);
        targets.erase(v);
      }
    }
    frontier = std::move(next);
  }
}

// The returned reference lives in dependencyMapsBySignature. Keys that no chain from 0 reaches are
// taken smallest first: each becomes a direct rotation {0,k} and seeds its own search. For keys
// {3,5,6} with 64 slots, 3 becomes {0,3}, and the search from 3 records 5 and then 6.
CircuitOptimizerRotationDependency::DependencyMap&
CircuitOptimizerRotationDependency::createRotationDependencyMap(
  std::map<int, std::shared_ptr<Node>>& rotations)
{
  const std::string sig = getRotationSetSignature(rotations);
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Computing rotation dependency for " << sig << std::endl;
  auto found = dependencyMapsBySignature.find(sig);
  if (found != dependencyMapsBySignature.end())
    return found->second;
  setSupportedOffsets();
  std::set<int> targets;
  for (const auto& [k, node] : rotations)
    targets.insert(k);
  DependencyMap map;
  map[0] = RotationInfo{0, 0};
  searchForDependencyPathsStartingAt(0, targets, map);
  while (!targets.empty()) {
    const int k = *targets.begin();
    map[k] = RotationInfo{0, k};
    targets.erase(targets.begin());
    // Once no targets remain, a further search could find nothing.
    if (targets.empty())
      break;
    searchForDependencyPathsStartingAt(k, targets, map);
  }
  return dependencyMapsBySignature.emplace(sig, std::move(map)).first->second;
}

void CircuitOptimizerRotationDependency::optimize(Circuit& circuit)
{
  TimerSectionGuard timer("CircuitOptimizerRotationDependency::optimize");
  slotCount = circuit.getRequirement().numSlots;
  // Offsets and maps belong to one slot count.
  if (slotCount != cachedSlotCount) {
    supportedOffsets.clear();
    dependencyMapsBySignature.clear();
    cachedSlotCount = slotCount;
  }
  beginPass(circuit, "Circuit optimization: Rotation dependencies");
  int added = 0;
  for (const std::shared_ptr<Node>& p : circuit.getNodesInTopologicalOrder()) {
    // Keys are offsets modulo the slot count. When two rotations share a key, only the later one
    // is kept here, so only that one can be rewired.
    std::map<int, std::shared_ptr<Node>> rotations;
    for (const auto& c : p->getConsumers())
      if (auto* r = dynamic_cast<RotateNode*>(c.get()))
        rotations[MathUtils::mod(r->getParam(), slotCount)] = c;
    // With fewer than three rotations of one node, no chain is built.
    if (rotations.size() < 3)
      continue;
    const DependencyMap& map = createRotationDependencyMap(rotations);
    // Added after the map is fetched, so it stays out of the signature, and a source of 0 resolves
    // to p.
    rotations[0] = p;
    for (const auto& [k, r] : rotations) {
      if (k == 0)
        continue;
      auto* rotate = dynamic_cast<RotateNode*>(r.get());
      if (rotate == nullptr)
        throw std::runtime_error("Expecting rotation node");
      const RotationInfo& info = map.at(k);
      auto q = rotations.find(info.source);
      if (q == rotations.end())
        throw std::runtime_error("can't find dependent rotation by " +
                                 std::to_string(info.source));
      // A rotation whose source is p keeps its input and its original parameter.
      if (q->second == p)
        continue;
      if (verbosity >= VERBOSITY_DETAILED)
        std::cout << "Changing rotation input: ROTATE (" << r->getId() << ")/"
                  << k << " = ROTATE (" << q->second->getId() << ")/"
                  << info.source << " << " << info.step << std::endl;
      ++added;
      // r now reads q, another rotation of p, and rotates by the step only. Since source plus step
      // equals k modulo the slot count, the result is unchanged.
      Node::replaceInputs(r, p, q->second);
      rotate->setParam(info.step);
    }
  }
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Circuit optimization: Rotation dependencies - added "
              << added << " dependencies" << std::endl;
}

void CircuitOptimizerRotationDependency::printRotationDependencyMap()
{
  // Prints the low 10 bits and then the decimal value, so 5 prints as 0000000101( 5).
  auto bits = [](int v) {
    std::ostringstream os;
    os << std::bitset<10>(static_cast<unsigned>(v) & 0x3FF) << "("
       << std::setw(2) << v << ")";
    return os.str();
  };
  std::cout << "Rotation dependency map:" << std::endl;
  for (const auto& [sig, map] : dependencyMapsBySignature) {
    std::cout << "Rotation dependency map for " << sig << ":" << std::endl;
    for (const auto& [k, info] : map) {
      std::cout << bits(k) << " = ";
      // A source of 0 prints alone, without its step; otherwise a negative step prints as >>
      // followed by its magnitude.
      if (info.source == 0)
        std::cout << bits(0);
      else if (info.step < 0)
        std::cout << bits(info.source) << ">>" << -info.step;
      else
        std::cout << bits(info.source) << "<<" << info.step;
      std::cout << std::endl;
    }
  }
}

} // namespace circuit
} // namespace tilecrypt
