/*
 * Describes a plain tensor by its shape, its channel layout and an optional batch dimension whose
 * size may be -1, meaning not yet fixed. The constructor, setShape, setBatchDim and load all
 * validate, and the two setters build a new validated object and assign it, so a throw leaves the
 * old metadata. The positions of height, width and channels are derived from the order and
 * channelsLast. save and load use a binary form and return the number of bytes they handled.
 */
#include "ai/PlainTensorMetadata.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

PlainTensorMetadata::PlainTensorMetadata() = default;

PlainTensorMetadata::PlainTensorMetadata(const std::vector<int>& shape,
                                         bool channelsLast,
                                         std::optional<int> batchDim)
  : shape(shape), channelsLast(channelsLast), batchDim(batchDim)
{
  validate();
}

PlainTensorMetadata::~PlainTensorMetadata() = default;

int PlainTensorMetadata::getNumElements() const
{
  // Sizes of -1 are skipped, so an unfixed batch counts as 1. The product is kept in 64 bits and
  // checked after each step: [-1, 3, 4] gives 12, while [65536, 65536] throws.
  int64_t res = 1;
  for (int s : shape) {
    if (s == -1)
      continue;
    res *= s;
    if (res > std::numeric_limits<int>::max() ||
        res < std::numeric_limits<int>::min())
      throw std::overflow_error(
        "Plain tensor metadata: number of elements of " +
        toString(VERBOSITY_REGULAR) + " does not fit in 32 bits");
  }
  return static_cast<int>(res);
}

bool PlainTensorMetadata::isBatchDim(int dim) const
{
  return batchDim.has_value() && *batchDim == dim;
}

// Requires a batch dimension whose size is still -1, and returns the shape with that size
// replaced.
std::vector<int> PlainTensorMetadata::getShapeWithBatchSize(int batchSize) const
{
  always_assert(batchDim.has_value());
  always_assert(shape.at(*batchDim) == -1);
  std::vector<int> res = shape;
  res.at(*batchDim) = batchSize;
  return res;
}

std::vector<int> PlainTensorMetadata::getShapeWithNonDegenerateBatchSize() const
{
  // The unfixed batch becomes 2, for example [-1, 5] with batchDim 0 gives [2, 5]; any other shape
  // is returned unchanged.
  if (batchDim.has_value() && shape.at(*batchDim) == -1)
    return getShapeWithBatchSize(2);
  return shape;
}

void PlainTensorMetadata::throwNoDim(const std::string& what) const
{
  throw std::runtime_error("No " + what +
                           " dimension in plain tensor metadata " +
                           toString(VERBOSITY_REGULAR));
}

// Order 2 or 3 puts height at 1; order 4 reads [N,H,W,C] when channelsLast and [N,C,H,W]
// otherwise. Any other order throws.
int PlainTensorMetadata::getHeightDim() const
{
  switch (getOrder()) {
  case 2:
  case 3:
    return 1;
  case 4:
    return channelsLast ? 1 : 2;
  default:
    throwNoDim("height");
  }
}

int PlainTensorMetadata::getWidthDim() const
{
  switch (getOrder()) {
  case 3:
    return 2;
  case 4:
    return channelsLast ? 2 : 3;
  default:
    throwNoDim("width");
  }
}

int PlainTensorMetadata::getChannelsDim() const
{
  if (getOrder() == 4)
    return channelsLast ? 3 : 1;
  throwNoDim("channels");
}

// A size must be positive; -1 is allowed only at the batch dimension, so 0, or -1 elsewhere,
// throws.
void PlainTensorMetadata::validateNewDimSize(int dim, int size) const
{
  if (size > 0)
    return;
  if (size == -1 && isBatchDim(dim))
    return;
  throw std::runtime_error(
    "Plain tensor metadata : dimension sizes must be positive, except the "
    "batch dimension which may have a size of -1. Current values: " +
    toString(VERBOSITY_REGULAR));
}

// Only the sign of batchDim is checked here; then every dimension's size goes through
// validateNewDimSize.
void PlainTensorMetadata::validate() const
{
  if (batchDim.has_value() && *batchDim < 0)
    throw std::runtime_error(
      "Plain tensor metadata: The specified batch dimension (" +
      std::to_string(*batchDim) + ") is negative");
  for (int i = 0; i < getOrder(); ++i)
    validateNewDimSize(i, shape[i]);
}

bool PlainTensorMetadata::operator==(const PlainTensorMetadata& other) const
{
  return shape == other.shape && channelsLast == other.channelsLast &&
         batchDim == other.batchDim;
}

void PlainTensorMetadata::setDimSize(int dim, int size)
{
  validateNewDimSize(dim, size);
  shape.at(dim) = size;
}

void PlainTensorMetadata::setShape(const std::vector<int>& newShape)
{
  *this = PlainTensorMetadata(newShape, channelsLast, batchDim);
}

void PlainTensorMetadata::setBatchDim(std::optional<int> newBatchDim)
{
  *this = PlainTensorMetadata(shape, channelsLast, newBatchDim);
}

// Appends trailing dimensions of size 1, for example [3, 4] padded to 4 gives [3, 4, 1, 1]; a
// smaller target throws and an equal one changes nothing.
void PlainTensorMetadata::padToDimNum(int numDims)
{
  if (numDims < getOrder())
    throw std::invalid_argument(
      "Can not pad to a number of dimensions smaller than the current order. "
      "The required number of dimensions is " +
      std::to_string(numDims) + ", while the current order is " +
      std::to_string(getOrder()));
  shape.resize(numDims, 1);
}

void PlainTensorMetadata::debugPrint(const std::string& title,
                                     Verbosity verbosity,
                                     std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "PlainTensorMetadata", title);
    out << std::endl;
  }
  out << "[";
  for (int i = 0; i < getOrder(); ++i) {
    if (i > 0)
      out << ", ";
    out << shape[i];
    if (isBatchDim(i))
      out << " (batch)";
  }
  out << "]";
  // With an empty shape no entry carries the "(batch)" mark, so batchDim is printed on its own.
  if (batchDim.has_value() && shape.empty())
    out << " batchDim=" << *batchDim;
  if (verbosity >= VERBOSITY_EXTRA_DETAILED)
    out << " (channels last: " << PrintUtils::boolToString(channelsLast)
        << ")";
}

// The byte count is the difference between the put positions after and before writing.
std::streamoff PlainTensorMetadata::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeDimIntVector(out, shape);
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeOptionalDimInt(out, batchDim);
  return out.tellp() - start;
}

// Reads into a temporary, with the order bounded by MAX_LOADED_DIMS, and checks the stream and
// then validate before replacing *this; returns the number of bytes read.
std::streamoff PlainTensorMetadata::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  PlainTensorMetadata loaded;
  loaded.shape = BinIoUtils::readDimIntVector(in, MAX_LOADED_DIMS);
  loaded.channelsLast = BinIoUtils::readBool(in);
  loaded.batchDim = BinIoUtils::readOptionalDimInt(in);
  if (!in)
    throw std::runtime_error(
      "Input stream is corrupt: plain tensor metadata is truncated");
  loaded.validate();
  *this = loaded;
  return in.tellg() - start;
}

} // namespace tilecrypt
