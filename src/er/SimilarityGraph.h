#ifndef SRC_ER_SIMILARITYGRAPH_H
#define SRC_ER_SIMILARITYGRAPH_H

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "hebase/utils/Printable.h"

namespace tilecrypt {
namespace er {

/// The bipartite graph of matches found while the record-linkage protocol
/// runs: this party's records (side A) against the peer's (side B), each
/// edge with the number of times the pair matched. Kept in both directions.
///
/// Thread safety: updated from one thread only; isMatched may be read from
/// many threads while no update runs.
class SimilarityGraph : public Printable
{
public:
  /// Partner record to match count.
  using Partners = std::map<int32_t, int32_t>;
  using Recs = std::map<int32_t, Partners>;

  explicit SimilarityGraph(Verbosity verbosity);
  ~SimilarityGraph() override;

  /// One more match of record a of side A with record b of side B.
  void updateGraph(int a, int b);

  /// One direction of updateGraph.
  static void updateRecs(Recs& recs, int x, int y);

  /// Whether record a of side A has a partner.
  bool isMatched(int a) const;

  /// The one-to-one matches: a with b exactly when a matched only b and b
  /// matched only a.
  Recs getResults() const;

  const Recs& getRecsA() const { return recsA; }
  const Recs& getRecsB() const { return recsB; }

  void printRecs(const Recs& recs, std::ostream& out) const;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

private:
  Verbosity verbosity;
  Recs recsA;
  Recs recsB;
};

} // namespace er
} // namespace tilecrypt

#endif
