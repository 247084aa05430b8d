#ifndef SRC_AI_TC_MATMULTILEORDER_H
#define SRC_AI_TC_MATMULTILEORDER_H

#include <vector>

namespace tilecrypt {

/// The smallest tile-tensor order that can hold a batched matrix product of
/// operands of these sizes. With r the longer list length and both lists
/// read as padded in front with 1s: r when r > 2 and some leading position
/// (0 .. r - 3) is 1 in both, so that it can hold the summation; otherwise
/// r + 1. The matrix-product nodes and the encrypted two-input layers share
/// this rule.
int matMulMinApplicableTileOrder(const std::vector<int>& shapeA,
                                 const std::vector<int>& shapeB);

} // namespace tilecrypt

#endif
