/*
 * Checks reductions of encrypted tile tensors over one dimension against DoubleTensor reductions
 * of the same cleartext. Covered are sums, products, the in-tile and over-tile stages, duplication
 * and multiply-and-sum. reducible() states which dimensions the tests expect the reductions to
 * accept; every other dimension must throw. Further tests check what a reduction leaves in the
 * shape: the reduced dimension's sizes, its duplication count and whether its unused slots are
 * flagged unknown.
 */
#include <gtest/gtest.h>

#include "TtFixture.h"

using namespace tilecrypt;
using namespace tilecrypt::tttest;

namespace {

class CTileTensorReduceTest : public TtFixture
{};

// Multiplies all values together and gives 1 for an empty vector; it is the reducer handed to
// DoubleTensor::reduceDim.
double productOf(const std::vector<double>& v)
{
  double p = 1;
  for (double x : v)
    p *= x;
  return p;
}

// Takes t by value and returns the reduced copy, so the caller's cleartext stays available for
// later checks.
DoubleTensor reduced(DoubleTensor t, int dim, bool product)
{
  if (product)
    t.reduceDim(dim, productOf);
  else
    t.sumOverDim(dim);
  return t;
}

/// Whether the reductions accept dimension d of the layout.
bool reducible(const TTShape& s, int d)
{
  // A dimension passes only if it is not diagonalized or complex packed, holds no duplicates and
  // has known unused slots; for every other dimension the test expects a throw.
  const TTDim& dim = s.getDim(d);
  return !dim.isDiagonalized() && !dim.getIsComplexPacked() &&
         dim.getNumDuplicated() == 1 && !dim.getAreUnusedSlotsUnknown();
}

} // namespace

TEST_F(CTileTensorReduceTest, SumsAndProductsOverEveryDimension)
{
  // Products over sizes that are not powers of two (3, 5, 6, 10) count the
  // padding as 1.
  for (const Layout& l : layouts()) {
    for (int d = 0; d < l.shape.getNumDims(); ++d) {
      SCOPED_TRACE(l.name + ", dimension " + std::to_string(d));
      const DoubleTensor v = counting(l.sizes, 0.02, 0.8);
      const CTileTensor a = packEncrypt(he, l.shape, v);
      if (!reducible(l.shape, d)) {
        EXPECT_THROW(a.getSumOverDim(d), std::invalid_argument);
        continue;
      }
      // A sum leaves the dimension with original and external size 1.
      const CTileTensor s = a.getSumOverDim(d);
      EXPECT_EQ(s.getShape().getDim(d).getOriginalSize(), 1);
      EXPECT_EQ(s.getShape().getDim(d).getExternalSize(), 1);
      expectNear(reduced(v, d, false), decryptUnpack(s), 1e-9, "sum");
      CTileTensor p(a);
      if (isComplex(l)) {
        // Slot products would multiply the packed pairs as complex numbers.
        EXPECT_THROW(p.multiplyOverDim(d), std::invalid_argument);
        continue;
      }
      // multiplyOverDim works in place on the copy p, so a stays as packed.
      p.multiplyOverDim(d);
      expectNear(reduced(v, d, true), decryptUnpack(p), 1e-9, "product");
    }
  }
}

TEST_F(CTileTensorReduceTest, InTileStagesMarkTheReducedDimension)
{
  // The first non-degenerate dimension ends fully duplicated.
  const CTileTensor a = packEncrypt(he, shapeOf({TTDim(8, 32), TTDim(1, 1)}),
                                    counting({8, 1}));
  // For [8/32, 1/1] the sum ends up in all 32 slots of the tile, so the duplication count equals
  // the tile size.
  const CTileTensor s = a.getSumOverDim(0);
  EXPECT_EQ(s.getShape().getDim(0).getNumDuplicated(), 32);
  EXPECT_TRUE(s.getShape().getDim(0).isFullyDuplicated());
  // Any other dimension holds the result at index 0, the rest unknown.
  const CTileTensor b = packEncrypt(he, shapeOf({TTDim(4, 4), TTDim(6, 8)}),
                                    counting({4, 6}));
  // Reducing dimension 1 instead gives no duplication, and the remaining slots of that dimension
  // are flagged unknown.
  const CTileTensor t = b.getSumOverDim(1);
  EXPECT_EQ(t.getShape().getDim(1).getNumDuplicated(), 1);
  EXPECT_TRUE(t.getShape().getDim(1).getAreUnusedSlotsUnknown());

  // Product over 3 of 8 slots: not 0 (the padding counts as 1).
  CTileTensor c = packEncrypt(he, shapeOf({TTDim(3, 8), TTDim(4, 4)}),
                              counting({3, 4}, 0.1, 1.0));
  // The slot product runs over all 8 slots of dimension 0, yet the result must equal the cleartext
  // product of the 3 values.
  c.multiplyInTilesOverDim(0);
  expectNear(reduced(counting({3, 4}, 0.1, 1.0), 0, true), decryptUnpack(c),
             1e-9);

  // An in-tile stage over two tiles is refused and changes nothing.
  CTileTensor two = packEncrypt(he, shapeOf({TTDim(8, 4), TTDim(8, 8)}),
                                counting({8, 8}));
  const TTShape before = two.getShape();
  // In [8/4, 8/8], dimension 0 spans 2 tiles, so both in-tile stages refuse with a message naming
  // the over-tile stage to run first.
  EXPECT_EQ(errorOf([&] { two.sumInTilesOverDim(0); }),
            "Dimension has external size larger than one. Sum over tiles "
            "first.");
  EXPECT_EQ(errorOf([&] { two.multiplyInTilesOverDim(0); }),
            "Dimension has external size larger than one. Multiply over "
            "tiles first.");
  EXPECT_EQ(two.getShape(), before);
}

TEST_F(CTileTensorReduceTest, SumOfTilesOfAnInterleavedDimension)
{
  TTDim d = interleaved(10, 4);
  d.setInterleavedExternalSize(4);
  const CTileTensor a =
    packEncrypt(he, shapeOf({d, TTDim(8, 8)}), counting({10, 8}));
  // Summing the 4 tiles leaves one tile holding at most ceil(10 / 4) = 3 elements, so the original
  // size becomes 3 and the dimension stays interleaved.
  const CTileTensor s = a.getSumTilesOverDim(0);
  EXPECT_EQ(s.getShape().getDim(0).getOriginalSize(), 3);
  EXPECT_EQ(s.getShape().getDim(0).getExternalSize(), 1);
  EXPECT_TRUE(s.getShape().getDim(0).isInterleaved());
  // The in-tile sum then finishes the job, so the two stages together equal the full sum over
  // dimension 0.
  expectNear(reduced(counting({10, 8}), 0, false),
             decryptUnpack(s.getSumInTilesOverDim(0)), 1e-9);
}

TEST_F(CTileTensorReduceTest, Duplication)
{
  const DoubleTensor v = counting({4, 1});
  CTileTensor a = packEncrypt(he, shapeOf({TTDim(4, 4), TTDim(1, 8)}), v);
  // Dimension 1 has original size 1 in a tile of 8; duplicateOverDim fills the tile, and the
  // logical content is unchanged.
  a.duplicateOverDim(1);
  EXPECT_TRUE(a.getShape().getDim(1).isFullyDuplicated());
  expectNear(v, decryptUnpack(a), 1e-9);
  // Already duplicated: nothing happens.
  const CTileTensor again = a.getDuplicateOverDim(1);
  EXPECT_EQ(again.getShape(), a.getShape());
  CTileTensor b = packEncrypt(he, shapeOf({TTDim(4, 4), TTDim(2, 8)}),
                              counting({4, 2}));
  // Original size 2 cannot be duplicated.
  EXPECT_EQ(errorOf([&] { b.duplicateOverDim(1); }),
            "Duplicate operator not allowed with original size larger than "
            "one");
}

TEST_F(CTileTensorReduceTest, MultiplyAndSum)
{
  // A 6 x 10 matrix times a vector of 10, duplicated along dimension 0, as
  // [6/4, 10/8] tiles: the sum over dimension 1 is the matrix-vector
  // product.
  const DoubleTensor m = counting({6, 10});
  const DoubleTensor v = counting({1, 10}, -0.03, 0.4);
  const CTileTensor cm = packEncrypt(he, shapeOf({TTDim(6, 4), TTDim(10, 8)}),
                                     m);
  const CTileTensor cv =
    packEncrypt(he, shapeOf({duplicated(4), TTDim(10, 8)}), v);
  // Expected product built by hand: e(i, 0) sums m(i, j) * v(0, j) over the 10 columns.
  DoubleTensor e({6, 1});
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 10; ++j)
      e.at(i, 0) += m.at(i, j) * v.at(0, j);
  // Multiplying and then summing over dimension 1 costs one chain index, the same as a single
  // ciphertext multiplication.
  const CTileTensor r = cm.getMultiplyAndSum(cv, 1);
  expectNear(e, decryptUnpack(r), 1e-9, "multiplyAndSum");
  EXPECT_EQ(r.getChainIndex(), cm.getChainIndex() - 1);
  // Calling getMatrixMultiplication on the vector, with the matrix as argument, gives the same
  // product.
  expectNear(e, decryptUnpack(cv.getMatrixMultiplication(cm, 1)), 1e-9,
             "getMatrixMultiplication");
  const PTileTensor pv =
    packPlain(he, shapeOf({duplicated(4), TTDim(10, 8)}), v);
  expectNear(e, decryptUnpack(cm.getMultiplyPlainAndSum(pv, 1)), 1e-9,
             "multiplyPlainAndSum");
  expectNear(e, decryptUnpack(pv.getMultiplyAndSum(cm, 1)), 1e-9,
             "PTileTensor::getMultiplyAndSum");

  // Inner product of two vectors over dimension 0: duplicated over the tile.
  const DoubleTensor x = counting({20, 1});
  const DoubleTensor y = counting({20, 1}, 0.05, -0.3);
  // [20/32, 1/1]: one tile holds the 20 values plus 12 unused slots.
  const TTShape vs = shapeOf({TTDim(20, 32), TTDim(1, 1)});
  const CTileTensor ip =
    packEncrypt(he, vs, x).getMultiplyAndSum(packEncrypt(he, vs, y), 0);
  // Summing over dimension 0 fills the tile, so the inner product appears in every slot.
  EXPECT_TRUE(ip.getShape().getDim(0).isFullyDuplicated());
  DoubleTensor dot({1, 1});
  for (int i = 0; i < 20; ++i)
    dot.at(0, 0) += x.at(i, 0) * y.at(i, 0);
  expectNear(dot, decryptUnpack(ip), 1e-9, "inner product");

  // Both operators given fails before the operands are looked at.
  CTileTensor t(cm);
  EXPECT_EQ(errorOf([&] {
              t.binaryOperationAndSum(PTileTensor(he), MULTIPLICATIVE_ACTION_TYPE,
                                      &CTile::multiplyTile,
                                      [](CTile&, const Tile&) {}, 0);
            }),
            "Internal error: Both method pointer and function pointer were "
            "supplied.");
}
