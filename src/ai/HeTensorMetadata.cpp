/*
 * Keeps the description of one encrypted model tensor consistent and converts between its three
 * parts: plain metadata, the mapping of original onto packed dimensions, and the tile shape.
 * validate is the shared check. A part counts as absent when its order or dimension count is zero,
 * and each cross-check runs only for the pairs that are present, so partial metadata passes
 * non-strict checks. Batch queries translate dimension indexes through the mapping, or use them
 * unchanged when there is none. Methods that rebuild a part work on a copy and assign only at the
 * end, so a throw leaves the object as it was.
 */
#include "ai/HeTensorMetadata.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

namespace {

// Prefix of every message thrown by validate.
const std::string ILLEGAL = "Illegal HE tensor metadata: ";

} // namespace

HeTensorMetadata::HeTensorMetadata() = default;

HeTensorMetadata::HeTensorMetadata(const PlainTensorMetadata& plain,
                                   const TensorDimensionMapping& mapping,
                                   const TTShape& shape,
                                   int chainIndex,
                                   double scaleFactor)
  : plainTensorMetadata(plain),
    tensorDimensionMapping(mapping),
    ttShape(shape),
    chainIndex(chainIndex),
    scaleFactor(scaleFactor)
{
  // Strict: a constructed object must carry all three parts, not only agree where they are
  // present.
  validate(true);
}

HeTensorMetadata::~HeTensorMetadata() = default;

void HeTensorMetadata::validate(bool strict) const
{
  auto fail = [](const std::string& msg) { throw std::runtime_error(msg); };
  const bool plain = hasPlain();
  const bool mapping = hasMapping();
  const bool shape = hasShape();
  if (strict) {
    if (!plain)
      fail(ILLEGAL + "plain tensor metadata is missing");
    if (!mapping)
      fail(ILLEGAL + "tensor dimension mapping is missing");
    if (!shape)
      fail(ILLEGAL + "TT shape is missing");
  }
  const TensorDimensionMapping& m = tensorDimensionMapping;
  const std::string mappingText = m.toString(VERBOSITY_REGULAR);
  // A tile shape may hold at most one incomplete dimension, whatever the other parts are.
  if (shape && ttShape.getNumIncompleteDims() > 1)
    fail(ILLEGAL + "TT shape " + ttShape.toString(VERBOSITY_REGULAR) +
         " contains more than one incomplete dimension");
  if (plain && mapping) {
    const std::string plainText =
      plainTensorMetadata.toString(VERBOSITY_REGULAR);
    if (m.getOrigOrder() != plainTensorMetadata.getOrder())
      fail(ILLEGAL + "plain tensor metadata: " + plainText +
           " has order that mismatches the original order of tensor "
           "dimension mapping: " +
           mappingText);
    // An original dimension mapped to no packed dimension must be a singleton: plain shape [5,1]
    // with dimension 1 unmapped passes, while [5,3] fails.
    for (int i = 0; i < m.getOrigOrder(); ++i)
      if (m.origToPackedDims(i).empty() &&
          plainTensorMetadata.getDimSize(i) != 1)
        fail(ILLEGAL + "plain tensor metadata: " + plainText +
             " mismatches tensor dimension mapping: " + mappingText +
             ", unmapped original dimension " + std::to_string(i) +
             " must be of size 1 in the original tensor");
  }
  if (mapping && shape) {
    if (m.getOrder() != ttShape.getNumDims())
      fail(ILLEGAL + "TT shape: " + ttShape.toString(VERBOSITY_REGULAR) +
           " has number of dims that mismatches the order of tensor "
           "dimension mapping: " +
           mappingText);
    // The converse rule: a packed dimension fed by no original dimension must have original size
    // 1.
    for (int n = 0; n < m.getOrder(); ++n)
      if (!m.packedToOrigDim(n).has_value() &&
          ttShape.getDim(n).getOriginalSize() != 1)
        fail(ILLEGAL + toString(VERBOSITY_REGULAR) +
             ", no original dimension is mapped into dimension " +
             std::to_string(n) +
             " of the TT shape and it should therefore have original size of "
             "1");
    if (plain) {
      // An original dimension split over several packed dimensions must equal the product of their
      // original sizes. For example, plain size 12 over packed sizes 3 and 4 passes, while 3 and 5
      // give 15 and fail. An original dimension with no packed dimensions keeps the product at 1,
      // in line with the singleton rule above.
      for (int i = 0; i < m.getOrigOrder(); ++i) {
        // Saturated: a product this large cannot match a plain size.
        const long long cap = 1LL << 40;
        long long product = 1;
        for (int p : m.origToPackedDims(i))
          product = std::max(-cap, std::min(cap, product * ttShape.getDim(p)
                                                            .getOriginalSize()));
        if (product != plainTensorMetadata.getDimSize(i))
          fail(ILLEGAL + toString(VERBOSITY_REGULAR) +
               ", the size of plain dimension " + std::to_string(i) +
               " mismatches the size of the dimension(s) it is mapped to");
      }
    }
  }
  // Without a mapping, plain sizes are matched as a multiset against the tile shape's original
  // sizes. Each plain size consumes one equal entry of left, and at most one plain size of 1 may
  // go unmatched. For example, plain [4,1,1] against [4,1] passes, with the last 1 using the
  // allowance; plain [4,2] against [4,3] fails. Entries left unconsumed are not checked.
  if (!mapping && shape && plain) {
    std::vector<int> left = ttShape.getOriginalSizes(false);
    bool missedOne = false;
    for (int size : plainTensorMetadata.getShape()) {
      auto it = std::find(left.begin(), left.end(), size);
      if (it != left.end()) {
        left.erase(it);
        continue;
      }
      if (size == 1 && !missedOne) {
        missedOne = true;
        continue;
      }
      fail(ILLEGAL + toString(VERBOSITY_REGULAR) +
           ", some dimension sizes of the plain tensor do not appear in the "
           "TT shape");
    }
  }
}

// Returns the tile size, not the original size, of the packed batch dimension. A batch dimension
// mapped to nothing must have plain size 1 and yields 1. Without a mapping, the original index is
// used as the packed index.
int HeTensorMetadata::getSystemBatchSize() const
{
  const std::optional<int> batchDim = plainTensorMetadata.getBatchDim();
  if (!batchDim.has_value())
    return 1;
  int b = *batchDim;
  if (hasMapping()) {
    if (tensorDimensionMapping.origToPackedDims(b).empty()) {
      always_assert(plainTensorMetadata.getDimSize(*batchDim) == 1);
      return 1;
    }
    b = tensorDimensionMapping.origToPackedDim(b);
  }
  ttShape.validateDimExists(b);
  return ttShape.getDim(b).getTileSize();
}

// Without a mapping, the plain batch dimension is returned as is, since packed dimension i is
// original dimension i. A batch dimension split over several packed dimensions fails the
// assertion. An unmapped one yields nullopt, and its size-1 check is skipped when the plain
// metadata is empty.
std::optional<int> HeTensorMetadata::getPackedBatchDim() const
{
  const std::optional<int> batchDim = plainTensorMetadata.getBatchDim();
  if (!batchDim.has_value() || !hasMapping())
    return batchDim;
  const std::vector<int> dims = tensorDimensionMapping.origToPackedDims(*batchDim);
  if (dims.empty()) {
    if (plainTensorMetadata.getOrder() > 0)
      always_assert(plainTensorMetadata.getDimSize(*batchDim) == 1);
    return std::nullopt;
  }
  always_assert(dims.size() == 1);
  return dims[0];
}

// Inverse of getPackedBatchDim: a packed dimension with no original dimension throws
// std::invalid_argument and leaves the batch dimension unchanged.
void HeTensorMetadata::setBatchDimByPackedDim(int packedDim)
{
  int dim = packedDim;
  if (hasMapping()) {
    const std::optional<int> orig =
      tensorDimensionMapping.packedToOrigDim(packedDim);
    if (!orig.has_value())
      throw std::invalid_argument("The given packedDim (" +
                                  std::to_string(packedDim) +
                                  ") is not mapped to any original dimension");
    dim = *orig;
  }
  plainTensorMetadata.setBatchDim(dim);
}

// With a mapping, defaultSplitSizes derives every packed original size from the plain shape and
// the current tile sizes. Without one, plain size i is copied to tile dimension i, so the tile
// shape needs at least as many dimensions as the plain order.
void HeTensorMetadata::fillOrigSizesFromPlain()
{
  TTShape res = ttShape;
  if (hasMapping()) {
    res.setOriginalSizes(tensorDimensionMapping.defaultSplitSizes(
                           plainTensorMetadata.getShape(), res.getTileSizes()),
                         true);
  } else {
    for (int i = 0; i < plainTensorMetadata.getOrder(); ++i)
      res.getDim(i).setOriginalSize(plainTensorMetadata.getDimSize(i), false);
  }
  ttShape = std::move(res);
}

void HeTensorMetadata::fillPlainFromOrigSizes()
{
  if (!hasMapping()) {
    plainTensorMetadata.setShape(ttShape.getOriginalSizes(false));
    return;
  }
  // Each original dimension starts at 1 and is multiplied by the original sizes of its packed
  // dimensions, so packed sizes 3 and 4 give 12; unmapped dimensions stay 1.
  std::vector<int> shape(tensorDimensionMapping.getOrigOrder(), 1);
  for (int d = 0; d < tensorDimensionMapping.getOrigOrder(); ++d)
    for (int p : tensorDimensionMapping.origToPackedDims(d))
      shape[d] *= ttShape.getDim(p).getOriginalSize();
  plainTensorMetadata.setShape(shape);
}

void HeTensorMetadata::populateSimpleTtShape()
{
  // Validating a copy means a shape that fails the strict check never replaces the current one.
  HeTensorMetadata res = *this;
  res.ttShape =
    tensorDimensionMapping.buildSimpleTtShape(plainTensorMetadata, ttShape);
  res.validate(true);
  ttShape = std::move(res.ttShape);
}

int HeTensorMetadata::getUnmappedPackedDimWithLargestTile() const
{
  return tensorDimensionMapping.getUnmappedPackedDimWithLargestTile(ttShape);
}

bool HeTensorMetadata::operator==(const HeTensorMetadata& other) const
{
  return plainTensorMetadata == other.plainTensorMetadata &&
         tensorDimensionMapping == other.tensorDimensionMapping &&
         ttShape == other.ttShape && chainIndex == other.chainIndex &&
         scaleFactor == other.scaleFactor;
}

void HeTensorMetadata::debugPrint(const std::string& title,
                                  Verbosity verbosity,
                                  std::ostream& out) const
{
  // VERBOSITY_NONE prints nothing; the title banner appears only for a non-empty title.
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "HeTensorMetadata", title);
    out << std::endl;
  }
  out << "Plain tensor metadata: " << plainTensorMetadata << std::endl;
  out << "Tensor dimension mapping: " << tensorDimensionMapping << std::endl;
  out << "TT shape: " << ttShape << std::endl;
  out << "Chain index: " << chainIndex << ", scale factor: " << scaleFactor
      << std::endl;
}

std::streamoff HeTensorMetadata::save(std::ostream& out) const
{
  // Non-strict, so partial metadata can be saved; the field order below must match load. The
  // return value is the stream-position difference.
  validate(false);
  const std::streampos start = out.tellp();
  plainTensorMetadata.save(out);
  tensorDimensionMapping.save(out);
  ttShape.save(out);
  BinIoUtils::writeInt32(out, chainIndex);
  BinIoUtils::writeDouble(out, scaleFactor);
  return out.tellp() - start;
}

std::streamoff HeTensorMetadata::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  HeTensorMetadata res;
  res.plainTensorMetadata.load(in);
  res.tensorDimensionMapping.load(in);
  res.ttShape.load(in);
  res.chainIndex = BinIoUtils::readInt32(in);
  res.scaleFactor = BinIoUtils::readDouble(in);
  // The stream state is checked once after all reads, so a short read anywhere surfaces here,
  // before validation.
  if (!in)
    throw std::runtime_error(
      "Input stream is corrupt: HE tensor metadata is truncated");
  res.validate(false);
  *this = std::move(res);
  return in.tellg() - start;
}

} // namespace tilecrypt
