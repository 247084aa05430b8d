/*
 * Records each match in both directions, in recsA keyed by this side's record and in recsB keyed
 * by the peer's, counting repeats of the same pair. getResults rebuilds its answer from both maps
 * as they stand at the call.
 */
#include "er/SimilarityGraph.h"

#include <iostream>
#include <set>

#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {
namespace er {

SimilarityGraph::SimilarityGraph(Verbosity v) : verbosity(v) {}

SimilarityGraph::~SimilarityGraph() = default;

void SimilarityGraph::updateGraph(int a, int b)
{
  if (verbosity > VERBOSITY_REGULAR)
    std::cout << "Record #" << a << " is matched to record #" << b
              << std::endl;
  updateRecs(recsA, a, b);
  updateRecs(recsB, b, a);
}

void SimilarityGraph::updateRecs(Recs& recs, int x, int y)
{
  // operator[] creates a missing entry at zero, so the first match of a pair yields a count of 1.
  ++recs[x][y];
}

bool SimilarityGraph::isMatched(int a) const
{
  return recsA.count(a) != 0;
}

SimilarityGraph::Recs SimilarityGraph::getResults() const
{
  // An A record is blocked when some B record matched it and another A record. Example: edges 1-7,
  // 2-7 and 3-8 give recsB[7] = {1, 2}, blocking 1 and 2, so only 3 -> {8} remains.
  std::set<int32_t> blocked;
  for (const auto& [b, partners] : recsB)
    if (partners.size() > 1)
      for (const auto& partner : partners)
        blocked.insert(partner.first);
  Recs res;
  for (const auto& [a, partners] : recsA)
    if (blocked.count(a) == 0 && partners.size() == 1)
      res[a] = partners;
  return res;
}

void SimilarityGraph::printRecs(const Recs& recs, std::ostream& out) const
{
  for (const auto& [x, partners] : recs) {
    out << x << " = { ";
    for (const auto& [y, count] : partners)
      out << " similarTo: " << y << " score: " << count << ", ";
    out << " }" << std::endl;
  }
}

void SimilarityGraph::debugPrint(const std::string& title,
                                 Verbosity v,
                                 std::ostream& out) const
{
  if (v == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Similarity Graph", title);
  out << std::endl << "recsA: " << std::endl;
  printRecs(recsA, out);
  out << "recsB: " << std::endl;
  printRecs(recsB, out);
}

} // namespace er
} // namespace tilecrypt
