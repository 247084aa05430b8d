/*
 * Builds the BinaryOpInfo record for each two-operand encrypted layer: how the other operand is
 * reordered into the stable operand's packed dimensions, which packed dimensions of each operand
 * are duplicated for broadcasting, which packed dimension a matrix product sums over, and the
 * resulting output layout. Element-wise rules come in a plain-mapping variant and two
 * general-mapping variants; matrix products dispatch on MatMulMethod to a multiply-and-sum rule or
 * one of two diagonalized rules. The plain rules right-align both shapes with getInfoForOrigDim
 * and build the output mapping by overwriting entries of the stable layout's packed-to-original
 * list.
 */
#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "ai/nn/NeuralNetUtils.h"
#include "ai/tc/MatMulTileOrder.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

using std::vector;
using DimInt = int;
using OutputMapping = vector<std::optional<int>>;

BinaryOpInfo::~BinaryOpInfo() = default;

// Writes the fields in the order load reads them and returns the byte count, taken as the
// difference of stream positions.
std::streamoff BinaryOpInfo::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  BinIoUtils::writeDimIntVector(out, permToApplyOnOther);
  BinIoUtils::writeDimIntVector(out, dimsToDupInOther);
  BinIoUtils::writeDimIntVector(out, dimsToDupInStable);
  BinIoUtils::writeInt32(out, sumDim);
  outputLayout.save(out);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff BinaryOpInfo::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  permToApplyOnOther = BinIoUtils::readDimIntVector(in, MAX_LIST);
  dimsToDupInOther = BinIoUtils::readDimIntVector(in, MAX_LIST);
  dimsToDupInStable = BinIoUtils::readDimIntVector(in, MAX_LIST);
  sumDim = BinIoUtils::readInt32(in);
  outputLayout.load(in);
  otherLayout = TensorDimensionMapping();
  return static_cast<std::streamoff>(in.tellg()) - start;
}

// Example: shape {4,5} in a frame of order 3 gives gap 1, so dim 0 is virtual (-1, size 1), dim 1
// is original 0 with size 4 and dim 2 is original 1 with size 5.
void BinaryBroadcastingUtils::getInfoForOrigDim(const vector<int>& shape,
                                                int order,
                                                int dim,
                                                int& origDim,
                                                int& size)
{
  const int gap = order - static_cast<int>(shape.size());
  // A shape longer than the frame fails here; a dim past the frame's end throws from shape.at.
  always_assert(gap >= 0);
  if (dim < gap) {
    origDim = -1;
    size = 1;
    return;
  }
  origDim = dim - gap;
  size = shape.at(origDim);
}

int BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(
  const vector<int>& shapeA,
  const vector<int>& shapeB)
{
  return matMulMinApplicableTileOrder(shapeA, shapeB);
}

bool BinaryBroadcastingUtils::isMapped(const OutputMapping& mapping, int dim)
{
  return std::any_of(mapping.begin(), mapping.end(),
                     [dim](const std::optional<int>& e) {
                       return e.has_value() && *e == dim;
                     });
}

// The order is raised before reorderDims so the tensor has one dimension per permutation entry; a
// tensor with more dimensions than entries fails the assertion.
void BinaryBroadcastingUtils::applyPermOnOther(
  DoubleTensor& other,
  const vector<int>& permToApplyOnOther)
{
  always_assert(other.order() <=
                static_cast<int>(permToApplyOnOther.size()));
  if (other.order() < static_cast<int>(permToApplyOnOther.size()))
    other.changeOrder(static_cast<int>(permToApplyOnOther.size()));
  other.reorderDims(permToApplyOnOther);
}

// Plain-mapping element-wise rule. For each output dimension, p is the stable dimension's packed
// position, or for a dimension only other has, the one getFirstUnmappedLocation returns; p is
// relabelled with the output index and records other's source dimension. Example: stable {2,3},
// other {3}: output dim 0 has sizes 2 and 1, so other is duplicated over its p and perm gets -1
// there; output dim 1 sizes agree and perm gets 0.
BinaryOpInfo BinaryBroadcastingUtils::deduceElementWiseInfo(
  const TensorDimensionMapping& stableLayout,
  const vector<int>& stableShape,
  const vector<int>& otherShape)
{
  always_assert(!stableShape.empty());
  always_assert(!otherShape.empty());
  if (stableLayout.isGeneralMapping())
    throw std::runtime_error("not implemented for generalized");
  // Entry p receives the output index i, not the stable index s, because stable dimensions shift
  // by the length gap when other is longer.
  OutputMapping outputMapping = stableLayout.getPackedToOrigMapping();
  const int tileOrder = stableLayout.getOrder();
  const int outputOrder =
    static_cast<int>(std::max(stableShape.size(), otherShape.size()));
  if (outputOrder > tileOrder)
    throw std::runtime_error(
      "Cannot perform element-wise binary operation with broadcasting on "
      "tensors with result of order " +
      std::to_string(outputOrder) + " in a tile of order " +
      std::to_string(tileOrder));
  BinaryOpInfo info;
  info.permToApplyOnOther.assign(tileOrder, -1);
  for (int i = 0; i < outputOrder; ++i) {
    int s, sSize, dimInOrigOther, oSize;
    getInfoForOrigDim(stableShape, outputOrder, i, s, sSize);
    getInfoForOrigDim(otherShape, outputOrder, i, dimInOrigOther, oSize);
    int p;
    // Stable lacks this leading dimension, so other must have it; stable is duplicated over the
    // new position only when other's size exceeds 1.
    if (s == -1) {
      always_assert(dimInOrigOther >= 0);
      p = NeuralNetUtils::getFirstUnmappedLocation(outputMapping);
      if (oSize > 1)
        info.dimsToDupInStable.push_back(p);
    } else {
      p = stableLayout.origToPackedDim(s);
      // Only a size of 1 against a larger size needs duplication; equal sizes need none.
      if (sSize > 1 && oSize == 1)
        info.dimsToDupInOther.push_back(p);
      else if (sSize == 1 && oSize > 1)
        info.dimsToDupInStable.push_back(p);
    }
    outputMapping.at(p) = i;
    // dimInOrigOther is -1 when other lacks the dimension, leaving that packed position without a
    // source in other.
    info.permToApplyOnOther.at(p) = dimInOrigOther;
  }
  info.outputLayout = TensorDimensionMapping(outputMapping);
  return info;
}

// Each of the three original dimensions may span several packed dimensions, and all of them are
// duplicated together on the side of size 1. permToApplyOnOther stays empty and the stable layout
// is also the output layout.
BinaryOpInfo BinaryBroadcastingUtils::deduceElementWiseInfoForBinGeneralized(
  const TensorDimensionMapping& stableLayout,
  const vector<int>& stableShape,
  const vector<int>& otherShape)
{
  always_assert(!stableShape.empty());
  always_assert(!otherShape.empty());
  if (!stableLayout.isGeneralMapping())
    throw std::runtime_error("not generalized");
  BinaryOpInfo info;
  info.outputLayout = stableLayout;
  always_assert(stableShape.size() == 3);
  always_assert(otherShape.size() == 3);
  for (int i = 0; i < 3; ++i) {
    const int s = stableShape[i];
    const int o = otherShape[i];
    const vector<int> packed = stableLayout.origToPackedDims(i);
    // Example: stable {1,4,8} against other {3,4,8} duplicates stable over every packed dimension
    // of original dimension 0.
    if (s == 1 && o >= 2)
      info.dimsToDupInStable.insert(info.dimsToDupInStable.end(),
                                    packed.begin(), packed.end());
    else if (s >= 2 && o == 1)
      info.dimsToDupInOther.insert(info.dimsToDupInOther.end(),
                                   packed.begin(), packed.end());
    else
      always_assert(stableShape[i] == otherShape[i]);
  }
  return info;
}

// The case is chosen by the constant's length, aligned at stable's last dimension as in
// broadcasting; the stable mapping must have three original and three packed dimensions.
BinaryOpInfo BinaryBroadcastingUtils::deduceElementWiseInfoForGeneralized(
  const TensorDimensionMapping& stableLayout,
  const vector<int>& stableShape,
  const vector<int>& otherShape)
{
  always_assert(!stableShape.empty());
  always_assert(!otherShape.empty());
  if (!stableLayout.isGeneralMapping())
    throw std::runtime_error("not generalized");
  always_assert(stableLayout.getOrigOrder() == 3);
  always_assert(stableLayout.getOrder() == 3);
  BinaryOpInfo info;
  always_assert(stableShape.size() == 3);
  info.outputLayout = stableLayout;
  // A one-dimensional constant must match stable's last dimension and is duplicated over packed
  // dimension 1.
  if (otherShape.size() == 1) {
    always_assert(otherShape.at(0) == stableShape.at(2));
    info.dimsToDupInOther = {1};
    info.otherLayout =
      TensorDimensionMapping::createOriginalToPackedGeneral({{2, 0}}, 3);
  } else if (otherShape.size() == 2) {
    always_assert(otherShape.at(0) == stableShape.at(1));
    always_assert(otherShape.at(1) == stableShape.at(2));
    info.otherLayout =
      TensorDimensionMapping::createOriginalToPackedGeneral({{1}, {2, 0}}, 3);
  } else {
    // Three-dimensional case: stable's dimension 0 has no packed dimension and dimension 1 sits at
    // packed 1; leading sizes must agree and be 1, and only the last dimension may broadcast,
    // duplicating the smaller side over original dimension 2's packed dimensions. otherLayout
    // stays the default here.
    always_assert(stableLayout.origToPackedDims(0) == vector<DimInt>{});
    always_assert(stableLayout.origToPackedDims(1) == vector<DimInt>{1});
    always_assert(otherShape.size() == 3);
    always_assert(otherShape.at(1) == stableShape.at(1));
    always_assert(otherShape.at(0) == stableShape.at(0));
    always_assert(otherShape.at(0) == 1);
    if (stableShape[2] < otherShape[2])
      info.dimsToDupInStable = stableLayout.origToPackedDims(2);
    else if (otherShape[2] < stableShape[2])
      info.dimsToDupInOther = stableLayout.origToPackedDims(2);
  }
  return info;
}

// Multiply-and-sum rule, used for any method other than the two diagonalized ones. The last two
// output dimensions are the product's rows and columns; leading ones are batch dimensions
// broadcast as in the element-wise rule. Output dimensions left without a position by the loop are
// placed afterwards at positions getFirstUnmappedLocation returns.
BinaryOpInfo BinaryBroadcastingUtils::deduceMatMulInfo(
  const TensorDimensionMapping& stableLayout,
  const vector<int>& stableShape,
  const vector<int>& otherShape,
  bool otherIsLeft,
  MatMulMethod method)
{
  if (method == DIAGONALIZED_MAT_VEC)
    return deduceMatMulInfoForDiagonalizedMatVec(stableLayout, stableShape,
                                                 otherShape, otherIsLeft);
  if (method == DIAGONALIZED_MAT_MAT)
    return deduceMatMulInfoForDiagonalizedMatMat(stableLayout, stableShape,
                                                 otherShape, otherIsLeft);
  always_assert(stableShape.size() >= 2);
  always_assert(otherShape.size() >= 2);
  OutputMapping outputMapping = stableLayout.getPackedToOrigMapping();
  const int tileOrder = stableLayout.getOrder();
  const int outputOrder =
    static_cast<int>(std::max(stableShape.size(), otherShape.size()));
  if (outputOrder > tileOrder)
    throw std::runtime_error("Cannot matrix-multiply tensors with result of "
                             "order " +
                             std::to_string(outputOrder) +
                             " in a tile of order " +
                             std::to_string(tileOrder));
  BinaryOpInfo info;
  info.permToApplyOnOther.assign(tileOrder, -1);

  const int n = static_cast<int>(stableShape.size());
  const int m = static_cast<int>(otherShape.size());
  // For stable x other, stable's columns (n - 1) are summed and its rows (n - 2) kept; for other x
  // stable it is the reverse. Example: n = 3 with otherIsLeft false gives contracted 2 and kept 1.
  const int stableContracted = otherIsLeft ? n - 2 : n - 1;
  const int stableKept = otherIsLeft ? n - 1 : n - 2;
  info.sumDim = stableLayout.origToPackedDim(stableContracted);
  // A kept dimension of size 1 releases its packed position; the last loop places that output
  // dimension again.
  if (stableShape.at(stableKept) == 1)
    outputMapping.at(stableLayout.origToPackedDim(stableKept)).reset();

  const int g = outputOrder - 2;
  const int h = outputOrder - 1;
  // Stable's kept dimension lands on the output rows g when stable is left and on the columns h
  // when it is right; other's kept dimension takes the other one.
  const int stableKeptPos = otherIsLeft ? h : g;
  const int otherKeptPos = otherIsLeft ? g : h;
  vector<int> late;
  for (int i = 0; i < outputOrder; ++i) {
    int s, sSize, dimInOrigOther, oSize;
    getInfoForOrigDim(stableShape, outputOrder, i, s, sSize);
    getInfoForOrigDim(otherShape, outputOrder, i, dimInOrigOther, oSize);
    int p = -1;
    // Batch dimensions duplicate the side of size 1 against a larger size; when both are 1 the
    // dimension is deferred to late and any position stable held is released.
    if (i < g) {
      if (s == -1) {
        always_assert(dimInOrigOther >= 0);
        if (oSize > 1) {
          p = NeuralNetUtils::getFirstUnmappedLocation(outputMapping);
          info.dimsToDupInStable.push_back(p);
        } else {
          late.push_back(i);
        }
      } else {
        p = stableLayout.origToPackedDim(s);
        if (sSize >= 2) {
          if (oSize == 1)
            info.dimsToDupInOther.push_back(p);
        } else if (oSize > 1) {
          info.dimsToDupInStable.push_back(p);
        } else {
          late.push_back(i);
          outputMapping.at(p).reset();
          // Skips the mapping and perm steps so the released position stays free for later
          // placement.
          continue;
        }
      }
    } else if (i == stableKeptPos && sSize > 1) {
      p = stableLayout.origToPackedDim(s);
      info.dimsToDupInOther.push_back(p);
    } else if (i == otherKeptPos && oSize > 1) {
      p = NeuralNetUtils::getFirstUnmappedLocation(outputMapping);
      info.dimsToDupInStable.push_back(p);
    }
    if (p != -1) {
      outputMapping.at(p) = i;
      // At stableKeptPos other's own dimension is its contracted one, which is assigned to sumDim
      // below instead.
      if (i != stableKeptPos)
        info.permToApplyOnOther.at(p) = dimInOrigOther;
    }
  }
  // Example: stable x other with m = 2 puts other's dimension 0, its rows, at sumDim; other x
  // stable puts other's last dimension there.
  info.permToApplyOnOther.at(info.sumDim) = otherIsLeft ? m - 1 : m - 2;
  outputMapping.at(info.sumDim).reset();
  // Deferred batch dimensions fill free positions in increasing order.
  for (int dim : late) {
    always_assert(!isMapped(outputMapping, dim));
    outputMapping.at(NeuralNetUtils::getFirstUnmappedLocation(outputMapping)) =
      dim;
  }
  // Only the two product dimensions can still be missing, when a kept dimension of size 1 got no
  // position in the loop.
  for (int dim = 0; dim < outputOrder; ++dim) {
    if (isMapped(outputMapping, dim))
      continue;
    always_assert(dim >= (outputOrder - 2));
    outputMapping.at(NeuralNetUtils::getFirstUnmappedLocation(outputMapping)) =
      dim;
  }
  info.outputLayout = TensorDimensionMapping(outputMapping);
  return info;
}

// Stable must be three-dimensional with original dimension 2 at packed 0 and other
// two-dimensional; the permutation is a fixed four-entry identity, nothing is duplicated, sumDim
// stays -1 and the output keeps the stable layout.
BinaryOpInfo BinaryBroadcastingUtils::deduceMatMulInfoForDiagonalizedMatVec(
  const TensorDimensionMapping& stableLayout,
  const vector<int>& stableShape,
  const vector<int>& otherShape,
  bool otherIsLeft)
{
  if (otherIsLeft)
    throw std::invalid_argument(
      "DIAGONALIZED_MAT_VEC currently not supported when \"other\" is left");
  always_assert(stableShape.size() == 3);
  always_assert(otherShape.size() == 2);
  always_assert(stableLayout.getPackedToOrigMapping().at(0) == 2);
  BinaryOpInfo info;
  info.permToApplyOnOther = {0, 1, 2, 3};
  info.outputLayout = stableLayout;
  return info;
}

// The stable layout must be exactly {2, 1, 0}. A two-dimensional other puts its dimension 1 at
// packed 0 and dimension 0 at packed 1 and is duplicated over packed 2; a three-dimensional other
// is fully reversed. sumDim stays -1.
BinaryOpInfo BinaryBroadcastingUtils::deduceMatMulInfoForDiagonalizedMatMat(
  const TensorDimensionMapping& stableLayout,
  const vector<int>& stableShape,
  const vector<int>& otherShape,
  bool otherIsLeft)
{
  if (otherIsLeft)
    throw std::invalid_argument(
      "DIAGONALIZED_MAT_MAT currently not supported when \"other\" is left");
  always_assert(stableLayout == TensorDimensionMapping({2, 1, 0}));
  always_assert(stableShape.size() == 3);
  always_assert(otherShape.size() == 2 || otherShape.size() == 3);
  BinaryOpInfo info;
  if (otherShape.size() == 2) {
    info.permToApplyOnOther = {1, 0, -1};
    info.dimsToDupInOther = {2};
  } else {
    info.permToApplyOnOther = {2, 1, 0};
  }
  info.outputLayout = stableLayout;
  return info;
}

} // namespace tilecrypt
