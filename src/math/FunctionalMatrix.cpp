/*
 * Implements FunctionalMatrix's reading of a derived generator through a cropped scope, plus
 * console printing. get first applies the diagonal mapping, then bit-reverses the column, then
 * offsets by the scope corner; print and printLogScale walk the scope through get.
 */
#include "math/FunctionalMatrix.h"

#include <cmath>
#include <iomanip>
#include <iostream>

#include "hebase/utils/Assert.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

FunctionalMatrix::FunctionalMatrix(int n)
    : size(n), startRow(0), startCol(0), endRow(n - 1), endCol(n - 1)
{}

std::complex<double> FunctionalMatrix::get(int row, int col) const
{
  TilecryptTimer timer("get");
  int r = row;
  int c = col;
  if (diagonalMode) {
    always_assert_msg(size > 0, "diagonal reading needs a positive size");
    r = col;
    // With size 4, get(1,3) reads generator row 3, column (1+3) mod 4 = 0, both before the scope
    // offset.
    c = (row + col) % size;
  }
  if (bitReverse)
    c = bitReverseIndex(c, size);
  return getter(r + startRow, c + startCol);
}

int FunctionalMatrix::bitReverseIndex(int index, int n)
{
  if (n < 2)
    return 0;
  // b is floor(log2 n), so a non-power-of-two n uses the lower power: for n=6, b=2, and index 1
  // (01) becomes 2 (10).
  int b = static_cast<int>(std::log2(static_cast<double>(n)));
  if (b <= 0)
    return 0;
  int res = 0;
  int mask = 1 << (b - 1);
  for (int i = 0; i < b; ++i) {
    if (index & (1 << i))
      res |= mask;
    mask /= 2;
  }
  return res;
}

void FunctionalMatrix::crop(int fromRow, int fromCol, int toRow, int toCol)
{
  if (startRow + toRow > endRow || startCol + toCol > endCol) {
    std::cout << "WARNING: crop extends previous matrix scope. " << std::endl;
    std::cout << "Was " << "[" << startRow << "," << startCol << "]-["
              << endRow << "," << endCol << "], and crop params are " << "["
              << fromRow << "," << fromCol << "]-[" << toRow << "," << toCol
              << "]" << std::endl;
  }
  // The ends are computed from the old start before it moves, so toRow and toCol count from the
  // previous corner, as fromRow and fromCol do.
  endRow = startRow + toRow;
  endCol = startCol + toCol;
  startRow += fromRow;
  startCol += fromCol;
}

void FunctionalMatrix::print() const
{
  std::cout << std::setprecision(16);
  for (int r = 0; r <= endRow - startRow; ++r) {
    for (int c = 0; c <= endCol - startCol; ++c)
      std::cout << get(r, c) << " ";
    std::cout << std::endl;
  }
}

void FunctionalMatrix::printLogScale(double factor,
                                     std::complex<double> base) const
{
  std::complex<double> logBase = std::log(base);
  for (int r = 0; r <= endRow - startRow; ++r) {
    for (int c = 0; c <= endCol - startCol; ++c) {
      std::complex<double> v = get(r, c) * factor;
      double val = std::round((std::log(v) / logBase).real());
      std::cout << std::setw(5) << val << " ";
    }
    std::cout << std::endl;
  }
}

} // namespace tilecrypt
