/*
 * Text output for DoubleTensor: a shape line, a right-aligned table for tensors of order 2, and a
 * fallback to the implementation's debug print. nicePrint picks two axes with
 * getDimsFor2dArrayPrint, reshapes a copy into that table and hands it to printDoubleTable.
 */
#include <iomanip>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/TensorUtils.h"

namespace tilecrypt {

namespace {

void printShapeLine(std::ostream& out, const std::vector<int>& shape)
{
  out << "Tensor" << PrintUtils::toString(shape, false, false) << std::endl;
}

} // namespace

std::string DoubleTensor::getShapeAsString() const
{
  return TensorUtils::shapeToString(getShape(), -1);
}

void DoubleTensor::printDoubleTable(std::ostream& out, bool withHeader) const
{
  if (getOrder() != 2)
    throw std::invalid_argument("Expecting a 2 dimensional tensor as input");
  if (withHeader)
    printShapeLine(out, getShape());
  const int rows = getDimSize(0);
  const int cols = getDimSize(1);
  // Each cell is padded to the width from the print options.
  const int width = getPrintOptions().tableCellWidth;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      out << std::setw(width) << std::right;
      PrintUtils::printDouble(out, at(i, j));
    }
    out << std::endl;
  }
}

void DoubleTensor::debugPrint(const std::string& title,
                              int verbosity,
                              std::ostream& out) const
{
  impl.debugPrint(title, verbosity, out);
}

std::ostream& operator<<(std::ostream& out, const DoubleTensor& tensor)
{
  // Stream output uses verbosity 1, while nicePrint's fallback uses 2.
  tensor.debugPrint("", 1, out);
  return out;
}

std::vector<int> DoubleTensor::getDimsFor2dArrayPrint(const std::vector<int>& shape)
{
  const int n = static_cast<int>(shape.size());
  // Orders 1 and 2 map directly. Higher orders use the axes getNonTrivialDims reports: exactly two
  // are used as they are, more than two give an empty result meaning no table, and none gives the
  // last two. A single axis b pairs with the last axis, or with the one before it when b is last.
  if (n == 0)
    throw std::invalid_argument(
        "internal error: can't compute 2d array dims for empty shape");
  if (n == 1)
    return {0};
  if (n == 2)
    return {0, 1};
  std::vector<int> nt = getNonTrivialDims(shape);
  if (nt.size() == 2)
    return nt;
  if (nt.size() > 2)
    return {};
  if (nt.empty())
    return {n - 2, n - 1};
  const int b = nt[0];
  if (b == n - 1)
    return {n - 2, n - 1};
  return {b, n - 1};
}

void DoubleTensor::nicePrint(std::ostream& out, bool withHeader) const
{
  if (getOrder() == 2) {
    printDoubleTable(out, withHeader);
    return;
  }
  std::vector<int> d = getDimsFor2dArrayPrint(getShape());
  if (d.empty()) {
    debugPrint("", 2, out);
    return;
  }
  // The reshape works on a copy so the printed tensor keeps its shape, and a single chosen axis is
  // printed as one row.
  DoubleTensor copy(*this);
  if (d.size() == 1)
    copy.reshape({1, getDimSize(d[0])}, false, true);
  else
    copy.reshape({getDimSize(d[0]), getDimSize(d[1])}, false, true);
  copy.printDoubleTable(out, withHeader);
}

} // namespace tilecrypt
