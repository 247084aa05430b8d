/*
 * Checks DoubleTensor's printing: shape strings, titled debug output, fixed-width tables, the
 * choice of two dimensions for a 2-D layout and nicePrint's layouts. Each test changes the
 * process-wide print options freely, and the fixture restores them after each one. Every tensor
 * with a shape that is not printed as a table is zero-filled, so the expected text depends only on
 * width and precision.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "hebase/utils/PrintOptions.h"
#include "math/DoubleTensor.h"
#include "TensorTestUtils.h"

namespace tilecrypt {
namespace {

/// Restores the process-wide print options after a test changes them.
class DoubleTensorPrintTest : public ::testing::Test
{
protected:
  // getPrintOptions() gives a reference to shared options, so one test's changes would otherwise
  // reach the next.
  void SetUp() override { saved = getPrintOptions(); }
  void TearDown() override { getPrintOptions() = saved; }
  PrintOptions saved;
};

// A new tensor is all zeros, so every cell prints the same.
std::string nicePrinted(const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  std::ostringstream out;
  t.nicePrint(out, false);
  return out.str();
}

TEST_F(DoubleTensorPrintTest, ShapeTexts)
{
  EXPECT_EQ(DoubleTensor({2, 3, 4}).getShapeAsString(), "[2,3,4]");
  EXPECT_EQ(DoubleTensor(std::vector<int>{}).getShapeAsString(), "[]");
  std::ostringstream scalar;
  scalar << DoubleTensor(std::vector<int>{});
  EXPECT_EQ(scalar.str(), "Tensor[]\n");
  std::ostringstream titled;
  DoubleTensor({2}).debugPrint("w", 0, titled);
  EXPECT_EQ(titled.str(), "w:\nTensor[2]\n");
}

TEST_F(DoubleTensorPrintTest, DebugPrintValuesKeepsStreamFlags)
{
  getPrintOptions().precision = 2;
  DoubleTensor t = rowMajor({3}, {1.234, 2, 3});
  std::ostringstream out;
  out << std::fixed;
  out.precision(5);
  t.debugPrint("", 1, out);
  // The precision comes from the print options (2), not the stream (5), and the stream's own flags
  // and precision are restored afterwards.
  EXPECT_EQ(out.str(), "Tensor[3]\n[1.23,2.00,3.00]\n");
  EXPECT_TRUE(out.flags() & std::ios_base::fixed);
  EXPECT_EQ(out.precision(), 5);
}

TEST_F(DoubleTensorPrintTest, Table)
{
  getPrintOptions().tableCellWidth = 6;
  getPrintOptions().precision = 3;
  getPrintOptions().useScientificNotation = false;
  std::ostringstream out;
  // Cells are 6 wide: " 1.000" is padded, and "-2.500" fills its cell, so no space separates it.
  rowMajor({2, 2}, {1, -2.5, 3, 4}).printDoubleTable(out, true);
  EXPECT_EQ(out.str(),
            "Tensor[2,2]\n"
            " 1.000-2.500\n"
            " 3.000 4.000\n");
  std::ostringstream none;
  expectThrowWith<std::invalid_argument>(
      [&] { DoubleTensor({2, 2, 2}).printDoubleTable(none, true); },
      "Expecting a 2 dimensional tensor as input");
  // The order check runs before anything is written.
  EXPECT_EQ(none.str(), "");
}

TEST_F(DoubleTensorPrintTest, DimsFor2dPrint)
{
  struct Case
  {
    std::vector<int> shape;
    std::vector<int> dims;
  };
  // Non-trivial dimensions are chosen first and topped up from the last ones: [4,1,1] gives {0,2},
  // and [1,1,1] gives {1,2}. Three non-trivial dimensions give none, and one dimension gives {0}.
  for (const Case& c : std::vector<Case>{{{5}, {0}},
                                         {{2, 3}, {0, 1}},
                                         {{1, 4, 1}, {1, 2}},
                                         {{4, 1, 1}, {0, 2}},
                                         {{1, 1, 4}, {1, 2}},
                                         {{1, 1, 1}, {1, 2}},
                                         {{2, 1, 4}, {0, 2}},
                                         {{2, 3, 4}, {}}}) {
    EXPECT_EQ(DoubleTensor::getDimsFor2dArrayPrint(c.shape), c.dims);
  }
  expectThrowWith<std::invalid_argument>(
      [] { DoubleTensor::getDimsFor2dArrayPrint({}); },
      "internal error: can't compute 2d array dims for empty shape");
}

TEST_F(DoubleTensorPrintTest, NicePrintLayouts)
{
  // Cells are narrower than "0.0", so cells run together with no spaces.
  getPrintOptions().tableCellWidth = 2;
  getPrintOptions().precision = 1;
  getPrintOptions().useScientificNotation = false;
  const std::string cell = "0.0";
  const std::string row4 = cell + cell + cell + cell + "\n";
  const std::string col4 = cell + "\n" + cell + "\n" + cell + "\n" + cell + "\n";
  EXPECT_EQ(nicePrinted({1, 4, 1}), col4);
  EXPECT_EQ(nicePrinted({4, 1, 1}), col4);
  EXPECT_EQ(nicePrinted({1, 1, 4}), row4);
  // Five values print as one row of five cells.
  EXPECT_EQ(nicePrinted({5}), row4.substr(0, row4.size() - 1) + cell + "\n");
  // With no 2-D layout possible, only the start of the output after the shape header is checked.
  EXPECT_EQ(nicePrinted({2, 3, 4}).substr(0, 17), "Tensor[2,3,4]\ncat");
  DoubleTensor t(std::vector<int>{});
  std::ostringstream out;
  // A scalar is refused when the second argument is true.
  EXPECT_THROW(t.nicePrint(out, true), std::invalid_argument);
}

} // namespace
} // namespace tilecrypt
