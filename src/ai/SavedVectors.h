#ifndef SRC_AI_SAVEDVECTORS_H
#define SRC_AI_SAVEDVECTORS_H

#include <iostream>
#include <vector>

#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

/// Writes a count (uint64) and then each element's own save.
template <typename T>
void writeSavedVector(std::ostream& out, const std::vector<T>& v)
{
  BinIoUtils::writeSizeT(out, v.size());
  for (const T& e : v)
    e.save(out);
}

/// Reads what writeSavedVector wrote; a count above maxCount is refused
/// before anything is allocated.
template <typename T>
std::vector<T> readSavedVector(std::istream& in, size_t maxCount)
{
  const size_t n = BinIoUtils::readSizeTChecked(in, maxCount);
  std::vector<T> res(n);
  for (T& e : res)
    e.load(in);
  return res;
}

} // namespace tilecrypt

#endif
