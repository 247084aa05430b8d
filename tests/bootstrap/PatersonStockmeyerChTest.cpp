/*
 * Tests PatersonStockmeyerChHe, which evaluates a polynomial given in the Chebyshev basis on a
 * ciphertext by splitting it into baby steps and giant steps. Coefficients are declared with
 * precompute(count, x) and evaluated with eval(coefs), or both happen in one call with eval(coefs,
 * x). Results are compared with fixture values, with getDepth, across thread counts, and after
 * refused calls. The static helpers chooseK, chooseM, t_div and add_coef are checked directly.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <stdexcept>

#include "BootstrapTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace tilecrypt {
namespace {

using namespace boottest;
using Poly = PatersonStockmeyerChHe::Poly;

SealBootstrapUtils& utils()
{
  // A single utilities object on the mockup context is built on first use and shared by every
  // test.
  static SealBootstrapUtils u(mockup(), BootstrapConfig(), 1ULL << 40);
  return u;
}

CTile encrypt(const std::vector<double>& v, int chainIndex)
{
  CTile c(mockup());
  Encoder(mockup()).encodeEncrypt(c, v, chainIndex);
  return c;
}

TEST(PatersonStockmeyerChTest, splitChoice)
{
  struct Case {
    int degree, k, m;
  } cases[] = {{1, 1, 1}, {2, 1, 2}, {7, 2, 3}, {15, 3, 3}, {59, 5, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(PatersonStockmeyerChHe::chooseK(c.degree), c.k) << c.degree;
    EXPECT_EQ(PatersonStockmeyerChHe::chooseM(c.degree, c.k), c.m) << c.degree;
  }
}

TEST(PatersonStockmeyerChTest, matchesChebvalAndConsumesItsDepth)
{
  const int slots = mockup().slotCount();
  for (const Case& c : fixture().cheb) {
    const int top = 30;
    CTile x = encrypt(spread(c.points, slots), top);
    PatersonStockmeyerChHe ps(mockup(), utils());
    // precompute takes the coefficient count, which every later eval must match.
    ps.precompute(static_cast<int>(c.coefs.size()), x);
    CTile res = ps.eval(c.coefs);
    std::vector<double> got = Encoder(mockup()).decryptDecodeDouble(res);
    for (int i = 0; i < slots; ++i)
      EXPECT_NEAR(got[i], static_cast<double>(c.values[i % c.values.size()]), 1e-9)
        << "degree " << c.header[0] << " slot " << i;
    // The chain indexes consumed must equal getDepth for the same coefficients.
    EXPECT_EQ(top - res.getChainIndex(),
              PatersonStockmeyerChHe::getDepth(c.coefs))
      << "degree " << c.header[0];
    // The one-call form gives the same.
    PatersonStockmeyerChHe once(mockup(), utils());
    std::vector<double> again =
      Encoder(mockup()).decryptDecodeDouble(once.eval(c.coefs, x));
    // Exact equality is required, since both forms must produce identical decrypted values.
    EXPECT_EQ(again, got);
  }
}

TEST(PatersonStockmeyerChTest, concurrentHalvesGiveTheSequentialResult)
{
  // Index 4 must be the degree 15 case, which the next line asserts.
  const Case& c = fixture().cheb.at(4); // degree 15: k = 3, m = 3
  ASSERT_EQ(c.header[0], "15");
  CTile x = encrypt(spread(c.points, mockup().slotCount()), 20);
  // The thread count is restored afterwards so that other tests keep their setting.
  auto run = [&](int threads) {
    const int old = omp_get_max_threads();
    omp_set_num_threads(threads);
    PatersonStockmeyerChHe ps(mockup(), utils());
    CTile r = ps.eval(c.coefs, x);
    omp_set_num_threads(old);
    return Encoder(mockup()).decryptDecodeComplex(r);
  };
  // Complex values are compared exactly, so the parallel run must reproduce the single-thread
  // result bit for bit.
  EXPECT_EQ(run(1), run(4));
}

TEST(PatersonStockmeyerChTest, refusalsLeaveTheEvaluatorAsItWas)
{
  CTile x = encrypt({0.5, -0.25}, 20);
  PatersonStockmeyerChHe ps(mockup(), utils());
  // A count of 1 is refused, while 4 is accepted.
  EXPECT_THROW(ps.precompute(1, x), std::invalid_argument);
  ps.precompute(4, x);
  const Poly good = {0.1L, 0.2L, 0.3L, 0.4L};
  const std::vector<double> before =
    Encoder(mockup()).decryptDecodeDouble(ps.eval(good));
  // Three or five coefficients against the declared four throw, and good still evaluates to the
  // same values afterwards.
  for (const Poly& wrong : {Poly{1, 2, 3}, Poly{1, 2, 3, 4, 5}}) {
    try {
      ps.eval(wrong);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "number of coefficients is different from the "
                             "value declared in precompute method.");
    }
  }
  // Degree 1 with c1 = -1: the added T_1 cancels the leading coefficient
  // that the second division divides by.
  EXPECT_THROW(ps.eval(Poly{0.5L, -1.0L}, x), std::invalid_argument);
  // A constant or empty polynomial is refused.
  EXPECT_THROW(ps.eval(Poly{0.5L}, x), std::runtime_error);
  EXPECT_THROW(ps.eval(Poly{}, x), std::runtime_error);
  EXPECT_EQ(Encoder(mockup()).decryptDecodeDouble(ps.eval(good)), before);
  // The split from precompute(4) survives the refused calls: baby step degree 1 and two giant
  // steps.
  EXPECT_EQ(ps.getBabyStepDegree(), 1);
  EXPECT_EQ(ps.getNumGiantSteps(), 2);
  // Degree 1 evaluates to c0 + c1 x.
  std::vector<double> lin =
    Encoder(mockup()).decryptDecodeDouble(ps.eval(Poly{0.5L, 2.0L}, x));
  EXPECT_NEAR(lin[0], 1.5, 1e-12);
  EXPECT_NEAR(lin[1], 0.0, 1e-12);
}

TEST(PatersonStockmeyerChTest, longDivisionAndTerms)
{
  // (T_2 + 3 T_1 + 1) / T_1 = 2 T_1 + 3, remainder 0: T_1 T_1 = (T_2 + T_0) / 2.
  auto qr = PatersonStockmeyerChHe::t_div({1, 3, 1}, {0, 1});
  // The quotient is ordered lowest first: 3 + 2 T_1.
  EXPECT_EQ(qr.first, (Poly{3, 2}));
  EXPECT_EQ(qr.second, (Poly{0}));
  // A one-coefficient divisor divides; equal lengths do not double.
  qr = PatersonStockmeyerChHe::t_div({2, 4, 6}, {2});
  EXPECT_EQ(qr.first, (Poly{1, 2, 3}));
  EXPECT_TRUE(qr.second.empty());
  qr = PatersonStockmeyerChHe::t_div({1, 2}, {1, 2});
  EXPECT_EQ(qr.first, (Poly{1}));
  EXPECT_EQ(qr.second, (Poly{0}));
  // add_coef adds at index 1, giving 2 + 3 = 5, and pads with zeros past the end, so index 3 of
  // {1} becomes -1.
  EXPECT_EQ(PatersonStockmeyerChHe::add_coef({1, 2}, 1, 3), (Poly{1, 5}));
  EXPECT_EQ(PatersonStockmeyerChHe::add_coef({1}, 3, -1), (Poly{1, 0, 0, -1}));
}

} // namespace
} // namespace tilecrypt
