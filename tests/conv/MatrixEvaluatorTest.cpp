/*
 * Tests MatrixEvaluator, which multiplies and transposes encrypted matrices stored as tile tensors
 * of 4 x 4 blocks with a third dimension of 2 slots. Results are compared with a cleartext triple
 * loop, product, which lets the first operand's third dimension repeat. The tests check the sigma,
 * tau and transpose diagonal lists for 2 x 2 matrices, and the rejection of unsupported shapes and
 * construction arguments. They also check that cached plaintext diagonals are re-encoded when a
 * product runs at a lower chain index.
 */
#include <gtest/gtest.h>

#include "ConvTestUtils.h"
#include "math/MatrixEvaluator.h"

using namespace tilecrypt;
using namespace tilecrypt::convtest;

namespace {

class MatrixEvaluatorTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mockup(32);

  /// Matrices of the given sizes in blocks of 4 x 4, 2 side by side.
  CTileTensor matrix(const DoubleTensor& vals, int ci = -1)
  {
    // Tile sizes {4, 4, 2} use all 32 slots of the fixture context. Larger original sizes spread a
    // matrix over several tiles.
    TTShape s({4, 4, 2});
    s.setOriginalSizes(vals.getShape());
    return encrypt(*he, s, vals, ci);
  }

  /// c[r, col, x] = sum over k of a[r, k, x mod batch of a] * b[k, col, x].
  static DoubleTensor product(const DoubleTensor& a, const DoubleTensor& b)
  {
    const int m = a.getDimSize(0), n = a.getDimSize(1), p = b.getDimSize(1),
              batch = b.getDimSize(2);
    DoubleTensor c({m, p, batch});
    for (int x = 0; x < batch; ++x)
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < p; ++j) {
          double s = 0;
          for (int k = 0; k < n; ++k)
            s += a.at(i, k, x % a.getDimSize(2)) * b.at(k, j, x);
          c.at(i, j, x) = s;
        }
    return c;
  }
};

// Splits diagonals into their value lists, returned, and their rotation indexes, written to the
// out-parameter. The out-parameter is cleared first, so repeated calls do not accumulate entries.
std::vector<std::vector<double>> valuesOf(
  const std::vector<MatrixEvaluator::Diagonal>& diags,
  std::vector<int>& indexes)
{
  std::vector<std::vector<double>> res;
  indexes.clear();
  for (const auto& d : diags) {
    indexes.push_back(d.index);
    res.push_back(d.values);
  }
  return res;
}

} // namespace

TEST_F(MatrixEvaluatorTest, DiagonalListsOfTwoByTwo)
{
  // 4 slots hold exactly one 2 x 2 matrix.
  auto small = mockup(4);
  MatrixEvaluator me(*small, 2);
  std::vector<int> idx;
  // Each diagonal has one value per slot of the 4-slot tile and is paired with an index. For
  // example, sigma's index-0 diagonal has ones only in slots 0 and 1.
  EXPECT_EQ(valuesOf(me.getSigmaDiags(), idx),
            (std::vector<std::vector<double>>{
              {0, 0, 0, 1}, {1, 1, 0, 0}, {0, 0, 1, 0}}));
  EXPECT_EQ(idx, (std::vector<int>{-1, 0, 1}));
  EXPECT_EQ(valuesOf(me.getTauDiags(), idx),
            (std::vector<std::vector<double>>{{1, 0, 1, 0}, {0, 1, 0, 1}}));
  EXPECT_EQ(idx, (std::vector<int>{0, 2}));
  EXPECT_EQ(valuesOf(me.getTransposeDiags(), idx),
            (std::vector<std::vector<double>>{
              {0, 0, 1, 0}, {1, 0, 0, 1}, {0, 1, 0, 0}}));
  EXPECT_EQ(idx, (std::vector<int>{-1, 0, 1}));

  // Tile shapes {2, 2} and {2, 4, 1} fail an assertion. A size of 1 is refused with
  // invalid_argument.
  EXPECT_THROW(MatrixEvaluator(*small, std::vector<int>{2, 2}, true),
               assert_error);
  EXPECT_THROW(MatrixEvaluator(*small, std::vector<int>{2, 4, 1}, true),
               assert_error);
  EXPECT_THROW(MatrixEvaluator(*small, 1), std::invalid_argument);
}

TEST_F(MatrixEvaluatorTest, BlockProductsMatchCleartext)
{
  MatrixEvaluator me(*he, std::vector<int>{4, 4, 2}, true);
  struct Case
  {
    std::vector<int> a, b;
  };
  const std::vector<Case> cases = {
    {{4, 4, 2}, {4, 4, 2}},  // one block
    {{5, 6, 2}, {6, 3, 2}},  // 2x2 blocks times 2x1 blocks, unused slots
    {{3, 4, 2}, {4, 7, 4}},  // one tile of a for both tiles of b
  };
  for (const Case& c : cases) {
    const DoubleTensor av = randomTensor(c.a, -1, 1, 31);
    const DoubleTensor bv = randomTensor(c.b, -1, 1, 32);
    const CTileTensor a = matrix(av);
    const CTileTensor b = matrix(bv);
    CTileTensor res(*he);
    me.mult(a, b, res);
    const DoubleTensor expected = product(av, bv);
    EXPECT_EQ(res.getShape().getOriginalSizes(), expected.getShape());
    EXPECT_LT(maxDiff(decrypt(res), expected), 1e-6);
    // Every product, whatever the block count, consumes three chain levels.
    EXPECT_EQ(res.getChainIndex(), a.getChainIndex() - 3);
  }
}

TEST_F(MatrixEvaluatorTest, RefusesUnsupportedShapes)
{
  MatrixEvaluator me(*he, std::vector<int>{4, 4, 2}, true);
  CTileTensor res(*he);
  // a has more tiles along dimension 2 than b: the result has no room.
  EXPECT_THROW(me.mult(matrix(randomTensor({4, 4, 4})),
                       matrix(randomTensor({4, 4, 2})), res),
               std::invalid_argument);
  // Inner sizes 5 and 4 disagree, which fails an assertion rather than throwing invalid_argument.
  EXPECT_THROW(me.mult(matrix(randomTensor({4, 5, 2})),
                       matrix(randomTensor({4, 4, 2})), res),
               assert_error);
}

TEST_F(MatrixEvaluatorTest, TransposeAndCaches)
{
  MatrixEvaluator me(*he, std::vector<int>{4, 4, 2}, true);
  const DoubleTensor vals = randomTensor({6, 3, 2}, -1, 1, 41);
  CTileTensor t(*he);
  me.transpose(matrix(vals), t);
  DoubleTensor expected({3, 6, 2});
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 3; ++j)
      for (int x = 0; x < 2; ++x)
        expected.at(j, i, x) = vals.at(i, j, x);
  EXPECT_EQ(t.getShape().getOriginalSizes(), expected.getShape());
  EXPECT_LT(maxDiff(decrypt(t), expected), 1e-6);

  // A product at a lower chain index re-encodes the diagonals there.
  const int top = he->getTopChainIndex();
  const DoubleTensor av = randomTensor({4, 4, 2}, -1, 1, 1);
  CTileTensor res(*he);
  me.mult(matrix(av, top), matrix(av, top), res);
  EXPECT_EQ(me.getSigmaCacheChainIndex(), top);
  // 7 sigma diagonals for 4 x 4 blocks, following the 2 x 2 case, which had 3 (indices -1 to 1).
  EXPECT_EQ(me.getSigmaPtileCache().size(), 7u);
  me.mult(matrix(av, top - 1), matrix(av, top - 1), res);
  EXPECT_EQ(me.getSigmaCacheChainIndex(), top - 1);
  EXPECT_EQ(me.getTauCacheChainIndex(), top - 1);
  // Each cached plaintext must have moved to the new level, not only the recorded cache index.
  for (const auto& p : me.getSigmaPtileCache())
    EXPECT_EQ(p.second->getChainIndex(), top - 1);
  EXPECT_LT(maxDiff(decrypt(res), product(av, av)), 1e-6);

  // With the last constructor argument false, transposing a tile fails an assertion.
  MatrixEvaluator noTranspose(*he, std::vector<int>{4, 4, 2}, false);
  CTile out(*he);
  EXPECT_THROW(noTranspose.transpose(res.getTileByFlatIndex(0), out),
               assert_error);
}
