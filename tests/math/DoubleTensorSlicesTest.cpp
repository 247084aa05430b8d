/*
 * Tests the slicing operations of DoubleTensor on a small 2x3 matrix: taking one or several
 * slices, joining slices back, removing, inserting and filling slices, and the matrix product over
 * 2-D and batched 3-D operands. Each test pairs worked results with the assertion or exception
 * text that bad arguments must raise, matched through expectAssert and expectThrowWith. Several
 * failing calls are followed by checks that the tensor's shape or values were left as they were.
 */
#include <gtest/gtest.h>

#include "math/DoubleTensor.h"
#include "TensorTestUtils.h"

namespace tilecrypt {
namespace {

// Fresh matrix with rows {1,2,3} and {4,5,6}, returned by value, so each lambda below works on its
// own copy.
DoubleTensor m23() { return rowMajor({2, 3}, {1, 2, 3, 4, 5, 6}); }

TEST(DoubleTensorSlicesTest, GetSlice)
{
  // A negative dim counts from the end, so -1 is dim 1 here: start 0 and depth 1 keep the first
  // column as a 2x1 tensor holding 1 and 4.
  DoubleTensor col = m23().getSlice(-1, 0, 1);
  EXPECT_EQ(col.getShape(), (std::vector<int>{2, 1}));
  EXPECT_EQ(col.getFlattened(false), (std::vector<double>{1, 4}));
  // A slice over the whole dimension (start 0, depth 3) equals the source.
  EXPECT_EQ(m23().getSlice(1, 0, 3).getFlattened(false), m23().getFlattened(false));
  EXPECT_EQ(m23().getSlice(1, 1, 2).getFlattened(false), (std::vector<double>{2, 3, 5, 6}));
  // Start 2 plus depth 2 reaches 4, past the 3 columns.
  expectAssert([] { m23().getSlice(1, 2, 2); }, "startIndex + sliceDepth <= getDimSize(dim)");
  expectAssert([] { m23().getSlice(2, 0, 1); }, "dim < order()");
  // Only -1 and -2 wrap to valid dims of an order-2 tensor; -3 falls below 0.
  expectAssert([] { m23().getSlice(-3, 0, 1); }, "dim >= 0");
  // The sum of start and depth overflows int, and the range assertion is still expected to fire.
  expectAssert([] { m23().getSlice(1, 2147483647, 2147483647); },
               "startIndex + sliceDepth <= getDimSize(dim)");
  expectAssert([] { m23().getSlice(1, -1, 1); }, "starts.at(i) >= 0");

  // Per axis, starts are inclusive and ends exclusive: axis 0 keeps row 1 only and axis 1 keeps
  // columns 0 and 1, giving a 1x2 tensor {4,5}.
  DoubleTensor md = m23().getMultiDimSlice({1, 0}, {2, 2}, {0, 1});
  EXPECT_EQ(md.getShape(), (std::vector<int>{1, 2}));
  EXPECT_EQ(md.getFlattened(false), (std::vector<double>{4, 5}));
  expectAssert([] { m23().getMultiDimSlice({0}, {2}, {0, 1}); },
               "starts.size() == axes.size()");
  // Start 1 equal to end 1 is an empty range; start must be strictly below end.
  expectAssert([] { m23().getMultiDimSlice({1}, {1}, {0}); }, "starts.at(i) < ends.at(i)");
  // End 4 lies past the 3 columns of axis 1.
  expectAssert([] { m23().getMultiDimSlice({0}, {4}, {1}); },
               "ends.at(i) <= getDimSize(axis)");
}

TEST(DoubleTensorSlicesTest, GetSlicesAndJoinBack)
{
  DoubleTensor t({2, 5});
  t.initRandom();
  // Cutting dim 1 into depth-2 pieces: 5 columns give ceil(5/2) = 3 slices of widths 2, 2 and 1,
  // the last one short.
  auto slices = t.getSlices(1, 2);
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(slices[0]->getShape(), (std::vector<int>{2, 2}));
  EXPECT_EQ(slices[2]->getShape(), (std::vector<int>{2, 1}));
  // The middle slice covers columns 2 and 3, so its column 1 is source column 3.
  EXPECT_EQ(slices[1]->at(1, 1), t.at(1, 3));
  // joinSlices takes pointers to const tensors, so the slice pointers are copied into that element
  // type.
  std::vector<std::shared_ptr<const DoubleTensor>> parts(slices.begin(), slices.end());
  // Joining along -1, the last dim, restores the original shape and values.
  auto joined = DoubleTensor::joinSlices(parts, -1);
  EXPECT_EQ(joined->getShape(), t.getShape());
  EXPECT_EQ(joined->getFlattened(true), t.getFlattened(true));

  DoubleTensor v({3});
  // A depth larger than the dim size (10 against 3) yields a single slice of the whole dim.
  auto one = v.getSlices(0, 10);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->getShape(), (std::vector<int>{3}));
  expectAssert([&] { v.getSlices(0, 0); }, "sliceDepth > 0");

  auto a = std::make_shared<const DoubleTensor>(rowMajor({2, 2}, {1, 2, 4, 5}));
  auto b = std::make_shared<const DoubleTensor>(rowMajor({2, 1}, {3, 6}));
  // Joining a 2x2 and a 2x1 along columns appends each row of b to the matching row of a, giving
  // row-major 1 to 6.
  EXPECT_EQ(DoubleTensor::joinSlices({a, b}, -1)->getFlattened(false),
            (std::vector<double>{1, 2, 3, 4, 5, 6}));
  auto bad = std::make_shared<const DoubleTensor>(DoubleTensor({3, 1}));
  // The join dim may differ between parts but the others must agree; 3 rows against 2 is reported
  // for dim 0.
  expectThrowWith<std::invalid_argument>([&] { DoubleTensor::joinSlices({a, bad}, 1); },
                                         "Dimension 0 size mismatch");
  // An empty list fails an assertion rather than throwing.
  expectAssert([] { DoubleTensor::joinSlices({}, 0); }, "!slices.empty()");
}

TEST(DoubleTensorSlicesTest, RemoveSlice)
{
  DoubleTensor t = m23();
  // Removing column 1 with depth 1 leaves columns 0 and 2.
  t.removeSlice(1, 1, 1);
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{1, 3, 4, 6}));
  DoubleTensor all = m23();
  all.removeSlice(0, 0, 2);
  // Removing both rows leaves an empty tensor reported with shape {0}, not {0,3}.
  EXPECT_EQ(all.getShape(), (std::vector<int>{0}));
  struct Case
  {
    int dim, start, depth;
    std::string message;
  };
  // Dim errors and range errors carry different messages; -3 fails like 2 because both fall
  // outside the two dims, and a negative depth counts as out of range.
  for (const Case& c : std::vector<Case>{{2, 0, 1, "dim does not exist."},
                                         {-3, 0, 1, "dim does not exist."},
                                         {1, -1, 1, "slice out of range"},
                                         {1, 2, 2, "slice out of range"},
                                         {1, 1, -1, "slice out of range"}}) {
    DoubleTensor u = m23();
    expectThrowWith<std::invalid_argument>([&] { u.removeSlice(c.dim, c.start, c.depth); },
                                           c.message);
    // The refused call must not have changed any value.
    EXPECT_EQ(u.getFlattened(false), m23().getFlattened(false));
  }
}

TEST(DoubleTensorSlicesTest, PutAndFillSlice)
{
  DoubleTensor s1 = rowMajor({2, 1}, {7, 8});
  DoubleTensor a = m23();
  // Start -1 places the slice just past the last column, so each row gains its value at the end
  // and the matrix widens to 2x4.
  a.putSlice(1, -1, s1);
  EXPECT_EQ(a.getFlattened(false), (std::vector<double>{1, 2, 3, 7, 4, 5, 6, 8}));
  DoubleTensor s2 = rowMajor({2, 2}, {7, 8, 9, 10});
  DoubleTensor b = m23();
  // Start 2 overwrites from column 2 on: old column 2 (3 and 6) is replaced and the second new
  // column extends the matrix to 2x4.
  b.putSlice(1, 2, s2);
  EXPECT_EQ(b.getFlattened(false), (std::vector<double>{1, 2, 7, 8, 4, 5, 9, 10}));
  DoubleTensor c = m23();
  expectThrowWith<std::invalid_argument>([&] { c.putSlice(1, 0, DoubleTensor({3, 1})); },
                                         "Dimension 0 size mismatch");
  // Start may reach the size 3, which appends, but not exceed it.
  expectAssert([&] { c.putSlice(1, 4, s1); }, "startIndex <= getDimSize(dim)");
  // Among negative starts only -1 is accepted.
  expectAssert([&] { c.putSlice(1, -2, s1); }, "startIndex >= 0");
  // None of the refused calls changed the shape.
  EXPECT_EQ(c.getShape(), (std::vector<int>{2, 3}));

  DoubleTensor f = m23();
  // Sets every element of index 1 along dim 0, that is the whole second row, to 7.
  f.fillSlice(0, 1, 7);
  EXPECT_EQ(f.getFlattened(false), (std::vector<double>{1, 2, 3, 7, 7, 7}));
}

TEST(DoubleTensorSlicesTest, MatrixProductShapesAndChecks)
{
  DoubleTensor a({2, 3}), b({3, 4}), out;
  a.initRandom();
  b.initRandom();
  a.getMatrixMultiply(b, out);
  EXPECT_EQ(out.getShape(), (std::vector<int>{2, 4}));
  double sum = 0;
  for (int k = 0; k < 3; ++k)
    sum += a.at(1, k) * b.at(k, 2);
  // The (1,2) entry is compared exactly with the dot product of row 1 of a and column 2 of b.
  EXPECT_EQ(out.at(1, 2), sum);

  DoubleTensor b3({3, 4, 5});
  // Values in [-1,1) with each element forced to 0 at rate 0.2.
  b3.initRandom(-1, 1, 0.2);
  // A 3-D right operand acts as a batch over its last dim: each of the 5 slices b3(:,:,t) is
  // multiplied by the 2-D a.
  a.getMatrixMultiply(b3, out);
  EXPECT_EQ(out.getShape(), (std::vector<int>{2, 4, 5}));
  for (int t = 0; t < 5; ++t) {
    DoubleTensor bt = b3.getSlice(2, t, 1);
    // getSlice keeps the sliced dim with size 1; removeDim drops it to get a plain 3x4 matrix.
    bt.removeDim(2);
    DoubleTensor ref;
    a.getMatrixMultiply(bt, ref);
    DoubleTensor got = out.getSlice(2, t, 1);
    got.removeDim(2);
    EXPECT_EQ(got.getFlattened(true), ref.getFlattened(true));
  }
  DoubleTensor a3({2, 3, 5});
  a3.initRandom();
  // A 3-D left operand with a 2-D right one reuses b for each of the 5 batch entries, and two 3-D
  // operands need equal batch sizes.
  a3.getMatrixMultiply(b, out);
  EXPECT_EQ(out.getShape(), (std::vector<int>{2, 4, 5}));
  a3.getMatrixMultiply(b3, out);
  EXPECT_EQ(out.getShape(), (std::vector<int>{2, 4, 5}));

  // Inner sizes 3 and 4 differ.
  expectAssert([&] { a.getMatrixMultiply(DoubleTensor({4, 2}), out); },
               "getDimSize(1) == other.getDimSize(0)");
  // With a 2-D left operand, a 1-D right one fails the order check.
  expectAssert([&] { a.getMatrixMultiply(DoubleTensor({3}), out); }, "other.order() == 2");
  // Batch sizes 5 and 6 differ.
  expectAssert([&] { a3.getMatrixMultiply(DoubleTensor({3, 4, 6}), out); },
               "getDimSize(2) == other.getDimSize(2)");
  // A 1-D left operand is rejected as well.
  expectAssert([&] { DoubleTensor({2}).getMatrixMultiply(b, out); }, "order() == 2");

  // In place, on either side, and with the output aliasing an operand.
  DoubleTensor l = rowMajor({2, 2}, {1, 2, 3, 4});
  DoubleTensor r = rowMajor({2, 2}, {0, 1, 1, 0});
  DoubleTensor x = l;
  // matrixMultiply computes x times r; right-multiplying by the swap matrix r exchanges the
  // columns of l.
  x.matrixMultiply(r);
  EXPECT_EQ(x.getFlattened(false), (std::vector<double>{2, 1, 4, 3}));
  DoubleTensor y = l;
  // matrixMultiplyLeft computes r times y; left-multiplying by the swap exchanges the rows
  // instead.
  y.matrixMultiplyLeft(r);
  EXPECT_EQ(y.getFlattened(false), (std::vector<double>{3, 4, 1, 2}));
  DoubleTensor z = l;
  // With the output aliasing the left operand the result must match the in-place call.
  z.getMatrixMultiply(r, z);
  EXPECT_EQ(z.getFlattened(false), x.getFlattened(false));
}

} // namespace
} // namespace tilecrypt
