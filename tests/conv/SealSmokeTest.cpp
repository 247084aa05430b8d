/*
 * Runs a few operations end to end on a real SEAL CKKS context rather than the mockup. These are
 * an interleaved, padded convolution with bias, a batch of 4 x 4 block matrix products, a
 * diagonalized matrix times vector, and an approximate slot-wise maximum. All tests share one
 * context that is created on first use, so its setup runs only once. Results are compared with
 * loose tolerances such as 1e-3 and 0.05.
 */
#include <gtest/gtest.h>

#include <optional>

#include "ConvTestUtils.h"
#include "hebase/Encoder.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/FunctionEvaluator.h"
#include "math/MatrixEvaluator.h"
#include "math/MinMaxEvaluator.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TTConvolutionInterleaved.h"

using namespace tilecrypt;
using namespace tilecrypt::convtest;

namespace {

// Degree 1024 (512 slots), insecure.
SealCkksContext& sealContext()
{
  // A function-local static initialized by a lambda: the language runs this setup once, on the
  // first call, and later calls return the same context.
  static std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    c->init(HeConfigRequirement::insecure(512, 10, 40, 10));
    return c;
  }();
  return *he;
}

} // namespace

TEST(ConvSealSmokeTest, InterleavedConvolution)
{
  SealCkksContext& he = sealContext();
  // [channels 1/1, rows 10/16, cols 12/16, filters *2/2]; the padding fits
  // into the unused slots.
  const TTShape shape = shapeOf(
    {TTDim(1, 1), interleaved(10, 16), interleaved(12, 16), duplicated(2)});
  // The reference image is laid out as [rows, cols, 1, 1], while the tile tensor expects the
  // channel first, so the values are copied into (1, 10, 12, 1).
  const DoubleTensor image = randomTensor({10, 12, 1, 1}, -1, 1, 1);
  DoubleTensor ttImage({1, 10, 12, 1});
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 12; ++j)
      ttImage.at(0, i, j, 0) = image.at(i, j, 0, 0);
  const DoubleTensor filterVals = randomTensor({3, 3, 1, 2}, -1, 1, 2);
  const DoubleTensor biasVals = randomTensor({2}, -1, 1, 3);
  const int top = he.getTopChainIndex();
  // Configures 3 x 3 filters, two of them, with bias.
  TTConvConfig config(he, shape, 3, 3, 2, true);
  // Padding 1 on every side with a 3 x 3 filter keeps the output at 10 x 12 (10 + 2 - 3 + 1 = 10).
  // setChainIndices puts the filters at the top chain index and the biases one below.
  config.setDefaultDims(true)
    .setPadding(Padding2d(1, 1, 1, 1))
    .setChainIndices(top, top - 1);
  // Builds the filters and biases from the cleartext values, laid out as the config requires.
  TTConvFilters filters(config, &filterVals, &biasVals);
  auto input =
    std::make_shared<CTileTensor>(encrypt(he, shape, ttImage, top));
  const CTileTensor out =
    TTConvolutionInterleaved(input, filters).getConvolution();
  DoubleTensor expected;
  // The reference uses the same stride 1 and the same padding as the encrypted convolution.
  image.calcConvolution(expected, filterVals, biasVals, 1, 1,
                        Padding2d(1, 1, 1, 1), true);
  EXPECT_LT(maxDiff(decrypt(out), expected), 1e-3);
}

TEST(ConvSealSmokeTest, MatrixProductsAndMaximum)
{
  SealCkksContext& he = sealContext();

  // Block matrix product, 4 x 4 blocks, 32 side by side.
  MatrixEvaluator me(he, std::vector<int>{4, 4, 32}, false);
  // The original sizes equal the tile sizes, so all 4 * 4 * 32 = 512 slots are used.
  TTShape ms({4, 4, 32});
  ms.setOriginalSizes({4, 4, 32});
  const DoubleTensor av = randomTensor({4, 4, 32}, -1, 1, 4);
  const DoubleTensor bv = randomTensor({4, 4, 32}, -1, 1, 5);
  CTileTensor prod(he);
  // Multiplies the 32 pairs of 4 x 4 matrices stored side by side.
  me.mult(encrypt(he, ms, av), encrypt(he, ms, bv), prod);
  const DoubleTensor p = decrypt(prod);
  double err = 0;
  // Reference: the ordinary product of each pair of blocks, keeping the largest absolute error.
  for (int x = 0; x < 32; ++x)
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        double s = 0;
        for (int k = 0; k < 4; ++k)
          s += av.at(i, k, x) * bv.at(k, j, x);
        err = std::max(err, std::abs(p.at(i, j, x) - s));
      }
  EXPECT_LT(err, 1e-3);

  // Diagonalized matrix times vector.
  TTShape diag({16, 32});
  // A 20 x 10 matrix stored diagonalized in 16 x 32 tiles.
  diag.setDiagonalized(true);
  diag.setOriginalSizes({20, 10});
  // The vector of 20 values gets a single 512-slot dimension.
  TTShape vs({512});
  vs.setOriginalSizes({20});
  const DoubleTensor m = randomTensor({20, 10}, -1, 1, 6);
  const DoubleTensor v = randomTensor({20}, -1, 1, 7);
  const DoubleTensor mv = decrypt(
    encrypt(he, vs, v).getMatrixMultiplication(encode(he, diag, m), 0));
  // The result is v times m: entry j is the sum over i of m(i, j) * v(i), read from row 0.
  for (int j = 0; j < 10; ++j) {
    double s = 0;
    for (int i = 0; i < 20; ++i)
      s += m.at(i, j) * v.at(i);
    EXPECT_NEAR(mv.at(0, j), s, 1e-3);
  }

  // Slot-wise maximum of two tiles.
  FunctionEvaluator fe(he, VERBOSITY_NONE);
  MinMaxEvaluator mm(he, fe, VERBOSITY_NONE);
  std::vector<double> a(512), b(512);
  // Inputs stay within [-0.4, 0.4].
  for (int s = 0; s < 512; ++s) {
    a[s] = 0.4 * std::sin(s);
    b[s] = 0.4 * std::cos(3 * s);
  }
  Encoder enc(he);
  CTile ca(he), cb(he), res(he), ind(he);
  enc.encodeEncrypt(ca, a);
  enc.encodeEncrypt(cb, b);
  // res receives the approximate maximum.
  mm.max(res, ind, ca, cb, 1, 1, 1, false);
  const std::vector<double> r = enc.decryptDecodeDouble(res);
  // Only slots where the two inputs differ by more than 0.3 are checked, with a tolerance of 0.05.
  for (int s = 0; s < 512; ++s)
    if (std::abs(a[s] - b[s]) > 0.3) {
      EXPECT_NEAR(r[s], std::max(a[s], b[s]), 0.05) << s;
    }
}
