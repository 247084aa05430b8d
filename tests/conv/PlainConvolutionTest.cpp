/*
 * Checks encrypted convolution in TTConvolution against a cleartext DoubleTensor convolution, over
 * a table of image, filter, stride and bias settings. It also checks that malformed operands are
 * refused. Each case encrypts an a x b image holding n values per pixel, prepares c x d x e
 * filters whose weights are duplicated over 16 slots, and compares the decrypted output element by
 * element with the reference. It then reruns the convolution with encoded filters, which must
 * agree. Every shape here has tile sizes whose product is 16, the value given to the shared mockup
 * context.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ConvTestUtils.h"
#include "math/TTConvolution.h"

using namespace tilecrypt;
using namespace tilecrypt::convtest;

namespace {

/// An image of a x b pixels, n values per pixel, with e filters of c x d.
struct PlainCase
{
  // Names the instantiated test. Characters other than letters and digits become underscores.
  std::string name;
  // a and b are the image rows and columns, n is the number of values per pixel, c and d are the
  // filter rows and columns, e is the number of filters, and the two strides apply along rows and
  // columns.
  int a, b, n, c, d, e, rowStride, colStride;
  // When set, the encrypted biases go to both the encrypted convolution and the reference;
  // otherwise nullptr and std::nullopt are passed.
  bool bias;
};

// Two cases use n below 16 (8 and 5), which leaves pixel slots unused and makes the unknown-slots
// check at the end expect true. "full window" slides a 3 x 3 filter over a 3 x 3 image, so there
// is a single output position.
std::vector<PlainCase> plainCases()
{
  return {
    {"stride 1", 4, 5, 16, 2, 3, 2, 1, 1, true},
    {"stride 2 rows", 5, 3, 8, 2, 2, 1, 2, 1, false},
    {"full window", 3, 3, 16, 3, 3, 3, 1, 1, true},
    {"strides 2 and 3", 6, 7, 5, 2, 1, 2, 2, 3, true},
  };
}

class PlainConvolutionTest : public ::testing::TestWithParam<PlainCase>
{
protected:
  // Shared by every test of the fixture; each shape built below fills tiles whose sizes multiply
  // to 16.
  std::shared_ptr<MockupContext> he = mockup(16);

  // Rows and columns have tile size 1, so each pixel gets its own tile and its n values run along
  // the 16 slots of that tile.
  TTShape inputShape(int a, int b, int n) const
  {
    return shapeOf({TTDim(a, 1), TTDim(b, 1), TTDim(n, 16)});
  }
  // Each weight gets its own tile, duplicated over all 16 slots, so a single slot-wise product
  // scales every value of a pixel.
  TTShape filterShape(int c, int d, int e) const
  {
    return shapeOf({TTDim(c, 1), TTDim(d, 1), TTDim(e, 1), duplicated(16)});
  }
  // Same layout as the filters but with a single row and column, so there is one duplicated tile
  // per filter.
  TTShape biasShape(int e) const
  {
    return shapeOf({TTDim(1, 1), TTDim(1, 1), TTDim(e, 1), duplicated(16)});
  }
};

} // namespace

TEST_P(PlainConvolutionTest, MatchesCleartextConvolution)
{
  const PlainCase& p = GetParam();
  const int top = he->getTopChainIndex();
  const DoubleTensor image = randomTensor({p.a, p.b, p.n}, -1, 1, 2);
  const DoubleTensor weights = randomTensor({p.c, p.d, p.e, 1}, -1, 1, 4);
  const DoubleTensor biasVals = randomTensor({1, 1, p.e, 1}, -1, 1, 6);
  // The image and filters are at the top chain index, while the biases sit at top - 1, the chain
  // index the result is checked to have.
  const CTileTensor input = encrypt(*he, inputShape(p.a, p.b, p.n), image);
  const PTileTensor filters = encode(*he, filterShape(p.c, p.d, p.e), weights);
  const CTileTensor biases =
    encrypt(*he, biasShape(p.e), biasVals, top - 1);

  // The same weights are encrypted rather than encoded, for the ciphertext-filter run; the encoded
  // filters are used only in the final comparison.
  const CTileTensor encFilters =
    encrypt(*he, filterShape(p.c, p.d, p.e), weights);
  const CTileTensor out = input.getConvolution(
    encFilters, p.bias ? &biases : nullptr, p.rowStride, p.colStride);
  // The convolution consumes exactly one chain index.
  EXPECT_EQ(out.getChainIndex(), top - 1);

  // Reference: the n values of a pixel are n batch entries of one channel.
  DoubleTensor img({p.a, p.b, 1, p.n});
  // Copies image (a, b, n) into (a, b, 1, n) so that calcConvolution sees one channel.
  for (int i = 0; i < p.a; ++i)
    for (int j = 0; j < p.b; ++j)
      for (int k = 0; k < p.n; ++k)
        img.at(i, j, 0, k) = image.at(i, j, k);
  // Reorders the weights from (c, d, e, 1) to (c, d, 1, e): one input channel, with the e filters
  // on the last dimension.
  DoubleTensor flt({p.c, p.d, 1, p.e});
  for (int u = 0; u < p.c; ++u)
    for (int v = 0; v < p.d; ++v)
      for (int m = 0; m < p.e; ++m)
        flt.at(u, v, 0, m) = weights.at(u, v, m, 0);
  DoubleTensor bias({p.e});
  for (int m = 0; m < p.e; ++m)
    bias.at(m) = biasVals.at(0, 0, m, 0);
  DoubleTensor expected;
  // Padding2d() with no arguments is the unpadded case, and the strides are the same as in the
  // encrypted call.
  img.calcConvolution(expected, flt,
                      p.bias ? std::optional<DoubleTensor>(bias) : std::nullopt,
                      p.rowStride, p.colStride, Padding2d(), true);
  // The output size is read from the reference. For example, "strides 2 and 3" runs a 2 x 1 filter
  // over a 6 x 7 image, giving (6 - 2) / 2 + 1 = 3 rows and (7 - 1) / 3 + 1 = 3 columns.
  const int outRows = expected.getDimSize(0);
  const int outCols = expected.getDimSize(1);

  // The output is one row of outRows * outCols * e entries, each holding n values. Entry (i, j, m)
  // sits at (i * outCols + j) * e + m; for example, i = 1, j = 2, m = 1 with outCols 3 and e 2
  // lands at 11.
  const DoubleTensor actual = decrypt(out);
  ASSERT_EQ(actual.getShape(),
            (std::vector<int>{1, outRows * outCols * p.e, p.n}));
  for (int i = 0; i < outRows; ++i)
    for (int j = 0; j < outCols; ++j)
      for (int m = 0; m < p.e; ++m)
        for (int k = 0; k < p.n; ++k)
          EXPECT_NEAR(actual.at(0, (i * outCols + j) * p.e + m, k),
                      expected.at(i, j, m, k), 1e-6);
  // The filter weight fills slots beyond the n used ones.
  EXPECT_EQ(out.getShape().getDim(2).getAreUnusedSlotsUnknown(), p.n < 16);

  // Plaintext filters give the same result.
  const CTileTensor outPlain = TTConvolution::getConvolution(
    input, filters, p.bias ? &biases : nullptr, p.rowStride, p.colStride);
  EXPECT_LT(maxDiff(decrypt(outPlain), actual), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Table,
                         PlainConvolutionTest,
                         ::testing::ValuesIn(plainCases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // Maps each character that is not a letter or digit to an underscore,
                           // so "strides 2 and 3" becomes strides_2_and_3. The cast to unsigned
                           // char keeps isalnum defined for negative char values.
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch)))
                               ch = '_';
                           return n;
                         });

// The input, filters and biases are valid together. Each check replaces one of them, or a stride,
// with a bad variant and expects an exception.
TEST_F(PlainConvolutionTest, RefusesBadOperands)
{
  const int top = he->getTopChainIndex();
  const CTileTensor input =
    encrypt(*he, inputShape(4, 4, 8), randomTensor({4, 4, 8}));
  const CTileTensor filters =
    encrypt(*he, filterShape(2, 2, 2), randomTensor({2, 2, 2, 1}));
  const CTileTensor biases =
    encrypt(*he, biasShape(2), randomTensor({1, 1, 2, 1}), top - 1);

  // Rows with tile size 2 and pixels with tile size 8 are refused with runtime_error, whereas
  // every other check here expects invalid_argument.
  const CTileTensor badInput =
    encrypt(*he, shapeOf({TTDim(4, 2), TTDim(4, 1), TTDim(8, 8)}),
            randomTensor({4, 4, 8}));
  EXPECT_THROW(TTConvolution::getConvolution(badInput, filters, nullptr, 1, 1),
               std::runtime_error);
  // Filters with three dimensions instead of the four that filterShape builds.
  const CTileTensor threeDims =
    encrypt(*he, shapeOf({TTDim(2, 1), TTDim(2, 1), duplicated(16)}),
            randomTensor({2, 2, 1}));
  EXPECT_THROW(TTConvolution::getConvolution(input, threeDims, nullptr, 1, 1),
               std::invalid_argument);
  // Biases with two rows where one is expected.
  const CTileTensor badBiases =
    encrypt(*he, shapeOf({TTDim(2, 1), TTDim(1, 1), TTDim(2, 1), duplicated(16)}),
            randomTensor({2, 1, 2, 1}), top - 1);
  EXPECT_THROW(TTConvolution::getConvolution(input, filters, &badBiases, 1, 1),
               std::invalid_argument);
  // FAIL is reached only if no exception is thrown, and the message must match exactly.
  try {
    TTConvolution::getConvolution(input, filters, &biases, 0, 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Strides must be positive numbers");
  }
  // Filters one chain index below the input are refused.
  const CTileTensor lowFilters = encrypt(*he, filterShape(2, 2, 2),
                                         randomTensor({2, 2, 2, 1}), top - 1);
  EXPECT_THROW(TTConvolution::getConvolution(input, lowFilters, nullptr, 1, 1),
               std::invalid_argument);
  // The filters passed as the bias differ from a valid bias in both shape and chain index.
  EXPECT_THROW(TTConvolution::getConvolution(input, filters, &filters, 1, 1),
               std::invalid_argument);
  // A window larger than the image.
  const CTileTensor big =
    encrypt(*he, filterShape(5, 2, 1), randomTensor({5, 2, 1, 1}));
  // A 5-row filter cannot fit in the 4-row image.
  EXPECT_THROW(TTConvolution::getConvolution(input, big, nullptr, 1, 1),
               std::invalid_argument);
}
