/*
 * Tests MinMaxEvaluator and FunctionEvaluator::min, which approximate maxima, minima and argmax
 * indicators of encrypted values. The results are checked within tolerances. A 16-slot mockup
 * context with a chain length of 300 is used, and inputs come from spread, whose values are evenly
 * separated. The fixture's mm is constructed on fe, so fe must be declared first for member
 * initialization order to hand mm an initialized evaluator. The tests cover pairwise max and min
 * with indicators, minimum over a list of tiles, and maximum over a tensor dimension, including
 * duplicated and unused-slot cases. They also cover three argmax variants within one tile.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ConvTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/FunctionEvaluator.h"
#include "math/MinMaxEvaluator.h"

using namespace tilecrypt;
using namespace tilecrypt::convtest;

namespace {

// Passed to every comparison as its gRep and fRep arguments.
constexpr int G_REP = 3;
constexpr int F_REP = 2;

/// Distinct values in [-range, range] whose differences are at least 0.05 *
/// range: a permutation of an evenly spaced grid.
std::vector<double> spread(int n, double range, int seed)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = range * (-1 + 2.0 * ((i * 7 + seed) % n) / (n - 1));
  return v;
}

class MinMaxEvaluatorTest : public ::testing::Test
{
protected:
  // 16 slots, and a long chain for the repeated comparisons.
  std::shared_ptr<MockupContext> he = mockup(16, 300);
  FunctionEvaluator fe{*he, VERBOSITY_NONE};
  MinMaxEvaluator mm{*he, fe, VERBOSITY_NONE};

  CTile tile(const std::vector<double>& v)
  {
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, v);
    return c;
  }
  std::vector<double> values(const CTile& c)
  {
    return Encoder(*he).decryptDecodeDouble(c);
  }
};

} // namespace

TEST_F(MinMaxEvaluatorTest, TwoTiles)
{
  const std::vector<double> a = spread(16, 0.5, 3);
  const std::vector<double> b = spread(16, 0.5, 8);
  CTile res(*he), ind(*he);
  // The result holds the slot-wise maximum. The indicator is near 1 where a wins and near 0 where
  // b wins.
  mm.max(res, ind, tile(a), tile(b), G_REP, F_REP, 1, false);
  std::vector<double> r = values(res), i = values(ind);
  for (int s = 0; s < 16; ++s) {
    EXPECT_NEAR(r[s], std::max(a[s], b[s]), 0.02) << s;
    // Indicators are checked only where the two inputs differ.
    if (a[s] != b[s]) {
      EXPECT_NEAR(i[s], a[s] > b[s] ? 1 : 0, 0.05) << s;
    }
  }
  // With the final argument true, the result is checked against twice the minimum, so the
  // tolerance is doubled to 0.04.
  mm.min(res, ind, tile(a), tile(b), G_REP, F_REP, 1, true);
  r = values(res);
  i = values(ind);
  for (int s = 0; s < 16; ++s) {
    EXPECT_NEAR(r[s], 2 * std::min(a[s], b[s]), 0.04) << s;
    if (a[s] != b[s]) {
      EXPECT_NEAR(i[s], a[s] < b[s] ? 1 : 0, 0.05) << s;
    }
  }
  try {
    // A negative gRep is refused with exactly this message; a negative fRep is refused below as
    // well.
    mm.max(res, ind, tile(a), tile(b), -1, F_REP, 1, false);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid gRep");
  }
  EXPECT_THROW(mm.min(res, ind, tile(a), tile(b), 1, -1, 1, false),
               std::invalid_argument);
}

TEST_F(MinMaxEvaluatorTest, MinOverListOfTiles)
{
  // Covers a single tile, an odd count and an even count.
  for (int count : {1, 3, 4}) {
    std::vector<std::vector<double>> vals;
    std::vector<CTile> cs;
    for (int k = 0; k < count; ++k) {
      vals.push_back(spread(16, 0.4, 2 + 5 * k));
      cs.push_back(tile(vals.back()));
    }
    CTile res(*he);
    std::vector<CTile> inds;
    fe.min(res, inds, cs, G_REP, F_REP, 1);
    // One indicator tile per input tile, near 1 only for the tile holding the minimum in that
    // slot.
    ASSERT_EQ(static_cast<int>(inds.size()), count);
    const std::vector<double> r = values(res);
    for (int s = 0; s < 16; ++s) {
      int best = 0;
      for (int k = 1; k < count; ++k)
        if (vals[k][s] < vals[best][s])
          best = k;
      EXPECT_NEAR(r[s], vals[best][s], 0.03) << count << " tiles, slot " << s;
      for (int k = 0; k < count; ++k)
        EXPECT_NEAR(values(inds[k])[s], k == best ? 1 : 0, 0.1)
          << count << " tiles, slot " << s << ", tile " << k;
    }
  }
}

TEST_F(MinMaxEvaluatorTest, MaxOverDimMatchesCleartext)
{
  struct Case
  {
    std::string name;
    TTShape shape;
    int dim;
  };
  const std::vector<Case> cases = {
    {"tiles and slots", shapeOf({TTDim(8, 4), TTDim(4, 4)}), 0},
    {"inner dimension", shapeOf({TTDim(2, 2), TTDim(16, 8)}), 1},
    {"interleaved", shapeOf({interleaved(12, 4), TTDim(4, 4)}), 0},
    {"one tile along the dimension", shapeOf({TTDim(4, 4), TTDim(6, 4)}), 0},
  };
  for (const Case& c : cases) {
    const std::vector<int> sizes = c.shape.getOriginalSizes();
    const int n = sizes[0] * sizes[1];
    const std::vector<double> flat = spread(n, 0.4, 5);
    DoubleTensor vals(sizes);
    for (int i = 0; i < n; ++i)
      vals.data()[i] = flat[i];
    CTileTensor ctt = encrypt(*he, c.shape, vals);
    CTileTensor res(*he);
    // The maxima are written back into ctt, reducing dimension c.dim to size 1 and duplicating it.
    // res receives indicators with ctt's original sizes.
    mm.maxOverDim(ctt, res, c.dim, G_REP, F_REP, 1);

    EXPECT_EQ(ctt.getShape().getDim(c.dim).getOriginalSize(), 1) << c.name;
    EXPECT_TRUE(ctt.getShape().getDim(c.dim).isFullyDuplicated()) << c.name;
    const DoubleTensor maxima = decrypt(ctt);
    const DoubleTensor indicators = decrypt(res);
    ASSERT_EQ(indicators.getShape(), sizes) << c.name;
    const int other = 1 - c.dim;
    for (int j = 0; j < sizes[other]; ++j) {
      int best = 0;
      auto at = [&](const DoubleTensor& t, int i) {
        return c.dim == 0 ? t.at(i, j) : t.at(j, i);
      };
      for (int i = 1; i < sizes[c.dim]; ++i)
        if (at(vals, i) > at(vals, best))
          best = i;
      EXPECT_NEAR(c.dim == 0 ? maxima.at(0, j) : maxima.at(j, 0),
                  at(vals, best), 0.03)
        << c.name << " " << j;
      for (int i = 0; i < sizes[c.dim]; ++i)
        EXPECT_NEAR(at(indicators, i), i == best ? 1 : 0, 0.1)
          << c.name << " " << i << "," << j;
    }
  }
}

TEST_F(MinMaxEvaluatorTest, MaxOverDimEdgeCases)
{
  // A fully duplicated dimension: all-ones indicators, tensor unchanged.
  const TTShape dup = shapeOf({duplicated(4), TTDim(4, 4)});
  CTileTensor ctt = encrypt(*he, dup, randomTensor({1, 4}));
  const DoubleTensor before = decrypt(ctt);
  CTileTensor res(*he);
  mm.maxOverDim(ctt, res, 0, G_REP, F_REP, 1);
  EXPECT_LT(maxDiff(decrypt(ctt), before), 1e-9);
  const DoubleTensor ones = decrypt(res);
  for (int i = 0; i < ones.size(); ++i)
    EXPECT_NEAR(ones.data()[i], 1, 1e-9);

  // Six values in a tile of 8 leave unused slots along dimension 0, which is refused with this
  // message.
  CTileTensor unused = encrypt(*he, shapeOf({TTDim(6, 8), TTDim(2, 2)}),
                               randomTensor({6, 2}));
  try {
    mm.maxOverDim(unused, res, 0, G_REP, F_REP, 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "MinMaxEvaluator::maxOverDim() does not support computing "
                 "maximum over a dimension with unused slots");
  }
  // Dimension 2 does not exist in this two-dimensional tensor.
  EXPECT_THROW(mm.maxOverDim(unused, res, 2, G_REP, F_REP, 1),
               std::invalid_argument);
  CTileTensor twoTiles =
    encrypt(*he, shapeOf({TTDim(8, 4), TTDim(4, 4)}), randomTensor({8, 4}));
  // The in-tile variant refuses a dimension spread over two tiles (8 values over tiles of 4).
  EXPECT_THROW(mm.maxInTilesOverDim(twoTiles, res, 0, G_REP, F_REP, 1),
               std::invalid_argument);
  CTile t = tile(spread(16, 0.5, 1)), inds(*he);
  EXPECT_THROW(mm.tournamentMax(t, inds, 3, 16, G_REP, F_REP, 1),
               assert_error);
}

TEST_F(MinMaxEvaluatorTest, ArgmaxOfOneTile)
{
  const std::vector<double> v = spread(16, 2, 9);
  const int best =
    static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());

  // Differences of values in [-2, 2] lie within 4.
  CTile t = tile(v);
  // The last argument bounds the differences of the inputs. Afterwards the tile holds a one-hot
  // indicator of the maximum slot.
  mm.tournamentArgmax(t, G_REP, F_REP, 4);
  std::vector<double> r = values(t);
  for (int s = 0; s < 16; ++s)
    EXPECT_NEAR(r[s], s == best ? 1 : 0, 0.1) << s;

  // Threshold search over values in [0, 1], the maximum 0.2 above the rest.
  std::vector<double> pos(16);
  for (int s = 0; s < 16; ++s)
    pos[s] = s == best ? 1.0 : 0.8 * (v[s] + 2) / 4;
  t = tile(pos);
  mm.approxArgmax(t, 2, 4, 3, 1);
  r = values(t);
  for (int s = 0; s < 16; ++s)
    EXPECT_NEAR(r[s], s == best ? 1 : 0, 0.1) << s;
  // A negative first argument is refused with invalid_argument.
  EXPECT_THROW(mm.approxArgmax(t, -1, 4, 3, 1), std::invalid_argument);

  // Repeated normalising and squaring sharpens the maximum.
  t = tile(pos);
  mm.argmax(t, 6, 5, 1);
  r = values(t);
  // Only a relative check is made: the maximum slot exceeds 0.5 and every other slot.
  EXPECT_GT(r[best], 0.5);
  for (int s = 0; s < 16; ++s)
    if (s != best) {
      EXPECT_LT(r[s], r[best]);
    }
}
