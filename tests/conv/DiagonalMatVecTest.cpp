/*
 * Checks CTileTensor::getMatrixMultiplication of a vector by a diagonalized matrix against a
 * cleartext product. It covers both encrypted and plaintext matrices, with the gpuOptimizedMatVec
 * internal flag both on and off. Each MatVecCase is turned by shapeWith into a diagonalized matrix
 * shape and a plain vector shape, encrypted on a 32-slot mockup context, and multiplied along
 * dimension 0. The fixture captures the global flag when constructed and restores it in TearDown,
 * so toggling inside a test does not leak into later tests. A second test checks the argument
 * validation of the product and of TTDiagUtils.
 */
#include <gtest/gtest.h>

#include <string>

#include "ConvTestUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/impl/TTDiagUtils.h"

using namespace tilecrypt;
using namespace tilecrypt::convtest;

namespace {

/// A diagonalized matrix [rows, cols, extra...] times a vector
/// [rows, extra...].
struct MatVecCase
{
  std::string name;
  // Matrix original sizes, ordered rows, columns, then an optional extra dimension. In every case
  // the tile sizes multiply to 32, the fixture's slot count.
  std::vector<int> matrixSizes;
  std::vector<int> matrixTiles;
  // The vector has rows first and the optional extra dimension second. Its row count must equal
  // the matrix's, as RefusesMismatchedOperands shows.
  std::vector<int> vectorSizes;
  std::vector<int> vectorTiles;
};

std::vector<MatVecCase> matVecCases()
{
  return {
    // t1 = 8: three baby steps, diagonal r = 8 skipped; two vector tiles.
    {"two blocks", {40, 10}, {4, 8}, {40}, {32}},
    // t1 = 1: no rotation at all.
    {"one diagonal per block", {20, 3}, {32, 1}, {20}, {32}},
    // t1 = 4: two baby steps and two giant steps, all diagonals used.
    {"extra dimension", {12, 6, 8}, {2, 4, 4}, {12, 8}, {8, 4}},
    // The matrix's extra dimension is broadcast over three vector tiles.
    {"broadcast matrix", {9, 5, 1}, {2, 4, 4}, {9, 10}, {8, 4}},
  };
}

// The tile sizes fix the number of dimensions. sizes is indexed for each of them, so it needs at
// least as many entries as tiles.
TTShape shapeWith(const std::vector<int>& sizes,
                  const std::vector<int>& tiles,
                  bool diagonal)
{
  TTShape s(tiles);
  if (diagonal)
    s.setDiagonalized(true);
  s.setOriginalSizes(sizes);
  // An extra matrix dimension of size 1 is duplicated to broadcast.
  for (int d = 2; diagonal && d < s.getNumDims(); ++d)
    if (sizes[d] == 1)
      s.getDim(d).setFullyDuplicated();
  return s;
}

void PrintTo(const MatVecCase& c, std::ostream* os)
{
  *os << c.name;
}

class DiagonalMatVecTest : public ::testing::TestWithParam<MatVecCase>
{
protected:
  // 32 slots, equal to the product of the tile sizes in every case.
  std::shared_ptr<MockupContext> he = mockup(32);
  // Read once at fixture construction, before the test body changes the global flag.
  bool savedFlag = tilecryptInternalFlags().gpuOptimizedMatVec;
  void TearDown() override
  {
    tilecryptInternalFlags().gpuOptimizedMatVec = savedFlag;
  }
};

} // namespace

TEST_P(DiagonalMatVecTest, MatchesCleartextProduct)
{
  const MatVecCase& c = GetParam();
  const DoubleTensor m = randomTensor(c.matrixSizes, -1, 1, 21);
  const DoubleTensor v = randomTensor(c.vectorSizes, -1, 1, 22);
  const TTShape ms = shapeWith(c.matrixSizes, c.matrixTiles, true);
  const CTileTensor matrix = encrypt(*he, ms, m);
  const PTileTensor plainMatrix = encode(*he, ms, m);
  const CTileTensor vector =
    encrypt(*he, shapeWith(c.vectorSizes, c.vectorTiles, false), v);

  const int rows = c.matrixSizes[0];
  const int cols = c.matrixSizes[1];
  // Uses the vector's second dimension, or 1 when the vector is one-dimensional. This gives the
  // reference the shape [1, cols, extra] in every case.
  const int extra = c.vectorSizes.size() > 1 ? c.vectorSizes[1] : 1;
  // shapeWith duplicated a size-1 matrix extra dimension. Its only slice is therefore paired with
  // every vector column. In the broadcast case, expected(0, j, l) = sum over i of m(i, j, 0) *
  // v(i, l) for l in 0..9.
  const bool broadcast = c.matrixSizes.size() > 2 && c.matrixSizes[2] == 1;
  // Row dimension 0 is summed away by the product but remains as size 1. This matches the output's
  // first-dimension check below.
  DoubleTensor expected({1, cols, extra});
  for (int j = 0; j < cols; ++j)
    for (int l = 0; l < extra; ++l) {
      double sum = 0;
      for (int i = 0; i < rows; ++i) {
        const double mv = c.matrixSizes.size() > 2
                            ? m.at(i, j, broadcast ? 0 : l)
                            : m.at(i, j);
        sum += mv * (c.vectorSizes.size() > 1 ? v.at(i, l) : v.at(i));
      }
      expected.at(0, j, l) = sum;
    }

  // Both flag values are tried in turn. TearDown puts back the value captured before the test.
  for (bool optimized : {true, false}) {
    tilecryptInternalFlags().gpuOptimizedMatVec = optimized;
    for (const TileTensor* mat :
         {static_cast<const TileTensor*>(&matrix),
          static_cast<const TileTensor*>(&plainMatrix)}) {
      // Dimension 0 of the vector is contracted with the matrix's row dimension.
      const CTileTensor out = vector.getMatrixMultiplication(*mat, 0);
      const DoubleTensor actual = decrypt(out);
      EXPECT_EQ(actual.size(), expected.size());
      EXPECT_EQ(out.getShape().getDim(0).getOriginalSize(), 1);
      EXPECT_FALSE(out.getShape().isDiagonalized());
      EXPECT_LT(maxDiff(actual, expected), 1e-6)
        << (optimized ? "default" : "plain") << " variant, "
        << (mat->isEncrypted() ? "encrypted" : "plain") << " matrix";
      // The product consumes exactly one chain level, for both the encrypted and the plaintext
      // matrix.
      EXPECT_EQ(out.getChainIndex(), vector.getChainIndex() - 1);
    }
  }
}

// Case names become test names by replacing each non-alphanumeric character with an underscore, so
// "two blocks" becomes two_blocks. The cast to unsigned char keeps isalnum defined for negative
// char values.
INSTANTIATE_TEST_SUITE_P(Table,
                         DiagonalMatVecTest,
                         ::testing::ValuesIn(matVecCases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch)))
                               ch = '_';
                           return n;
                         });

TEST_F(DiagonalMatVecTest, RefusesMismatchedOperands)
{
  const TTShape ms = shapeWith({40, 10}, {4, 8}, true);
  const CTileTensor matrix = encrypt(*he, ms, randomTensor({40, 10}));
  // 30 rows against the matrix's 40 fail the first-dimension check. The error message quotes the
  // matrix's size.
  const CTileTensor shortVector =
    encrypt(*he, shapeWith({30}, {32}, false), randomTensor({30}));
  try {
    shortVector.getMatrixMultiplication(matrix, 0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(
                "Original size vector's first dimension is expected to match "
                "matrice's first dimension original size: 40"),
              std::string::npos)
      << e.what();
  }
  // Rows match, but the vector has a second dimension and is tiled as {16, 2} instead of {32}. The
  // product refuses this layout.
  const CTileTensor wrongTile = encrypt(
    *he, shapeWith({40, 1}, {16, 2}, false), randomTensor({40, 1}));
  EXPECT_THROW(wrongTile.getMatrixMultiplication(matrix, 0),
               std::invalid_argument);
  const CTileTensor vector =
    encrypt(*he, shapeWith({40}, {32}, false), randomTensor({40}));
  // A valid vector is still refused when asked to multiply along dimension 1.
  EXPECT_THROW(vector.getMatrixMultiplication(matrix, 1),
               std::invalid_argument);
  // A helper made for another shape refuses the matrix.
  TTDiagUtils other(shapeWith({40, 12}, {4, 8}, true));
  CTileTensor out(*he);
  EXPECT_THROW(other.computeMatrixVectorMultiplication(out, matrix, vector),
               std::runtime_error);
}
