#ifndef SRC_AI_NN_LAYERS_HE_BINARYBROADCASTINGUTILS_H
#define SRC_AI_NN_LAYERS_HE_BINARYBROADCASTINGUTILS_H

#include <optional>
#include <vector>

#include "ai/TensorDimensionMapping.h"
#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class DoubleTensor;

/// The method of a matrix-product layer; it selects the matrix rule.
enum MatMulMethod
{
  MULTIPLY_AND_SUM = 0,
  DIAGONALIZED_MAT_VEC = 1,
  DIAGONALIZED_MAT_MAT = 2
};

/// How the two operands of a binary layer meet. The stable operand keeps its
/// tile layout; the other operand is reordered (permToApplyOnOther, one entry
/// per packed dimension of the stable layout, -1 for none) and duplicated
/// (dimsToDupInOther) to fit it, and the stable operand is duplicated where
/// only the other operand is larger than 1 (dimsToDupInStable). sumDim is
/// the packed dimension a matrix product sums over (-1 for none).
///
/// Saved form, no header: the three lists (int32 count, then the values;
/// at most MAX_LIST entries each when read), sumDim, outputLayout.
/// otherLayout is not saved and comes back as the default mapping.
class BinaryOpInfo : public SaveableBasic
{
public:
  static constexpr int MAX_LIST = 100000;

  std::vector<int> permToApplyOnOther;
  TensorDimensionMapping otherLayout;
  std::vector<int> dimsToDupInOther;
  std::vector<int> dimsToDupInStable;
  int sumDim = -1;
  TensorDimensionMapping outputLayout;

  BinaryOpInfo() = default;
  BinaryOpInfo(const BinaryOpInfo&) = default;
  BinaryOpInfo& operator=(const BinaryOpInfo&) = default;
  ~BinaryOpInfo() override;

  std::streamoff save(std::ostream& out) const override;
  /// A failed read leaves the record partly filled; it must not be used.
  std::streamoff load(std::istream& in) override;
};

/// Tile-layout rules of the encrypted two-operand layers (numpy
/// broadcasting: shapes aligned at their last dimension, a missing leading
/// dimension counts as size 1, a size-1 dimension is repeated). Shapes are
/// original sizes, outermost first.
class BinaryBroadcastingUtils
{
public:
  BinaryBroadcastingUtils() = delete;

  /// Places shape right-aligned in a frame of `order` dimensions and reports
  /// the original dimension at frame position dim (-1 and size 1 for a
  /// virtual leading dimension).
  static void getInfoForOrigDim(const std::vector<int>& shape,
                                int order,
                                int dim,
                                int& origDim,
                                int& size);

  /// The smallest tile-tensor order that can hold a batched matrix product
  /// of operands of these sizes (see matMulMinApplicableTileOrder).
  static int getMatMulMinApplicableTileOrder(const std::vector<int>& shapeA,
                                             const std::vector<int>& shapeB);

  /// Whether some entry of the packed-to-original list holds dim.
  static bool isMapped(const std::vector<std::optional<int>>& mapping,
                       int dim);

  /// Reorders a plain other operand in place into the stable layout's
  /// packed order (appending size-1 dimensions first when it has fewer).
  static void applyPermOnOther(DoubleTensor& other,
                               const std::vector<int>& permToApplyOnOther);

  static BinaryOpInfo deduceElementWiseInfo(
    const TensorDimensionMapping& stableLayout,
    const std::vector<int>& stableShape,
    const std::vector<int>& otherShape);

  /// Two encrypted operands, the stable one in a general mapping.
  static BinaryOpInfo deduceElementWiseInfoForBinGeneralized(
    const TensorDimensionMapping& stableLayout,
    const std::vector<int>& stableShape,
    const std::vector<int>& otherShape);

  /// An encrypted operand in a general mapping and a plain constant.
  static BinaryOpInfo deduceElementWiseInfoForGeneralized(
    const TensorDimensionMapping& stableLayout,
    const std::vector<int>& stableShape,
    const std::vector<int>& otherShape);

  /// The product is other x stable when otherIsLeft, else stable x other.
  static BinaryOpInfo deduceMatMulInfo(
    const TensorDimensionMapping& stableLayout,
    const std::vector<int>& stableShape,
    const std::vector<int>& otherShape,
    bool otherIsLeft,
    MatMulMethod method);

  static BinaryOpInfo deduceMatMulInfoForDiagonalizedMatVec(
    const TensorDimensionMapping& stableLayout,
    const std::vector<int>& stableShape,
    const std::vector<int>& otherShape,
    bool otherIsLeft);

  static BinaryOpInfo deduceMatMulInfoForDiagonalizedMatMat(
    const TensorDimensionMapping& stableLayout,
    const std::vector<int>& stableShape,
    const std::vector<int>& otherShape,
    bool otherIsLeft);
};

} // namespace tilecrypt

#endif
