#ifndef TESTS_AI_AITESTUTILS_H
#define TESTS_AI_AITESTUTILS_H

#include <memory>
#include <string>
#include <vector>

#include "math/DoubleTensor.h"

namespace tilecrypt {

/// The message of the exception f throws; empty when it throws none.
template <typename F>
std::string errorOf(F f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

/// A tensor whose row-major elements are offset, offset + 1, ...
inline DoubleTensor countingTensor(const std::vector<int>& shape,
                                   double offset = 0.25)
{
  DoubleTensor t(shape);
  std::vector<double> vals(t.size());
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] = offset + static_cast<double>(i);
  t.init(shape, vals, false);
  return t;
}

} // namespace tilecrypt

#endif
