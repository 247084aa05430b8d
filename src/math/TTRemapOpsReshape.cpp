/*
 * Reshapes, flattens, reorders dimensions and changes interleaving of tile tensors. Each operation
 * builds a FlatPermutationBuilder that maps destination coordinates to source coordinates, then
 * applies it with TTPermutator with the scale factor folded in. getFlatten reduces to a
 * two-dimensional getReshape. getReorderDims derives a tile layout and calls
 * getReorderDimsAndModifyTileLayout. That function takes getMoveDim instead of a general
 * permutation when one dimension moves into a size-1 slot, using duplication and a masked
 * multiply-and-sum.
 */
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>

#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/PTileTensor.h"
#include "math/PermutationUtils.h"
#include "math/TTEncoder.h"
#include "math/TTPermutator.h"
#include "math/TTRemapOps.h"
#include "math/TensorIterator.h"
#include "math/impl/FlatPermutationBuilder.h"

namespace tilecrypt {

namespace {

std::string vecText(const std::vector<int>& v)
{
  return PrintUtils::toString(v, false, true);
}

// The tolerance lets callers skip a scalar multiplication when the factor is effectively 1.
bool isOne(double v) { return MathUtils::isEqual(v, 1.0, 1e-10); }

bool hasRepeats(const std::vector<int>& v)
{
  return std::set<int>(v.begin(), v.end()).size() != v.size();
}

CTileTensor permuted(const CTileTensor& ctt,
                     const FlatPermutationBuilder& map,
                     const TTShape& target,
                     double factor)
{
  CTileTensor res(ctt.getHeContext());
  TTPermutator(ctt, map.get(), target, factor).getPermutation(res);
  return res;
}

} // namespace

// srcDims lists, in order, the tensor dimensions that form the source shape. dstDims gives, for
// each entry of newOrigShape, the tensor dimension that receives it. Elements are paired by
// walking both shapes in the same order, first or last dimension fastest.
CTileTensor TTRemapOps::getReshape(const CTileTensor& ctt,
                                   const std::vector<int>& newOrigShape,
                                   const std::vector<int>& srcDims,
                                   const std::vector<int>& dstDims,
                                   bool firstDimFastest,
                                   double factor)
{
  TimerSectionGuard guard("TTRemapOps::getReshape");
  ctt.validatePacked();
  const TTShape& s = ctt.getShape();
  const int n = s.getNumDims();
  if (s.isDiagonalized())
    s.reportError("Currently reshape is not supported for diagonalized shapes",
                  -1);
  if (s.getNumComplexPackedDims() > 0)
    s.reportError("Currently reshape is not supported for shapes with "
                  "complex-packed dimensions",
                  -1);
  if (n < static_cast<int>(newOrigShape.size()))
    s.reportError("Cannot reshape into original shape of " +
                    vecText(newOrigShape) +
                    ", not enough dimensions in packed tile tensor",
                  -1);
  int64_t product = 1;
  for (int size : newOrigShape) {
    if (size < 1)
      throw std::runtime_error("Cannot reshape into non-positive dimension "
                               "size, the destination original shape "
                               "provided is " +
                               vecText(newOrigShape));
    product *= size;
    // Stopping once the product exceeds INT32_MAX prevents overflow, and such a product can never
    // equal the slot count.
    if (product > INT32_MAX)
      break;
  }
  if (product != s.getNumOriginalSlots())
    s.reportError("Reshape must keep the same number of original slots, the "
                  "destination original shape provided is " +
                    vecText(newOrigShape),
                  -1);
  const std::set<int> listed(srcDims.begin(), srcDims.end());
  // Dimensions outside srcDims contribute coordinate 0 to the mapping, so they must hold a single
  // element.
  for (int i = 0; i < n; ++i)
    if (listed.count(i) == 0 && s.getDim(i).getOriginalSize() != 1)
      s.reportError("Illegal reshape source dimensions mapping " +
                      vecText(srcDims) +
                      ", all dimensions that are not mapped from an original "
                      "dimension must have original size of 1",
                    i);
  if (dstDims.size() != newOrigShape.size())
    throw std::runtime_error("Illegal reshape destination dimensions mapping " +
                             vecText(dstDims) +
                             ", order does not equal the order of the "
                             "destination shape " +
                             vecText(newOrigShape));
  // A repeated dimension would pair elements twice and drop others.
  if (hasRepeats(srcDims))
    throw std::runtime_error("Illegal reshape source dimensions mapping " +
                             vecText(srcDims) +
                             ", a dimension is listed more than once");
  if (hasRepeats(dstDims))
    throw std::runtime_error("Illegal reshape destination dimensions mapping " +
                             vecText(dstDims) +
                             ", a dimension is listed more than once");
  for (int d : dstDims)
    if (d < 0 || d >= n)
      throw std::out_of_range("Illegal reshape destination dimension " +
                              std::to_string(d));

  std::vector<int> srcOrig;
  for (int d : srcDims) {
    s.validateDimExists(d);
    srcOrig.push_back(s.getDim(d).getOriginalSize());
  }

  // When nothing moves, the tensor is copied and only scaled.
  if (srcOrig == newOrigShape && srcDims == dstDims) {
    CTileTensor res(ctt);
    if (!isOne(factor))
      res.multiplyScalar(factor);
    return res;
  }

  TTShape result;
  // Each tensor dimension takes the new size mapped to it by dstDims, or 1 when none is. It keeps
  // its tile size and interleaving, and keeps its interleaved external size only when the size is
  // unchanged.
  for (int i = 0; i < n; ++i) {
    const TTDim& in = s.getDim(i);
    int size = 1;
    for (size_t k = 0; k < dstDims.size(); ++k)
      if (dstDims[k] == i) {
        size = newOrigShape[k];
        break;
      }
    TTDim dim(size, in.getTileSize(), 1, false, in.isInterleaved(), false);
    if (in.isInterleaved() && size == in.getOriginalSize())
      dim.setInterleavedExternalSize(in.getExternalSize());
    result.addDim(dim, -1);
  }

  FlatPermutationBuilder map(result.getOriginalSizes(true),
                             s.getOriginalSizes(true));
  // For source {2, 3} and destination {3, 2}, first dimension fastest, the third source element
  // (0, 1) is paired with the third destination element (2, 0). Both walks have the same length
  // because the products are equal.
  TensorIterator srcIt(srcOrig, firstDimFastest);
  TensorIterator dstIt(newOrigShape, firstDimFastest);
  std::vector<int> srcCoords(n), dstCoords(n);
  do {
    std::fill(srcCoords.begin(), srcCoords.end(), 0);
    std::fill(dstCoords.begin(), dstCoords.end(), 0);
    for (size_t j = 0; j < srcDims.size(); ++j)
      srcCoords[srcDims[j]] = srcIt.getIndices()[j];
    for (size_t j = 0; j < dstDims.size(); ++j)
      dstCoords[dstDims[j]] = dstIt.getIndices()[j];
    map.add(dstCoords, srcCoords);
  } while (srcIt.next() && dstIt.next());
  return permuted(ctt, map, result, factor);
}

CTileTensor TTRemapOps::getFlatten(const CTileTensor& ctt,
                                   int axis,
                                   const std::vector<int>& srcDims,
                                   const std::vector<int>& dstDims,
                                   bool firstDimFastest,
                                   double factor)
{
  // Splits srcDims at axis into two groups and reshapes into {product of the first group, product
  // of the rest}. For example, sizes {2, 3, 4} with axis 1 give {2, 12}, and axis 0 gives {1, 24}.
  TimerSectionGuard guard("TTRemapOps::getFlatten");
  ctt.validatePacked();
  if (axis < 0)
    throw std::runtime_error("Illegal flatten axis " + std::to_string(axis) +
                             ", axis cannot be negative");
  if (axis > static_cast<int>(srcDims.size()))
    throw std::runtime_error(
      "Illegal flatten axis " + std::to_string(axis) +
      ", axis cannot be greater than the order of the original shape, defined "
      "by the source dimensions mapping to be " +
      std::to_string(srcDims.size()));
  const TTShape& s = ctt.getShape();
  int64_t first = 1, second = 1;
  for (size_t k = 0; k < srcDims.size(); ++k) {
    s.validateDimExists(srcDims[k]);
    (static_cast<int>(k) < axis ? first : second) *=
      s.getDim(srcDims[k]).getOriginalSize();
    // Checked after each factor, so the int64 products stay far from overflow.
    if (first > INT32_MAX || second > INT32_MAX)
      throw std::length_error("Flattened size too large");
  }
  return getReshape(ctt,
                    {static_cast<int>(first), static_cast<int>(second)},
                    srcDims, dstDims, firstDimFastest, factor);
}

CTileTensor TTRemapOps::getReorderDims(const CTileTensor& ctt,
                                       const std::vector<int>& dimOrder,
                                       double factor)
{
  // dimOrder must be a full permutation: new dimension i comes from old dimension dimOrder[i]. The
  // new layout keeps the tile sizes, and each dimension takes the interleaving of its source. An
  // interleaved external size is kept only for a dimension that stays in place.
  TimerSectionGuard guard("TTRemapOps::getReorderDims");
  ctt.validatePacked();
  const TTShape& s = ctt.getShape();
  const int n = s.getNumDims();
  std::vector<bool> seen(n, false);
  bool complete = static_cast<int>(dimOrder.size()) == n;
  for (int d : dimOrder) {
    if (!complete || d < 0 || d >= n || seen[d]) {
      complete = false;
      break;
    }
    seen[d] = true;
  }
  if (!complete)
    throw std::invalid_argument(
      "New order of dimensions must include all the dimensions of the tile "
      "tensor");
  TTShape layout(s.getTileSizes());
  for (int i = 0; i < n; ++i) {
    const TTDim& from = s.getDim(dimOrder[i]);
    layout.getDim(i).setInterleaved(from.isInterleaved(), 1);
    if (from.isInterleaved() && dimOrder[i] == i)
      layout.getDim(i).setInterleavedExternalSize(from.getExternalSize());
  }
  return getReorderDimsAndModifyTileLayout(ctt, dimOrder, layout, factor,
                                           false);
}

// dimOrder[i] names the source dimension for new dimension i, and -1 adds a new dimension of size
// 1. Source dimensions left out must have size 1. In newTileLayout an external size of -1 means
// none is requested, and any other value may not exceed the new original size.
CTileTensor TTRemapOps::getReorderDimsAndModifyTileLayout(
  const CTileTensor& ctt,
  const std::vector<int>& dimOrder,
  const TTShape& newTileLayout,
  double factor,
  bool alwaysUsePermutator)
{
  TimerSectionGuard guard("TTRemapOps::getReorderDimsAndModifyTileLayout");
  ctt.validatePacked();
  const TTShape& s = ctt.getShape();
  if (s.isDiagonalized())
    s.reportError(
      "Currently reorder dims is not supported for diagonalized shapes", -1);
  if (s.getNumComplexPackedDims() > 0)
    s.reportError("Currently reorder dims is not supported for shapes with "
                  "complex-packed dimensions",
                  -1);
  always_assert(newTileLayout.getNumSlotsInTile() ==
                ctt.getShape().getNumSlotsInTile());
  always_assert(newTileLayout.areAllDimsIncomplete());
  always_assert(!newTileLayout.isDiagonalized());
  always_assert(newTileLayout.getNumComplexPackedDims() == 0);
  always_assert(dimOrder.size() ==
                static_cast<size_t>(newTileLayout.getNumDims()));
  std::set<int> mappedDims;
  for (int dim : dimOrder) {
    if (dim == -1)
      continue;
    always_assert(mappedDims.count(dim) == 0);
    always_assert(dim >= 0);
    always_assert(dim < ctt.getShape().getNumDims());
    mappedDims.insert(dim);
  }
  for (int i = 0; i < s.getNumDims(); ++i)
    if (mappedDims.count(i) == 0)
      always_assert(ctt.getShape().getDim(i).getOriginalSize() == 1);
  std::vector<int> newOrig(dimOrder.size());
  for (size_t i = 0; i < dimOrder.size(); ++i)
    newOrig[i] =
      dimOrder[i] == -1 ? 1 : s.getDim(dimOrder[i]).getOriginalSize();
  for (int i = 0; i < newTileLayout.getNumDims(); ++i) {
    if (newTileLayout.getDim(i).getExternalSize() == -1)
      continue;
    const int newOrigSize = newOrig[i];
    always_assert(newTileLayout.getDim(i).getExternalSize() <= newOrigSize);
  }

  int src, dst;
  // The move-dim path avoids a full slot permutation when the reorder amounts to one swap that
  // getMoveDim can do.
  if (!alwaysUsePermutator &&
      reorderFitsMoveDim(s, dimOrder, newTileLayout, src, dst))
    return getMoveDim(ctt, dimOrder, newTileLayout, factor);

  // The target takes the tile sizes and interleaving of newTileLayout, with the reordered original
  // sizes.
  TTShape target = newTileLayout.getIncompleteTileSizesAndInterleaved();
  target.setOriginalSizes(newOrig, true);

  FlatPermutationBuilder map(target.getOriginalSizes(true),
                             s.getOriginalSizes(true));
  TensorIterator it(s.getOriginalSizes(false), true);
  std::vector<int> dest(dimOrder.size());
  do {
    const std::vector<int>& c = it.getIndices();
    for (size_t i = 0; i < dimOrder.size(); ++i)
      dest[i] = dimOrder[i] == -1 ? 0 : c[dimOrder[i]];
    map.add(dest, c);
  } while (it.next());
  return permuted(ctt, map, target, factor);
}

// The source must not be duplicated. The destination must hold one element, be either unduplicated
// or fully duplicated, and have no unknown unused slots, because getMoveDim duplicates into it and
// multiplies those slots by a mask.
bool TTRemapOps::isShapeValidForMoveDim(const TTShape& shape, int src, int dst)
{
  shape.validateDimExists(src);
  shape.validateDimExists(dst);
  const TTDim& s = shape.getDim(src);
  const TTDim& d = shape.getDim(dst);
  return s.getNumDuplicated() == 1 && d.getOriginalSize() == 1 &&
         (d.getNumDuplicated() == 1 || d.isFullyDuplicated()) &&
         !d.getAreUnusedSlotsUnknown();
}

// Needs equal tile sizes. Dimensions that stay in place with original size above 1 must already
// have the requested interleaving and external size. If no dimension moves, the result is true
// with src and dst both -1. Otherwise exactly two dimensions must swap, and one of the two
// directions must pass isShapeValidForMoveDim.
bool TTRemapOps::reorderFitsMoveDim(const TTShape& shape,
                                    const std::vector<int>& dimOrder,
                                    const TTShape& newTileLayout,
                                    int& src,
                                    int& dst)
{
  src = -1;
  dst = -1;
  if (newTileLayout.getTileSizes() != shape.getTileSizes())
    return false;
  std::vector<int> perm(dimOrder);
  // After filling, every entry must name a dimension; the loop asserts this.
  MathUtils::fillPerm(perm);
  std::vector<int> moved;
  for (int dim = 0; dim < shape.getNumDims(); ++dim) {
    always_assert(perm.at(dim) != -1);
    if (perm.at(dim) != dim) {
      moved.push_back(dim);
      continue;
    }
    const TTDim& own = shape.getDim(dim);
    const TTDim& wanted = newTileLayout.getDim(dim);
    // A size-1 dimension's layout can be changed by metadata alone, so it is not compared.
    if (own.getOriginalSize() == 1)
      continue;
    if (own.isInterleaved() != wanted.isInterleaved())
      return false;
    if (wanted.isInterleaved() && wanted.getExternalSize() != -1 &&
        wanted.getExternalSize() != own.getExternalSize())
      return false;
  }
  if (moved.empty())
    return true;
  if (moved.size() != 2)
    return false;
  if (isShapeValidForMoveDim(shape, moved[0], moved[1])) {
    src = moved[0];
    dst = moved[1];
  } else if (isShapeValidForMoveDim(shape, moved[1], moved[0])) {
    src = moved[1];
    dst = moved[0];
  } else {
    return false;
  }
  return true;
}

// Moves the data of src into dst. It duplicates the tensor across dst and multiplies by a mask
// that keeps element i only at dst position i. Then it sums over src, which collapses src to a
// single element.
CTileTensor TTRemapOps::getMoveDim(const CTileTensor& ctt,
                                   const std::vector<int>& dimOrder,
                                   const TTShape& newTileLayout,
                                   double factor)
{
  TimerSectionGuard guard("TTRemapOps::getMoveDim");
  ctt.validatePacked();
  const TTShape shape(ctt.getShape());
  int src, dst;
  always_assert(reorderFitsMoveDim(shape, dimOrder, newTileLayout, src, dst));

  CTileTensor res(ctt);
  TTShape resShape(res.getShape());
  for (int d = 0; d < resShape.getNumDims(); ++d) {
    if (d == src || d == dst)
      continue;
    TTDim& resDim = resShape.getDim(d);
    const bool wanted = newTileLayout.getDim(d).isInterleaved();
    // Only size-1 dimensions can differ here, since reorderFitsMoveDim rejected any other
    // mismatch, so their interleaving can be changed in the metadata.
    if (resDim.isInterleaved() != wanted) {
      always_assert(resDim.getOriginalSize() == 1);
      resDim.setInterleaved(wanted, 1);
    }
  }
  if (resShape != res.getShape())
    res.internalChangeMetadata(resShape);

  // With no dimension moved, the data stays where it is and only the factor is applied.
  if (src == -1) {
    always_assert(src == -1 && dst == -1);
    if (!isOne(factor))
      res.multiplyScalar(factor);
    return res;
  }
  always_assert(src != dst);

  const int n = shape.getDim(src).getOriginalSize();
  TTShape maskShape;
  for (int d = 0; d < shape.getNumDims(); ++d) {
    const TTDim& layout = newTileLayout.getDim(d);
    if (d == src) {
      maskShape.addDim(res.getShape().getDim(src), -1);
    } else if (d == dst) {
      TTDim dim(layout);
      dim.setOriginalSize(n, true);
      maskShape.addDim(dim, -1);
      // After duplication every dst position holds a copy of the whole src dimension, which the
      // mask then filters.
      if (!res.getShape().getDim(dst).isFullyDuplicated())
        res.duplicateOverDim(dst);
      TTShape dupShape(res.getShape());
      dupShape.getDim(dst).setInterleaved(layout.isInterleaved(), 1);
      res.internalChangeMetadata(dupShape);
    } else {
      const int t = layout.getTileSize();
      // Every other dimension of the mask holds one value spread over its tile, so the mask is
      // broadcast across them.
      maskShape.addDim(TTDim(1, t, t, false, layout.isInterleaved(), false),
                       -1);
    }
  }
  maskShape.clearUnknowns();

  // The n by n diagonal holds factor, so the scaling is done by the same multiplication. Because
  // the matrix is symmetric, reshaping it gives the same mask whether src comes before or after
  // dst.
  DoubleTensor maskVals({n, n});
  for (int i = 0; i < n; ++i)
    maskVals.at(i, i) = factor;
  maskVals.reshape(maskShape.getOriginalSizes(false), false, true);
  PTileTensor mask(res.getHeContext());
  TTEncoder(res.getHeContext(), NONE)
    .encode(mask, maskShape, maskVals, res.getChainIndex());
  // Summing over src adds the n masked copies, leaving only element i at dst position i.
  res.multiplyPlainAndSum(mask, src);

  TTShape finalShape(res.getShape());
  finalShape.getDim(src).setInterleaved(
    newTileLayout.getDim(src).isInterleaved(), 1);
  res.internalChangeMetadata(finalShape);
  return res;
}

CTileTensor TTRemapOps::getModifyInterleavedDims(
  const CTileTensor& ctt,
  const std::vector<int>& interleavedExternalSizes,
  double factor)
{
  // Keeps the original sizes and changes only the tile arrangement. Each entry of
  // interleavedExternalSizes is -1 to leave a dimension as it is, or the external size that
  // dimension should take as an interleaved dimension. Coordinates map to themselves, so
  // TTPermutator only moves slots into the new layout and applies the factor.
  TimerSectionGuard guard("TTRemapOps::getModifyInterleavedDims");
  ctt.validatePacked();
  const TTShape& s = ctt.getShape();
  if (s.isDiagonalized())
    s.reportError("Currently modify interleaved dims is not supported for "
                  "diagonalized shapes",
                  -1);
  if (static_cast<int>(interleavedExternalSizes.size()) != s.getNumDims())
    s.reportError("Interleaved external sizes info should be of the same "
                  "order as the current shape",
                  -1);
  TTShape target(s);
  target.clearUnknowns();
  for (int d = 0; d < s.getNumDims(); ++d) {
    const int ext = interleavedExternalSizes[d];
    if (ext == -1)
      continue;
    target.getDim(d).setInterleaved(true, 1);
    target.getDim(d).setInterleavedExternalSize(ext);
  }
  FlatPermutationBuilder map(target.getOriginalSizes(true),
                             s.getOriginalSizes(true));
  TensorIterator it(s.getOriginalSizes(false), true);
  do {
    map.add(it.getIndices(), it.getIndices());
  } while (it.next());
  return permuted(ctt, map, target, factor);
}

} // namespace tilecrypt
