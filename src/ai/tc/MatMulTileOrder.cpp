#include "ai/tc/MatMulTileOrder.h"

#include <algorithm>

#include "hebase/utils/Assert.h"

namespace tilecrypt {

namespace {

/// Entry i of the list read as padded in front with 1s to length r.
int paddedAt(const std::vector<int>& shape, int r, int i)
{
  const int gap = r - static_cast<int>(shape.size());
  always_assert(gap >= 0);
  return i < gap ? 1 : shape.at(i - gap);
}

} // namespace

int matMulMinApplicableTileOrder(const std::vector<int>& shapeA,
                                 const std::vector<int>& shapeB)
{
  const int r = static_cast<int>(std::max(shapeA.size(), shapeB.size()));
  for (int i = 0; i + 2 < r; ++i)
    if (paddedAt(shapeA, r, i) == 1 && paddedAt(shapeB, r, i) == 1)
      return r;
  return r + 1;
}

} // namespace tilecrypt
