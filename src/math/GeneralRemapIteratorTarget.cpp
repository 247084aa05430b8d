/*
 * Lets an iterator over a source shape drive a wrapped iterator whose dimensions are grouped. Each
 * source dimension owns a list of target dimensions, and set splits a source index into
 * mixed-radix digits over that list. The constructor rejects target dimensions used twice or out
 * of range. validate checks the total element count and each source dimension's product against
 * the wrapped iterator's sizes.
 */
#include "math/GeneralRemapIteratorTarget.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

GeneralRemapIteratorTarget::GeneralRemapIteratorTarget(
    TensorIterator& it,
    const std::vector<std::vector<int>>& remap)
    : WrappingTensorIteratorTarget(it), remap(remap)
{
  std::set<int> seen;
  const int n = it.getNumDims();
  for (const auto& list : remap) {
    for (int k : list) {
      if (seen.count(k) > 0)
        throw std::invalid_argument(
            "Map  contains a duplicate target dimension " + std::to_string(k));
      seen.insert(k);
      if (k < 0 || k >= n)
        throw std::invalid_argument("dimMap contains invalid dim " +
                                    std::to_string(k) + " for target size " +
                                    std::to_string(n));
    }
  }
}

void GeneralRemapIteratorTarget::set(int dim, int index)
{
  const std::vector<int>& list = remap.at(dim);
  // A source dimension mapped to no targets ignores its index.
  if (list.empty())
    return;
  if (list.size() == 1) {
    it.set(list[0], index);
    return;
  }
  const std::vector<int>& sizes = it.getDims();
  // Least significant digit last: with list {0,2}, sizes 3 and 4, index 7 sets dim 2 to 3 and dim
  // 0 to 1, since 7 = 1*4 + 3.
  for (int j = static_cast<int>(list.size()) - 1; j >= 0; --j) {
    int s = sizes[list[j]];
    if (s == 0) {
      // An empty dimension has no digits; nothing can be placed in it.
      it.set(list[j], index);
      return;
    }
    it.set(list[j], index % s);
    index /= s;
  }
}

void GeneralRemapIteratorTarget::validate(const std::vector<int>& srcShape) const
{
  if (srcShape.size() != remap.size())
    throw std::runtime_error(
        "Mapping dim has " + std::to_string(remap.size()) +
        " dimensions, source shape has " + std::to_string(srcShape.size()) +
        " dimensions");
  // Products saturate: a huge count cannot match and must not overflow.
  const long long cap = 1LL << 40;
  long long product = 1;
  for (int s : srcShape)
    product = std::min(cap, product * s);
  // The element counts of source and target must agree before the per-dimension check.
  if (product != it.getTotalSize())
    throw std::runtime_error("Trying to map a tensor with " +
                             std::to_string(product) +
                             " elements to a tensor with " +
                             std::to_string(it.getTotalSize()) + " elements");
  const std::vector<int>& sizes = it.getDims();
  for (size_t i = 0; i < remap.size(); ++i) {
    long long p = 1;
    for (int k : remap[i])
      p = std::min(cap, p * sizes[k]);
    // For example, a source dimension of size 12 mapped to targets of sizes 3 and 4 passes, while
    // sizes 3 and 5 give 15 and throw.
    if (p != srcShape[i])
      throw std::runtime_error("Input dim " + std::to_string(i) + " has size " +
                               std::to_string(srcShape[i]) +
                               ", and is mapped to dimensions " +
                               PrintUtils::toString(remap[i], false, false) +
                               " having a total size of " + std::to_string(p));
  }
}

} // namespace tilecrypt
