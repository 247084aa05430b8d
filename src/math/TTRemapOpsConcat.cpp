/*
 * Concatenates, slices and complex-packs tile tensors. Concatenation along a non-interleaved
 * dimension copies whole tiles. It first shifts the second operand so that it continues the first
 * operand's partly filled last tile, and the two tiles that meet there are added. Interleaved
 * concatenation and slicing map coordinates with FlatPermutationBuilder and move slots with
 * TTPermutator. The complex-packing functions store two tiles, or two tensors, as the real and
 * imaginary parts of one, and recover them through conjugation.
 */
#include <stdexcept>
#include <string>

#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/TTPermutator.h"
#include "math/TTRemapOps.h"
#include "math/TensorIterator.h"
#include "math/impl/FlatPermutationBuilder.h"

namespace tilecrypt {

namespace {

// Moves the slots of ctt into the target layout according to map, without scaling.
CTileTensor permuted(const CTileTensor& ctt,
                     const FlatPermutationBuilder& map,
                     const TTShape& target)
{
  CTileTensor res(ctt.getHeContext());
  TTPermutator(ctt, map.get(), target, 1.0).getPermutation(res);
  return res;
}

/// Flat tile index of tile coordinates, first dimension fastest.
int flatTileIndex(const std::vector<int>& externalSizes,
                  const std::vector<int>& coords)
{
  // For example, external sizes {3, 4} and coordinates {2, 1} give 2 + 1 * 3 = 5.
  int flat = 0, stride = 1;
  for (size_t d = 0; d < externalSizes.size(); ++d) {
    flat += coords[d] * stride;
    stride *= externalSizes[d];
  }
  return flat;
}

} // namespace

// ---------------------------------------------------------------------------
// Concatenation

void TTRemapOps::validateConcatenateShapes(const TTShape& shape1,
                                           const TTShape& shape2,
                                           int dim)
{
  // Every failed check reports through the shape, so the function returns only when the shapes can
  // be concatenated.
  if (shape1.getNumDims() != shape2.getNumDims())
    shape1.reportError(
      "Cannot concatenate, shapes have different number of dimensions", shape2);
  if (dim >= shape1.getNumDims())
    shape1.reportError("Cannot concatenate, dimension " + std::to_string(dim) +
                         " does not exist in shape",
                       -1);
  if (shape1.isDiagonalized())
    shape1.reportError("Currently concat is not supported for diagonalized "
                       "shapes",
                       -1);
  if (shape2.isDiagonalized())
    shape2.reportError("Currently concat is not supported for diagonalized "
                       "shapes",
                       -1);
  shape1.validateDimExists(dim);
  shape2.validateDimExists(dim);
  // A duplicated concatenation dimension holds repeated copies that would be appended as separate
  // elements.
  if (shape1.getDim(dim).getNumDuplicated() > 1)
    shape1.reportError(
      "Cannot concatenate, concatenation dimension cannot be duplicated", dim);
  if (shape2.getDim(dim).getNumDuplicated() > 1)
    shape2.reportError(
      "Cannot concatenate, concatenation dimension cannot be duplicated", dim);
  // Tiles are copied or added whole along dim, so both operands must use the same tile size there.
  if (shape1.getDim(dim).getTileSize() != shape2.getDim(dim).getTileSize())
    shape1.reportError("Cannot concatenate, shapes do not have the same tile "
                       "size",
                       dim, shape2.getDim(dim));
  for (int i = 0; i < shape1.getNumDims(); ++i) {
    if (i == dim)
      continue;
    // The other dimensions must meet the same rules as for element-wise addition, because the two
    // last tiles may be added together.
    if (!shape1.getDim(i).isCompatible(shape2.getDim(i), ADDITIVE_ACTION_TYPE))
      shape1.reportError("Cannot concatenate, shapes are not compatible", i,
                         shape2.getDim(i));
  }
}

// Copies shape1 and replaces dim with a non-duplicated dimension of newOrigSize. It takes the
// unused-slot flag from the second operand, whose data ends the result, and marks the dimension
// interleaved if either input is.
TTShape TTRemapOps::getConcatenateResultShape(const TTShape& shape1,
                                              const TTShape& shape2,
                                              int dim,
                                              int newOrigSize)
{
  validateConcatenateShapes(shape1, shape2, dim);
  TTShape res(shape1);
  const TTDim& d1 = shape1.getDim(dim);
  const TTDim& d2 = shape2.getDim(dim);
  res.getDim(dim) =
    TTDim(newOrigSize, d1.getTileSize(), 1, d2.getAreUnusedSlotsUnknown(),
          d1.isInterleaved() || d2.isInterleaved(), false);
  // The other dimensions are adjusted as an addition of the two shapes would adjust them.
  for (int i = 0; i < res.getNumDims(); ++i)
    if (i != dim)
      res.getDim(i).applyCompatibilityAdjustments(shape2.getDim(i),
                                                  ADDITIVE_ACTION_TYPE);
  return res;
}

CTileTensor TTRemapOps::getConcatenate(const CTileTensor& ctt1,
                                       const CTileTensor& ctt2,
                                       int dim)
{
  TimerSectionGuard guard("TTRemapOps::getConcatenate");
  ctt1.validatePacked();
  ctt2.validatePacked();
  const TTShape& s1 = ctt1.getShape();
  const TTShape& s2 = ctt2.getShape();
  validateConcatenateShapes(s1, s2, dim);
  // The tile-copy method needs the element order along dim to follow tile order, which
  // interleaving breaks.
  if (s1.getDim(dim).isInterleaved() || s2.getDim(dim).isInterleaved())
    return getConcatenateInterleaved(ctt1, ctt2, dim);

  const int o1 = s1.getDim(dim).getOriginalSize();
  const int t1 = s1.getDim(dim).getTileSize();
  const int o2 = s2.getDim(dim).getOriginalSize();
  // r is the number of used slots in the first operand's last tile along dim. For example, o1 10
  // and t1 4 give r 2, so the second operand must start at position 2 of that tile.
  const int r = o1 % t1;

  // Shift the second operand so that its first tile continues the first
  // operand's last tile.
  CTileTensor shifted(ctt2.getHeContext());
  if (r != 0) {
    TTShape target(s2);
    target.clearUnknowns();
    // With r 2 and o2 5 the shifted operand has size 7, and its first r positions carry no data.
    target.getDim(dim).setOriginalSize(r + o2, false);
    FlatPermutationBuilder map(target.getOriginalSizes(true),
                               s2.getOriginalSizes(true));
    TensorIterator it(s2.getOriginalSizes(true), true);
    std::vector<int> dest;
    do {
      dest = it.getIndices();
      dest[dim] += r;
      map.add(dest, it.getIndices());
    } while (it.next());
    shifted = permuted(ctt2, map, target);
  }
  // When r is 0 the first operand's last tile is full and the second operand is appended as it is.
  const CTileTensor& second = r != 0 ? shifted : ctt2;
  // The unused part of the first operand's last tile must hold zeros.
  if (s1.getDim(dim).getAreUnusedSlotsUnknown())
    return buildConcatenateResult(ctt1.getClearUnknowns(), second, dim, r == 0,
                                  o1 + o2);
  return buildConcatenateResult(ctt1, second, dim, r == 0, o1 + o2);
}

// Walks the result tiles in first-dimension-fastest order and draws tiles from each operand in
// that same order; this is valid because the other dimensions span the same tiles. For example,
// ext1 3 and ext2 2 with a partial last tile give 4 result tiles along dim. Tiles 0 and 1 come
// from ctt1, tile 2 is ctt1's tile 2 plus ctt2's tile 0, and tile 3 is ctt2's tile 1.
CTileTensor TTRemapOps::buildConcatenateResult(const CTileTensor& ctt1,
                                               const CTileTensor& ctt2,
                                               int dim,
                                               bool isLastTileFull,
                                               int newOrigSize)
{
  const TTShape resShape = getConcatenateResultShape(
    ctt1.getShape(), ctt2.getShape(), dim, newOrigSize);
  const std::vector<int> resExt = resShape.getExternalSizes();
  const std::vector<int> ext1 = ctt1.getShape().getExternalSizes();
  const std::vector<int> ext2 = ctt2.getShape().getExternalSizes();
  // The operands' tiles are copied as they are, so the other dimensions must
  // span the same tiles in both.
  for (int i = 0; i < resShape.getNumDims(); ++i) {
    if (i == dim)
      continue;
    if (ext1[i] != resExt[i] || ext2[i] != resExt[i])
      ctt1.getShape().reportError(
        "Cannot concatenate, shapes are not compatible", i,
        ctt2.getShape().getDim(i));
  }
  const int last = ext1[dim] - 1;
  // The shared tile is counted once when the last tile is partial.
  always_assert(ext1[dim] + ext2[dim] - (isLastTileFull ? 0 : 1) ==
                resExt[dim]);

  CTileTensor res(ctt1.getHeContext(), resShape);
  TensorIterator resIt(resExt, true);
  TensorIterator it1(ext1, true);
  TensorIterator it2(ext2, true);
  do {
    const int k = resIt.getIndices()[dim];
    CTile& tile = res.getTileByFlatIndexImpl(resIt.getPos());
    // k == last with a full tile is still a plain copy; only a partial last tile is merged.
    if (k < last || (k == last && isLastTileFull)) {
      tile = ctt1.getTileByFlatIndex(it1.getPos());
      it1.next();
    } else if (k > last) {
      tile = ctt2.getTileByFlatIndex(it2.getPos());
      it2.next();
    } else {
      tile = ctt1.getTileByFlatIndex(it1.getPos());
      tile.add(ctt2.getTileByFlatIndex(it2.getPos()));
      it1.next();
      it2.next();
    }
  } while (resIt.next());
  // The tiles were set directly, so the result is marked packed here, and the chain indexes coming
  // from the two operands are aligned.
  res.internalSetPacked();
  res.alignChainIndexes();
  return res;
}

// Places both operands into the full result layout: the first at its own coordinates and the
// second shifted by o1 along dim. The two permuted tensors fill disjoint coordinates, so adding
// them yields the concatenation.
CTileTensor TTRemapOps::getConcatenateInterleaved(const CTileTensor& ctt1,
                                                  const CTileTensor& ctt2,
                                                  int dim)
{
  TimerSectionGuard guard("TTRemapOps::getConcatenateInterleaved");
  ctt1.validatePacked();
  ctt2.validatePacked();
  const TTShape& s1 = ctt1.getShape();
  const TTShape& s2 = ctt2.getShape();
  validateConcatenateShapes(s1, s2, dim);
  const int o1 = s1.getDim(dim).getOriginalSize();
  const int o2 = s2.getDim(dim).getOriginalSize();
  TTShape target = getConcatenateResultShape(s1, s2, dim, o1 + o2);
  target.clearUnknowns();

  FlatPermutationBuilder map1(target.getOriginalSizes(true),
                              s1.getOriginalSizes(true));
  // Each source coordinate maps to the same coordinate in the larger target.
  TensorIterator it1(s1.getOriginalSizes(false), true);
  do {
    map1.add(it1.getIndices(), it1.getIndices());
  } while (it1.next());
  CTileTensor res = permuted(ctt1, map1, target);

  FlatPermutationBuilder map2(target.getOriginalSizes(true),
                              s2.getOriginalSizes(true));
  TensorIterator it2(s2.getOriginalSizes(false), true);
  std::vector<int> dest;
  do {
    dest = it2.getIndices();
    dest[dim] += o1;
    map2.add(dest, it2.getIndices());
  } while (it2.next());
  res.add(permuted(ctt2, map2, target));
  return res;
}

// ---------------------------------------------------------------------------
// Slicing

CTileTensor TTRemapOps::getSlice(const CTileTensor& ctt,
                                 const std::vector<int>& starts,
                                 const std::vector<int>& ends,
                                 const std::vector<int>& dims)
{
  // Each sliced dimension becomes a non-duplicated dimension of length end - start with the same
  // tile size. Result coordinate i along it reads source coordinate i + start, so start 2 and end
  // 5 give length 3 and read source positions 2, 3 and 4.
  TimerSectionGuard guard("TTRemapOps::getSlice");
  ctt.validatePacked();
  const TTShape& s = ctt.getShape();
  TTShape target(s);
  for (size_t k = 0; k < dims.size(); ++k) {
    const int n = dims[k];
    // Basic and interleaved tiling are accepted, and the listed duplicated or unknown-value kinds
    // are allowed.
    s.allowDimPacking(n, {BASIC_TILING, INTERLEAVED_TILING},
                      {UNKNOWN_VALUES_DIM, FULLY_DUPLICATED_DIM,
                       CUSTOM_DUPLICATED_DIM},
                      "getSlice");
    // A negative start would read elements of other rows.
    if (starts.at(k) < 0)
      s.reportError("Cannot slice from the negative index " +
                      std::to_string(starts.at(k)),
                    n);
    const TTDim d(target.getDim(n));
    TTDim sliced(ends.at(k) - starts.at(k), d.getTileSize(), 1, false,
                 d.isInterleaved(), false);
    // An interleaved dimension keeps its external size, so the kept elements stay in the same tile
    // pattern.
    if (d.isInterleaved())
      sliced.setInterleavedExternalSize(d.getExternalSize());
    target.getDim(n) = sliced;
  }
  // Dimensions that are not sliced keep their sizes, but their unknown slots are cleared.
  target.clearUnknowns();

  FlatPermutationBuilder map(target.getOriginalSizes(true),
                             s.getOriginalSizes(true));
  TensorIterator it(target.getOriginalSizes(false), true);
  std::vector<int> from;
  do {
    from = it.getIndices();
    for (size_t k = 0; k < dims.size(); ++k)
      from[dims[k]] += starts[k];
    map.add(it.getIndices(), from);
  } while (it.next());
  return permuted(ctt, map, target);
}

// ---------------------------------------------------------------------------
// Complex packing

void TTRemapOps::compressDimensionByComplexPacking(CTileTensor& ctt,
                                                   int dim,
                                                   bool negateImaginary)
{
  // Output tile k along dim holds input tile 2k as the real part plus i times input tile 2k+1,
  // negated if negateImaginary is set. When the input has an odd number of tiles along dim, the
  // last output tile holds only a real part.
  TimerSectionGuard guard("compressDimensionByComplexPacking");
  const TTShape& s = ctt.getShape();
  // A tensor may be complex packed in at most one dimension.
  const int c = s.getComplexPackedDim();
  if (c != -1)
    s.reportError("compressDimensionByComplexPacking() failed: The tileTensor "
                  "to be compressed is already complex packed in dimension " +
                    std::to_string(c),
                  c);
  s.validateDimExists(dim);
  ctt.validatePacked();
  TTShape newShape(s);
  newShape.getDim(dim).setIsComplexPacked(true);

  const std::vector<int> inExt = s.getExternalSizes();
  const std::vector<int> outExt = newShape.getExternalSizes();
  CTileTensor res(ctt.getHeContext(), newShape);
  TensorIterator it(outExt, true);
  std::vector<int> coords;
  do {
    coords = it.getIndices();
    const int k = coords[dim];
    coords[dim] = 2 * k;
    CTile& out = res.getTileByFlatIndexImpl(it.getPos());
    out = ctt.getTileByFlatIndex(flatTileIndex(inExt, coords));
    if (2 * k + 1 < inExt[dim]) {
      coords[dim] = 2 * k + 1;
      CTile imag(ctt.getTileByFlatIndex(flatTileIndex(inExt, coords)));
      imag.multiplyImaginaryUnit();
      if (negateImaginary)
        imag.negate();
      out.add(imag);
    }
  } while (it.next());
  // The tiles were set directly, so the result is marked packed before it replaces ctt.
  res.internalSetPacked();
  ctt = std::move(res);
}

void TTRemapOps::uncompressComplexPackedDimension(CTileTensor& ctt,
                                                  int dim,
                                                  bool normalize)
{
  // Reverses compressDimensionByComplexPacking for real data. If tile z = a + ib, then z + conj(z)
  // = 2a, and (conj(z) - z) times i = -2ib times i = 2b. Setting normalize halves both to give a
  // and b.
  TimerSectionGuard guard("uncompressComplexPackedDimension");
  const TTShape s(ctt.getShape());
  s.validateDimExists(dim);
  if (!s.getDim(dim).getIsComplexPacked())
    s.reportError("uncompressComplexPackedDimension() failed: dimension " +
                    std::to_string(dim) + " is not complex packed",
                  dim);
  ctt.validatePacked();
  TTShape newShape(s);
  newShape.getDim(dim).setIsComplexPacked(false);

  const std::vector<int> inExt = s.getExternalSizes();
  const std::vector<int> outExt = newShape.getExternalSizes();
  CTileTensor res(ctt.getHeContext(), newShape);
  TensorIterator it(inExt, true);
  std::vector<int> coords;
  do {
    coords = it.getIndices();
    const int k = coords[dim];
    const CTile& z = ctt.getTileByFlatIndex(it.getPos());
    coords[dim] = 2 * k;
    CTile& real = res.getTileByFlatIndexImpl(flatTileIndex(outExt, coords));
    // When the unpacked dimension has an odd tile count, the last packed tile has no imaginary
    // partner and only its real part is written.
    if (2 * k + 1 < outExt[dim]) {
      coords[dim] = 2 * k + 1;
      CTile& imag = res.getTileByFlatIndexImpl(flatTileIndex(outExt, coords));
      // imag is built first from z, while real is still unset, because both are slots of res and z
      // is read from ctt.
      imag = z;
      imag.conjugate();
      real = z;
      real.add(imag);
      imag.sub(z);
      imag.multiplyImaginaryUnit();
      if (normalize) {
        real.multiplyScalar(0.5);
        imag.multiplyScalar(0.5);
      }
    } else {
      real = z;
      real.add(z.getConjugate());
      if (normalize)
        real.multiplyScalar(0.5);
    }
  } while (it.next());
  res.internalSetPacked();
  ctt = std::move(res);
}

// Packs ctt2 into ctt1 as ctt1 + i * ctt2 and relabels dim from size 1 to a complex-packed size 2,
// without moving any slots. Both tensors must have equal shapes.
void TTRemapOps::concatenateUsingComplexPacking(CTileTensor& ctt1,
                                                const CTileTensor& ctt2,
                                                int dim)
{
  const TTShape s1(ctt1.getShape());
  const TTShape s2(ctt2.getShape());
  if (s1 != s2)
    s1.reportError(
      "concatenateUsingComplexPacking() failed: shape1 and shape2 are not "
      "equal",
      s2);
  const int c = s1.getComplexPackedDim();
  if (c != -1)
    s1.reportError("concatenateUsingComplexPacking() failed: the tile tensors "
                   "are already complex packed in dimension " +
                     std::to_string(c),
                   c);
  s1.validateDimExists(dim);
  if (s1.getDim(dim).getOriginalSize() != 1)
    s1.reportError("concatenateUsingComplexPacking() failed: the dimension to "
                   "concatenate along must have an original size of 1",
                   dim);
  ctt1.validatePacked();
  ctt2.validatePacked();
  TTShape packed(s1);
  packed.getDim(dim).setOriginalSize(2, false);
  packed.getDim(dim).setIsComplexPacked(true);

  ctt1.add(ctt2.getMultiplyImaginaryUnit());
  ctt1.internalChangeMetadata(packed);
}

// Splits a tensor packed by concatenateUsingComplexPacking. With ctt1 = a + ib, the conjugate
// gives 2a in ctt1 and 2b in ctt2, halved when normalize is set. ctt2's previous contents are
// replaced.
void TTRemapOps::deconcatenateUsingComplexPacking(CTileTensor& ctt1,
                                                  CTileTensor& ctt2,
                                                  int dim,
                                                  bool normalize)
{
  const TTShape s(ctt1.getShape());
  s.validateDimExists(dim);
  if (!s.getDim(dim).getIsComplexPacked())
    s.reportError("deconcatenateUsingComplexPacking() failed: The given "
                  "dimension is not complex packed",
                  dim);
  if (s.getDim(dim).getOriginalSize() != 2)
    s.reportError("deconcatenateUsingComplexPacking() failed: The dimension "
                  "to deconcatenate must have an original size of 2",
                  dim);
  ctt1.validatePacked();
  TTShape single(s);
  single.getDim(dim).setIsComplexPacked(false);
  single.getDim(dim).setOriginalSize(1, false);

  // The conjugate is taken before ctt1 is changed, since both results are computed from the
  // original value.
  const CTileTensor conj = ctt1.getConjugate();
  CTileTensor imag(conj);
  imag.sub(ctt1);
  imag.multiplyImaginaryUnit();
  ctt1.add(conj);
  ctt1.internalChangeMetadata(single);
  imag.internalChangeMetadata(single);
  if (normalize) {
    ctt1.multiplyScalar(0.5);
    imag.multiplyScalar(0.5);
  }
  ctt2 = std::move(imag);
}

} // namespace tilecrypt
