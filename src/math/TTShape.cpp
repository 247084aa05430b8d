/*
 * Describes a tile tensor layout as an ordered list of TTDim plus a diagonalized flag that ties
 * the first two dims together. Queries fold over the dims, taking products of tile or external
 * sizes and counting flags, while mutators and structural operations edit dims directly or through
 * a copy. Checks print the shape to standard error and then throw. save and load write and read
 * the dim count, the flag and each dim, and load validates everything it read before replacing
 * this shape.
 */
#include "math/TTShape.h"

#include <climits>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/impl/TTDiagUtils.h"

namespace tilecrypt {

namespace {

std::string str(int v) { return std::to_string(v); }

// Captures a dim's regular-verbosity debug print as a string for use in error messages.
std::string dimText(const TTDim& d)
{
  std::ostringstream out;
  d.debugPrint("", VERBOSITY_REGULAR, out);
  return out.str();
}

} // namespace

TTShape::TTShape() = default;

TTShape::TTShape(std::initializer_list<int> tileSizes)
    : TTShape(std::vector<int>(tileSizes))
{}

// Each dim is created with original size -1 and the given tile size.
TTShape::TTShape(const std::vector<int>& tileSizes)
{
  dims.reserve(tileSizes.size());
  for (int t : tileSizes)
    dims.emplace_back(-1, t);
}

TTShape::~TTShape() = default;

// ---------------------------------------------------------------------------
// Queries

bool TTShape::isIncomplete() const
{
  for (const TTDim& d : dims)
    if (d.isIncomplete())
      return true;
  return false;
}

bool TTShape::areAllDimsIncomplete() const
{
  for (const TTDim& d : dims)
    if (!d.isIncomplete())
      return false;
  return true;
}

int TTShape::getNumIncompleteDims() const
{
  int res = 0;
  for (const TTDim& d : dims)
    if (d.isIncomplete())
      ++res;
  return res;
}

// With includeDuplications, a dim reports max(original size, duplication count), so original 1
// duplicated 8 gives 8.
std::vector<int> TTShape::getOriginalSizes(bool includeDuplications) const
{
  std::vector<int> res;
  res.reserve(dims.size());
  for (const TTDim& d : dims)
    res.push_back(includeDuplications
                    ? std::max(d.getOriginalSize(), d.getNumDuplicated())
                    : d.getOriginalSize());
  return res;
}

std::vector<int> TTShape::getTileSizes() const
{
  std::vector<int> res;
  res.reserve(dims.size());
  for (const TTDim& d : dims)
    res.push_back(d.getTileSize());
  return res;
}

std::vector<int> TTShape::getExternalSizes() const
{
  std::vector<int> res;
  res.reserve(dims.size());
  for (const TTDim& d : dims)
    res.push_back(d.getExternalSize());
  return res;
}

int TTShape::getNumUsedTiles() const
{
  int res = 1;
  for (const TTDim& d : dims)
    res *= d.getExternalSize();
  return res;
}

int TTShape::getNumSlotsInTile() const
{
  int res = 1;
  for (const TTDim& d : dims)
    res *= d.getTileSize();
  return res;
}

int TTShape::getNumOriginalSlots() const
{
  always_assert(!isIncomplete());
  int res = 1;
  for (const TTDim& d : dims)
    res *= d.getOriginalSize();
  return res;
}

// Gives the slot distance of one step along dim d inside a tile, as the product of the tile sizes
// of all later dims, so the last dim is contiguous. Tile sizes {2, 4, 8} give 32, 8 and 1 for dims
// 0, 1 and 2, and any d below 0 gives 64, the whole tile.
int TTShape::getRotateOffsetOfDim(int d) const
{
  int res = 1;
  for (int i = std::max(d + 1, 0); i < getNumDims(); ++i)
    res *= dims[i].getTileSize();
  return res;
}

bool TTShape::containsUnknownUnusedSlots() const
{
  for (const TTDim& d : dims)
    if (d.getAreUnusedSlotsUnknown())
      return true;
  return false;
}

bool TTShape::includesDuplicatedSlots() const
{
  for (const TTDim& d : dims)
    if (d.getNumDuplicated() > 1)
      return true;
  return false;
}

int TTShape::getNumComplexPackedDims() const
{
  int res = 0;
  for (const TTDim& d : dims)
    if (d.getIsComplexPacked())
      ++res;
  return res;
}

int TTShape::getComplexPackedDim() const
{
  for (int i = 0; i < getNumDims(); ++i)
    if (dims[i].getIsComplexPacked())
      return i;
  // Returns -1 when no dim is complex packed; if several are, the first one found is returned.
  return -1;
}

bool TTShape::isFirstNonDegenerateTileDim(int d) const
{
  validateDimExists(d);
  // A dim with tile size 1 never qualifies; otherwise every earlier dim must have tile size 1.
  if (dims[d].getTileSize() == 1)
    return false;
  for (int i = 0; i < d; ++i)
    if (dims[i].getTileSize() != 1)
      return false;
  return true;
}

bool TTShape::isBatchPacking(int numDims) const
{
  // A negative numDims skips the count check. Shapes with at most one dim always qualify;
  // otherwise only the last dim may have a tile size other than 1, as in {1, 1, 16}.
  if (numDims >= 0 && numDims != getNumDims())
    return false;
  if (getNumDims() <= 1)
    return true;
  for (int i = 0; i + 1 < getNumDims(); ++i)
    if (dims[i].getTileSize() != 1)
      return false;
  return true;
}

std::string TTShape::tileLayoutToString() const
{
  std::string res = "( ";
  for (int i = 0; i < getNumDims(); ++i) {
    if (i > 0)
      res += " x ";
    // Tile sizes {2, 4} print as "( 2 x 4 )".
    res += str(dims[i].getTileSize());
  }
  return res + " )";
}

TTShape TTShape::getIncompleteTileSizesAndInterleaved() const
{
  TTShape res;
  for (const TTDim& d : dims)
    res.dims.push_back(d.getAsIncompleteTileSizeAndInterleaved());
  return res;
}

bool TTShape::isCompatible(const TTShape& other, ActionType action) const
{
  if (getNumDims() != other.getNumDims())
    return false;
  // A diagonalized shape is never compatible, not even with an identical diagonalized shape.
  if (diagonalized || other.diagonalized)
    return false;
  for (int i = 0; i < getNumDims(); ++i)
    if (!dims[i].isCompatible(other.dims[i], action))
      return false;
  return true;
}

bool TTShape::operator==(const TTShape& other) const
{
  return diagonalized == other.diagonalized && dims == other.dims;
}

// ---------------------------------------------------------------------------
// Mutators. Each works on a copy that replaces the shape only when every
// step succeeded.

void TTShape::setAllUnusedSlotsUnknown()
{
  TTShape tmp(*this);
  for (TTDim& d : tmp.dims)
    d.setUnusedSlotsUnknown();
  *this = tmp;
}

void TTShape::clearUnknowns()
{
  TTShape tmp(*this);
  for (TTDim& d : tmp.dims)
    d.setAreUnusedSlotsUnknown(false);
  *this = tmp;
}

void TTShape::removeDuplications()
{
  TTShape tmp(*this);
  for (TTDim& d : tmp.dims)
    d.setNumDuplicated(1);
  *this = tmp;
}

void TTShape::setAllInterleaved()
{
  TTShape tmp(*this);
  for (TTDim& d : tmp.dims)
    if (!d.isInterleaved())
      d.setInterleaved(true, 1);
  *this = tmp;
}

void TTShape::setOriginalSizes(std::initializer_list<int> sizes,
                               bool keepInterleavedExternalSizes)
{
  setOriginalSizes(std::vector<int>(sizes), keepInterleavedExternalSizes);
}

void TTShape::setOriginalSizes(const std::vector<int>& orgSizes,
                               bool keepInterleavedExternalSizes)
{
  always_assert(orgSizes.size() == dims.size());
  TTShape tmp(*this);
  for (size_t i = 0; i < orgSizes.size(); ++i)
    tmp.dims[i].setOriginalSize(orgSizes[i], keepInterleavedExternalSizes);
  *this = tmp;
}

void TTShape::applyCompatibilityAdjustments(const TTShape& other,
                                            ActionType action)
{
  TTShape tmp(*this);
  for (int i = 0; i < getNumDims(); ++i)
    tmp.dims[i].applyCompatibilityAdjustments(other.dims.at(i), action);
  *this = tmp;
}

// ---------------------------------------------------------------------------
// Structural operations

void TTShape::setDiagonalized(bool flag)
{
  TTShape tmp(*this);
  tmp.diagonalized = flag;
  if (flag) {
    // The count is checked before dims[1] is read, and reportError throws, so the block size below
    // is never computed on fewer than two dims.
    if (getNumDims() < 2)
      reportError(
        "To turn on diagonlization at least two dimensions must be present",
        -1);
    // Both dims of the pair share one block size, the product of their tile sizes (tile sizes 4
    // and 8 give 32), and receive indices 0 and 1.
    const int block = dims[0].getTileSize() * dims[1].getTileSize();
    tmp.dims[0].setDiagonalized(true, block, 0);
    tmp.dims[1].setDiagonalized(true, block, 1);
  } else {
    // Turning diagonalization off clears only the first two dims, or fewer if the shape has fewer.
    for (int i = 0; i < std::min(2, getNumDims()); ++i)
      tmp.dims[i].setDiagonalized(false, -1, -1);
  }
  // The diagonal checks run on the copy, so a shape they reject is never stored.
  tmp.validate();
  *this = tmp;
}

void TTShape::addDim(const TTDim& dim, int pos)
{
  if (dim.isDiagonalized())
    reportError("Can't add a diagonalized dim. To specify diagonalization, "
                "first add ordinary dims, then use TTShape::setDiagonalized().",
                -1);
  if (diagonalized && (pos == 0 || pos == 1))
    reportError("Can't add dimensions in the first or second positions of a "
                "diagonalized shape.",
                -1);
  // Any pos outside [0, getNumDims()), such as -1, appends the dim at the end.
  if (pos >= 0 && pos < getNumDims())
    dims.insert(dims.begin() + pos, dim);
  else
    dims.push_back(dim);
}

void TTShape::insertDimAt(const TTDim& dim, int pos)
{
  // Unlike addDim, this accepts pos equal to the dim count as an append, and it does not consult
  // the diagonal flags.
  if (pos < 0 || pos > getNumDims())
    reportError("Cannot insert a dimension at position " + str(pos), -1);
  dims.insert(dims.begin() + pos, dim);
}

void TTShape::removeDim(int d)
{
  if (d < 0 || d >= getNumDims())
    throw std::runtime_error("Given dim doesn't exists");
  if (diagonalized && (d == 0 || d == 1))
    reportError("Cannot remove any of the first two dims of a diagonalized "
                "shape",
                -1);
  // At least two dims must remain, so a shape with fewer than three cannot lose any.
  if (getNumDims() < 3)
    throw std::runtime_error("Number of dims is less than 3");
  dims.erase(dims.begin() + d);
}

void TTShape::reorderDims(const std::vector<int>& order)
{
  if (diagonalized)
    reportError("Cannot reorder a diagonalized shape", -1);
  std::vector<TTDim> res;
  res.reserve(order.size());
  // Every index is checked before dims is replaced. The result has exactly order.size() dims, with
  // old dim o at each position.
  for (int o : order) {
    validateDimExists(o);
    res.push_back(dims[o]);
  }
  dims = std::move(res);
}

TTShape TTShape::getSubShape(int first, int last) const
{
  if (first >= last)
    reportError("Can't return an empty sub shape", -1);
  // The range is half-open: [first, last) copies dims first through last - 1.
  if (first < 0 || last > getNumDims())
    reportError("Sub shape range [" + str(first) + ", " + str(last) +
                  ") exceeds the dimensions of this shape",
                -1);
  // The diagonal pair must be kept together or dropped together: first == 1 would take dim 1
  // without dim 0, and [0, 1) would take dim 0 without dim 1.
  if (diagonalized && (first == 1 || (first == 0 && last == 1)))
    reportError("Cannot return a subshape of a diagonalized shape with just "
                "one of the two diagonalized dimensions. first=" +
                  str(first) + " last=" + str(last),
                -1);
  TTShape res;
  for (int i = first; i < last; ++i) {
    res.dims.push_back(dims[i]);
    // Copies lose their diagonal settings. When the range starts at 0, and so holds both dims of
    // the pair, setDiagonalized rebuilds those settings for the sub shape.
    res.dims.back().setDiagonalized(false, -1, -1);
  }
  if (diagonalized && first == 0)
    res.setDiagonalized(true);
  return res;
}

TTShape TTShape::getWithDuplicatedDim(int d) const
{
  return getWithDuplicatedDims(std::vector<int>{d});
}

TTShape TTShape::getWithDuplicatedDims(std::initializer_list<int> ds) const
{
  return getWithDuplicatedDims(std::vector<int>(ds));
}

TTShape TTShape::getWithDuplicatedDims(const std::vector<int>& ds) const
{
  TTShape res(*this);
  for (int d : ds)
    res.dims.at(d).duplicate(-1);
  return res;
}

// ---------------------------------------------------------------------------
// Checks and reports

void TTShape::validate() const
{
  // Only diagonalized shapes have checks here; every other shape passes.
  if (diagonalized)
    TTDiagUtils::validateShape(*this);
}

void TTShape::validateDimExists(int d) const
{
  if (d < 0 || d >= getNumDims())
    reportError("Dimension " + str(d) + " does not exist for this shape", -1);
}

void TTShape::assertOriginalSizes(const std::vector<int>& sizes) const
{
  if (static_cast<int>(sizes.size()) != getNumDims())
    reportError("expected shape with " + str(static_cast<int>(sizes.size())) +
                  " dims",
                -1);
  for (int i = 0; i < getNumDims(); ++i)
    if (sizes[i] != 0 && sizes[i] != dims[i].getOriginalSize())
      reportError("expected shape with original size of " + str(sizes[i]), i);
}

void TTShape::assertCompatible(const TTShape& other,
                               ActionType action,
                               const std::string& text) const
{
  std::string msg;
  // Only the first mismatching dim is reported. Unlike isCompatible, the diagonalized flags are
  // not compared.
  if (getNumDims() == other.getNumDims()) {
    for (int i = 0; i < getNumDims(); ++i) {
      if (!dims[i].isCompatible(other.dims[i], action)) {
        msg = "Dimension " + str(i) + " mismatches: " + dimText(dims[i]) +
              " vs. " + dimText(other.dims[i]);
        break;
      }
    }
  } else {
    msg = "Mismatching order: " + str(getNumDims()) + " vs " +
          str(other.getNumDims());
  }
  if (msg.empty())
    return;
  // Both shapes and the optional caller text go to standard error, while the thrown exception
  // carries only msg.
  std::cerr << "Mismatching tile tensor shapes: " << std::endl;
  std::cerr << "First: " << *this << std::endl;
  std::cerr << "Second: " << other << std::endl;
  if (!text.empty())
    std::cerr << text << std::endl;
  std::cerr << msg << std::endl;
  throw std::invalid_argument(msg);
}

void TTShape::allowDimPacking(int dim,
                              const std::vector<TTDimTilingMethod>& methods,
                              const std::vector<TTDimFlag>& flags,
                              const std::string& operationName) const
{
  validateDimExists(dim);
  dims[dim].allowPackingImpl(methods, flags, operationName, this, dim);
}

void TTShape::printError(const std::string& message, int dim) const
{
  std::cerr << "TT shape error:" << std::endl;
  std::cerr << message << std::endl;
  std::cerr << "In this shape: " << *this << std::endl;
  if (dim >= 0) {
    // A bad dim here reaches reportError with -1, which prints without entering this branch, so
    // printing recurses at most once.
    validateDimExists(dim);
    std::cerr << "In dimension " << dim << ": " << dimText(dims[dim])
              << std::endl;
  }
}

// Every reportError overload prints first and then always throws std::invalid_argument.
void TTShape::reportError(const std::string& message, int dim) const
{
  printError(message, dim);
  throw std::invalid_argument(message);
}

void TTShape::reportError(const std::string& message,
                          const TTShape& expectedShape) const
{
  printError(message, -1);
  std::cerr << "Expected shape: " << expectedShape << std::endl;
  throw std::invalid_argument(message);
}

void TTShape::reportError(const std::string& message,
                          int dim,
                          const TTDim& expectedDim) const
{
  printError(message, dim);
  std::cerr << "Expected dim: " << dimText(expectedDim) << std::endl;
  throw std::invalid_argument(message);
}

// ---------------------------------------------------------------------------
// Text and binary forms

void TTShape::debugPrint(const std::string& title,
                         Verbosity verbosity,
                         std::ostream& out) const
{
  if (!title.empty())
    out << title << " ";
  out << "[";
  // A diagonalized shape prints as "[ (d)" followed by its dims.
  if (diagonalized)
    out << " (d)";
  for (int i = 0; i < getNumDims(); ++i) {
    if (i > 0)
      out << ", ";
    dims[i].debugPrint("", verbosity, out);
  }
  out << "]";
}

std::streamoff TTShape::save(std::ostream& out) const
{
  // Returns the number of bytes written, measured as the change in the stream's put position.
  const std::streampos start = out.tellp();
  BinIoUtils::writeDimInt(out, getNumDims());
  BinIoUtils::writeBool(out, diagonalized);
  for (const TTDim& d : dims)
    d.save(out);
  return out.tellp() - start;
}

std::streamoff TTShape::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // The count is checked for end of data, sign and the MAX_LOADED_DIMS limit before any dims are
  // allocated.
  const int count = BinIoUtils::readDimInt(in);
  if (!in)
    throw std::runtime_error("Input stream is corrupt: unexpected end of data");
  if (count < 0)
    throw std::length_error(
      "Input stream is corrupt: negative number of tile tensor dimensions");
  if (count > MAX_LOADED_DIMS)
    throw std::runtime_error("Input stream is corrupt: " + str(count) +
                             " tile tensor dimensions exceed the maximum of " +
                             str(MAX_LOADED_DIMS));
  // Everything is read into tmp, so this shape stays untouched if any read or check throws.
  TTShape tmp;
  tmp.diagonalized = BinIoUtils::readBool(in);
  if (!in)
    throw std::runtime_error("Input stream is corrupt: unexpected end of data");
  // Placeholder dims are created so that each one can then load its own fields from the stream.
  tmp.dims.assign(count, TTDim(1, 1));
  for (TTDim& d : tmp.dims)
    d.load(in);

  auto corrupt = [](const std::string& why) {
    return std::runtime_error(
      "Input stream is corrupt: invalid tile tensor shape: " + why);
  };
  // The diagonal checks below read the first two dimensions.
  if (tmp.diagonalized && count < 2)
    throw corrupt("a diagonalized shape needs two dimensions");
  for (int i = 0; i < count; ++i) {
    const TTDim& d = tmp.dims[i];
    // When the flag is set, only dims 0 and 1 may be diagonalized. Each must carry its own index
    // and a block size equal to the product of the first two tile sizes, compared in 64 bits so
    // the product cannot overflow int.
    const bool shouldBeDiag = tmp.diagonalized && i < 2;
    if (d.isDiagonalized() != shouldBeDiag)
      throw corrupt("diagonal flags disagree with the shape");
    if (shouldBeDiag &&
        (d.getDiagonalizedDimIndex() != i ||
         static_cast<int64_t>(d.getDiagonalizedBlockSize()) !=
           static_cast<int64_t>(tmp.dims[0].getTileSize()) *
             tmp.dims[1].getTileSize()))
      throw corrupt("inconsistent diagonal fields");
  }
  // Slots per tile and tiles, in 64 bits: every dimension that knows its
  // external size counts, incomplete interleaved ones included.
  int64_t slots = 1;
  int64_t tiles = 1;
  for (const TTDim& d : tmp.dims) {
    slots *= d.getTileSize();
    const int external = d.getExternalSize();
    if (external > 0)
      tiles *= external;
    // Checking after every dim keeps both products at or below INT_MAX before the next
    // multiplication by an int, so the 64-bit products cannot wrap.
    if (slots > INT_MAX || tiles > INT_MAX)
      throw corrupt("too many slots or tiles");
  }
  if (tmp.diagonalized) {
    // The checks of a diagonalized shape report to standard error; a corrupt
    // stream is reported by the exception alone.
    const TTDim& d0 = tmp.dims[0];
    const TTDim& d1 = tmp.dims[1];
    if (d0.isInterleaved() || d1.isInterleaved() ||
        d0.getNumDuplicated() > 1 || d1.getNumDuplicated() > 1)
      throw corrupt("diagonalized dimensions must not be interleaved or "
                    "duplicated");
  }
  *this = tmp;
  // Returns the number of bytes consumed, measured as the change in the read position.
  return in.tellg() - start;
}

} // namespace tilecrypt
