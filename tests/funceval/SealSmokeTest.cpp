/*
 * Runs every evaluation strategy and two approximations against a real SEAL CKKS context. The
 * context is created once and shared by all tests. Each strategy must stay within 1e-3 of double
 * evaluation over all slots, and the levels it consumes must equal getPolyEvalMulDepth's
 * prediction. sigmoid3InPlace and reluBySign15 are checked against their reference functions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "FuncEvalTestUtils.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/FunctionEvaluator.h"

using namespace tilecrypt;
using namespace tilecrypt::funceval_test;

namespace {

// Degree 1024 (512 slots), insecure, 40-bit scale, no rotation keys.
SealCkksContext& sealContext()
{
  // The static lambda builds the context on first use only, so every test in this binary shares
  // one key set.
  static std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    // Rotation and conjugation support are switched off, since nothing here needs those keys.
    HeConfigRequirement req = HeConfigRequirement::insecure(512, 10, 40, 10);
    req.publicFunctions.rotate = NO_ROTATIONS;
    req.publicFunctions.conjugate = CONJUGATION_SUPPORT_FALSE;
    c->init(req);
    return c;
  }();
  return *he;
}

class SealSmokeTest : public ::testing::TestWithParam<EvalType>
{
};

} // namespace

TEST_P(SealSmokeTest, PolynomialEvaluation)
{
  SealCkksContext& he = sealContext();
  FunctionEvaluator fe(he, VERBOSITY_NONE);
  std::vector<double> xs = grid(-1, 1, he.slotCount());
  const std::vector<std::vector<double>> polys = {
    {0.25, -1.5, 0.5, 0.75, 0, -0.3, 0.1, 0.2},
    {2, 3, 1}, // a saved polynomial under NUMERICAL_STABILITY
    {0.25, 1, 0.5, -0.3}, // a linear coefficient of exactly 1
  };
  for (const auto& coefs : polys) {
    CTile x = encrypt(he, xs);
    // The top chain index is read from a fresh encryption, so the depth check does not depend on
    // the context's parameters.
    int top = x.getChainIndex();
    fe.polyEvalInPlace(x, coefs, GetParam());
    EXPECT_LT(maxError(decrypt(x), xs,
                       [&](double v) { return evalPoly(coefs, v); }),
              1e-3);
    EXPECT_EQ(top - x.getChainIndex(),
              FunctionEvaluator::getPolyEvalMulDepth(coefs, GetParam()));
  }
}

// Runs the polynomial test once for each of the four strategies.
INSTANTIATE_TEST_SUITE_P(Strategies,
                         SealSmokeTest,
                         ::testing::Values(PATERSONSTOCKMAYER, EFFICIENT_POWERS,
                                           MIN_DEPTH, NUMERICAL_STABILITY));

TEST(SealApproxSmokeTest, SignSigmoidAndRelu)
{
  SealCkksContext& he = sealContext();
  FunctionEvaluator fe(he, VERBOSITY_NONE);
  std::vector<double> xs = grid(-1, 1, he.slotCount());

  CTile x = encrypt(he, xs);
  fe.sigmoid3InPlace(x);
  EXPECT_LT(maxError(decrypt(x), xs,
                     [](double v) {
                       // The reference is the sig3Coeffs polynomial evaluated at v / 8.
                       return evalPoly(FunctionEvaluator::sig3Coeffs, v / 8);
                     }),
            1e-3);

  x = encrypt(he, xs);
  fe.reluBySign15(x, 1);
  // The ReLU approximation is held to a looser bound than the polynomials.
  EXPECT_LT(maxError(decrypt(x), xs, [](double v) { return std::max(v, 0.0); }),
            5e-3);
}
