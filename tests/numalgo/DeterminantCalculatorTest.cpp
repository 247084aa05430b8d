/*
 * Tests DeterminantCalculator on the mockup context, where encryptMatrices packs one matrix per
 * slot so that every slot holds its own system. Each result is decrypted and compared slot by slot
 * with a double-precision determinant. The tests also count raw multiplications and chain levels
 * to show how minors are memoised and how much depth is used. The remaining tests cover sub-matrix
 * ids and their comparator and printing, the nextActive helper, and the refusal of tensors that
 * are not n x n x 1.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "NumAlgoTestUtils.h"
#include "hebase/mockup/RunStats.h"
#include "math/DeterminantCalculator.h"

using namespace tilecrypt;
using namespace tilecrypt::numalgo_test;

namespace {

using Id = DeterminantCalculator::SubMatrixId;

// Reads the running count of raw multiplications, which only moves between
// startOperationCountTrack and stopOperationCountTrack.
int multiplications(const MockupContext& he)
{
  return he.getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW);
}

} // namespace

// Orders 1 to 5, one random matrix per slot, against Gaussian elimination.
TEST(DeterminantCalculatorTest, MatchesDoubleDeterminantsSlotBySlot)
{
  auto he = makeMockup();
  std::mt19937 gen(7);
  // Each order gets a fresh random matrix per slot, with entries drawn from [-2, 2].
  for (int n = 1; n <= 5; ++n) {
    std::vector<Matrix> batch;
    for (int s = 0; s < he->slotCount(); ++s)
      batch.push_back(randomMatrix(gen, n, -2, 2));
    const CTileTensor m = encryptMatrices(*he, batch);
    DeterminantCalculator dc(*he, m);
    CTile res(*he);
    dc.calcDeterminant(res);
    const std::vector<double> got = decrypt(res);
    for (int s = 0; s < he->slotCount(); ++s)
      ASSERT_NEAR(got[s], determinant(batch[s]), 1e-9)
        << "order " << n << " slot " << s;
    // The calculation uses n - 1 levels of depth: an order-1 matrix uses none, and an order-5
    // matrix uses four.
    EXPECT_EQ(m.getChainIndex() - res.getChainIndex(), n - 1)
      << "order " << n;
  }
}

TEST(DeterminantCalculatorTest, SmallOrdersByHand)
{
  auto he = makeMockup();
  // ad - bc.
  CTile r2(*he);
  const CTileTensor m2 = encryptMatrices(*he, {{{3, 5}, {7, 11}}});
  // A temporary calculator is enough, because the result is written into r2 before it goes away.
  DeterminantCalculator(*he, m2).calcDeterminant(r2);
  EXPECT_NEAR(decrypt(r2)[0], 3 * 11 - 5 * 7, 1e-12);
  // a(ei - fh) - b(di - fg) + c(dh - eg).
  const CTileTensor m3 =
    encryptMatrices(*he, {{{2, -1, 3}, {4, 0.5, -2}, {1, 5, 6}}});
  CTile r3(*he);
  DeterminantCalculator(*he, m3).calcDeterminant(r3);
  EXPECT_NEAR(decrypt(r3)[0],
              2 * (0.5 * 6 - (-2) * 5) - (-1) * (4 * 6 - (-2) * 1) +
                3 * (4 * 5 - 0.5 * 1),
              1e-12);
}

// Every sub-matrix determinant is computed once: for 4 x 4, 6 minors of order
// 2 (2 products each), 4 of order 3 (3 each) and the whole (4): 28 products.
// A second calculation reuses the memo and multiplies nothing.
TEST(DeterminantCalculatorTest, MemoSharesMinors)
{
  auto he = makeMockup();
  std::mt19937 gen(3);
  const CTileTensor m = encryptMatrices(*he, {randomMatrix(gen, 4, -1, 1)});
  DeterminantCalculator dc(*he, m);
  // Tracking starts after construction, so only the multiplications done by calcDeterminant are
  // counted; the second count staying at 28 shows that nothing was multiplied again.
  he->startOperationCountTrack();
  CTile first(*he);
  dc.calcDeterminant(first);
  EXPECT_EQ(multiplications(*he), 28);
  CTile second(*he);
  dc.calcDeterminant(second);
  EXPECT_EQ(multiplications(*he), 28);
  he->stopOperationCountTrack();
  // Exact equality is expected, because the second result comes from the same memoised products.
  EXPECT_EQ(decrypt(first)[0], decrypt(second)[0]);
}

// A sub-matrix of a 3 x 3 matrix, and the id restored after the call.
TEST(DeterminantCalculatorTest, SubMatrixDeterminant)
{
  auto he = makeMockup();
  const Matrix a = {{1, 2, 3}, {4, 5, 6}, {7, 8, 10}};
  const CTileTensor m = encryptMatrices(*he, {a});
  DeterminantCalculator dc(*he, m);
  // The flags keep rows 1 and 2 and columns 0 and 2 of a, which gives [[4, 6], [7, 10]] with
  // determinant 4*10 - 6*7 = -2.
  Id id(2, {false, true, true}, {true, false, true});
  CTile res(*he);
  // The order passed here must match id.n; the wrongOrder case below shows a mismatch being
  // refused.
  dc.calcSubMatrixDeterminant(res, 2, id);
  EXPECT_NEAR(decrypt(res)[0], 4 * 10 - 6 * 7, 1e-12);
  Id full(3, {true, true, true}, {true, true, true});
  dc.calcSubMatrixDeterminant(res, 3, full);
  EXPECT_EQ(full.rows, std::vector<bool>({true, true, true}));
  EXPECT_EQ(full.cols, std::vector<bool>({true, true, true}));
  EXPECT_EQ(full.n, 3);
  EXPECT_NEAR(decrypt(res)[0], determinant(a), 1e-9);

  // Here n is 2 but three rows and three columns are active, so the order and the flags disagree.
  Id wrongOrder(2, {true, true, true}, {true, true, true});
  EXPECT_THROW(dc.calcSubMatrixDeterminant(res, 2, wrongOrder),
               std::invalid_argument);
}

TEST(DeterminantCalculatorTest, RefusesNonSquareLayouts)
{
  auto he = makeMockup();
  const int slots = he->slotCount();
  // Builds a tensor that has the given tile sizes and original sizes, with one ciphertext per used
  // tile holding 1.0; only the shape is checked.
  auto make = [&](const std::vector<int>& tileSizes,
                  const std::vector<int>& sizes) {
    TTShape s(tileSizes);
    s.setOriginalSizes(sizes, false);
    std::vector<CTile> tiles;
    for (int i = 0; i < s.getNumUsedTiles(); ++i)
      tiles.push_back(encrypt(*he, {1.0}));
    return CTileTensor::internalCreateFromCTileVector(*he, s, tiles);
  };
  // Each shape differs from n x n x 1 with tile sizes [1, 1, slots]. In turn: 3 x 4 entries, a
  // second dimension tiled by 2, a fourth dimension, a last dimension of size 2, and a 2-D tensor.
  const std::vector<CTileTensor> bad = {
    make({1, 1, slots}, {3, 4, 1}),
    make({1, 2, slots / 2}, {2, 2, 1}),
    make({1, 1, slots / 2, 2}, {2, 2, 1, 1}),
    make({1, 1, slots}, {3, 3, 2}),
    make({1, slots}, {1, 1}),
  };
  for (const CTileTensor& m : bad)
    EXPECT_EQ(errorOf([&] { DeterminantCalculator dc(*he, m); }),
              "Determinants are only computed for square matrices.")
      << m.getShape().toString(VERBOSITY_REGULAR);
}

TEST(DeterminantCalculatorTest, NextActiveAndIds)
{
  // nextActive(f, i) returns the first true index at or after i, or -1. With f = {false, true,
  // false} this gives 1 from 0 and from 1, and -1 from 2 and from 7, which is beyond the vector.
  const std::vector<bool> f = {false, true, false};
  EXPECT_EQ(DeterminantCalculator::nextActive(f, 0), 1);
  EXPECT_EQ(DeterminantCalculator::nextActive(f, 1), 1);
  EXPECT_EQ(DeterminantCalculator::nextActive(f, 2), -1);
  EXPECT_EQ(DeterminantCalculator::nextActive(f, 7), -1);

  // n may not exceed the length of either flag vector.
  EXPECT_EQ(errorOf([] { Id id(3, {true, true}, {true, true, true}); }),
            "n is greater than the number of vector elements");
  EXPECT_EQ(errorOf([] { Id id(3, {true, true, true}, {true}); }),
            "n is greater than the number of vector elements");

  // The cases fit an order that compares n first, then rows, then cols, each vector
  // lexicographically with false before true. So a comes before big whatever its flags, and b
  // comes before c because their rows tie.
  DeterminantCalculator::SubMatrixIdCompare less;
  const Id a(1, {false, true}, {true, false});
  const Id b(1, {true, false}, {false, true});
  const Id c(1, {true, false}, {true, false});
  const Id big(2, {false, false}, {false, false});
  EXPECT_TRUE(less(a, b));
  EXPECT_FALSE(less(b, a));
  EXPECT_TRUE(less(b, c));
  EXPECT_FALSE(less(c, c));
  EXPECT_TRUE(less(a, big));
  const Id longer(1, {true, false, false}, {true, false, false});
  // Ids of equal n but different vector lengths cannot be compared and raise an error.
  EXPECT_EQ(errorOf([&] { less(a, longer); }),
            "unexpected sub-matrix ids with different sizes");

  std::ostringstream out;
  b.debugPrint("ignored", VERBOSITY_REGULAR, out);
  // The title is ignored; N is the flag-vector length, and the rows and columns are printed as 1
  // and 0. At VERBOSITY_NONE nothing is printed.
  EXPECT_EQ(out.str(), "n=1 N=2\nR[ 1 0 ]\nC[ 0 1 ]\n");
  std::ostringstream none;
  b.debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}
