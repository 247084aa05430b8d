/*
 * Renders a PTileTensor for debugging and checks that its tiles agree with its shape. debugPrint
 * writes a header and then, depending on verbosity, the logical content and each tile.
 * debugPrintContent decodes the logical content first. When the print options ask for tiles, it
 * shows them as a grid of bordered boxes (debugPrintTileArray with getTileAsBox), as one box per
 * tile, or as abbreviated value lists. assertIntegrity decodes the logical content and compares
 * every slot of every tile with the value the shape's layout places there.
 */
#include <complex>
#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/MathUtils.h"
#include "math/PTileTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTEncoder.h"
#include "math/TTIterator.h"
#include "math/TensorIterator.h"

namespace tilecrypt {

namespace {

// Formats an index vector as text; for example {1,0,2} becomes [1,0,2].
std::string positionText(const std::vector<int>& p)
{
  std::ostringstream s;
  s << "[";
  for (size_t i = 0; i < p.size(); ++i) {
    if (i > 0)
      s << ",";
    s << p[i];
  }
  s << "]";
  return s.str();
}

/// The order-1 text form with the abbreviation of the print options.
void printAbbreviated(std::ostream& out, const std::vector<double>& v)
{
  const PrintOptions& po = getPrintOptions();
  const int n = static_cast<int>(v.size());
  // Negative print counts count as zero. With head 3, tail 2 and ten values the output is
  // [v0,v1,v2 ... v8 v9]. With head 6 and tail 4, all ten values are printed.
  const int head = std::max(0, po.numPrintedElements);
  const int tail = std::max(0, po.numPrintedLastElements);
  out << "[";
  if (n <= head + tail) {
    for (int i = 0; i < n; ++i)
      out << (i > 0 ? "," : "") << v[i];
  } else {
    for (int i = 0; i < head; ++i)
      out << (i > 0 ? "," : "") << v[i];
    out << " ... ";
    for (int i = n - tail; i < n; ++i)
      out << " " << v[i];
  }
  out << "]";
}

} // namespace

bool PTileTensor::printTilesAsBoxed() const
{
  const std::vector<int> tileSizes = shape.getTileSizes();
  // A tile dimension above 80 slots makes the boxed view too wide. Otherwise the tile sizes must
  // also allow a two-dimensional print.
  for (int t : tileSizes)
    if (t > 80)
      return false;
  return !DoubleTensor::getDimsFor2dArrayPrint(tileSizes).empty();
}

TextBox PTileTensor::getTileAsBox(int flatIndex) const
{
  const std::vector<double> vals =
    Encoder(*he).decodeDouble(getTileByFlatIndex(flatIndex));
  DoubleTensor t;
  // The decoded slots are laid out in the tile's own dimensions, so the box's rows and columns
  // follow the tile's.
  t.init(shape.getTileSizes(), vals, false);
  std::ostringstream s;
  t.nicePrint(s, false);
  TextBox box(s.str());
  box.addBorder();
  return box;
}

bool PTileTensor::debugPrintTileArray(std::ostream& out) const
{
  if (!printTilesAsBoxed())
    return false;
  const std::vector<int> tileSizes = shape.getTileSizes();
  const std::vector<int> ext = shape.getExternalSizes();
  const std::vector<int> tileDims = DoubleTensor::getDimsFor2dArrayPrint(
    tileSizes);
  const std::vector<int> extDims = DoubleTensor::getDimsFor2dArrayPrint(ext);
  if (extDims.empty())
    return false;
  const int t = tileDims.back();
  // Rejects grids too wide to print side by side. With 4 tiles across and 16-slot-wide tiles, (4 +
  // 2) * 16 = 96 fits within 150; 8 tiles across would need 160.
  if ((ext[extDims.back()] + 2) * tileSizes[t] > 150)
    return false;
  out << "Tile array:" << std::endl;
  const int lastDim = extDims.back();
  always_assert(lastDim >= 0);
  std::vector<TextBox> boxes;
  std::vector<std::string> titles;
  TensorIterator it(ext, false);
  do {
    const std::vector<int>& p = it.getIndices();
    // Flat tile index with the first dimension fastest: position [1,2] in a 3 x 4 grid gives 1 + 2
    // * 3 = 7.
    int flat = 0;
    int step = 1;
    for (size_t d = 0; d < ext.size(); ++d) {
      flat += p[d] * step;
      step *= ext[d];
    }
    boxes.push_back(getTileAsBox(flat));
    titles.push_back("Tile" + positionText(p));
    // A row of boxes is printed and cleared each time the index along the last printed dimension
    // reaches its final value.
    if (p[lastDim] == ext[lastDim] - 1) {
      TextBox::printRow(out, titles, boxes, 2);
      out << std::endl;
      boxes.clear();
      titles.clear();
    }
  } while (it.next());
  return true;
}

void PTileTensor::debugPrintContent(std::ostream& out) const
{
  out << std::endl << "Tile tensor logical content:" << std::endl;
  // The logical content comes from decoding the whole tensor, so it is printed even when the tiles
  // are not.
  TTEncoder(*he, NONE).decodeDouble(*this).nicePrint(out, true);
  out << std::endl;
  if (!getPrintOptions().ttDemoTiles)
    return;
  // The grid view comes first. When it is not possible, each tile is printed on its own: boxed if
  // one tile fits, otherwise as an abbreviated value list.
  if (debugPrintTileArray(out))
    return;
  out << "Tiles:" << std::endl;
  const bool boxed = printTilesAsBoxed();
  const Encoder enc(*he);
  const std::vector<int> ext = shape.getExternalSizes();
  TensorIterator it(ext, true);
  do {
    out << std::endl << "Tile" << positionText(it.getIndices()) << std::endl;
    if (boxed)
      out << getTileAsBox(it.getPos());
    else
      printAbbreviated(out, enc.decodeDouble(getTileByFlatIndex(it.getPos())));
  } while (it.next());
}

void PTileTensor::debugPrint(const std::string& title,
                             Verbosity verbosity,
                             std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "PTileTensor", title);
  out << " " << shape;
  if (lazyMode == LAZY_ENCODING)
    out << " LAZY_ENCODING lazyCI=" << lazyChainIndex;
  else if (lazyMode == LAZY_LOADING)
    out << " LAZY_LOADING lazyCI=" << lazyChainIndex;
  out << " packed=" << isPacked;
  // Unpacked tensors, whose tiles are empty, stop after the header line, and so does output below
  // regular verbosity.
  if (verbosity < VERBOSITY_REGULAR || !isPacked)
    return;
  out << std::endl;
  debugPrintContent(out);
  if (verbosity <= VERBOSITY_REGULAR)
    return;
  // Each tile is printed at regular detail unless extra-detailed output was requested.
  const Verbosity tileVerbosity = verbosity == VERBOSITY_EXTRA_DETAILED
                                    ? VERBOSITY_EXTRA_DETAILED
                                    : VERBOSITY_REGULAR;
  out << std::endl << "Tile Tensor Tiles:" << std::endl;
  TensorIterator it(shape.getExternalSizes(), true);
  do {
    out << it.getIndices() << std::endl;
    tiles[it.getPos()].debugPrint("Tile index " + std::to_string(it.getPos()),
                                  tileVerbosity, out);
  } while (it.next());
}

double PTileTensor::assertIntegrityMaxDiff(double eps) const
{
  return assertIntegrity(eps);
}

double PTileTensor::assertIntegrity(double eps) const
{
  // An unpacked tensor is not checked and reports a difference of 0.
  if (!isPacked)
    return 0;
  shape.validate();
  const DoubleTensor logical = TTEncoder(*he, NONE).decodeDouble(*this);
  Encoder enc(*he);
  enc.setDecryptAddedNoiseEnabled(false);
  double maxDiff = 0;

  // Writes the failing slot, its actual and expected values, the difference and eps to standard
  // output, then throws. The check therefore ends at the first mismatch.
  auto fail = [&](const TTIterator& it, const auto& actual,
                  const auto& expected, double diff) {
    std::cout << "Tile tensor integrity check failed." << std::endl;
    if (!it.isUsed())
      std::cout << "At an unused slot location" << std::endl;
    std::cout << "Tile tensor iterator at current position:" << std::endl;
    std::cout << it << std::endl;
    std::cout << "Actual value: " << actual << std::endl;
    std::cout << "Expected value: " << expected << std::endl;
    std::cout << "Diff: " << diff << std::endl;
    std::cout << "Epsilon: " << eps << std::endl;
    throw std::runtime_error("Tile tensor integrity check failed.");
  };

  const int c = shape.getComplexPackedDim();
  if (c < 0) {
    const double* data = logical.data();
    TTIterator it(shape);
    do {
      const std::vector<double> vals =
        enc.decodeDouble(tiles.at(it.getExternalPos()));
      do {
        double expected = 0;
        // Unused slots must hold 0 unless their content is unknown, in which case they are
        // skipped; continue moves on through nextInTile.
        if (!it.isUsed()) {
          if (it.isUnknown())
            continue;
        } else {
          expected = data[it.getOriginalPos()];
        }
        const double actual = vals.at(it.getInternalPos());
        const double diff = std::abs(actual - expected);
        // Written as !(diff <= eps) so that a NaN difference also counts as a failure.
        if (!(diff <= eps))
          fail(it, actual, expected, diff);
        maxDiff = std::max(maxDiff, diff);
      } while (it.nextInTile());
    } while (it.nextTile());
    return maxDiff;
  }

  // For a complex-packed shape, the logical values are repacked into complex elements. They are
  // compared against the tiles as laid out by the preprocessed shape, using the magnitude of the
  // complex difference.
  const ComplexTensor packed = ComplexTensor::createPacked(
    logical, c, TTComplexPackUtils::getPackingBlockSize(shape));
  const TTShape slots =
    TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
  const std::complex<double>* data = packed.data();
  TTIterator it(slots);
  do {
    const std::vector<std::complex<double>> vals =
      enc.decodeComplex(tiles.at(it.getExternalPos()));
    do {
      std::complex<double> expected(0, 0);
      if (!it.isUsed()) {
        if (it.isUnknown())
          continue;
      } else {
        expected = data[it.getOriginalPos()];
      }
      const std::complex<double> actual = vals.at(it.getInternalPos());
      const double diff = std::abs(actual - expected);
      if (!(diff <= eps))
        fail(it, actual, expected, diff);
      maxDiff = std::max(maxDiff, diff);
    } while (it.nextInTile());
  } while (it.nextTile());
  return maxDiff;
}

} // namespace tilecrypt
