#ifndef SRC_MATH_DOUBLETENSOROPERATORS_H
#define SRC_MATH_DOUBLETENSOROPERATORS_H

#include <optional>
#include <vector>

#include "math/DoubleTensor.h"

namespace tilecrypt {

/// Operations on cleartext tensors that follow the ONNX and numpy
/// conventions: element-wise arithmetic and batched matrix products with
/// broadcasting, reductions over one axis, squeeze, unsqueeze, expand and
/// gather. Shapes are aligned at their last dimension; the shorter shape is
/// padded in front with size-1 dimensions. Negative axes count from the end.
///
/// The binary operations write their result into their third argument,
/// replacing it whole; it may be the same object as an operand.
class DoubleTensorOperators
{
public:
  DoubleTensorOperators() = delete;

  /// res = a + b, element-wise with broadcasting.
  static void broadcastingAdd(const DoubleTensor& a,
                              const DoubleTensor& b,
                              DoubleTensor& res);

  /// res = a - b, element-wise with broadcasting.
  static void broadcastingSub(const DoubleTensor& a,
                              const DoubleTensor& b,
                              DoubleTensor& res);

  /// res = a * b, element-wise with broadcasting.
  static void broadcastingMul(const DoubleTensor& a,
                              const DoubleTensor& b,
                              DoubleTensor& res);

  /// res = op(a, b), element-wise with broadcasting.
  static void broadcastingElementWiseBinaryOp(
      const DoubleTensor& a,
      const DoubleTensor& b,
      double (*op)(const double&, const double&),
      DoubleTensor& res);

  /// Batched matrix product: the last dimension of mat1 is contracted with
  /// the second-to-last dimension of mat2; the leading (batch) dimensions are
  /// broadcast.
  static void broadcastingMatMul(const DoubleTensor& mat1,
                                 const DoubleTensor& mat2,
                                 DoubleTensor& res);

  /// Output shape of the element-wise operations (isMatMul false) or of the
  /// matrix product (isMatMul true). Both operands must not be of order 0 or
  /// 1 together.
  static std::vector<int> calcMatBroadcastingOutputShape(
      const std::vector<int>& shape1,
      const std::vector<int>& shape2,
      bool isMatMul);

  /// The index into dt that the output index `indexes` (of a tensor of shape
  /// outShape) reads: its last dt.order() entries, with 0 on every dimension
  /// of size 1 in dt and on `dim` when given.
  static std::vector<int> modifyBroadcastingIndexes(
      const std::vector<int>& indexes,
      const std::vector<int>& outShape,
      const DoubleTensor& dt,
      std::optional<int> dim = std::nullopt);

  /// Sums over axis dim in place; the axis is kept with size 1 when keepDims
  /// is true and removed otherwise.
  static void reduceSum(DoubleTensor& dt, int dim, bool keepDims);

  /// Averages over axis dim in place.
  static void reduceMean(DoubleTensor& dt, int dim, bool keepDims);

  /// Sums dt down to `shape` in place: leading axes are summed away, axes of
  /// size 1 in `shape` are summed with the axis kept. This is the reduction
  /// of the gradient of a broadcast operand.
  static void reduceSumToShape(DoubleTensor& dt, const std::vector<int>& shape);

  /// Removes the listed size-1 axes (all size-1 axes when none are listed).
  static void squeeze(DoubleTensor& dt, const std::vector<int>& axes);

  /// Validated, normalised axes to remove.
  static std::vector<int> modifySqueezeAxes(const std::vector<int>& axes,
                                            const std::vector<int>& shape);

  /// `shape` without the entries at the listed positions.
  static std::vector<int> getSqueezeOutputShape(const std::vector<int>& axes,
                                                const std::vector<int>& shape);

  /// Inserts size-1 axes at the listed positions of the output shape.
  static void unsqueeze(DoubleTensor& dt, const std::vector<int>& axes);

  /// Validated, normalised, sorted axes to insert.
  static std::vector<int> modifyUnsqueezeAxes(const std::vector<int>& axes,
                                              const std::vector<int>& shape);

  /// `shape` with a 1 inserted at every (sorted, normalised) axis in turn.
  static std::vector<int> getUnsqueezeOutputShape(const std::vector<int>& axes,
                                                  const std::vector<int>& shape);

  /// Broadcasts dt against `shape` in place.
  static void expand(DoubleTensor& dt, const std::vector<int>& shape);

  /// ONNX Gather along `axis`, in place on data: the axis is replaced by the
  /// shape of `indices`, whose entries select positions along it (negative
  /// entries count from the end).
  static void gather(DoubleTensor& data, const DoubleTensor& indices, int axis);
};

} // namespace tilecrypt

#endif
