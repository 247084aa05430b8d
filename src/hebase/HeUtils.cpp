/*
 * Integer helpers behind the backends' default rotation set and CKKS modulus sizing.
 */
#include "hebase/HeUtils.h"

namespace tilecrypt {

std::vector<int> HeUtils::getPowerOf2Rotations(int numSlots)
{
  std::vector<int> res;
  // p is long long so doubling cannot overflow int. With numSlots 8 this gives 1,-1,2,-2,4, and -4
  // is skipped because 2*4 equals 8.
  for (long long p = 1; p < numSlots; p *= 2) {
    res.push_back(static_cast<int>(p));
    if (2 * p != numSlots)
      res.push_back(static_cast<int>(-p));
  }
  return res;
}

int HeUtils::getCkksPolyModulusLength(int multiplicationDepth,
                                      int integerPartPrecision,
                                      int fractionalPartPrecision)
{
  // Example: depth 2, integer 10, fractional 40 gives 2*40 + 2*50 = 180.
  return multiplicationDepth * fractionalPartPrecision +
         2 * (integerPartPrecision + fractionalPartPrecision);
}

} // namespace tilecrypt
