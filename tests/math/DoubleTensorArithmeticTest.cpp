/*
 * Checks DoubleTensor arithmetic: element-wise and scalar operations, polynomial evaluation,
 * reductions, per-dimension scaling, rotation, error statistics and the messages of its shape and
 * equality checks. Refused operations are checked to throw or assert with their exact text.
 * Several are also checked to leave the tensor unchanged. Output printed to standard output by the
 * checking methods is captured with CoutCapture so its exact text can be compared.
 */
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "math/DoubleTensor.h"
#include "TensorTestUtils.h"

namespace tilecrypt {
namespace {

/// Captures standard output for the lifetime of the object.
class CoutCapture
{
public:
  // buf is declared before old, so buf exists when old's initializer hands its buffer to
  // std::cout.
  CoutCapture() : old(std::cout.rdbuf(buf.rdbuf())) {}
  // The old buffer must be put back before buf is destroyed, or std::cout would write into a freed
  // buffer.
  ~CoutCapture() { std::cout.rdbuf(old); }
  std::string str() const { return buf.str(); }

private:
  std::ostringstream buf;
  std::streambuf* old;
};

TEST(DoubleTensorArithmeticTest, ElementWiseOperations)
{
  DoubleTensor a = rowMajor({2, 2}, {1, 2, 3, 4});
  DoubleTensor b = rowMajor({2, 2}, {5, 6, 7, 8});
  DoubleTensor t = a;
  t.elementAdd(b);
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{6, 8, 10, 12}));
  t.elementSub(a);
  EXPECT_EQ(t.getFlattened(false), b.getFlattened(false));
  t.elementMultiply(a);
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{5, 12, 21, 32}));
  t.addScalar(1);
  t.subtractScalar(3);
  t.multiplyScalar(2);
  EXPECT_EQ(t.getFlattened(false), (std::vector<double>{6, 20, 38, 60}));

  DoubleTensor p = rowMajor({3}, {2, -1, 0});
  // Coefficients are lowest degree first: 1 + 2x + 3x², so x=2 gives 17 and x=−1 gives 2.
  p.elementPolyEval({1, 2, 3});
  EXPECT_EQ(p.getFlattened(true), (std::vector<double>{17, 2, 1}));
  // No coefficients evaluate to 0 everywhere.
  p.elementPolyEval({});
  EXPECT_EQ(p.getFlattened(true), (std::vector<double>{0, 0, 0}));

  DoubleTensor s = rowMajor({5}, {-0.0, 3, -2, std::nan(""), 0});
  s.sign();
  // Negative zero maps to 0 and NaN to −1.
  EXPECT_EQ(s.getFlattened(true), (std::vector<double>{0, 1, -1, -1, 0}));

  DoubleTensor v = rowMajor({2, 1}, {10, 20});
  DoubleTensor c = rowMajor({2, 1, 2}, {1, 2, 3, 4});
  // The [2,1] vector adds v(i) to every element in row i of the [2,1,2] tensor: 1+10, 2+10, 3+20,
  // 4+20.
  c.addVector(v);
  EXPECT_EQ(c.getFlattened(false), (std::vector<double>{11, 12, 23, 24}));
  expectAssert([&] { c.addVector(c); }, "vector.order() == 2");
  expectAssert([&] { a.addVector(v); }, "order() == 3");
}

TEST(DoubleTensorArithmeticTest, ShapeMismatchMessages)
{
  struct Case
  {
    std::vector<int> a, b;
    std::string title;
    int ignore;
    std::string message; // empty: passes
  };
  // The third field is a dimension to skip (−1 for none). The title, when given, prefixes the
  // message.
  const std::vector<Case> cases = {
      {{2, 3}, {3, 2}, "", -1, "Tensors shape mismatch: [2,3] vs [3,2]: Dimension 0 size mismatch"},
      {{2, 3}, {2, 3, 1}, "", -1, "Tensors shape mismatch: [2,3] vs [2,3,1]: Orders mismatch: 2 vs 3"},
      {{2, 3}, {2, 5}, "check", 1, ""},
      {{4, 3}, {2, 5}, "check", 1,
       "check: Tensors shape mismatch: [4,3] vs [2,5]: Dimension 0 size mismatch"},
  };
  for (const Case& c : cases) {
    DoubleTensor a(c.a);
    DoubleTensor b(c.b);
    if (c.message.empty()) {
      EXPECT_NO_THROW(a.assertSameShape(b, c.title, c.ignore));
      continue;
    }
    try {
      a.assertSameShape(b, c.title, c.ignore);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  DoubleTensor a({2, 3});
  EXPECT_THROW(a.elementAdd(DoubleTensor({3, 2})), std::invalid_argument);
  // A 0 in the expected shape matches any size, shown as "any".
  EXPECT_NO_THROW(a.assertShapeEquals({2, 0}));
  expectThrowWith<std::runtime_error>([&] { a.assertShapeEquals({3, 0}); },
                                      "Expecting shape [3,any] but found [2,3]");
  // Only dimensions of size greater than 1 are returned.
  EXPECT_EQ(DoubleTensor::getNonTrivialDims({1, 4, 1, 2}), (std::vector<int>{1, 3}));
}

TEST(DoubleTensorArithmeticTest, ElementInverse)
{
  DoubleTensor t = rowMajor({3}, {2, 0, 4});
  expectThrowWith<std::runtime_error>(
      [&] { t.elementInverse(); },
      "Cannot apply element-wise inverse on a tensor with zero values");
  // The check runs before any element is inverted.
  EXPECT_EQ(t.at(0), 2); // a refused tensor is left unchanged
  DoubleTensor tiny = rowMajor({1}, {1e-11});
  // Values near zero count as zero: 1e-11 is refused while 1e-9 is inverted.
  EXPECT_THROW(tiny.elementInverse(), std::runtime_error);
  DoubleTensor small = rowMajor({1}, {1e-9});
  small.elementInverse();
  EXPECT_DOUBLE_EQ(small.at(0), 1e9);
}

TEST(DoubleTensorArithmeticTest, ScalarResults)
{
  // Ties go to the later index: positions 1 and 2 both hold 5, and 2 is returned. NaN with −inf,
  // or no elements, gives −1.
  EXPECT_EQ(rowMajor({4}, {1, 5, 5, 2}).argmax(), 2);
  EXPECT_EQ(rowMajor({2}, {std::nan(""), -INFINITY}).argmax(), -1);
  EXPECT_EQ(DoubleTensor().argmax(), -1);
  EXPECT_EQ(rowMajor({3}, {1, -7, 3}).maxAbs(), 7);
  EXPECT_EQ(rowMajor({3}, {1, -7, 3}).sumOfElements(), -3);
}

TEST(DoubleTensorArithmeticTest, Reductions)
{
  DoubleTensor s = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  // The summed dimension stays with size 1 rather than being removed.
  s.sumOverDim(1);
  EXPECT_EQ(s.getShape(), (std::vector<int>{2, 1}));
  EXPECT_EQ(s.getFlattened(false), (std::vector<double>{6, 15}));
  DoubleTensor c = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  c.sumOverDim(0);
  EXPECT_EQ(c.getFlattened(false), (std::vector<double>{5, 7, 9}));
  DoubleTensor m = rowMajor({3}, {3, 1, 1});
  // Here the tie between positions 1 and 2 goes to the earlier one.
  m.argMinOverDim(0);
  EXPECT_EQ(m.getShape(), (std::vector<int>{1}));
  EXPECT_EQ(m.at(0), 1);
  expectAssert([&] { c.sumOverDim(2); }, "order() > dim");
  // A negative dimension throws out_of_range instead of asserting.
  EXPECT_THROW(c.sumOverDim(-1), std::out_of_range);
}

TEST(DoubleTensorArithmeticTest, DimWiseScaling)
{
  DoubleTensor b = rowMajor({1, 2}, {3, 3});
  // The numbers fit (x − 1)/√(3 + 1)·2 + 0.5 = 2.5 for feature 0. Feature 1, with 0, 0, 1, 0,
  // keeps 3.
  b.batchNorm(1, {1, 0}, {3, 0}, {2, 1}, {0.5, 0}, 1);
  EXPECT_DOUBLE_EQ(b.at(0, 0), 2.5);
  EXPECT_DOUBLE_EQ(b.at(0, 1), 3);
  expectAssert([&] { b.batchNorm(1, {1}, {1, 1}, {1, 1}, {1, 1}, 0); },
               "means.size() == numFeatures");
  DoubleTensor m = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  m.multiplyScalarsDimWise(1, {1, 10, 100});
  EXPECT_EQ(m.getFlattened(false), (std::vector<double>{1, 20, 300, 4, 50, 600}));
  expectAssert([&] { m.multiplyScalarsDimWise(0, {1}); }, "vals.size() == getDimSize(dim)");
}

TEST(DoubleTensorArithmeticTest, RotateAlongDim)
{
  DoubleTensor a = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  // Each row moves its last element to the front, and along dimension 0 the two rows trade places.
  a.rotateAlongDim(1);
  EXPECT_EQ(a.getFlattened(false), (std::vector<double>{3, 1, 2, 6, 4, 5}));
  DoubleTensor b = rowMajor({2, 3}, {1, 2, 3, 4, 5, 6});
  b.rotateAlongDim(0);
  EXPECT_EQ(b.getFlattened(false), (std::vector<double>{6, 4, 5, 1, 2, 3}));
  expectAssert([&] { b.rotateAlongDim(2); }, "dim < order()");
}

TEST(DoubleTensorArithmeticTest, ErrorStatistics)
{
  double mse, maxAbs, maxRel;
  int absIdx = -5, relIdx = -5;
  // The differences are 0, 2 and 1, so MSE = 5/3 and the largest is 2 at index 1. Relative error
  // divides by the other tensor's value: 2/4 at index 1, 1/1 at index 2.
  rowMajor({3}, {1, 2, 0}).calculateError(rowMajor({3}, {1, 4, 1}), mse, maxAbs, absIdx,
                                          maxRel, relIdx);
  EXPECT_DOUBLE_EQ(mse, 5.0 / 3);
  EXPECT_EQ(maxAbs, 2);
  EXPECT_EQ(absIdx, 1);
  EXPECT_EQ(maxRel, 1);
  EXPECT_EQ(relIdx, 2);

  rowMajor({1}, {INFINITY}).calculateError(rowMajor({1}, {1}), mse, maxAbs, absIdx,
                                           maxRel, relIdx);
  // An infinite value in this tensor caps both maxima at the largest double. An infinite value in
  // the other leaves maxAbs infinite.
  EXPECT_EQ(maxAbs, std::numeric_limits<double>::max());
  EXPECT_EQ(maxRel, std::numeric_limits<double>::max());
  EXPECT_EQ(absIdx, 0);
  EXPECT_EQ(relIdx, 0);
  rowMajor({1}, {1}).calculateError(rowMajor({1}, {INFINITY}), mse, maxAbs, absIdx,
                                    maxRel, relIdx);
  EXPECT_EQ(maxAbs, INFINITY);
  expectAssert(
      [&] {
        rowMajor({2}, {1, 2}).calculateError(rowMajor({1}, {1}), mse, maxAbs, absIdx,
                                             maxRel, relIdx);
      },
      "other.size() >= size()");
}

TEST(DoubleTensorArithmeticTest, MseTest)
{
  DoubleTensor a = rowMajor({2}, {1, 2});
  DoubleTensor b = rowMajor({2}, {1, 4});
  {
    CoutCapture cap;
    // The MSE is (0 + 4)/2 = 2. With an empty title and −1 nothing is printed.
    EXPECT_EQ(a.testMse(b, "", -1), 2);
    EXPECT_EQ(cap.str(), "");
  }
  {
    CoutCapture cap;
    EXPECT_EQ(a.testMse(b, "w", 3), 2);
    EXPECT_EQ(cap.str(), "w MSE: 2\n");
  }
  // The capture wraps the failing call so its printout stays off the console.
  CoutCapture cap;
  expectThrowWith<std::runtime_error>([&] { a.testMse(b, "w", 1); },
                                      "w MSE too large: 2.000000, max-allowed: 1.000000");
}

TEST(DoubleTensorArithmeticTest, AssertEquals)
{
  DoubleTensor a = rowMajor({2}, {100, 1});
  DoubleTensor b = rowMajor({2}, {100.5, 1});
  // The return is the MSE, 0.5²/2 = 0.125. A −1 epsilon skips the check.
  EXPECT_EQ(a.assertEquals(b, "", -1, false), 0.125);
  EXPECT_EQ(a.assertEquals(a, "", 0, false), 0);
  // With the last flag true the test is relative: 0.5/100 = 0.005 passes 0.01 and fails 0.001.
  EXPECT_EQ(a.assertEquals(b, "", 0.01, true), 0.125);
  CoutCapture cap;
  expectThrowWith<std::runtime_error>([&] { a.assertEquals(b, "t", 0.001, true); },
                                      "Assert Equals Failed");
  EXPECT_EQ(cap.str(),
            "Error in checking diff:\nt, at index 0, this value: 100, other value: "
            "100.5, diff: 0.5, epsilon: 0.001\n");
  EXPECT_THROW(a.assertEquals(b, "", 0, false), std::runtime_error);
  DoubleTensor n = rowMajor({2}, {std::nan(""), 1});
  // NaN fails even against itself with epsilon 1.
  EXPECT_THROW(n.assertEquals(n, "", 1, false), std::runtime_error);
  // The failed check leaves std::cout's precision at its default of 6.
  EXPECT_EQ(std::cout.precision(), 6);
}

} // namespace
} // namespace tilecrypt
