/*
 * Implements Padding2d, four integer pad widths around an image. It computes "same" padding from
 * input, filter and stride sizes, and provides printing, equality, and binary save and load in a
 * fixed field order.
 */
#include "math/Padding2d.h"

#include <algorithm>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

Padding2d::Padding2d(int left, int right, int up, int down)
    : left(left), right(right), up(up), down(down)
{}

Padding2d::~Padding2d() = default;

void Padding2d::set(int l, int r, int u, int d)
{
  left = l;
  right = r;
  up = u;
  down = d;
}

bool Padding2d::allZero() const
{
  return left == 0 && right == 0 && up == 0 && down == 0;
}

int Padding2d::getPadding(int dim, int side) const
{
  // dim 0 is the row axis and maps to up/down; any other dim maps to left/right. Side 0 picks the
  // near side.
  if (dim == 0)
    return side == 0 ? up : down;
  return side == 0 ? left : right;
}

int Padding2d::getMaxLeftRight() const { return std::max(left, right); }

int Padding2d::getMaxUpDown() const { return std::max(up, down); }

Padding2d Padding2d::same(int inputRows,
                          int inputCols,
                          int filterRows,
                          int filterCols,
                          int strideRows,
                          int strideCols)
{
  std::pair<int, int> rows = sameForDim(inputRows, filterRows, strideRows);
  std::pair<int, int> cols = sameForDim(inputCols, filterCols, strideCols);
  // Column padding fills left and right and row padding fills up and down, matching the
  // constructor's argument order.
  return Padding2d(cols.first, cols.second, rows.first, rows.second);
}

std::pair<int, int> Padding2d::sameForDim(int inputSize, int filterSize, int stride)
{
  if (stride <= 0)
    throw std::invalid_argument("Illegal stride: " + std::to_string(stride));
  // Total padding is the filter size minus the stride remainder, or minus the stride when the
  // input divides evenly, and never goes below zero. Input 7, filter 3, stride 2: r = 1, total 2,
  // result (1, 1). Input 8, filter 3, stride 2: r = 0, total 1, result (0, 1).
  const int r = inputSize % stride;
  const int total =
      r != 0 ? std::max(filterSize - r, 0) : std::max(filterSize - stride, 0);
  return {total / 2, total - total / 2};
}

void Padding2d::debugPrint(const std::string& title,
                           Verbosity verbosity,
                           std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Padding-2d", title);
  out << "(left=" << left << ", right=" << right << ", up=" << up
      << ", down=" << down << ")";
}

std::streamoff Padding2d::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  // Field order is right, left, up, down. load reads the same order, so the two must change
  // together.
  BinIoUtils::writeInt32(out, right);
  BinIoUtils::writeInt32(out, left);
  BinIoUtils::writeInt32(out, up);
  BinIoUtils::writeInt32(out, down);
  return out.tellp() - start;
}

std::streamoff Padding2d::load(std::istream& in)
{
  std::streampos start = in.tellg();
  int r = BinIoUtils::readInt32(in);
  int l = BinIoUtils::readInt32(in);
  int u = BinIoUtils::readInt32(in);
  int d = BinIoUtils::readInt32(in);
  // All four values are read before the stream is checked and are set only on success, so
  // truncated input throws and leaves the padding unchanged.
  if (!in)
    throw std::runtime_error("Padding2d::load: unexpected end of data");
  set(l, r, u, d);
  // Returns the number of bytes consumed as measured by tellg.
  return in.tellg() - start;
}

bool operator==(const Padding2d& a, const Padding2d& b)
{
  return a.left == b.left && a.right == b.right && a.up == b.up &&
         a.down == b.down;
}

bool operator!=(const Padding2d& a, const Padding2d& b) { return !(a == b); }

} // namespace tilecrypt
