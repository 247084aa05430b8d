// The matrix-vector product of TTDiagUtils.

#include <memory>
#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/Tile.h"
#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/ProjectingTensorIteratorTarget.h"
#include "math/TensorIterator.h"
#include "math/TileTensor.h"
#include "math/impl/TTDiagUtils.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

const std::string PREFIX = "Attempting to perform matrix-vector "
                           "multiplication using diagonal packing: ";

/// A matrix tile: owned and fetched on demand for a sleeping matrix or a
/// plaintext matrix under lazy GPU mode, else borrowed.
class MatrixTile
{
public:
  // A sleeping matrix, or a plaintext one while lazyGpu is set, is fetched lazily and kept in
  // owned, so tile stays valid for this object's life. Otherwise tile points into the matrix,
  // which must outlive this object.
  MatrixTile(const TileTensor& matrix, int index)
  {
    const bool lazy =
      matrix.isSleeping() ||
      (!matrix.isEncrypted() && tilecryptInternalFlags().lazyGpu);
    if (lazy) {
      owned = matrix.getTileByFlatIndexLazy(index, {});
      tile = owned.get();
    } else {
      tile = &matrix.getTileByFlatIndex(index);
    }
  }
  const Tile& get() const { return *tile; }

private:
  std::unique_ptr<Tile> owned;
  const Tile* tile;
};

/// Moves tile into target when target is empty, else adds it.
void accumulate(CTile& target, CTile&& tile)
{
  // Lets freshly created sums and output tiles take their first product by move instead of an
  // addition.
  if (target.isEmpty())
    target = std::move(tile);
  else
    target.add(tile);
}

} // namespace

std::vector<CTile> TTDiagUtils::computeBabySteps(const CTile& tile,
                                                 int rotateOffset) const
{
  // Entry b holds the tile rotated by b * rotateOffset, and entry 0 stays unrotated; with S = 3
  // the rotations are 0, o and 2o. Each iteration touches only its own entry.
  std::vector<CTile> res(numBabySteps, tile);
  TileLoop::run(numBabySteps, true, [&](int b) {
    if (b > 0)
      res[b].rotate(b * rotateOffset);
  });
  return res;
}

TTShape TTDiagUtils::validateAndGetResultShape(const TileTensor& matrix,
                                               const CTileTensor& vector) const
{
  vector.validatePacked();
  const TTShape& ms = matrix.getShape();
  const TTShape& vs = vector.getShape();
  if (ms != shape)
    throw std::runtime_error(
      "Internal error: TTDiagUtils should be initialized with the matrix's "
      "shape. It was initialized with shape " +
      shape.toString(VERBOSITY_REGULAR) + " and the matrix has shape " +
      ms.toString(VERBOSITY_REGULAR));
  if (vs.isDiagonalized())
    vs.reportError(PREFIX + "Vector is expected to be not diagonalized", -1);
  if (vs.getNumDims() != ms.getNumDims() - 1)
    vs.reportError(PREFIX +
                     "Vector's shape is expected to have one less dimensions "
                     "than the matrix. Expecting " +
                     std::to_string(ms.getNumDims() - 1) + " dims.",
                   -1);
  // Vector tiles on dimension 0 are t1 times longer than matrix tiles of the same original size.
  // So matrix dimension 0 has t1 tiles per vector tile, which the products index as r + t1 * k.
  if (vs.getDim(0).getTileSize() != tileSize[0] * tileSize[1])
    vs.reportError(PREFIX +
                     "Tile size of vector's first dimension is expected to be "
                     "matrix tileSize[0]*tileSize[1], " +
                     std::to_string(tileSize[0] * tileSize[1]),
                   0);
  if (vs.getDim(0).getOriginalSize() != ms.getDim(0).getOriginalSize())
    vs.reportError(PREFIX +
                     "Original size vector's first dimension is expected to "
                     "match matrice's first dimension original size: " +
                     std::to_string(ms.getDim(0).getOriginalSize()),
                   0);
  const int cv = vs.getComplexPackedDim();
  const int cm = ms.getComplexPackedDim();
  if (cv >= 0 || cm >= 0) {
    // Allowed cases: both pack dimension 0, only the vector packs some dimension >= 1, or only the
    // matrix packs some dimension >= 1.
    const bool ok = (cv == 0 && cm == 0) || (cv >= 1 && cm == -1) ||
                    (cv == -1 && cm >= 1);
    if (!ok)
      vs.reportError(PREFIX + "Mismatched complex packing in matrix " +
                       ms.toString(VERBOSITY_REGULAR) +
                       " and vector. We allow to complex pack dimension 0 in "
                       "both, or any other dimension in one of them",
                     -1);
  }
  if (ms.getNumDims() > 2)
    ms.getSubShape(2, ms.getNumDims())
      .assertCompatible(vs.getSubShape(1, vs.getNumDims()),
                        MULTIPLICATIVE_ACTION_TYPE,
                        "Dimension 2..end of matrix vs. dimensions 1..end of "
                        "vector");

  TTShape res = ms;
  res.setDiagonalized(false);
  // Vector dimension i lines up with matrix dimension i + 1, so packing on vector dimension 2
  // marks result dimension 3. Packing on dimension 0 is cleared here and handled by the conjugate
  // addition after the product.
  if (cv == 0)
    res.getDim(0).setIsComplexPacked(false);
  else if (cv > 0)
    res.getDim(cv + 1).setIsComplexPacked(true);
  // The original size of result dimension 0 becomes its tile size, matching the final sum within
  // tiles over that dimension.
  res.getDim(0).setOriginalSize(res.getDim(0).getTileSize(), false);
  for (int i = 1; i < vs.getNumDims(); ++i)
    res.getDim(i + 1).applyCompatibilityAdjustments(
      vs.getDim(i), MULTIPLICATIVE_ACTION_TYPE);
  return res;
}

void TTDiagUtils::computeMatrixVectorMultiplication(
  CTileTensor& out,
  const TileTensor& matrix,
  const CTileTensor& vector) const
{
  const TTShape resultShape = validateAndGetResultShape(matrix, vector);
  out = CTileTensor(vector.getHeContext(), resultShape);
  if (tilecryptInternalFlags().gpuOptimizedMatVec)
    computeMatrixVectorMultiplicationGpuOptimized(out, matrix, vector);
  else
    computeMatrixVectorMultiplicationPlain(out, matrix, vector);
  if (vector.getShape().getDim(0).getIsComplexPacked()) {
    CTileTensor conj = out;
    conj.conjugate();
    out.add(conj);
  }
}

void TTDiagUtils::computeMatrixVectorMultiplicationGpuOptimized(
  CTileTensor& out,
  const TileTensor& matrix,
  const CTileTensor& vector) const
{
  const TTShape& vs = vector.getShape();
  // o is the vector's rotation offset on dimension 0, e0 is its tile count there, and sliceSize is
  // the number of tiles in one dimension-0 slice. babySteps is reused for every slice k.
  const int o = vs.getRotateOffsetOfDim(0);
  const int e0 = vs.getDim(0).getExternalSize();
  const int S = numBabySteps;
  const int sliceSize = vector.getNumUsedTiles() / e0;
  const int resultTiles = out.getShape().getNumUsedTiles();
  std::vector<std::vector<CTile>> babySteps(sliceSize);
  for (int k = 0; k < e0; ++k) {
    // Clamping dimension 0 to k walks slice k in the same order as the projected iterator in
    // computeMatVecBabySteps, so entry j matches that iterator's position.
    TensorIterator vit(vs.getExternalSizes(), true);
    vit.clamp(0, k);
    int j = 0;
    do {
      babySteps.at(j++) = computeBabySteps(vector.getTileByFlatIndex(vit.getPos()), o);
    } while (vit.next());

    TensorIterator mit(matrix.getShape().getExternalSizes(), true);
    // mit visits each matrix tile position with dimension 0 fixed at 0; the tile's place along
    // dimension 0 is added as an offset to that flat position.
    mit.clamp(0, 0);
    do {
      for (int g = 0; g < S; ++g) {
        // A fresh partial per giant step lets its products share one rotation by S * g * o.
        // Example with t1 = 8 and S = 3: giant step 1 covers diagonals 3, 4 and 5 and is rotated
        // by 3o.
        CTileTensor partial(vector.getHeContext(), out.getShape());
        computeMatVecBabySteps(g, k, mit, matrix, vector, babySteps, partial);
        for (int t = 0; t < resultTiles; ++t) {
          CTile& p = partial.getTileByFlatIndexImpl(t);
          // Result tiles that this matrix position never reached, and the tiles of a short last
          // giant step, stay empty.
          if (p.isEmpty())
            continue;
          if (g > 0)
            p.rotate(S * g * o);
          accumulate(out.getTileByFlatIndexImpl(t), std::move(p));
        }
      }
    } while (mit.next());
  }
  // Relinearization and rescaling run once after all products are summed; then dimension 0 is
  // summed inside each tile.
  out.internalSetPacked();
  out.relinearizeAndRescale();
  out.sumInTilesOverDim(0);
}

void TTDiagUtils::computeMatVecBabySteps(
  int g,
  int k,
  const TensorIterator& matrixIt,
  const TileTensor& matrix,
  const TileTensor& vector,
  const std::vector<std::vector<CTile>>& babySteps,
  CTileTensor& partial) const
{
  const int S = numBabySteps;
  const int t1 = tilesInBlock;
  const std::vector<int> resultExt = partial.getShape().getExternalSizes();
  const std::vector<int>& matrixExt = matrixIt.getDims();
  const std::vector<int>& matrixPos = matrixIt.getIndices();
  const std::vector<int> vectorExt = vector.getShape().getExternalSizes();
  // projected views the result's index space as one vector slice. Result dimensions 0 and 1
  // collapse to size 1, and result dimension i + 1 maps to vector dimension i, so vit's position
  // selects the stored baby steps of the matching vector tile.
  std::vector<int> projected = {1, 1};
  projected.insert(projected.end(), vectorExt.begin() + 1, vectorExt.end());

  for (int b = 0; b < S; ++b) {
    // r is the diagonal index and t1 the diagonal count. With t1 = 2 and S = 2, giant step 1
    // starts at r = 2 and adds nothing.
    const int r = g * S + b;
    if (r >= t1)
      break;
    const MatrixTile m(matrix, r + t1 * k + matrixIt.getPos());
    TensorIterator rit(resultExt, true);
    // Result dimensions where both the matrix and the result have several tiles are pinned to the
    // matrix tile's index. Dimensions with a single tile on either side stay free, which
    // broadcasts.
    for (size_t d = 0; d < resultExt.size(); ++d)
      if (matrixExt.at(d) > 1 && resultExt[d] > 1)
        rit.clamp(static_cast<int>(d), matrixPos.at(d));
    TensorIterator vit(projected, true);
    ProjectingTensorIteratorTarget target(vit);
    rit.setTarget(target);
    do {
      CTile product = babySteps.at(vit.getPos()).at(b);
      product.multiplyTileRaw(m.get());
      accumulate(partial.getTileByFlatIndexImpl(rit.getPos()),
                 std::move(product));
    } while (rit.next());
  }
}

void TTDiagUtils::computeMatrixVectorMultiplicationPlain(
  CTileTensor& out,
  const TileTensor& matrix,
  const CTileTensor& vector) const
{
  const TTShape& vs = vector.getShape();
  const int o = vs.getRotateOffsetOfDim(0);
  const int e0 = vs.getDim(0).getExternalSize();
  const int S = numBabySteps;
  const int t1 = tilesInBlock;
  const std::vector<int> resultExt = out.getShape().getExternalSizes();
  const std::vector<int> matrixExt = matrix.getShape().getExternalSizes();
  const std::vector<int> vectorExt = vs.getExternalSizes();
  for (int k = 0; k < e0; ++k) {
    TensorIterator vit(vectorExt, true);
    vit.clamp(0, k);
    // This variant computes baby steps per vector tile, and each result tile fed by that vector
    // tile fetches its matrix tiles again for every giant step.
    do {
      const std::vector<CTile> steps =
        computeBabySteps(vector.getTileByFlatIndex(vit.getPos()), o);
      TensorIterator rit(resultExt, true);
      // Result dimension l + 1 is pinned to this vector tile's index on vector dimension l when
      // both have several tiles. mit follows rit through the projecting target to give the
      // matching matrix position.
      for (size_t l = 1; l < vectorExt.size(); ++l)
        if (vectorExt[l] > 1 && resultExt.at(l + 1) > 1)
          rit.clamp(static_cast<int>(l + 1), vit.getIndices()[l]);
      TensorIterator mit(matrixExt, true);
      ProjectingTensorIteratorTarget target(mit);
      rit.setTarget(target);
      do {
        for (int g = 0; g < S; ++g) {
          CTile sum(vector.getHeContext());
          // The products of one giant step are summed first, so each giant step needs only one
          // rotation.
          for (int b = 0; b < S && g * S + b < t1; ++b) {
            const MatrixTile m(matrix, g * S + b + t1 * k + mit.getPos());
            CTile product = steps[b];
            product.multiplyTileRaw(m.get());
            accumulate(sum, std::move(product));
          }
          if (sum.isEmpty())
            continue;
          if (g > 0)
            sum.rotate(S * g * o);
          accumulate(out.getTileByFlatIndexImpl(rit.getPos()), std::move(sum));
        }
      } while (rit.next());
    } while (vit.next());
  }
  out.internalSetPacked();
  out.relinearizeAndRescale();
  out.sumInTilesOverDim(0);
}

} // namespace tilecrypt
