#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"

#include "ai/tc/MatMulTileOrder.h"

namespace tilecrypt {

int BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(
  const std::vector<int>& shapeA,
  const std::vector<int>& shapeB)
{
  return matMulMinApplicableTileOrder(shapeA, shapeB);
}

} // namespace tilecrypt
