// Products of many tile tensors.

#include <stdexcept>
#include <string>
#include <vector>

#include "math/CTileTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/MathUtils.h"

namespace tilecrypt {

namespace {

// The product of v[start] .. v[end - 1] (start < end) into res. The left part
// is the largest power of two below the count, so the tree is as shallow as
// the count allows.
void multiplyRange(CTileTensor& res,
                   const std::vector<CTileTensor>& v,
                   int start,
                   int end)
{
  if (end - start == 1) {
    res = v[start];
    return;
  }
  const int mid =
    start + static_cast<int>(MathUtils::roundDownToPowerOf2(
              static_cast<unsigned long>(end - start - 1)));
  multiplyRange(res, v, start, mid);
  if (mid + 1 == end) {
    res.multiply(v[mid]);
    return;
  }
  CTileTensor tmp(v[0].getHeContext());
  multiplyRange(tmp, v, mid, end);
  res.multiply(tmp);
}

} // namespace

CTileTensor FunctionEvaluator::multiplyMany(const std::vector<CTileTensor>& v)
{
  if (v.empty())
    throw std::invalid_argument(
      "FunctionEvaluator::multiplyMany: no tile tensors were given.");
  CTileTensor res(v[0].getHeContext());
  multiplyMany(res, v, 0, static_cast<int>(v.size()));
  return res;
}

void FunctionEvaluator::multiplyMany(CTileTensor& res,
                                     const std::vector<CTileTensor>& v,
                                     int start,
                                     int end)
{
  if (v.empty())
    throw std::invalid_argument(
      "FunctionEvaluator::multiplyMany: no tile tensors were given.");
  if (start < 0 || start >= end || static_cast<size_t>(end) > v.size())
    throw std::invalid_argument(
      "FunctionEvaluator::multiplyMany: the range [" + std::to_string(start) +
      ", " + std::to_string(end) + ") is not a non-empty range within the " +
      std::to_string(v.size()) + " given tile tensors.");
  // Built aside, so that a failed product leaves res unchanged.
  CTileTensor product(v[0].getHeContext());
  multiplyRange(product, v, start, end);
  res = std::move(product);
}

} // namespace tilecrypt
