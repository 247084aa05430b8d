/*
 * Tests TTConvolutionInterleaved, which convolves a CTileTensor whose rows and columns are
 * interleaved, against the cleartext DoubleTensor::calcConvolution. For each ConvCase, inputShape
 * lays out the tensor and configOf builds a TTConvConfig. TTConvFilters are then made from
 * cleartext filter and bias values, and the image is encrypted one level below the top chain index
 * and convolved. Further tests cover window sums without filter values, padding that forces
 * masking, and the chain-index rule for masked convolutions. They also cover saving and loading
 * filters, on-the-fly plaintext encoding, and running on an EmptyContext.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "ConvTestUtils.h"
#include "hebase/mockup/EmptyContext.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TTConvolutionInterleaved.h"

using namespace tilecrypt;
using namespace tilecrypt::convtest;

namespace {

/// One convolution of an image [channels, rows, cols, filters, batch] laid
/// out with interleaved rows and columns.
struct ConvCase
{
  std::string name;
  // The cleartext image is [rows, cols, channels, batch]; toTtOrder reorders it for encryption.
  int rows, cols, channels, numFilters, batch;
  // Filter values are laid out as [filterRows, filterCols, channels, numFilters].
  int filterRows, filterCols;
  int strideRows, strideCols;
  Padding2d padding;
  /// Tile sizes of channels, rows, cols, filters, batch (product: 64).
  std::vector<int> tiles;
  // Whether bias values are given both to the filters and to the cleartext reference.
  bool bias;
  // What needMasks must report for this case. configOf also uses it to place the filters one chain
  // level above the input.
  bool expectMasks;
};

std::vector<ConvCase> cases()
{
  // In every case the five tile sizes multiply to 64. The masked cases pair padding with 8 rows
  // over tiles of 4, while the second case's 5 rows over tiles of 4 leave unused slots for the
  // padding.
  return {
    {"3x3 stride 1", 6, 5, 2, 3, 1, 3, 3, 1, 1, Padding2d(), {2, 4, 4, 2, 1},
     false, false},
    {"padding in unused slots", 5, 5, 1, 2, 2, 3, 3, 1, 1,
     Padding2d(1, 1, 1, 1), {1, 4, 4, 2, 2}, true, false},
    {"padding needs masks", 8, 8, 2, 2, 1, 3, 3, 1, 1, Padding2d(1, 1, 1, 1),
     {2, 4, 4, 2, 1}, true, true},
    {"stride 2", 8, 8, 1, 4, 1, 2, 2, 2, 2, Padding2d(), {1, 4, 4, 4, 1},
     false, false},
    {"stride 2 and padding", 7, 8, 2, 1, 2, 3, 3, 2, 2, Padding2d(0, 1, 1, 1),
     {2, 4, 4, 1, 2}, true, true},
    {"wide window, one filter", 6, 6, 1, 1, 1, 5, 2, 1, 1, Padding2d(0, 1, 2, 2),
     {1, 8, 8, 1, 1}, false, false},
  };
}

/// The image in the tile tensor's dimension order [C, R, Cols, 1, B].
DoubleTensor toTtOrder(const DoubleTensor& image)
{
  const int r = image.getDimSize(0), c = image.getDimSize(1),
            ch = image.getDimSize(2), b = image.getDimSize(3);
  // Dimension 3 stays at size 1, matching the duplicated filters dimension that inputShape places
  // there.
  DoubleTensor res({ch, r, c, 1, b});
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j)
      for (int k = 0; k < ch; ++k)
        for (int l = 0; l < b; ++l)
          res.at(k, i, j, 0, l) = image.at(i, j, k, l);
  return res;
}

TTShape inputShape(const ConvCase& c)
{
  TTDim rows = interleaved(c.rows, c.tiles[1]);
  TTDim cols = interleaved(c.cols, c.tiles[2]);
  // A stride must divide the external size of a strided dimension.
  auto roundUp = [](TTDim& d, int stride) {
    const int e = d.getExternalSize();
    if (d.getOriginalSize() > e && e % stride != 0)
      d.setInterleavedExternalSize((e + stride - 1) / stride * stride);
  };
  roundUp(rows, c.strideRows);
  roundUp(cols, c.strideCols);
  // Dimension order is channels, rows, cols, filters, batch, with tiles[i] used for the i-th of
  // these.
  return shapeOf({TTDim(c.channels, c.tiles[0]), rows, cols,
                  duplicated(c.tiles[3]), TTDim(c.batch, c.tiles[4])});
}

TTConvConfig configOf(const HeContext& he,
                      const ConvCase& c,
                      int inputCi,
                      bool masks)
{
  TTConvConfig config(he, inputShape(c), c.filterRows, c.filterCols,
                      c.numFilters, c.bias);
  // Rows and columns are at 1 and 2 and filters at 3, while channels (dimension 0) are the summed
  // dimension. The pooling tests pass -1 for the filters dimension because they have none.
  config.setDims(1, 2, 3, {0})
    .setStrides(c.strideRows, c.strideCols)
    .setPadding(c.padding)
    .setChainIndices(masks ? inputCi + 1 : inputCi, inputCi - 1);
  return config;
}

class InterleavedConvolutionTest : public ::testing::TestWithParam<ConvCase>
{
protected:
  // 64 slots, equal to the product of each case's tile sizes.
  std::shared_ptr<MockupContext> he = mockup(64);
};

} // namespace

TEST_P(InterleavedConvolutionTest, MatchesCleartextConvolution)
{
  const ConvCase& c = GetParam();
  const DoubleTensor image =
    randomTensor({c.rows, c.cols, c.channels, c.batch}, -1, 1, 3);
  const DoubleTensor filterVals =
    randomTensor({c.filterRows, c.filterCols, c.channels, c.numFilters}, -1, 1,
                 5);
  const DoubleTensor biasVals = randomTensor({c.numFilters}, -1, 1, 7);

  const int top = he->getTopChainIndex();
  // One level below the top, so that masked filters at inputCi + 1 still lie within the chain.
  const int inputCi = top - 1;
  TTConvConfig config = configOf(*he, c, inputCi, c.expectMasks);
  // Cross-checks the table's expectMasks against the config's own decision for this shape.
  EXPECT_EQ(config.needMasks(inputShape(c)), c.expectMasks);
  // A null bias pointer means no bias.
  TTConvFilters filters(config, &filterVals, c.bias ? &biasVals : nullptr);

  auto input = std::make_shared<CTileTensor>(
    encrypt(*he, inputShape(c), toTtOrder(image), inputCi));
  TTConvolutionInterleaved conv(input, filters);
  CTileTensor out = conv.getConvolution();
  EXPECT_EQ(out.getChainIndex(), inputCi - 1);

  DoubleTensor expected;
  image.calcConvolution(expected, filterVals,
                        c.bias ? std::optional<DoubleTensor>(biasVals)
                               : std::nullopt,
                        c.strideRows, c.strideCols, c.padding, true);
  const DoubleTensor actual = decrypt(out);
  // Channels are summed to size 1. Rows and columns take the reference's output sizes after stride
  // and padding.
  ASSERT_EQ(actual.getShape(),
            (std::vector<int>{1, expected.getDimSize(0),
                              expected.getDimSize(1), c.numFilters, c.batch}));
  EXPECT_LT(maxDiff(actual, expected), 1e-6);

  // CTileTensor-level sanity: every used slot of the result is consistent
  // with its shape (unused slots are zero unless marked unknown).
  out.assertIntegrity(1e-6);
}

INSTANTIATE_TEST_SUITE_P(Table,
                         InterleavedConvolutionTest,
                         ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch)))
                               ch = '_';
                           return n;
                         });

TEST(InterleavedConvolution, MeanPoolingWindowSums)
{
  auto he = mockup(64);
  // [channels, rows, cols] with no filters dimension: window sums per
  // channel.
  const TTShape shape =
    shapeOf({TTDim(2, 2), interleaved(8, 4, 2), interleaved(8, 8, 2)});
  const DoubleTensor vals = randomTensor({2, 8, 8}, -1, 1, 11);
  // Zero filters and no bias. With null value pointers, the filters sum each 2 x 2 window.
  TTConvConfig config(*he, shape, 2, 2, 0, false);
  // Channels are not summed together, so each of the two channels keeps its own output. Stride 2
  // makes the 2 x 2 windows disjoint, giving a 4 x 4 result.
  config.setDims(1, 2, -1, {0}).setSumOverChannels(false).setStrides(2, 2);
  TTConvFilters filters(config, nullptr, nullptr);
  // Plain window sums need no multiplication, which is why the chain index below stays unchanged.
  EXPECT_FALSE(filters.requiresMultiplication(shape));

  auto input = std::make_shared<CTileTensor>(encrypt(*he, shape, vals));
  const int ci = input->getChainIndex();
  CTileTensor out = TTConvolutionInterleaved(input, filters).getConvolution();
  EXPECT_EQ(out.getChainIndex(), ci); // no multiplication at all
  const DoubleTensor actual = decrypt(out);
  ASSERT_EQ(actual.getShape(), (std::vector<int>{2, 4, 4}));
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        double sum = 0;
        for (int u = 0; u < 2; ++u)
          for (int v = 0; v < 2; ++v)
            sum += vals.at(k, 2 * i + u, 2 * j + v);
        EXPECT_NEAR(actual.at(k, i, j), sum, 1e-9);
      }
}

TEST(InterleavedConvolution, PoolingWithPaddingMasksTheBorder)
{
  auto he = mockup(64);
  // No unused slots along the rows: the padding must be masked.
  const TTShape shape =
    shapeOf({TTDim(1, 1), interleaved(8, 4), interleaved(8, 16)});
  // Values in [0, 1) keep the window sums positive.
  const DoubleTensor vals = randomTensor({1, 8, 8}, 0, 1, 13);
  TTConvConfig config(*he, shape, 3, 3, 0, false);
  config.setDims(1, 2, -1, {0})
    .setSumOverChannels(false)
    .setPadding(Padding2d(1, 1, 1, 1));
  TTConvFilters filters(config, nullptr, nullptr);
  // Unlike the stride-2 sums above, padding here must be masked, and the filters report that this
  // needs a multiplication.
  EXPECT_TRUE(filters.requiresMultiplication(shape));
  auto input =
    std::make_shared<CTileTensor>(encrypt(*he, shape, vals, he->getTopChainIndex() - 1));
  const DoubleTensor actual =
    decrypt(TTConvolutionInterleaved(input, filters).getConvolution());
  // With padding 1 and a 3 x 3 window at stride 1, the output stays 8 x 8. Border cells sum only
  // in-range neighbours; for example, corner (0, 0) sums the 2 x 2 block vals(0, 0..1, 0..1).
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      double sum = 0;
      for (int u = -1; u <= 1; ++u)
        for (int v = -1; v <= 1; ++v)
          if (i + u >= 0 && i + u < 8 && j + v >= 0 && j + v < 8)
            sum += vals.at(0, i + u, j + v);
      EXPECT_NEAR(actual.at(0, i, j), sum, 1e-9) << i << "," << j;
    }
}

TEST(InterleavedConvolution, ChainIndexChecks)
{
  auto he = mockup(64);
  // The "padding needs masks" case.
  const ConvCase c = cases()[2]; // needs masks
  const DoubleTensor filterVals =
    randomTensor({3, 3, c.channels, c.numFilters});
  const DoubleTensor biasVals = randomTensor({c.numFilters});
  const int ci = he->getTopChainIndex() - 1;
  // Filters at the input's chain index although masks are needed.
  TTConvFilters filters(configOf(*he, c, ci, false), &filterVals, &biasVals);
  auto input = std::make_shared<CTileTensor>(encrypt(
    *he, inputShape(c), randomTensor(inputShape(c).getOriginalSizes()), ci));
  // Constructing the convolution succeeds; the chain-index rule is checked only when
  // getConvolution runs.
  TTConvolutionInterleaved conv(input, filters);
  try {
    conv.getConvolution();
    FAIL() << "expected a chain-index error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("requires masks, but "
                                         "filter.chainIndex != "
                                         "input.chainIndex+1"),
              std::string::npos)
      << e.what();
  }
}

TEST(InterleavedConvolution, FiltersSaveLoadAndOnTheFlyEncoding)
{
  auto he = mockup(64);
  const ConvCase c = cases()[2];
  const DoubleTensor image =
    randomTensor({c.rows, c.cols, c.channels, c.batch}, -1, 1, 3);
  const DoubleTensor filterVals =
    randomTensor({3, 3, c.channels, c.numFilters}, -1, 1, 5);
  const DoubleTensor biasVals = randomTensor({c.numFilters}, -1, 1, 7);
  const int ci = he->getTopChainIndex() - 1;
  auto input = std::make_shared<CTileTensor>(
    encrypt(*he, inputShape(c), toTtOrder(image), ci));
  DoubleTensor expected;
  // Stride 1 in both directions, as in the chosen case.
  image.calcConvolution(expected, filterVals, biasVals, 1, 1, c.padding, true);

  // Saved and loaded filters compute the same convolution (the loaded object
  // must rebuild what it needs to mask).
  TTConvFilters filters(configOf(*he, c, ci, true), &filterVals, &biasVals);
  std::stringstream stream;
  // The filters are written to a stream and read back through loadAndVerifyClass, which checks the
  // stored class name.
  filters.save(stream);
  auto loaded = Saveable::loadAndVerifyClass<TTConvFilters>(*he, stream,
                                                            "TTConvFilters");
  EXPECT_EQ(loaded->getConfig().filterShape, filters.getConfig().filterShape);
  EXPECT_LT(maxDiff(decrypt(TTConvolutionInterleaved(input, *loaded)
                              .getConvolution()),
                    expected),
            1e-6);

  // Plaintext filters encoded tile by tile on demand.
  TTConvConfig lazy = configOf(*he, c, ci, true);
  // Plaintext filters in lazy-encoding mode, encoded on the fly. The two empty strings are passed
  // through as given.
  lazy.setEncrypted(false).setLazyMode(LAZY_ENCODING, "", "").setEncodeOnTheFly(
    true);
  TTConvFilters onTheFly(lazy, &filterVals, &biasVals);
  // The filters remain unencrypted, yet the convolution must still match the reference.
  EXPECT_FALSE(onTheFly.getFilters()->isEncrypted());
  EXPECT_LT(maxDiff(decrypt(TTConvolutionInterleaved(input, onTheFly)
                              .getConvolution()),
                    expected),
            1e-6);
}

TEST(InterleavedConvolution, LoadedFiltersOnDataLessContext)
{
  // On a context without data the masks are replaced by an all-ones mask;
  // loaded filters convolve like the original ones there too.
  EmptyContext he;
  he.init(HeConfigRequirement::insecure(64, 10, 40, 10));
  const ConvCase c = cases()[2]; // needs masks
  const DoubleTensor filterVals = randomTensor({3, 3, c.channels, c.numFilters});
  const DoubleTensor biasVals = randomTensor({c.numFilters});
  const int ci = he.getTopChainIndex() - 1;
  TTConvFilters filters(configOf(he, c, ci, true), &filterVals, &biasVals);
  std::stringstream stream;
  filters.save(stream);
  auto loaded =
    Saveable::loadAndVerifyClass<TTConvFilters>(he, stream, "TTConvFilters");
  auto input = std::make_shared<CTileTensor>(encrypt(
    he, inputShape(c), randomTensor(inputShape(c).getOriginalSizes()), ci));
  const CTileTensor fromOriginal =
    TTConvolutionInterleaved(input, filters).getConvolution();
  const CTileTensor fromLoaded =
    TTConvolutionInterleaved(input, *loaded).getConvolution();
  // Only shape and chain index are compared, since a context without data has no values to
  // decrypt.
  EXPECT_EQ(fromLoaded.getShape(), fromOriginal.getShape());
  EXPECT_EQ(fromLoaded.getChainIndex(), fromOriginal.getChainIndex());
}
