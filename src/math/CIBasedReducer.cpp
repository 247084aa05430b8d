/*
 * Keeps pushed tiles in a multimap ordered from the highest chain index down. Each combination is
 * refiled under its own chain index, which may differ, so merging repeats while the new index
 * finds a partner. Flush then pairs off the two highest until one tile remains for result.
 */
#include "math/CIBasedReducer.h"

#include <iterator>
#include <stdexcept>
#include <utility>

#include "hebase/utils/Assert.h"

namespace tilecrypt {

CIBasedReducer::~CIBasedReducer() = default;

void CIBasedReducer::push(const CTile& tile)
{
  ++count;
  int ci = tile.getChainIndex();
  cIToCTile.insert(std::make_pair(ci, tile));
  mergeLevels(ci);
}

void CIBasedReducer::mergeLevels(int chainIndex)
{
  int ci = chainIndex;
  do {
    ci = reduceLevel(ci);
  } while (ci != -1);
}

int CIBasedReducer::reduceLevel(int chainIndex)
{
  // Under the descending order, lower_bound yields the first key not above chainIndex; any key
  // other than chainIndex counts as absent.
  auto it = cIToCTile.lower_bound(chainIndex);
  if (it != cIToCTile.end() && it->first != chainIndex)
    it = cIToCTile.end();
  always_assert(it != cIToCTile.end());
  auto next = std::next(it);
  if (next == cIToCTile.end() || next->first != chainIndex)
    return -1;
  // The later-filed tile is the accumulator. For example, two tiles at 5 yielding one at 4 then
  // meet a held tile at 4 on the next round.
  runReduce(next->second, it->second);
  CTile combined = std::move(next->second);
  cIToCTile.erase(it);
  cIToCTile.erase(next);
  int c = combined.getChainIndex();
  cIToCTile.insert(std::make_pair(c, std::move(combined)));
  return c;
}

void CIBasedReducer::flush()
{
  if (cIToCTile.empty())
    throw std::runtime_error(
      "CIBasedReducer::flush() failed: no tile was pushed.");
  while (cIToCTile.size() > 1) {
    auto first = cIToCTile.begin();
    auto second = std::next(first);
    runReduce(first->second, second->second);
    CTile combined = std::move(first->second);
    cIToCTile.erase(first);
    cIToCTile.erase(second);
    int c = combined.getChainIndex();
    cIToCTile.insert(std::make_pair(c, std::move(combined)));
  }
  result = cIToCTile.begin()->second;
}

} // namespace tilecrypt
