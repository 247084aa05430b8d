#ifndef SRC_AI_NN_LAYERS_HE_BINARYBROADCASTINGUTILS_H
#define SRC_AI_NN_LAYERS_HE_BINARYBROADCASTINGUTILS_H

#include <vector>

namespace tilecrypt {

/// Tile-layout rules of the encrypted two-input layers.
class BinaryBroadcastingUtils
{
public:
  BinaryBroadcastingUtils() = delete;

  /// The smallest tile-tensor order that can hold a batched matrix product
  /// of operands of these sizes (see matMulMinApplicableTileOrder).
  static int getMatMulMinApplicableTileOrder(const std::vector<int>& shapeA,
                                             const std::vector<int>& shapeB);
};

} // namespace tilecrypt

#endif
