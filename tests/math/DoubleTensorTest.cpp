/*
 * Tests the core of DoubleTensor: construction and its two fill orders, filling from flat vectors
 * and nested rows, the seeded random fill and its sparse mode, reshape, flatten and change of
 * order, dimension reordering, adding, resizing and removing dims, the int and bool casts, and
 * binary save and load. getFlattened(true) reads values in storage order, where the first
 * dimension runs fastest, and getFlattened(false) reads them row-major. Many cases also check that
 * a refused call, including a load from a malformed stream, leaves the tensor's shape and values
 * untouched.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>

#include <gtest/gtest.h>

#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"
#include "TensorTestUtils.h"

namespace tilecrypt {
namespace {

const std::vector<double> ONE_TO_SIX = {1, 2, 3, 4, 5, 6};

TEST(DoubleTensorTest, ConstructionAndFilling)
{
  // A default tensor is 1-D with zero elements, while an empty shape gives a scalar of order 0
  // with one element set to 0.
  DoubleTensor d;
  EXPECT_EQ(d.getOrder(), 1);
  EXPECT_EQ(d.getShape(), (std::vector<int>{0}));
  EXPECT_EQ(d.size(), 0);
  DoubleTensor s(std::vector<int>{});
  EXPECT_EQ(s.getOrder(), 0);
  EXPECT_EQ(s.size(), 1);
  EXPECT_EQ(s.at(0), 0);

  DoubleTensor rm({2, 3});
  // With false, init reads vals row-major, so (0,1) is 2 and (1,0) is 4.
  rm.init(ONE_TO_SIX, false);
  EXPECT_EQ(rm.at(0, 1), 2);
  EXPECT_EQ(rm.at(1, 0), 4);
  EXPECT_EQ(rm.getFlattened(false), ONE_TO_SIX);
  DoubleTensor so({2, 3});
  // With true, vals are taken in storage order with the first dim fastest: (i,j) sits at i + 2*j,
  // so (0,1) takes index 2, value 3, and (1,0) takes index 1, value 2.
  so.init(ONE_TO_SIX, true);
  EXPECT_EQ(so.at(0, 1), 3);
  EXPECT_EQ(so.at(1, 0), 2);
  EXPECT_EQ(so.getFlattened(true), ONE_TO_SIX);
  // Read back row-major, the same tensor lists 1,3,5 for row 0 and 2,4,6 for row 1.
  EXPECT_EQ(so.getFlattened(false), (std::vector<double>{1, 3, 5, 2, 4, 6}));

  DoubleTensor m({2, 3});
  m.init(std::vector<std::vector<double>>{{1, 2, 3}, {4, 5, 6}});
  EXPECT_EQ(m.getFlattened(false), ONE_TO_SIX);

  DoubleTensor t;
  // This overload sets the shape and fills every element with 1.5.
  t.init({2, 2}, 1.5);
  EXPECT_EQ(t.getFlattened(true), (std::vector<double>(4, 1.5)));
  // Re-initialising with a new shape replaces the 2x2 contents entirely.
  t.init({3}, std::vector<double>{7, 8, 9}, false);
  EXPECT_EQ(t.getFlattened(true), (std::vector<double>{7, 8, 9}));
}

TEST(DoubleTensorTest, FillingChecks)
{
  DoubleTensor v({3});
  // Nested-row init needs a 2-D tensor.
  expectAssert([&] { v.init(std::vector<std::vector<double>>{{1}}); }, "order() == 2");
  DoubleTensor m({2, 2});
  // One row given where two are needed.
  expectAssert([&] { m.init(std::vector<std::vector<double>>{{1, 2}}); },
               "getDimSize(0) == matrix.size()");
  // The second row is shorter than the first.
  expectAssert([&] { m.init(std::vector<std::vector<double>>{{1, 2}, {3}}); },
               "getDimSize(1) == matrix.at(row).size()");
  EXPECT_EQ(m.at(0, 1), 0); // a refused matrix leaves the tensor unchanged
  // Three values for four elements.
  expectAssert([&] { m.init(std::vector<double>{1, 2, 3}, true); }, "size() == vals.size()");
  // The shape-taking overload checks the count against the new shape {3}, and the old 2x2 shape
  // survives the refusal.
  expectAssert([&] { m.init({3}, std::vector<double>{1, 2}, true); }, "size() == vals.size()");
  EXPECT_EQ(m.getShape(), (std::vector<int>{2, 2}));
  // A size below 1 makes addDim throw std::length_error without touching the shape.
  EXPECT_THROW(m.addDim(1, -2), std::length_error);
  EXPECT_THROW(m.addDim(1, 0), std::length_error);
  EXPECT_EQ(m.getShape(), (std::vector<int>{2, 2}));
}

TEST(DoubleTensorTest, DeterministicRandomFill)
{
  DoubleTensor a({3, 4});
  DoubleTensor b({3, 4});
  a.initRandom();
  b.initRandom();
  // initRandom without arguments restarts from a fixed seed, so two tensors filled separately get
  // identical values, all in [-0.5, 0.5).
  EXPECT_EQ(a.getFlattened(true), b.getFlattened(true));
  for (double x : a.getFlattened(true)) {
    EXPECT_GE(x, -0.5);
    EXPECT_LT(x, 0.5);
  }
  // The first draw of the minimal-standard generator from seed 1: outputs
  // 16807 and 282475249.
  const double u = (16806.0 + 282475248.0 * 2147483646.0) /
                   (2147483646.0 * 2147483646.0);
  // A scalar filled over [2,4) with no zeros gets min + (max - min) * u, where u is the first draw
  // above.
  DoubleTensor one(std::vector<int>{});
  one.initRandom(2, 4, 0);
  EXPECT_DOUBLE_EQ(one.at(0), 2 * u + 2);

  // At sparse rate 1 every element is forced to 0.
  a.initRandom(-1, 1, 1);
  EXPECT_EQ(a.maxAbs(), 0);
  // At rate 0.5 on 12 elements the fixed seed gives some zeros but not all.
  a.initRandom(-1, 1, 0.5);
  int zeros = 0;
  for (double x : a.getFlattened(true))
    zeros += x == 0;
  EXPECT_GT(zeros, 0);
  EXPECT_LT(zeros, 12);

  // Reference fill: one generator decides the zeros, a second one, advanced
  // only for the elements that are not forced to 0, gives the values.
  struct MinStd
  {
    // Starts at 1, the seed implied by the expected first draw above.
    uint64_t state = 1;
    double draw()
    {
      const double range = 2147483646.0;
      // state stays below 2^31, so state * 16807 fits in 64 bits and the modulo is exact.
      state = state * 16807 % 2147483647;
      const double x1 = static_cast<double>(state - 1);
      state = state * 16807 % 2147483647;
      const double x2 = static_cast<double>(state - 1);
      // Two outputs in [0, range) combine into a fraction below 1; the min clamps to the largest
      // double under 1 so the draw stays in [0, 1).
      return std::min((x1 + x2 * range) / (range * range), std::nextafter(1.0, 0.0));
    }
  };
  DoubleTensor sparse({5, 4});
  sparse.initRandom(-2, 3, 0.3);
  MinStd zeroGen;
  MinStd valueGen;
  for (int k = 0; k < sparse.size(); ++k) {
    // An element is 0 when the zero generator's draw falls below the rate 0.3; otherwise the value
    // generator advances once and 5 * draw - 2 maps it into [-2, 3). The zero generator draws for
    // every element, the value generator only for kept ones.
    const double expected = 0.3 > zeroGen.draw() ? 0 : 5 * valueGen.draw() - 2;
    EXPECT_EQ(sparse.at(k), expected) << "element " << k;
  }
  // A minimum above the maximum is refused.
  expectAssert([&] { a.initRandom(2, 1, 0); }, "min <= max");
  // The sparse rate must lie in [0, 1].
  expectAssert([&] { a.initRandom(0, 1, 1.5); }, "sparseRate >= 0 && sparseRate <= 1");
}

TEST(DoubleTensorTest, Reshaping)
{
  DoubleTensor t = rowMajor({2, 3}, ONE_TO_SIX);
  DoubleTensor r = t;
  // With both flags false the row-major sequence is kept: 1 to 6 as a 3x2 matrix, so (2,1) holds
  // the last value 6. With the third argument true, the storage order is kept instead.
  r.reshape({3, 2}, false, false);
  EXPECT_EQ(r.getFlattened(false), ONE_TO_SIX);
  EXPECT_EQ(r.at(2, 1), 6);
  DoubleTensor s = t;
  s.reshape({3, 2}, false, true);
  EXPECT_EQ(s.getFlattened(true), t.getFlattened(true));

  // A refused row-major reshape leaves the tensor as it was.
  DoubleTensor u = t;
  // Four elements against six fails the count check and leaves the shape 2x3.
  expectAssert([&] { u.reshapeLastOrder({4}, true); }, "size() == vals.size()");
  EXPECT_EQ(u.getShape(), (std::vector<int>{2, 3}));
  // A reshape to a different element count throws std::runtime_error and leaves the values.
  EXPECT_THROW(u.reshape({4}, false, false), std::runtime_error);
  EXPECT_EQ(u.getFlattened(false), ONE_TO_SIX);

  struct FlattenCase
  {
    int axis;
    std::vector<int> shape;
  };
  for (const FlattenCase& c : std::vector<FlattenCase>{
           {0, {1, 24}}, {1, {2, 12}}, {3, {24, 1}}}) {
    DoubleTensor f({2, 3, 4});
    f.flatten(c.axis, true);
    EXPECT_EQ(f.getShape(), c.shape);
  }
  DoubleTensor f({2, 3, 4});
  // Axis may equal the order 3 but not exceed it.
  expectAssert([&] { f.flatten(4, true); }, "axis <= order()");
  expectAssert([&] { f.flatten(-1, true); }, "axis >= 0");

  DoubleTensor c = t;
  // Raising the order appends dims of size 1.
  c.changeOrder(5);
  EXPECT_EQ(c.getShape(), (std::vector<int>{2, 3, 1, 1, 1}));
  DoubleTensor c2({2, 1});
  // Lowering the order drops trailing dims, which is allowed only while they have size 1, so 2x3
  // cannot become 1-D.
  c2.changeOrder(1);
  EXPECT_EQ(c2.getShape(), (std::vector<int>{2}));
  expectAssert([&] { t.changeOrder(1); }, "newShape.back() == 1");
  expectAssert([&] { t.changeOrder(0); }, "numDims > 0");
}

TEST(DoubleTensorTest, ReorderAndTranspose)
{
  DoubleTensor t({2, 3, 4});
  for (int k = 0; k < t.size(); ++k)
    t.at(k) = k;
  DoubleTensor r = t;
  // New dim n is old dim order[n], so element (i,j,k) moves to (k,i,j) and 2x3x4 becomes 4x2x3.
  r.reorderDims({2, 0, 1});
  EXPECT_EQ(r.getShape(), (std::vector<int>{4, 2, 3}));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(r.at(k, i, j), t.at(i, j, k));
  DoubleTensor m = rowMajor({2, 3}, ONE_TO_SIX);
  m.transpose(0, 1);
  EXPECT_EQ(m.getFlattened(false), (std::vector<double>{1, 4, 2, 5, 3, 6}));
  // An index past the dims throws std::out_of_range; a repeated index or a wrong count throws
  // std::invalid_argument.
  EXPECT_THROW(t.reorderDims({0, 3, 1}), std::out_of_range);
  EXPECT_THROW(t.reorderDims({0, 0, 1}), std::invalid_argument);
  EXPECT_THROW(t.reorderDims({0, 1}), std::invalid_argument);
  EXPECT_THROW(t.transpose(0, 3), std::out_of_range);
  DoubleTensor v({3});
  // transpose needs at least two dims even when both indices are the same.
  expectAssert([&] { v.transpose(0, 0); }, "order() >= 2");
}

TEST(DoubleTensorTest, DimensionEdits)
{
  DoubleTensor v = rowMajor({2}, {1, 2});
  // addDim(0, 3) inserts a leading dim of size 3; the old values sit at index 0 of it and the
  // added entries are 0.
  v.addDim(0, 3);
  EXPECT_EQ(v.getShape(), (std::vector<int>{3, 2}));
  EXPECT_EQ(v.getFlattened(false), (std::vector<double>{1, 2, 0, 0, 0, 0}));
  // dim 3 exceeds the order 2.
  expectAssert([&] { v.addDim(3, 1); }, "order() >= dim");

  DoubleTensor t = rowMajor({2, 3}, ONE_TO_SIX);
  DoubleTensor g = t;
  // Growing dim 1 to 5 pads each row with zeros; shrinking it to 1 then keeps only column 0.
  g.resizeDim(1, 5);
  EXPECT_EQ(g.getFlattened(false),
            (std::vector<double>{1, 2, 3, 0, 0, 4, 5, 6, 0, 0}));
  g.resizeDim(1, 1);
  EXPECT_EQ(g.getFlattened(false), (std::vector<double>{1, 4}));
  expectAssert([&] { g.resizeDim(2, 1); }, "order() > dim");

  DoubleTensor d = t;
  // Index 0 of dim 1 is copied across the whole dim, so each row repeats its first value.
  d.duplicateOverDim(1);
  EXPECT_EQ(d.getFlattened(false), (std::vector<double>{1, 1, 1, 4, 4, 4}));

  DoubleTensor r = rowMajor({2, 1, 3}, ONE_TO_SIX);
  // Only a size-1 dim can be removed; the values are unchanged.
  r.removeDim(1);
  EXPECT_EQ(r.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(r.getFlattened(false), ONE_TO_SIX);
  expectThrowWith<std::invalid_argument>(
      [&] { r.removeDim(0); },
      "DoubleTensor::removeDim - given dim is not of size 1, this is not supported.");
  expectThrowWith<std::invalid_argument>(
      [&] { r.removeDim(2); }, "DoubleTensor::removeDim - given dim is out of range.");

  // A negative dim maps to order + dim, so -1 with order 3 is 2; non-negative dims pass through.
  EXPECT_EQ(DoubleTensor::computeDim(-1, 3), 2);
  EXPECT_EQ(DoubleTensor::computeDim(1, 3), 1);
  expectAssert([] { DoubleTensor::computeDim(0, -1); }, "order >= 0");
}

TEST(DoubleTensorTest, Casts)
{
  DoubleTensor t = rowMajor({6}, {-1.7, 2.9, -0.0, 1e-300, std::nan(""), 1e20});
  DoubleTensor i = t;
  i.castToInt();
  // castToInt drops the fraction toward zero (-1.7 to -1, 2.9 to 2), turns NaN into 0 and clamps
  // 1e20 to the int maximum.
  EXPECT_EQ(i.getFlattened(true),
            (std::vector<double>{-1, 2, 0, 0, 0, 2147483647.0}));
  DoubleTensor b = t;
  b.castToBool();
  // castToBool maps any nonzero value, NaN included, to 1; -0.0 gives 0.
  EXPECT_EQ(b.getFlattened(true), (std::vector<double>{1, 1, 0, 1, 1, 1}));
}

TEST(DoubleTensorTest, SaveAndLoad)
{
  struct Case
  {
    std::vector<int> shape;
    std::streamoff bytes;
  };
  // Bytes written: a 4-byte dim count, 4 bytes per size, then 8 per value. A scalar has no sizes
  // and one value (12 bytes), 2x3 gives 4 + 8 + 48, and shape {0} stores one size and no values.
  for (const Case& c : std::vector<Case>{{{}, 4 + 8}, {{2, 3}, 4 + 8 + 48}, {{0}, 4 + 4}}) {
    DoubleTensor t(c.shape);
    t.initRandom();
    std::stringstream ss;
    EXPECT_EQ(t.save(ss), c.bytes);
    // The target starts as 7x7 to show that load replaces both shape and values.
    DoubleTensor u({7, 7});
    EXPECT_EQ(u.load(ss), c.bytes);
    EXPECT_EQ(u.getShape(), c.shape);
    EXPECT_EQ(u.getFlattened(true), t.getFlattened(true));
  }

  // The dimension count, the sizes, then the values in storage order.
  std::stringstream saved;
  rowMajor({2, 3}, ONE_TO_SIX).save(saved);
  std::stringstream expect;
  for (int v : {2, 2, 3})
    BinIoUtils::writeInt32(expect, v);
  // Storage order puts the first dim fastest, so the row-major 1 to 6 is written as 1,4,2,5,3,6.
  for (double v : {1, 4, 2, 5, 3, 6})
    BinIoUtils::writeDouble(expect, v);
  EXPECT_EQ(saved.str(), expect.str());
}

TEST(DoubleTensorTest, LoadRefusesBadStreamsUnchanged)
{
  // Builds a stream with the given sizes followed by numValues doubles, which may be fewer than
  // the shape needs.
  auto stream = [](const std::vector<int>& shape, int numValues) {
    std::stringstream ss;
    BinIoUtils::writeInt32(ss, static_cast<int>(shape.size()));
    for (int s : shape)
      BinIoUtils::writeInt32(ss, s);
    for (int k = 0; k < numValues; ++k)
      BinIoUtils::writeDouble(ss, k);
    return ss.str();
  };
  struct Case
  {
    std::string name;
    std::string bytes;
    std::string message;
  };
  std::string tooManyDims;
  {
    std::stringstream ss;
    // A dim count alone, above the accepted range, with no sizes after it.
    BinIoUtils::writeInt32(ss, 100001);
    tooManyDims = ss.str();
  }
  // The product 65536 * 65536 * 2 = 2^33 does not fit an int; {2,0} is refused although a 1-D {0}
  // loads; the last stream declares 2^30 values but carries 3.
  const std::vector<Case> cases = {
      {"count above limit", tooManyDims, "(100001) doesn't fall in the specified valid range"},
      {"negative size", stream({-4}, 0), "negative dimension size"},
      {"wrapping product", stream({65536, 65536, 2}, 0), "elements"},
      {"zero in matrix", stream({2, 0}, 0), "zero"},
      {"short values", stream({1 << 20, 1 << 10}, 3), "unexpected end of data"},
  };
  for (const Case& c : cases) {
    // Each case loads into a fresh 2x3 tensor and matches only a fragment of the error text.
    DoubleTensor t = rowMajor({2, 3}, ONE_TO_SIX);
    std::stringstream ss(c.bytes);
    try {
      t.load(ss);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
    // After any refusal the tensor keeps its old shape and values.
    EXPECT_EQ(t.getShape(), (std::vector<int>{2, 3})) << c.name;
    EXPECT_EQ(t.getFlattened(false), ONE_TO_SIX) << c.name;
  }
}

} // namespace
} // namespace tilecrypt
