/*
 * Smoke tests that run the determinant, the linear equations solver, bitwise comparison and linear
 * regression on a real SEAL CKKS context. Each decrypted result is compared with a double
 * reference from NumAlgoTestUtils, with tolerances suited to CKKS noise. sealContext builds one
 * 512-slot context on first use, and every test shares it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "NumAlgoTestUtils.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/DeterminantCalculator.h"
#include "math/DoubleTensor.h"
#include "math/LinearEquationsSolver.h"
#include "math/LinearRegressionEstimator.h"
#include "math/SQLUtils.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;
using namespace tilecrypt::numalgo_test;

namespace {

// 512 slots, insecure, 40-bit scale, a chain deep enough for the fits.
SealCkksContext& sealContext()
{
  // A function-local static is initialised once, on the first call, so key generation happens once
  // for all tests.
  static std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    c->init(HeConfigRequirement::insecure(512, 20, 40, 10));
    return c;
  }();
  return *he;
}

double firstValue(const CTileTensor& t)
{
  // Decrypts the whole tensor and keeps only its first element.
  return TTEncoder(t.getHeContext()).decryptDecodeDouble(t).data()[0];
}

} // namespace

TEST(NumAlgoSealSmokeTest, DeterminantAndSolver)
{
  SealCkksContext& he = sealContext();
  std::mt19937 gen(1);
  std::vector<Matrix> as;
  std::vector<std::vector<double>> bs;
  // Eight 3-by-3 systems, one per slot of the batched tile tensors.
  for (int s = 0; s < 8; ++s) {
    Matrix a = randomMatrix(gen, 3, -0.3, 0.3);
    for (int i = 0; i < 3; ++i)
      a[i][i] += 1.2;
    as.push_back(a);
    // b is the first row of a fresh random matrix, entries in [-1, 1].
    bs.push_back(randomMatrix(gen, 3, -1, 1)[0]);
  }
  const CTileTensor a = encryptMatrices(he, as);
  const CTileTensor b = encryptVectors(he, bs);

  CTile det(he);
  DeterminantCalculator(he, a).calcDeterminant(det);
  const std::vector<double> d = decrypt(det);
  for (int s = 0; s < 8; ++s)
    EXPECT_NEAR(d[s], determinant(as[s]), 1e-4) << s;

  LinearEquationsSolver solver(he, a, b);
  solver.lowerBound = 0.5;
  solver.upperBound = 8;
  solver.numIterations = 8;
  CTileTensor x(he);
  solver.solve(x);
  for (int s = 0; s < 8; ++s) {
    const std::vector<double> want = solve(as[s], bs[s]);
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(decrypt(x.getTileByFlatIndex(i))[s], want[i], 1e-3)
        << "slot " << s << " unknown " << i;
  }
}

TEST(NumAlgoSealSmokeTest, BitwiseComparison)
{
  SealCkksContext& he = sealContext();
  SQLUtils sql(he);
  // Every pair of 3-bit numbers: a = s mod 8, c = s / 8.
  std::vector<CTile> a, notC;
  for (int i = 0; i < 3; ++i) {
    std::vector<double> av, nc;
    // Only 64 of the 512 slots are used: slot s pairs a = s mod 8 with c = s / 8.
    for (int s = 0; s < 64; ++s) {
      av.push_back(((s % 8) >> i) & 1);
      nc.push_back(1 - (((s / 8) >> i) & 1));
    }
    a.push_back(encrypt(he, av));
    notC.push_back(encrypt(he, nc));
  }
  const std::vector<double> gt =
    decrypt(sql.bitwiseCompareOptimized(a, notC, IS_GREATER, false));
  // The inverse flag tells isEqual that the second operand holds complemented bits.
  const std::vector<double> eq = decrypt(sql.isEqual(a, notC, true));
  for (int s = 0; s < 64; ++s) {
    EXPECT_NEAR(gt[s], s % 8 > s / 8 ? 1 : 0, 1e-3) << s;
    EXPECT_NEAR(eq[s], s % 8 == s / 8 ? 1 : 0, 1e-3) << s;
  }
}

TEST(NumAlgoSealSmokeTest, LinearRegression)
{
  SealCkksContext& he = sealContext();
  const DoubleTensor data =
    LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(0.5, 2, 0, 1,
                                                                 200, 5);
  LinearRegressionEstimator simple(he);
  auto in = std::make_shared<CTileTensor>(he);
  LinearRegressionEstimator::packDoubleTensor(*in, data);
  simple.addInput(in);
  simple.fitSimpleLinearRegression();
  double mx = 0, my = 0;
  // Reference simple regression: slope sxy / sxx and intercept my - slope * mx over the 200 rows.
  for (int s = 0; s < 200; ++s) {
    mx += data.at(s, 0) / 200;
    my += data.at(s, 1) / 200;
  }
  double sxy = 0, sxx = 0;
  for (int s = 0; s < 200; ++s) {
    sxy += (data.at(s, 0) - mx) * (data.at(s, 1) - my);
    sxx += (data.at(s, 0) - mx) * (data.at(s, 0) - mx);
  }
  EXPECT_NEAR(firstValue(simple.getPhi1()), sxy / sxx, 1e-3);
  EXPECT_NEAR(firstValue(simple.getPhi0()), my - sxy / sxx * mx, 1e-3);

  DoubleTensor x, y;
  LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(
    x, y, {0.5, 1.0, -1.5}, 0, 1, 100, 0.1, 2);
  LinearRegressionEstimator multiple(he);
  multiple.setInverseApproximationPrecision(7);
  std::vector<std::shared_ptr<const CTileTensor>> inputs;
  multiple.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(x),
                                  std::make_shared<DoubleTensor>(y)});
  multiple.fitMultipleLinearRegression(inputs);
  const std::vector<double> phi = multiple.decryptDecodePhi();
  // leastSquares returns the intercept first, the order phi is compared in.
  const std::vector<double> want = leastSquares(x, y);
  ASSERT_EQ(phi.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NEAR(phi[i], want[i], 2e-3) << i;
}
