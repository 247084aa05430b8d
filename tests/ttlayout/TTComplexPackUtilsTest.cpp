/*
 * Checks how real tensors are packed into complex slots and read back. The tests cover shapes
 * whose complex-packed dimension is halved, two pairing schemes and agreement of tiles encoded
 * with and without a tile mapping. In block pairing, element k is paired with element k + block/2.
 * In adjacent pairing, x[2l] is paired with x[2l + 1]. Each test runs on a fresh insecure mockup
 * context built in SetUp, and readBack maps decoded tile slots back to original positions through
 * a TTIterator.
 */
#include <gtest/gtest.h>

#include <complex>
#include <string>
#include <vector>

#include "TestTileTensor.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTIterator.h"
#include "math/TTTileMappingRepository.h"

using namespace tilecrypt;

namespace {

using Cplx = std::complex<double>;

// Each dimension is added with -1 as the second addDim argument, and the whole shape can
// optionally be marked diagonalized.
TTShape make(std::initializer_list<TTDim> dims, bool diag = false)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d, -1);
  if (diag)
    s.setDiagonalized(true);
  return s;
}

// Sets the last TTDim flag, which marks the dimension as complex packed in the preprocessing
// cases.
TTDim cplx(int n, int t) { return TTDim(n, t, 1, false, false, true); }

// Values 1 to n are distinct and nonzero, so a zero in a packed slot can only be padding.
DoubleTensor counting(const std::vector<int>& dims)
{
  DoubleTensor t(dims);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = 1 + i;
  return t;
}

// Requires an exact match of what(); FAIL returns from the helper when nothing was thrown, and
// exceptions not derived from std::exception escape.
template <typename F>
void expectThrowMessage(F&& f, const std::string& message)
{
  try {
    f();
    FAIL() << "expected an exception with: " << message;
  } catch (const std::exception& e) {
    EXPECT_EQ(message, e.what());
  }
}

class TTComplexPackUtilsTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    he.init(HeConfigRequirement::insecure(32, 3, 40, 10));
  }

  /// Reads every used slot of the tiles of t (laid out by shape) back into a
  /// complex tensor of the shape's original sizes.
  ComplexTensor readBack(const TestTileTensor& t, const TTShape& shape)
  {
    // One tile is decoded per outer step, and only used slots are copied, so padding never reaches
    // res.
    Encoder enc(he);
    ComplexTensor res(shape.getOriginalSizes(false));
    TTIterator it(shape);
    do {
      const std::vector<Cplx> v = enc.decodeComplex(t.tile(it.getExternalPos()));
      do
        if (it.isUsed())
          res.at(it.getOriginalPos()) = v.at(it.getInternalPos());
      while (it.nextInTile());
    } while (it.nextTile());
    return res;
  }

  MockupContext he;
};

} // namespace

TEST_F(TTComplexPackUtilsTest, PreprocessedShapes)
{
  // For example, cplx(10, 4) becomes 6/4: one block of 8 values gives 4 complex elements, and the
  // 2 leftovers give 2 more.
  const std::pair<TTShape, std::string> cases[] = {
    {make({TTDim(3, 2), cplx(10, 4)}), "[3/2, 6/4]"},
    {make({cplx(8, 4)}), "[4/4]"},
    {make({TTDim(1, 8, 16, false, false, true)}), "[*/8]"},
    {make({cplx(16, 1), TTDim(4, 4)}, true), "[ (d)8, 4/4]"},
  };
  for (const auto& c : cases) {
    const TTShape pre =
      TTComplexPackUtils::createPreprocessedShapeForComplexPacking(c.first);
    EXPECT_EQ(c.second, pre.toString(VERBOSITY_REGULAR));
    // Preprocessing halves the complex-packed dimension but must keep the same number of used
    // tiles.
    EXPECT_EQ(c.first.getNumUsedTiles(), pre.getNumUsedTiles());
  }
  // A shape without a complex-packed dimension is refused with this message.
  expectThrowMessage(
    [] {
      TTComplexPackUtils::createPreprocessedShapeForComplexPacking(
        make({TTDim(4, 4)}));
    },
    "Cannot perform complex-packing preprocessing: no complex packed "
    "dimension");
}

TEST_F(TTComplexPackUtilsTest, BlockPairing)
{
  TTShape pre;
  ComplexTensor packed;
  const DoubleTensor x8 = counting({8});
  TTComplexPackUtils::complexPackingPreprocessing(make({cplx(8, 4)}), x8, pre,
                                                  packed);
  // Eight values fill one block of 2 * 4, so slot k holds x[k] in its real part and x[k + 4] in
  // its imaginary part.
  ASSERT_EQ(std::vector<int>{4}, packed.getShape());
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(Cplx(x8.at(k), x8.at(k + 4)), packed.at(k));

  const DoubleTensor x10 = counting({10});
  TTComplexPackUtils::complexPackingPreprocessing(make({cplx(10, 4)}), x10,
                                                  pre, packed);
  ASSERT_EQ(std::vector<int>{6}, packed.getShape());
  // The 2 values after the full block go into real parts with a zero imaginary part.
  EXPECT_EQ(Cplx(x10.at(8), 0), packed.at(4));
  EXPECT_EQ(Cplx(x10.at(9), 0), packed.at(5));
  EXPECT_EQ("[6/4]", pre.toString(VERBOSITY_REGULAR));

  // Refused combinations leave the outputs untouched.
  const TTShape wide = make({cplx(16, 2), TTDim(8, 8)}, true);
  // A diagonalized shape whose complex dimension has tile size 2 is refused.
  expectThrowMessage(
    [&] {
      TTComplexPackUtils::complexPackingPreprocessing(wide, counting({16, 8}),
                                                      pre, packed);
    },
    "Complex packing of the first diagonalized dimension is currently only "
    "supported for tile size=1");
  const TTShape odd = make({cplx(12, 1), TTDim(4, 4)}, true);
  EXPECT_THROW(TTComplexPackUtils::complexPackingPreprocessing(
                 odd, counting({12, 4}), pre, packed),
               std::invalid_argument);
  // pre and packed still hold the results of the size-10 call above.
  EXPECT_EQ("[6/4]", pre.toString(VERBOSITY_REGULAR));
  EXPECT_EQ(std::vector<int>{6}, packed.getShape());
}

TEST_F(TTComplexPackUtilsTest, BlockPairedTilesDecodeWithTheSameBlockSize)
{
  // The first dimension of a diagonalized shape packs in blocks of
  // 2 * t0 * t1; unpacking must use the same block size, also when t1 > 1.
  const TTShape shapes[] = {
    make({TTDim(3, 2), cplx(10, 4), TTDim(2, 4)}),
    make({cplx(16, 1), TTDim(4, 4), TTDim(2, 8)}, true),
  };
  Encoder enc(he);
  for (const TTShape& s : shapes) {
    SCOPED_TRACE(s.toString(VERBOSITY_REGULAR));
    const DoubleTensor vals = counting(s.getOriginalSizes(false));
    TTShape pre;
    ComplexTensor packed;
    TTComplexPackUtils::complexPackingPreprocessing(s, vals, pre, packed);
    const int c = s.getComplexPackedDim();
    const int block = TTComplexPackUtils::getPackingBlockSize(s);

    // Encodes once without a tile mapping and once with a mapping from a freshly cleared
    // repository; the tiles of both must decode identically.
    TestTileTensor plain(he, pre);
    TTComplexPackUtils::encodeComplex(plain, pre, enc, packed, -1, nullptr,
                                      true);
    TestTileTensor mapped(he, pre);
    TTTileMappingRepository::get().clear();
    TTComplexPackUtils::encodeComplex(
      mapped, pre, enc, packed, -1,
      TTTileMappingRepository::get().getTileMapping(pre), true);
    for (int i = 0; i < pre.getNumUsedTiles(); ++i)
      EXPECT_EQ(enc.decodeComplex(plain.tile(i)),
                enc.decodeComplex(mapped.tile(i)));

    // Unpacking with the same block size and the original size must restore every value in order.
    const DoubleTensor back = readBack(plain, pre).unpack(
      c, block, s.getDim(c).getOriginalSize());
    EXPECT_EQ(vals.getFlattened(true), back.getFlattened(true));
  }
  // Cleared again so no later test sees a mapping left over from this test.
  TTTileMappingRepository::get().clear();
}

TEST_F(TTComplexPackUtilsTest, AdjacentPairingRoundTrip)
{
  Encoder enc(he);
  // Original size 4 over tile size 2: slot l holds (x[2l], x[2l + 1]).
  const TTShape s = make({cplx(4, 2), TTDim(5, 16)});
  const DoubleTensor vals = counting({4, 5});
  TestTileTensor t(he, s);
  // The tensor is marked packed after encoding and before its tiles are read or decoded.
  TTComplexPackUtils::encode(t, vals, enc, -1, true);
  t.setPacked(true);
  // The second dimension has tile size 16, so row l starts at slot 16 * l; for example, slot 16
  // holds (x[2][0], x[3][0]).
  const std::vector<Cplx> slots = enc.decodeComplex(t.tile(0));
  for (int l = 0; l < 2; ++l)
    for (int j = 0; j < 5; ++j)
      EXPECT_EQ(Cplx(vals.at(2 * l, j), vals.at(2 * l + 1, j)),
                slots.at(16 * l + j));
  // Slot 5 lies past the 5 used columns, so it stays zero.
  EXPECT_EQ(Cplx(0, 0), slots.at(5));
  DoubleTensor back({4, 5});
  TTComplexPackUtils::decode(back, t, enc);
  EXPECT_EQ(vals.getFlattened(true), back.getFlattened(true));
  // A target of the wrong sizes is refused.
  DoubleTensor wrong({4, 4});
  EXPECT_THROW(TTComplexPackUtils::decode(wrong, t, enc),
               std::invalid_argument);

  // A duplicated complex-packed dimension repeats (x, x).
  const TTShape d = make({TTDim(1, 2, 4, false, false, true), TTDim(3, 16)});
  const DoubleTensor dv = counting({1, 3});
  TestTileTensor dt(he, d);
  TTComplexPackUtils::encode(dt, dv, enc, -1, true);
  dt.setPacked(true);
  const std::vector<Cplx> ds = enc.decodeComplex(dt.tile(0));
  // Row 1 of the duplicated dimension starts at slot 16, and its element j = 2 holds the same
  // value in both parts.
  EXPECT_EQ(Cplx(dv.at(0, 2), dv.at(0, 2)), ds.at(16 + 2));
  DoubleTensor dback({1, 3});
  TTComplexPackUtils::decode(dback, dt, enc);
  EXPECT_EQ(dv.getFlattened(true), dback.getFlattened(true));

  // Without a complex-packed dimension, encoding fails an assertion.
  TestTileTensor none(he, make({TTDim(2, 2), TTDim(5, 16)}));
  EXPECT_THROW(TTComplexPackUtils::encode(none, counting({2, 5}), enc, -1, true),
               assert_error);
}
