/*
 * Builds and combines slot movements and coordinate maps. composePermutations indexes first by
 * packed source address and looks up each destination of second; getIdentityPermutation enumerates
 * a shape with the first dimension fastest; cordsToFlat linearizes coordinates.
 */
#include "math/PermutationUtils.h"

#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include "hebase/utils/Assert.h"

namespace tilecrypt {

namespace {

// Key of a slot address in the lookup table of composePermutations. Negative
// addresses are refused the way an out-of-range table access would be.
uint64_t slotKey(const FlatIndexDetails& d)
{
  if (d.tileIndex < 0 || d.indexInTile < 0)
    throw std::out_of_range(
        "PermutationUtils::composePermutations: negative slot address");
  // Puts the tile index in the high 32 bits and the index in tile in the low 32, so distinct
  // non-negative addresses get distinct keys.
  return (static_cast<uint64_t>(static_cast<uint32_t>(d.tileIndex)) << 32) |
         static_cast<uint32_t>(d.indexInTile);
}

} // namespace

PermutationUtils::CoordinateMap
PermutationUtils::getIdentityPermutation(const std::vector<int>& dimSizes)
{
  CoordinateMap res;
  // Any size of zero or below means there are no coordinates, giving an empty map.
  for (int size : dimSizes)
    if (size <= 0)
      return res;

  std::vector<int> cords(dimSizes.size(), 0);
  while (true) {
    res.emplace(cords, cords);
    // Advance with the first dimension fastest.
    size_t d = 0;
    for (; d < cords.size(); ++d) {
      if (++cords[d] < dimSizes[d])
        break;
      cords[d] = 0;
    }
    // Every digit wrapped back to 0, so all coordinates were emitted: sizes {2, 3} yield six
    // entries.
    if (d == cords.size())
      break;
  }
  return res;
}

PermutationUtils::SlotPermutation
PermutationUtils::getReversedPermutation(const SlotPermutation& perm)
{
  SlotPermutation res;
  res.reserve(perm.size());
  for (const auto& p : perm)
    res.emplace_back(p.second, p.first);
  return res;
}

PermutationUtils::SlotPermutation
PermutationUtils::composePermutations(const SlotPermutation& first,
                                      const SlotPermutation& second)
{
  if (first.empty())
    return second;

  // Validate every address that takes part in the lookups before building.
  for (const auto& p : second)
    slotKey(p.second);

  std::unordered_map<uint64_t, FlatIndexDetails> next;
  next.reserve(first.size());
  for (const auto& p : first)
    next[slotKey(p.first)] = p.second;

  SlotPermutation res;
  res.reserve(second.size());
  for (const auto& p : second) {
    auto it = next.find(slotKey(p.second));
    if (it != next.end())
      res.emplace_back(p.first, it->second);
  }
  return res;
}

int PermutationUtils::cordsToFlat(const std::vector<int>& dimSizes,
                                  const std::vector<int>& cords,
                                  bool firstDimFastest)
{
  if (dimSizes.empty())
    return 0;
  int res = 0;
  int stride = 1;
  int n = static_cast<int>(dimSizes.size());
  // Example: sizes {2, 3} and cords {1, 0} give 1 with the first dimension fastest, and 0*1 + 1*3
  // = 3 with the last fastest.
  for (int i = 0; i < n; ++i) {
    int dim = firstDimFastest ? i : n - 1 - i;
    always_assert(cords.at(dim) < dimSizes.at(dim));
    res += cords.at(dim) * stride;
    stride *= dimSizes.at(dim);
  }
  return res;
}

} // namespace tilecrypt
