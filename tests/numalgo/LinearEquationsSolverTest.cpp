/*
 * Tests LinearEquationsSolver on the mockup context, with one system per slot: A is packed as n x
 * n x 1 by encryptMatrices and b as n x 1 by encryptVectors. solve works through det(A)^2 and an
 * inverse that holds only inside [lowerBound, upperBound], so the tests set or move these bounds
 * on purpose. Outside the bounds a plain run gives a wrong answer silently, while a verbose run
 * reports the value and leaves the output unset. Other tests check that arguments are validated
 * before any multiplication, that replaceColumn substitutes b as in Cramer's rule, that bad
 * layouts are refused, and what is printed.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "NumAlgoTestUtils.h"
#include "hebase/mockup/RunStats.h"
#include "math/LinearEquationsSolver.h"

using namespace tilecrypt;
using namespace tilecrypt::numalgo_test;

namespace {

/// Slot s of tile i of x, for each i.
std::vector<double> slotOf(const CTileTensor& x, int s)
{
  // Reads slot s of each used tile in flat order. Since each tile holds one entry of every slot's
  // system, the result is system s's vector.
  std::vector<double> res;
  for (int i = 0; i < x.getShape().getNumUsedTiles(); ++i)
    res.push_back(decrypt(x.getTileByFlatIndex(i)).at(s));
  return res;
}

} // namespace

// One random system per slot, orders 1 to 4, against Gaussian elimination.
TEST(LinearEquationsSolverTest, MatchesDoubleSolutionsSlotBySlot)
{
  auto he = makeMockup();
  std::mt19937 gen(11);
  for (int n = 1; n <= 4; ++n) {
    std::vector<Matrix> as;
    std::vector<std::vector<double>> bs;
    // lo and hi track the smallest and largest det(A)^2 over all slots. The bounds 0.9*lo and
    // 1.1*hi then put every slot's value inside the inverse interval.
    double lo = 1e300;
    double hi = 0;
    for (int s = 0; s < he->slotCount(); ++s) {
      // Diagonally dominant, so that det(A)^2 stays well inside the bounds.
      Matrix a = randomMatrix(gen, n, -0.3, 0.3);
      for (int i = 0; i < n; ++i)
        a[i][i] += 1.2;
      as.push_back(a);
      std::vector<double> b(n);
      for (double& v : b)
        v = std::uniform_real_distribution<double>(-2, 2)(gen);
      bs.push_back(b);
      const double d2 = determinant(a) * determinant(a);
      lo = std::min(lo, d2);
      hi = std::max(hi, d2);
    }
    const CTileTensor a = encryptMatrices(*he, as);
    const CTileTensor b = encryptVectors(*he, bs);
    LinearEquationsSolver solver(*he, a, b);
    EXPECT_EQ(solver.numUnknowns, n);
    solver.lowerBound = 0.9 * lo;
    solver.upperBound = 1.1 * hi;
    CTileTensor x(*he);
    solver.solve(x);
    // The solution's logical shape is n x 1, the same as b.
    EXPECT_EQ(x.getShape().getOriginalSizes(), std::vector<int>({n, 1}));
    for (int s = 0; s < he->slotCount(); ++s) {
      const std::vector<double> want = solve(as[s], bs[s]);
      const std::vector<double> got = slotOf(x, s);
      for (int i = 0; i < n; ++i)
        ASSERT_NEAR(got[i], want[i], 1e-6)
          << "order " << n << " slot " << s << " unknown " << i;
    }
  }
}

// n = 1: c a / a^2.
TEST(LinearEquationsSolverTest, SingleEquation)
{
  auto he = makeMockup();
  // With a = 2 and b = 3: 3*2 / 2^2 = 1.5.
  const CTileTensor a = encryptMatrices(*he, {{{2.0}}});
  const CTileTensor b = encryptVectors(*he, {{3.0}});
  LinearEquationsSolver solver(*he, a, b);
  CTileTensor x(*he);
  solver.solve(x);
  EXPECT_NEAR(slotOf(x, 0)[0], 1.5, 1e-9);
}

// det(A) = 5: det(A)^2 = 25 lies above the default upper bound 10. Without
// the debugging run the result is not the solution; on a debugging run the
// domain violation is reported and the result is left as it was; with the
// bound raised the solution is found.
TEST(LinearEquationsSolverTest, DeterminantOutsideTheInverseDomain)
{
  auto he = makeMockup();
  // det = 2*3 - 1*1 = 5. By substitution x0 = (3*3 - 1*5) / 5 = 0.8 and x1 = (2*5 - 3*1) / 5 =
  // 1.4.
  const CTileTensor a = encryptMatrices(*he, {{{2, 1}, {1, 3}}});
  const CTileTensor b = encryptVectors(*he, {{3, 5}});
  LinearEquationsSolver solver(*he, a, b);

  CTileTensor x(*he);
  solver.solve(x);
  const std::vector<double> wrong = slotOf(x, 0);
  // The summed deviation from (0.8, 1.4) must exceed 0.1; no tighter claim is made about the
  // out-of-range result.
  EXPECT_GT(std::abs(wrong[0] - 0.8) + std::abs(wrong[1] - 1.4), 0.1);

  solver.verbose = 1;
  CTileTensor untouched(*he);
  testing::internal::CaptureStdout();
  // With verbose set, solve decrypts det(A)^2, finds it outside the bounds and throws. Stdout is
  // captured so that the progress printing stays out of the test log.
  const std::string msg = errorOf([&] { solver.solve(untouched); });
  testing::internal::GetCapturedStdout();
  EXPECT_NE(msg.find("det(A)^2 = 25"), std::string::npos) << msg;
  EXPECT_NE(msg.find("outside [0.001, 10]"), std::string::npos) << msg;
  EXPECT_FALSE(untouched.getShape().getNumDims() > 0);

  solver.verbose = 0;
  // Raising the upper bound to 30 puts 25 inside the interval, so the same solver now succeeds.
  solver.upperBound = 30;
  solver.solve(x);
  const std::vector<double> right = slotOf(x, 0);
  EXPECT_NEAR(right[0], 0.8, 1e-6);
  EXPECT_NEAR(right[1], 1.4, 1e-6);
}

TEST(LinearEquationsSolverTest, BoundsAndIterationsCheckedFirst)
{
  auto he = makeMockup();
  const CTileTensor a = encryptMatrices(*he, {{{2, 1}, {1, 3}}});
  const CTileTensor b = encryptVectors(*he, {{3, 5}});
  LinearEquationsSolver solver(*he, a, b);
  CTileTensor x(*he);
  // The three calls fail on a negative lower bound, a lower bound of 20 above the default upper
  // bound of 10, and a negative iteration count. The zero multiplication count shows that each
  // check comes before any homomorphic work.
  he->startOperationCountTrack();
  solver.lowerBound = -1;
  EXPECT_THROW(solver.solve(x), std::invalid_argument);
  solver.lowerBound = 20;
  EXPECT_THROW(solver.solve(x), std::invalid_argument);
  solver.lowerBound = 0.001;
  solver.numIterations = -1;
  EXPECT_THROW(solver.solve(x), std::invalid_argument);
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW), 0);
  he->stopOperationCountTrack();
  EXPECT_EQ(x.getShape().getNumDims(), 0);
}

TEST(LinearEquationsSolverTest, ReplaceColumn)
{
  auto he = makeMockup();
  const CTileTensor a = encryptMatrices(*he, {{{1, 2}, {3, 4}}});
  const CTileTensor b = encryptVectors(*he, {{5, 6}});
  LinearEquationsSolver solver(*he, a, b);
  CTileTensor r(*he);
  // Column 0 of [[1, 2], [3, 4]] replaced by b = (5, 6) gives [[5, 2], [6, 4]], read in tile order
  // as 5, 6, 2, 4.
  solver.replaceColumn(r, 0);
  // Tiles in first-dimension-fastest order: (0,0), (1,0), (0,1), (1,1).
  EXPECT_EQ(slotOf(r, 0), std::vector<double>({5, 6, 2, 4}));
  solver.replaceColumn(r, 1);
  EXPECT_EQ(slotOf(r, 0), std::vector<double>({1, 3, 5, 6}));
  // The slot dimension of the result is marked as having unknown unused slots.
  EXPECT_TRUE(r.getShape().getDim(2).getAreUnusedSlotsUnknown());
  // The column index must lie in [0, n).
  EXPECT_THROW(solver.replaceColumn(r, 2), std::invalid_argument);
  EXPECT_THROW(solver.replaceColumn(r, -1), std::invalid_argument);
}

TEST(LinearEquationsSolverTest, RefusesWrongLayouts)
{
  auto he = makeMockup();
  const int slots = he->slotCount();
  auto make = [&](const std::vector<int>& tileSizes,
                  const std::vector<int>& sizes) {
    TTShape s(tileSizes);
    s.setOriginalSizes(sizes, false);
    std::vector<CTile> tiles;
    for (int i = 0; i < s.getNumUsedTiles(); ++i)
      tiles.push_back(encrypt(*he, {1.0}));
    return CTileTensor::internalCreateFromCTileVector(*he, s, tiles);
  };
  // a and b are valid 2 x 2 x 1 and 2 x 1 tensors; each case below swaps one of them for a bad
  // layout.
  const CTileTensor a = make({1, 1, slots}, {2, 2, 1});
  const CTileTensor b = make({1, slots}, {2, 1});
  EXPECT_EQ(errorOf([&] {
              LinearEquationsSolver s(*he, make({1, 1, slots}, {2, 3, 1}), b);
            }),
            "expecting lhs tensor to be of shape nxnx1");
  EXPECT_EQ(errorOf([&] {
              LinearEquationsSolver s(*he, make({1, slots}, {2, 2}), b);
            }),
            "expecting lhs tensor to be of shape nxnx1");
  EXPECT_EQ(errorOf([&] {
              LinearEquationsSolver s(*he, a, make({2, slots / 2}, {2, 1}));
            }),
            "expecting rhs tensor to be of shape nx1");
  EXPECT_EQ(errorOf([&] {
              // A b with 3 rows against a 2 x 2 A is reported with the lhs message.
              LinearEquationsSolver s(*he, a, make({1, slots}, {3, 1}));
            }),
            "expecting lhs tensor to be of shape nxnx1");
  // An empty tensor as the right-hand side is refused.
  EXPECT_THROW(LinearEquationsSolver(*he, a, CTileTensor(*he)),
               std::invalid_argument);
}

TEST(LinearEquationsSolverTest, QuietUnlessVerbose)
{
  auto he = makeMockup();
  const CTileTensor a = encryptMatrices(*he, {{{2, 1}, {1, 3}}});
  const CTileTensor b = encryptVectors(*he, {{3, 5}});
  LinearEquationsSolver solver(*he, a, b);
  solver.upperBound = 30;
  CTileTensor x(*he);
  // The upper bound of 30 lets solve succeed, so at the default verbose level of 0 the captured
  // output must be empty.
  testing::internal::CaptureStdout();
  solver.solve(x);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  solver.verbose = 1;
  testing::internal::CaptureStdout();
  solver.solve(x);
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 checks only that the output starts with the header and LHS label.
  EXPECT_EQ(out.rfind("Solving a system of 2 equations with 2 unknowns\nLHS=",
                      0),
            0u)
    << out;

  std::ostringstream title;
  // At VERBOSITY_REGULAR debugPrint writes only this title line.
  solver.debugPrint("t", VERBOSITY_REGULAR, title);
  EXPECT_EQ(title.str(), "LinearEquationSolver t:\n");
}
