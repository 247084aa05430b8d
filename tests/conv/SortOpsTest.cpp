/*
 * Tests the sorting building blocks of TTSortOps on a mockup context. These are the layers of
 * one-hot partial sums over 0/1 indicator vectors, the reshape of a vector into one value per
 * tile, and sorting along a dimension with a sort network. The fixture encrypts indicator vectors
 * as an interleaved column, and it turns a thrown exception into its message so that each check
 * compares the exact error text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "ConvTestUtils.h"
#include "hebase/Encoder.h"
#include "math/SortNetwork.h"
#include "math/TTFunctionEvaluator.h"
#include "math/impl/TTSortOps.h"

using namespace tilecrypt;
using namespace tilecrypt::convtest;

namespace {

class SortOpsTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mockup(16, 300);
  // fe is declared after he, so he is already set when fe is built from *he. Swapping the two
  // members would dereference an empty pointer.
  TTFunctionEvaluator fe{*he};

  /// The 0/1 vector x as [n interleaved over externalSize tiles, 1/1].
  CTileTensor indicators(const std::vector<double>& x, int externalSize = 1)
  {
    // Stores x as a column of shape (size, 1).
    DoubleTensor v({static_cast<int>(x.size()), 1});
    for (size_t j = 0; j < x.size(); ++j)
      v.at(static_cast<int>(j), 0) = x[j];
    return encrypt(*he,
                   shapeOf({interleaved(static_cast<int>(x.size()), 16,
                                        externalSize),
                            TTDim(1, 1)}),
                   v);
  }

  // Returns an empty string when f does not throw, so a missing exception fails the comparison
  // with the expected message.
  std::string errorOf(const std::function<void()>& f)
  {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

} // namespace

TEST_F(SortOpsTest, LayerErrors)
{
  CTileTensor out(*he);
  // Three dimensions, where layer zero requires exactly two.
  const CTileTensor three = encrypt(
    *he, shapeOf({interleaved(2, 4), TTDim(1, 2), TTDim(1, 2)}),
    randomTensor({2, 1, 1}));
  EXPECT_EQ(errorOf([&] {
              TTSortOps::partialSumsIndicatorsGetLayerZero(fe, out, three);
            }),
            "partialSumsIndicators: src must be of 2 dimension");
  // The first dimension is not interleaved.
  const CTileTensor plain =
    encrypt(*he, shapeOf({TTDim(3, 16), TTDim(1, 1)}), randomTensor({3, 1}));
  EXPECT_EQ(errorOf([&] {
              TTSortOps::partialSumsIndicatorsGetLayerOne(fe, out, plain);
            }),
            "partialSumsIndicators: src must be interleaved.");
  // A single indicator is too short for partial sums.
  EXPECT_EQ(errorOf([&] {
              TTSortOps::partialSumsIndicatorsGetLayerZero(fe, out,
                                                           indicators({1}));
            }),
            "partialSumsIndicators: src must contain at least 2 entries");
}

TEST_F(SortOpsTest, PartialSumLayers)
{
  CTileTensor layer(*he);
  // Layer 0 over two tiles: only tile (0, 0) holds ones.
  TTSortOps::partialSumsIndicatorsGetLayerZero(
    fe, layer, indicators({1, 0, 1, 1}, 2));
  // Layer zero of four indicators laid over two tiles spans 8 tiles.
  ASSERT_EQ(layer.getShape().getNumUsedTiles(), 8);
  const Encoder enc(*he);
  // Tile 0 decrypts to all ones and tile 1 to all zeros, as the comment above states.
  EXPECT_EQ(enc.decryptDecodeDouble(layer.getTileByFlatIndex(0)),
            std::vector<double>(16, 1.0));
  EXPECT_EQ(enc.decryptDecodeDouble(layer.getTileByFlatIndex(1)),
            std::vector<double>(16, 0.0));

  // Layer 1 of (1, 0, 1): column 0 is 1 - x, column 1 is x.
  TTSortOps::partialSumsIndicatorsGetLayerOne(fe, layer,
                                              indicators({1, 0, 1}));
  // Column 2 stays zero because a single 0/1 value cannot sum to 2.
  DoubleTensor l1 = decrypt(layer);
  for (int j = 0; j < 3; ++j) {
    EXPECT_NEAR(l1.at(j, 0), j == 1 ? 1 : 0, 1e-9);
    EXPECT_NEAR(l1.at(j, 1), j == 1 ? 0 : 1, 1e-9);
    EXPECT_NEAR(l1.at(j, 2), 0, 1e-9);
  }

  // Layers of (1, 0, 1, 1, 0) over two tiles: layer L at element j is
  // one-hot at x_j + ... + x_{j+L-1}.
  const std::vector<double> x = {1, 0, 1, 1, 0};
  // One tile and two external tiles must produce the same layers.
  for (int tiles : {1, 2}) {
    const CTileTensor src = indicators(x, tiles);
    CTileTensor one(*he), prev(*he);
    TTSortOps::partialSumsIndicatorsGetLayerOne(fe, one, src);
    prev = one;
    for (int l = 2; l <= 4; ++l) {
      // Builds layer l from layer one and layer l - 1. For x = (1, 0, 1, 1, 0), l = 3 and j = 1,
      // the window sum is 0 + 1 + 1 = 2, so only column 2 of element 1 is 1.
      TTSortOps::partialSumsIndicatorsGetLayer(fe, layer, one, prev, l);
      const DoubleTensor v = decrypt(layer);
      // Only windows that lie wholly inside the five elements are checked.
      for (int j = 0; j + l <= 5; ++j) {
        int sum = 0;
        for (int k = j; k < j + l; ++k)
          sum += static_cast<int>(x[k]);
        for (int i = 0; i < 5; ++i)
          EXPECT_NEAR(v.at(j, i), i == sum ? 1 : 0, 1e-9)
            << tiles << " tiles, layer " << l << ", element " << j
            << ", column " << i;
      }
      // Layer l becomes the previous layer for l + 1, so this assignment must come after the
      // checks and before the next call.
      prev = layer;
    }
  }
}

TEST_F(SortOpsTest, ReshapeVectorHorizontalToVertical)
{
  const std::vector<double> vals = {0.5, -0.25, 1, 2, 3};
  DoubleTensor v({5, 1});
  for (int k = 0; k < 5; ++k)
    v.at(k, 0) = vals[k];
  // Runs the reshape on five values stored either non-interleaved in one tile of 16 or interleaved
  // over two tiles. Each value must end in slot 0 of its own tile, and the interleaved flag must
  // be kept.
  for (bool inter : {false, true}) {
    const TTShape s = inter ? shapeOf({interleaved(5, 16, 2), TTDim(1, 1)})
                            : shapeOf({TTDim(5, 16), TTDim(1, 1)});
    CTileTensor out(*he);
    TTSortOps::reshapeVectorHorizontalToVertical(fe, out, encrypt(*he, s, v));
    ASSERT_EQ(out.getShape().getNumUsedTiles(), 5);
    EXPECT_EQ(out.getShape().getDim(0).isInterleaved(), inter);
    for (int k = 0; k < 5; ++k)
      EXPECT_NEAR(
        Encoder(*he).decryptDecodeDouble(out.getTileByFlatIndex(k))[0],
        vals[k], 1e-9);
  }
}

TEST_F(SortOpsTest, SortAlongDim)
{
  // Columns of 8 distinct values in [-0.4, 0.4], rows interleaved over two
  // tiles.
  DoubleTensor v({8, 2});
  for (int i = 0; i < 8; ++i) {
    // (i * 3) % 8 runs 0, 3, 6, 1, 4, 7, 2, 5, a permutation, so column 0 holds -0.35 to 0.35 in
    // steps of 0.1 with no repeats. Column 1 uses multiplier 5 in the same way.
    v.at(i, 0) = 0.1 * ((i * 3) % 8) - 0.35;
    v.at(i, 1) = 0.35 - 0.1 * ((i * 5) % 8);
  }
  const TTShape s = shapeOf({interleaved(8, 8, 2), TTDim(2, 2)});
  CTileTensor src = encrypt(*he, s, v);
  // The expected order is descending, and comparisons are approximate, hence the 0.02 tolerance.
  fe.sortAlongDim(src, SortNetwork::createBatcherSort(3), 0, 4, 3, 1);
  const DoubleTensor r = decrypt(src);
  for (int c = 0; c < 2; ++c) {
    std::vector<double> col;
    for (int i = 0; i < 8; ++i)
      col.push_back(v.at(i, c));
    // Sorting through reverse iterators leaves col in descending order.
    std::sort(col.rbegin(), col.rend());
    for (int i = 0; i < 8; ++i)
      EXPECT_NEAR(r.at(i, c), col[i], 0.02) << i << "," << c;
  }

  // An empty network only scales there and back.
  CTileTensor same = encrypt(*he, s, v);
  // With an empty network the values must come back within 1e-9.
  TTSortOps::sortAlongDim(fe, same, SortNetwork(), 0, 4, 3, 2);
  EXPECT_LT(maxDiff(decrypt(same), v), 1e-9);

  // Dimension 0 is neither interleaved nor held in a single tile (8 values in tiles of 4), so
  // sorting along it is refused.
  CTileTensor tiled = encrypt(*he, shapeOf({TTDim(8, 4), TTDim(4, 4)}),
                              randomTensor({8, 4}));
  EXPECT_EQ(errorOf([&] {
              TTSortOps::sortAlongDim(fe, tiled, SortNetwork(), 0, 4, 3, 1);
            }),
            "sortAlongDim is only supported on an interleaved dimension or "
            "on a dimension whose external size is 1");
}
