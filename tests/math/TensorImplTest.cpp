/*
 * Exercises the tensor storage class, the shape helpers and the permute routine with Google Test
 * cases. The iota helper builds tensors whose flat element k holds k, so each expected value shows
 * which storage slot an element came from. The cases cover order-0 and order-1 tensors, agreement
 * of flat and multi-index access, and reshape with and without a change in element count. They
 * also cover refusal of bad shapes, stream printing under temporarily changed global print
 * options, and a randomized check of permute against a direct index walk.
 */
#include <algorithm>
#include <complex>
#include <numeric>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "hebase/utils/PrintOptions.h"
#include "math/TensorImpl.h"
#include "math/TensorLayoutUtils.h"
#include "math/TensorUtils.h"
#include "TensorTestUtils.h"

namespace tilecrypt {
namespace {

// Fills flat positions 0 to size-1 with their own index, so t.at(k) == k before any reshape or
// permute moves data.
TensorImpl<double> iota(const std::vector<int>& shape)
{
  TensorImpl<double> t(shape);
  for (int k = 0; k < t.size(); ++k)
    t.at(k) = k;
  return t;
}

TEST(TensorImplTest, OrdersZeroAndOne)
{
  // An empty shape gives an order-0 scalar with one zero-initialized element. The asserts show
  // that it takes only flat index 0, takes no multi-index, and that dimension queries require
  // order > 0.
  TensorImpl<double> s({});
  EXPECT_EQ(s.getOrder(), 0);
  EXPECT_EQ(s.size(), 1);
  EXPECT_TRUE(s.getShape().empty());
  EXPECT_EQ(s.at(0), 0);
  expectAssert([&] { s.at(1); }, "i == 0");
  expectAssert([&] { s.at(0, 0); }, "sizeof...(is) == 0");
  expectAssert([&] { s.getDimSize(0); }, "order > 0");

  TensorImpl<double> v({5});
  EXPECT_EQ(v.getOrder(), 1);
  EXPECT_EQ(v.size(), 5);
  expectAssert([&] { v.getDimSize(1); }, "dim == 0");
  // Past-the-end flat access on a vector throws std::out_of_range instead of failing an internal
  // check.
  EXPECT_THROW(v.at(5), std::out_of_range);

  TensorImpl<std::complex<double>> c({2, 2});
  EXPECT_EQ(c.at(1, 1), std::complex<double>(0, 0));
}

TEST(TensorImplTest, FlatAndMultiIndexAccessAgree)
{
  TensorImpl<double> t = iota({2, 3});
  // The first index varies fastest: on [2,3], (1,2) is 1 + 2*2 = 5. The [2,3,4] case uses strides
  // 1, 2 and 6, so (1,2,3) is 1 + 4 + 18 = 23.
  EXPECT_EQ(t.at(1, 2), 5);
  // Both accessors return a reference to the same stored element, not a copy.
  EXPECT_EQ(&t.at(1, 2), &t.at(5));
  TensorImpl<double> u = iota({2, 3, 4});
  EXPECT_EQ(u.at(1, 2, 3), 1 + 2 * 2 + 3 * 6);
  u.setVal(7);
  EXPECT_EQ(u.at(23), 7);
}

TEST(TensorImplTest, ReshapeKeepsStoragePositions)
{
  struct Case
  {
    std::vector<int> shape;
    std::vector<double> expect;
  };
  // Each case reshapes iota({2,3}) while keeping flat positions. Shrinking to {4} drops the tail,
  // and growing to {2,4} pads positions 6 and 7 with zeros. The empty shape and the all-ones shape
  // keep only position 0.
  const std::vector<Case> cases = {
      {{6}, {0, 1, 2, 3, 4, 5}},
      {{4}, {0, 1, 2, 3}},
      {{2, 4}, {0, 1, 2, 3, 4, 5, 0, 0}},
      {{3, 2}, {0, 1, 2, 3, 4, 5}},
      {{}, {0}},
      {{1, 1, 1}, {0}},
  };
  for (const Case& c : cases) {
    TensorImpl<double> t = iota({2, 3});
    // The true flag allows the element count to change; without it the count must match, as the
    // next test shows.
    t.reshape(c.shape, true);
    EXPECT_EQ(t.getShape(), c.shape);
    ASSERT_EQ(t.size(), static_cast<int>(c.expect.size()));
    for (int k = 0; k < t.size(); ++k)
      EXPECT_EQ(t.at(k), c.expect[k]) << TensorUtils::shapeToString(c.shape, -1);
  }
  // From order 0 and 1 up again.
  TensorImpl<double> v = iota({3});
  // Growing [3] to [2,2] keeps 0, 1, 2 in flat positions 0 to 2 and puts zero in 3. With the first
  // index fastest, (1,1) is flat 3 and (0,1) is flat 2.
  v.reshape({2, 2}, true);
  EXPECT_EQ(v.at(1, 1), 0);
  EXPECT_EQ(v.at(0, 1), 2);
  // A zero-length vector is accepted, and reshaping it to the scalar shape yields one zero
  // element.
  TensorImpl<double> e({0});
  e.reshape({}, true);
  EXPECT_EQ(e.getOrder(), 0);
  EXPECT_EQ(e.at(0), 0);
}

TEST(TensorImplTest, ReshapeRefusalsLeaveTensorUnchanged)
{
  TensorImpl<double> t = iota({2, 3});
  // Without the flag, a count mismatch throws runtime_error naming both shapes and both counts.
  expectThrowWith<std::runtime_error>(
      [&] { t.reshape({4}, false); },
      "Trying to reshape a tensor of shape [2,3] with 6 elements to a new shape "
      "[4] with 4 elements");
  // 65536 * 65536 wraps to 0 in 32 bits; it must not pass as a match.
  TensorImpl<double> z({0});
  EXPECT_THROW(z.reshape({65536, 65536, 0, 1}, false), std::runtime_error);
  // Even with the flag, an int-overflowing product, negative sizes or a zero size in a
  // multi-dimensional shape throw length_error.
  EXPECT_THROW(t.reshape({65536, 65536}, true), std::length_error);
  EXPECT_THROW(t.reshape({-2, -3}, true), std::length_error);
  EXPECT_THROW(t.reshape({2, 0}, true), std::length_error);
  // After every refusal the shape and contents must be untouched, so the checks have to run before
  // storage changes.
  EXPECT_EQ(t.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(t.at(5), 5);
}

TEST(TensorImplTest, ConstructionRefusesBadShapes)
{
  EXPECT_THROW(TensorImpl<double>({2, 0}), std::length_error);
  EXPECT_THROW(TensorImpl<double>({-1}), std::length_error);
  EXPECT_THROW(TensorImpl<double>({2, -3}), std::length_error);
  EXPECT_THROW(TensorImpl<double>({1 << 16, 1 << 16}), std::length_error);
  // getExtents refuses {3} but maps the empty shape to an empty result.
  EXPECT_THROW(TensorUtils::getExtents({3}), std::length_error);
  EXPECT_TRUE(TensorUtils::getExtents({}).empty());
}

TEST(TensorImplTest, StreamForm)
{
  // The print options are global, so they are saved here and restored below. With 3 leading and 2
  // trailing elements, 10 elements print as 0,1,2 then an ellipsis then 8 9, while 5 or fewer
  // print in full.
  PrintOptions saved = getPrintOptions();
  getPrintOptions().numPrintedElements = 3;
  getPrintOptions().numPrintedLastElements = 2;
  struct Case
  {
    int n;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{10, "[0,1,2 ...  8 9]"},
                                         {5, "[0,1,2 3 4]"},
                                         {3, "[0,1,2]"},
                                         {0, "[]"}}) {
    std::ostringstream out;
    out << iota({c.n});
    EXPECT_EQ(out.str(), c.text);
  }
  // Restored before the scalar case, so the complex scalar prints under the saved options as a
  // bare (0,0) without brackets.
  getPrintOptions() = saved;
  std::ostringstream out;
  out << TensorImpl<std::complex<double>>({});
  EXPECT_EQ(out.str(), "(0,0)");
}

TEST(TensorUtilsTest, ShapeTextAndComparison)
{
  // Only -1 prints as any; other negative sizes such as -2 print as numbers.
  EXPECT_EQ(TensorUtils::shapeToString({2, -1, 3}, -1), "[2,any,3]");
  EXPECT_EQ(TensorUtils::shapeToString({}, -1), "[]");
  EXPECT_EQ(TensorUtils::shapeToString({2, -2}, -1), "[2,-2]");
  // Passes although the middle sizes differ (0 in the first shape against 7); a different rank
  // throws, with the first argument named as the expected shape.
  EXPECT_NO_THROW(TensorUtils::assertShapeEquals({2, 0, 3}, {2, 7, 3}, 0));
  expectThrowWith<std::runtime_error>(
      [] { TensorUtils::assertShapeEquals({2, 3}, {2, 3, 1}, 0); },
      "Expecting shape [2,3] but found [2,3,1]");
}

// Every permutation of random shapes (sizes up to 69, so that the blocked
// path crosses several blocks) against an element-by-element reference.
TEST(TensorLayoutUtilsTest, PermuteMatchesElementByElement)
{
  // A fixed seed makes every case reproducible, and the failure message reports the case number.
  std::mt19937 gen(5);
  for (int t = 0; t < 600; ++t) {
    const int n = 1 + gen() % 5;
    std::vector<int> shape(n);
    int64_t total = 1;
    // Every seventh case has up to two long dimensions (the blocked path);
    // the others are small. At most about 70^2 * 6^3 elements.
    for (int d = 0; d < n; ++d) {
      // Sizes may be 0, in which case total is 0 and both permute and the reference loop handle
      // empty buffers.
      shape[d] = gen() % (t % 7 == 0 && d < 2 ? 70 : 6);
      total *= shape[d];
    }
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), gen);
    std::vector<double> src(total);
    std::iota(src.begin(), src.end(), 0.0);
    std::vector<double> got(total, -1), expected(total, -1);
    // The reference loop below defines the expected meaning: output dimension d takes its index
    // from source dimension order[d].
    TensorLayoutUtils::permute(src.data(), shape, order, got.data());
    const std::vector<int64_t> strides = TensorLayoutUtils::getStrides(shape);
    std::vector<int> idx(n, 0);
    // idx counts through output positions with output dimension 0 fastest, and the source offset
    // is the sum of idx[d] * strides[order[d]].
    for (int64_t pos = 0; pos < total; ++pos) {
      int64_t off = 0;
      for (int d = 0; d < n; ++d)
        off += idx[d] * strides[order[d]];
      expected[pos] = src[off];
      // Odometer step: bump dimension d, stop if it is still in range, otherwise reset it to 0 and
      // carry into d+1.
      for (int d = 0; d < n; ++d) {
        if (++idx[d] < shape[order[d]])
          break;
        idx[d] = 0;
      }
    }
    ASSERT_EQ(got, expected) << "case " << t;
  }
}

} // namespace
} // namespace tilecrypt
