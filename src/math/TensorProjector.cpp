/*
 * Maps result positions to the positions of two broadcast operands. The constructor checks the
 * shapes and precomputes each operand's dimension-0-fastest strides, and project() turns a result
 * flat index into both operand flat indices.
 */
#include "math/TensorProjector.h"

#include <stdexcept>

#include "math/TensorUtils.h"

namespace tilecrypt {

TensorProjector::TensorProjector(const std::vector<int>& dims,
                                 const std::vector<int>& dims1,
                                 const std::vector<int>& dims2)
    : dims(dims), dims1(dims1), dims2(dims2)
{
  if (dims.size() != dims1.size() || dims.size() != dims2.size())
    throw std::invalid_argument("Internal error: mismatching sizes");
  for (size_t d = 0; d < dims.size(); ++d) {
    if ((dims1[d] != 1 && dims1[d] != dims[d]) ||
        (dims2[d] != 1 && dims2[d] != dims[d]))
      throw std::invalid_argument(
          "Internal error: projected tensors are incompatible with src tensor");
  }
  // The result's count fits in an int, and each operand size is at most the result's, so p1 and p2
  // below cannot overflow.
  TensorUtils::getCheckedNumElements(dims);
  steps1.resize(dims.size());
  steps2.resize(dims.size());
  int p1 = 1;
  int p2 = 1;
  for (size_t d = 0; d < dims.size(); ++d) {
    steps1[d] = p1;
    steps2[d] = p2;
    p1 *= dims1[d];
    p2 *= dims2[d];
  }
}

void TensorProjector::project(int flatIndex, int& index1, int& index2) const
{
  index1 = 0;
  index2 = 0;
  // The loop takes one coordinate per dimension and stops early once the remaining index is 0.
  // Example: dims {2,3}, dims1 {2,1}, dims2 {1,3}, flatIndex 5 gives c=1 then c=2, so index1=1 and
  // index2=2.
  for (size_t d = 0; d < dims.size() && flatIndex != 0; ++d) {
    if (dims[d] == 0)
      break;
    int c = flatIndex % dims[d];
    flatIndex /= dims[d];
    if (c != 0) {
      // A broadcast dimension (size 1) contributes nothing, so its coordinate is dropped.
      if (dims1[d] != 1)
        index1 += c * steps1[d];
      if (dims2[d] != 1)
        index2 += c * steps2[d];
    }
  }
}

} // namespace tilecrypt
