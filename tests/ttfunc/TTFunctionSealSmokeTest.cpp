// A smoke run of the tile-tensor function evaluator under real CKKS.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "TtFuncTestUtils.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/TTFunctionEvaluator.h"

using namespace tilecrypt;
using namespace tilecrypt::ttfunc_test;

TEST(TTFunctionSealSmokeTest, PolynomialSignAndConstant)
{
  // Degree 1024 (512 slots), insecure, 40-bit scale, no rotation keys.
  SealCkksContext he;
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 10, 40, 10);
  req.publicFunctions.rotate = NO_ROTATIONS;
  req.publicFunctions.conjugate = CONJUGATION_SUPPORT_FALSE;
  he.init(req);
  // Depths are measured from the real top chain index rather than from a fixed constant.
  const int top = he.getTopChainIndex();
  TTFunctionEvaluator ev(he);

  // Four tiles, with unused slots in both dimensions.
  const TTShape shape = shapeOf({TTDim(20, 16), TTDim(40, 32)});
  const DoubleTensor xs = valuesIn({20, 40}, -1, 1);

  const std::vector<double> cubic = {0.3, -1.2, 0.5, 0.8};
  CTileTensor t = encrypt(he, shape, xs);
  ev.polyEvalInPlace(t, cubic, MIN_DEPTH);
  EXPECT_LT(maxError(decrypt(t), xs,
                     [&](double x) { return evalPoly(cubic, x); }),
            1e-3);
  // Under real CKKS the spent depth must match the predicted depth exactly.
  EXPECT_EQ(top - t.getChainIndex(),
            FunctionEvaluator::getPolyEvalMulDepth(cubic, MIN_DEPTH));
  EXPECT_NO_THROW(t.assertIntegrity(1e-3));

  t = encrypt(he, shape, xs);
  ev.signInPlace(t, 1, 1, 2, true);
  EXPECT_LT(maxError(decrypt(t), xs,
                     [](double x) { return f3(g3(x / 2)) / 2 + 0.5; }),
            1e-3);
  // This sign configuration costs 7 levels and leaves the unused slots marked as unknown, unlike
  // the polynomial result above.
  EXPECT_EQ(top - t.getChainIndex(), 7);
  EXPECT_TRUE(t.getShape().containsUnknownUnusedSlots());

  t = encrypt(he, shape, xs);
  // A power of 0 yields the constant 1 without spending a level.
  ev.powInPlace(t, 0);
  EXPECT_LT(maxError(decrypt(t), xs, [](double) { return 1.0; }), 1e-3);
  EXPECT_EQ(t.getChainIndex(), top);
  EXPECT_NO_THROW(t.assertIntegrity(1e-3));
}
