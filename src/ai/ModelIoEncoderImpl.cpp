#include "ai/ModelIoEncoderImpl.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/PrintUtils.h"
#include "math/TensorUtils.h"

namespace tilecrypt {

void ModelIoEncoderImpl::validateGivenInputShape(
  const std::vector<int>& given,
  const std::vector<int>& expected,
  std::optional<int> batchDim)
{
  std::vector<int> g = given;
  while (g.size() > expected.size() && g.back() == 1)
    g.pop_back();
  while (g.size() < expected.size() && expected[g.size()] == 1)
    g.push_back(1);
  if (batchDim.has_value() && *batchDim >= 0 &&
      static_cast<size_t>(*batchDim) < g.size()) {
    if (static_cast<size_t>(*batchDim) >= expected.size())
      throw std::invalid_argument(
        "Batch dimension " + std::to_string(*batchDim) +
        " is not a valid dimension in the expected shape " +
        PrintUtils::toString(expected, false, false));
    g[*batchDim] = expected[*batchDim];
  }
  TensorUtils::assertShapeEquals(expected, g, 0);
}

} // namespace tilecrypt
