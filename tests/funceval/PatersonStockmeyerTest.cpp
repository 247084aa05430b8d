/*
 * Tests the Paterson–Stockmeyer evaluator and PolyRootsSaver on an 8-slot mockup context. The
 * evaluator is checked in four ways. Its split parameters k and m must match a table per degree.
 * Its results must match double evaluation within tight bounds, and each result must land at the
 * expected chain index. A polynomial whose leading coefficient cancels in the recursion must be
 * refused before any ciphertext operation is counted. PolyRootsSaver is checked for normalisation,
 * the coefficient/root count rule and scale-tolerant comparison.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "FuncEvalTestUtils.h"
#include "hebase/mockup/RunStats.h"
#include "math/FunctionEvaluator.h"
#include "math/PatersonStockmeyerHe.h"
#include "math/PolyRootsSaver.h"

using namespace tilecrypt;
using namespace tilecrypt::funceval_test;

namespace {

// Sums the counts of every RunStats operation type, so a zero total proves nothing was computed;
// the counts are only meaningful after startOperationCountTrack.
int totalOperations(const MockupContext& he)
{
  int total = 0;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    total += he.getRunStats()->getOperationCount(
      static_cast<RunStats::OperationType>(op));
  return total;
}

class PatersonStockmeyerTest : public ::testing::Test
{
protected:
  static constexpr int SLOTS = 8;
  std::shared_ptr<MockupContext> he = makeMockup(SLOTS, 30);
  std::vector<double> xs = grid(-1.5, 1.5, SLOTS);

  // Each call encrypts the grid afresh at chain index 25, so later checks can compare a source
  // tile against xs to show it was not modified.
  CTile x() { return encrypt(*he, xs, 25); }
};

} // namespace

TEST_F(PatersonStockmeyerTest, Parameters)
{
  struct Case
  {
    int n, k, m;
  };
  // Expected (degree, k, m) triples; for example degree 27 must give k = 4 and m = 3.
  for (Case c : {Case{2, 1, 2}, Case{3, 1, 2}, Case{8, 2, 3}, Case{27, 4, 3}}) {
    int k = PatersonStockmeyerHe::chooseK(c.n);
    EXPECT_EQ(k, c.k) << c.n;
    EXPECT_EQ(PatersonStockmeyerHe::chooseM(c.n, k), c.m) << c.n;
  }
}

TEST_F(PatersonStockmeyerTest, SmallPolynomials)
{
  PatersonStockmeyerHe ps(*he);
  CTile src = x();
  auto check = [&](const std::vector<double>& coefs) {
    CTile r = ps.sp(src, coefs);
    EXPECT_LT(maxError(decrypt(r), xs,
                       [&](double v) { return evalPoly(coefs, v); }),
              1e-10);
    return r;
  };
  // A linear polynomial costs one level: 25 to 24.
  EXPECT_EQ(check({0.5, -2.5}).getChainIndex(), 24);
  // The 1e-11 term is below the zero threshold (see the {1e-12, 1e-11} case below), so this is
  // evaluated as the constant 0.5 with no level consumed; the dropped 1e-11 * 1.5 stays within the
  // 1e-10 bound.
  CTile constant = check({0.5, 1e-11});
  EXPECT_EQ(constant.getChainIndex(), 25);
  check({0, 0, 1});
  check({0, 0, 0, 1});
  check({1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(decrypt(src), xs);

  std::string err = errorOf([&] { ps.sp(src, {1e-12, 1e-11}); });
  // rfind with position 0 tests for a prefix; the threshold value follows in the message.
  EXPECT_EQ(err.rfind("Can't evaluate a zero polynomial (all coefficients are "
                      "smaller than ", 0),
            0u);
  EXPECT_FALSE(errorOf([&] { ps.sp(src, {}); }).empty());

  // Horner's rule, a reference evaluation.
  CTile h = ps.horner(src, {1, -1, 0.5});
  EXPECT_LT(maxError(decrypt(h), xs,
                     [](double v) { return evalPoly({1, -1, 0.5}, v); }),
            1e-12);
  // Horner on this degree-2 polynomial ends three levels down: 25 to 22.
  EXPECT_EQ(h.getChainIndex(), 22);
}

// When the degree equals k (2^m - 1) the recursion adds 1 to the leading
// coefficient at every level; a leading coefficient that cancels there is
// refused before any ciphertext operation.
TEST_F(PatersonStockmeyerTest, VanishingSplitIsRefusedUpFront)
{
  CTile src = x();
  CTile y = x();
  he->startOperationCountTrack();
  PatersonStockmeyerHe ps(*he);
  FunctionEvaluator fe(*he, VERBOSITY_NONE);

  // Twenty-two coefficients give degree 21; only the leading coefficient is varied.
  std::vector<double> p21(22, 0.25);
  for (double lead : {-1.0, -2.0, -3.0}) {
    p21.back() = lead;
    EXPECT_THROW(ps.sp(src, p21), std::invalid_argument) << lead;
  }
  EXPECT_THROW(ps.sp(src, {1, 2, 3, -1}), std::invalid_argument);
  EXPECT_THROW(ps.sp(src, {1, 2, 3, 4, 5, 6, -1}), std::invalid_argument);
  EXPECT_THROW(fe.polyEvalInPlace(y, {1, 2, 3, -1}, PATERSONSTOCKMAYER),
               std::invalid_argument);
  // Tracking started before the refused calls, so all of them, including the one through
  // FunctionEvaluator, performed zero operations.
  EXPECT_EQ(totalOperations(*he), 0);
  EXPECT_EQ(decrypt(y), xs);

  // The other strategies evaluate it, and so does PS for other leads.
  fe.polyEvalInPlace(y, {1, 2, 3, -1}, MIN_DEPTH);
  EXPECT_LT(maxError(decrypt(y), xs,
                     [](double v) { return evalPoly({1, 2, 3, -1}, v); }),
            1e-10);
  for (double lead : {-0.5, -4.0, 2.0}) {
    p21.back() = lead;
    CTile r = ps.sp(src, p21);
    // The bound is looser because x^21 reaches about 4988 at |x| = 1.5.
    EXPECT_LT(maxError(decrypt(r), xs,
                       [&](double v) { return evalPoly(p21, v); }),
              1e-6);
  }
}

TEST(PolyRootsSaverTest, NormalisesAndCompares)
{
  // Coefficients are divided by the leading one: {2, 4, 2} becomes {1, 2, 1}.
  PolyRootsSaver p({2, 4, 2}, {{-1, 0}, {-1, 0}});
  EXPECT_EQ(p.getCoefs(), std::vector<double>({1, 2, 1}));
  EXPECT_EQ(errorOf([] { PolyRootsSaver({2, 4, 2}, {{-1, 0}}); }),
            "Can not create PolyRootsSaver: The number of coefficients should "
            "be greater by one than the number of roots. 3 coefficients are "
            "given, while 1 roots are given.");
  // A zero leading coefficient is rejected.
  EXPECT_THROW(PolyRootsSaver({2, 4, 0}, {{-1, 0}, {-1, 0}}),
               std::invalid_argument);

  const PolyRootsSaver& first = FunctionEvaluator::savedPolynomials.at(0);
  EXPECT_EQ(first.getCoefs(), std::vector<double>({2, 3, 1}));
  // isEqual accepts a scalar multiple, here twice the stored coefficients, but rejects a 0.02
  // change in a coefficient, a different length or a zeroed leading coefficient at tolerance 0.01.
  EXPECT_TRUE(first.isEqual({4, 6, 2}, 0.01));
  EXPECT_FALSE(first.isEqual({2, 3.02, 1}, 0.01));
  EXPECT_FALSE(first.isEqual({2, 3, 1, 0}, 0.01));
  EXPECT_FALSE(first.isEqual({2, 3, 0}, 0.01));
  EXPECT_TRUE(PolyRootsSaver().isEqual({}, 0.01));
}
