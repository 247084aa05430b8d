/*
 * Tests FunctionalMatrix through subclasses whose getter encodes the position it is asked for.
 * Each expected value therefore shows which underlying row and column are reached after the
 * diagonal, bit-reversal and crop views are applied. It also checks bitReverseIndex directly, the
 * warning crop prints when it widens its range, and the text of print and printLogScale.
 */
#include <gtest/gtest.h>

#include "math/FunctionalMatrix.h"

using namespace tilecrypt;

namespace {

// Element (r, c) is r * 100 + c + i.
class IndexMatrix : public FunctionalMatrix
{
public:
  explicit IndexMatrix(int n) : FunctionalMatrix(n) {}

  std::complex<double> getter(int row, int col) const override
  {
    return {double(row * 100 + col), 1.0};
  }
};

} // namespace

TEST(FunctionalMatrixTest, BitReverseIndex)
{
  // Reverses the low log2(n) bits: 1 in 3 bits is 100 = 4, and 110 becomes 011 = 3. An n of 1, 0
  // or a negative value gives 0.
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(1, 8), 4);
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(6, 8), 3);
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(5, 1), 0);
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(9, 8), 4); // bit 3 dropped
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(3, 0), 0);
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(3, -8), 0);
  EXPECT_EQ(FunctionalMatrix::bitReverseIndex(1, 1 << 30), 1 << 29);
}

TEST(FunctionalMatrixTest, GetWithViews)
{
  IndexMatrix m(4);
  EXPECT_EQ(m.get(2, 3), std::complex<double>(203, 1));

  m.diagonalMode = true;
  // In diagonal mode, get(i, j) reads row j, column (i + j) mod n, so (1,3) reaches column 0 and
  // (2,1) reaches column 3.
  EXPECT_EQ(m.get(1, 3), std::complex<double>(300, 1)); // row 3, col 0
  EXPECT_EQ(m.get(2, 1), std::complex<double>(103, 1));

  m.bitReverse = true; // column 3 of 4 stays 3, column 1 becomes 2
  EXPECT_EQ(m.get(2, 1), std::complex<double>(103, 1));
  // Column (0+1) mod 4 = 1 reverses to 2, giving 102.
  EXPECT_EQ(m.get(0, 1), std::complex<double>(102, 1));

  m.diagonalMode = false;
  m.crop(1, 1, 2, 2);
  EXPECT_EQ(m.get(0, 0), std::complex<double>(101, 1));
  EXPECT_EQ(m.get(0, 1), std::complex<double>(103, 1)); // col 1 -> 2, +1

  IndexMatrix zero(0);
  zero.diagonalMode = true;
  // A size-0 matrix in diagonal mode throws runtime_error.
  EXPECT_THROW(zero.get(1, 1), std::runtime_error);
}

TEST(FunctionalMatrixTest, CropAndWarning)
{
  IndexMatrix m(8);
  testing::internal::CaptureStdout();
  m.crop(0, 0, 3, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(m.startRow, 0);
  EXPECT_EQ(m.endRow, 3);
  EXPECT_EQ(m.endCol, 3);

  testing::internal::CaptureStdout();
  m.crop(1, 2, 5, 3);
  // Only a crop reaching past the previous end, here row 5 beyond 3, prints the warning; the new
  // bounds are still taken.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING: crop extends previous matrix scope. \n"
            "Was [0,0]-[3,3], and crop params are [1,2]-[5,3]\n");
  EXPECT_EQ(m.startRow, 1);
  EXPECT_EQ(m.startCol, 2);
  EXPECT_EQ(m.endRow, 5);
  EXPECT_EQ(m.endCol, 3);
}

TEST(FunctionalMatrixTest, Prints)
{
  IndexMatrix m(4);
  // End bounds are inclusive: cropping to [0,0]-[1,1] prints two rows of two.
  m.crop(0, 0, 1, 1);
  testing::internal::CaptureStdout();
  m.print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "(0,1) (1,1) \n(100,1) (101,1) \n");

  class Powers : public FunctionalMatrix
  {
  public:
    Powers() : FunctionalMatrix(2) {}
    std::complex<double> getter(int row, int col) const override
    {
      return std::pow(2.0, row * 2 + col);
    }
  } p;
  testing::internal::CaptureStdout();
  // Values 1, 2, 4 and 8 print as 2, 3, 4 and 5 in width-5 fields, which is log2 of the value plus
  // 2 for these arguments.
  p.printLogScale(4.0, 2.0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "    2     3 \n    4     5 \n");
}
