#ifndef SRC_MATH_IMPL_TTDIAGUTILS_H
#define SRC_MATH_IMPL_TTDIAGUTILS_H

#include <array>
#include <iostream>
#include <string>
#include <utility>

#include <vector>

#include "hebase/utils/Printable.h"
#include "math/TTShape.h"

namespace tilecrypt {

class CTile;
class CTileTensor;
class TensorIterator;
class Tile;
class TileTensor;

/// Helper of diagonalized shapes: a matrix packed by generalized diagonals on
/// dimensions 0 and 1, so that a matrix-vector product needs only rotations,
/// multiplications and additions.
///
/// With t0, t1 the tile sizes of dimensions 0 and 1, a diagonal block has
/// N = t0 * t1 rows and t1 columns and spans t1 tiles along dimension 0, one
/// generalized diagonal per tile. The rotations of the product are organised
/// in S = ceil(sqrt(t1)) baby steps and giant steps. Immutable after
/// construction.
class TTDiagUtils : public Printable
{
public:
  /// Copies and checks the shape (validateShape).
  explicit TTDiagUtils(const TTShape& shape);
  ~TTDiagUtils() override;

  /// Refuses a shape that is not diagonalized, or whose dimension 0 or 1 is
  /// interleaved or duplicated (reported through the shape).
  static void validateShape(const TTShape& shape);

  /// The (row, column) of the matrix element held by the slot at in-tile
  /// coordinates (c, d) on dimensions 0 and 1 of the tile at tile coordinates
  /// (a, b) on those dimensions.
  std::pair<int, int> computeLogicalInTile(int a, int b, int c, int d) const
  {
    const int t1 = tileSize[1];
    const int n = blockSize[0];
    const int q = a / t1;
    const int r = a % t1;
    const int g = r / numBabySteps;
    const int h = r % numBabySteps;
    const int s = c * t1 + d;
    int row = (s + h) % n;
    int col = (s - g * numBabySteps) % t1;
    if (col < 0)
      col += t1;
    return {q * n + row, b * t1 + col};
  }

  /// out = matrix times vector: out[0, j, ...] = sum over i of
  /// M[i, j, ...] * v[i, ...]. Dimension 0 of the matrix is contracted with
  /// dimension 0 of the vector; the matrix's dimensions from 2 on meet the
  /// vector's dimensions from 1 on element-wise (with broadcasting). The
  /// matrix must have exactly the shape this object was made with. Runs the
  /// variant chosen by the internal flag gpuOptimizedMatVec.
  void computeMatrixVectorMultiplication(CTileTensor& out,
                                         const TileTensor& matrix,
                                         const CTileTensor& vector) const;

  /// The default variant: baby steps of a whole dimension-0 slice of the
  /// vector are kept, and each matrix tile is fetched once per giant step.
  /// out must already have the result shape.
  void computeMatrixVectorMultiplicationGpuOptimized(
    CTileTensor& out,
    const TileTensor& matrix,
    const CTileTensor& vector) const;

  /// One giant step g of the default variant for the vector slice k, at the
  /// matrix tile position of matrixIt: accumulates into partial.
  void computeMatVecBabySteps(int g,
                              int k,
                              const TensorIterator& matrixIt,
                              const TileTensor& matrix,
                              const TileTensor& vector,
                              const std::vector<std::vector<CTile>>& babySteps,
                              CTileTensor& partial) const;

  const TTShape& getShape() const { return shape; }
  const std::array<int, 2>& getTileSize() const { return tileSize; }
  const std::array<int, 2>& getBlockSize() const { return blockSize; }
  int getTilesInBlock() const { return tilesInBlock; }
  int getNumBabySteps() const { return numBabySteps; }

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

private:
  /// Checks the operands of the product; returns the result shape.
  TTShape validateAndGetResultShape(const TileTensor& matrix,
                                    const CTileTensor& vector) const;
  /// The plain variant of the product into out (of the result shape).
  void computeMatrixVectorMultiplicationPlain(CTileTensor& out,
                                              const TileTensor& matrix,
                                              const CTileTensor& vector) const;
  /// The S rotations of a vector tile by b * rotateOffset, b < S.
  std::vector<CTile> computeBabySteps(const CTile& tile,
                                      int rotateOffset) const;

  TTShape shape;
  std::array<int, 2> tileSize;
  std::array<int, 2> blockSize;
  int tilesInBlock;
  int numBabySteps;
};

} // namespace tilecrypt

#endif
