/*
 * Maps the dimensions of an original (logical) tensor to the dimensions of its packed tile-tensor
 * form. A simple mapping sends each original dimension to one packed dimension and is built from a
 * packed-to-original vector; a general mapping, built from per-original lists of packed
 * dimensions, may split one original dimension over several packed ones or leave it unmapped. Both
 * directions are stored, the lists in originalToPackedMap and the optionals in
 * packedToOriginalMap, and each constructor, mutator and load sets them together so they stay
 * inverse. The lists drive shape computation, tile-shape construction, element rearrangement of
 * DoubleTensors in both directions, and the binary save and load.
 */
#include "ai/TensorDimensionMapping.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "ai/PlainTensorMetadata.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/TensorUtils.h"
#include "math/GeneralRemapIteratorTarget.h"
#include "math/TTShape.h"
#include "math/TensorIterator.h"

namespace tilecrypt {

namespace {

/// "[" sizes separated by "," "]".
std::string shapeText(const std::vector<int>& shape)
{
  return TensorUtils::shapeToString(shape, std::numeric_limits<int>::min());
}

} // namespace

// Packed dimension 0 is unmapped, packed 1 holds original 1 and packed 2 holds original 0.
const TensorDimensionMapping TensorDimensionMapping::TENSOR_DIM_MAPPING_XB(
  std::vector<std::optional<int>>{std::nullopt, 1, 0});
// Four original dimensions on three packed ones: original 0 in packed 2, original 1 unmapped,
// original 2 in packed 0 and original 3 in packed 1.
const TensorDimensionMapping TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C =
  TensorDimensionMapping::createOriginalToPackedGeneral({{2}, {}, {0}, {1}},
                                                        3);
// Same packed order, but original 1 goes to packed 0, original 2 to packed 1 and original 3 stays
// unmapped.
const TensorDimensionMapping
  TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST =
    TensorDimensionMapping::createOriginalToPackedGeneral({{2}, {0}, {1}, {}},
                                                          3);

TensorDimensionMapping::TensorDimensionMapping() = default;

TensorDimensionMapping::TensorDimensionMapping(
  const std::vector<std::optional<int>>& packedToOriginal)
  : packedOrder(static_cast<int>(packedToOriginal.size())),
    isGeneral(false),
    packedToOriginalMap(packedToOriginal)
{
  // The original order is the number of mapped entries, so mapped original indexes must lie in
  // 0..n-1; a larger index makes at() throw std::out_of_range.
  int n = 0;
  for (const auto& e : packedToOriginal)
    if (e.has_value())
      ++n;
  originalToPackedMap.assign(n, {});
  for (int p = 0; p < packedOrder; ++p) {
    if (!packedToOriginal[p].has_value())
      continue;
    const int d = *packedToOriginal[p];
    std::vector<int>& list = originalToPackedMap.at(d);
    // Rejecting a repeat keeps every list at one element, which the simple mapping's accessors
    // rely on; e.g. {0, 0} throws here.
    if (!list.empty())
      throw std::invalid_argument("Illegal map provided. Plain dimension " +
                                  std::to_string(d) +
                                  " appears more than once");
    list = {p};
  }
}

TensorDimensionMapping::~TensorDimensionMapping() = default;

TensorDimensionMapping TensorDimensionMapping::createFromPerm(
  const std::vector<int>& perm)
{
  std::vector<std::optional<int>> packedToOriginal;
  // -1 marks an unmapped packed position; e.g. perm {2, -1, 0, 1} sends packed 0 to original 2,
  // leaves packed 1 unmapped, and sends packed 2 and 3 to originals 0 and 1.
  for (int e : perm) {
    if (e == -1)
      packedToOriginal.emplace_back(std::nullopt);
    else
      packedToOriginal.emplace_back(e);
  }
  return TensorDimensionMapping(packedToOriginal);
}

TensorDimensionMapping TensorDimensionMapping::createOriginalToPackedGeneral(
  const std::vector<std::vector<int>>& originalToPacked,
  int packedOrder)
{
  // The inverse is computed from the given lists, so a duplicated, negative or too-large packed
  // dimension makes inverseOf throw here.
  TensorDimensionMapping res;
  res.originalToPackedMap = originalToPacked;
  res.packedOrder = packedOrder;
  res.isGeneral = true;
  res.computeInverseMap();
  return res;
}

std::vector<std::optional<int>> TensorDimensionMapping::inverseOf(
  const std::vector<std::vector<int>>& lists,
  int packedOrder)
{
  if (packedOrder < 0)
    throw std::invalid_argument("Negative packed order " +
                                std::to_string(packedOrder));
  // Packed entries not named by any list stay empty.
  std::vector<std::optional<int>> res(packedOrder);
  for (size_t d = 0; d < lists.size(); ++d) {
    for (int p : lists[d]) {
      if (p < 0)
        throw std::out_of_range("Packed dimension " + std::to_string(p) +
                                " is negative");
      // at() throws std::out_of_range for a packed dimension at or past packedOrder.
      std::optional<int>& entry = res.at(p);
      if (entry.has_value())
        throw std::invalid_argument("Duplicate dim");
      entry = static_cast<int>(d);
    }
  }
  return res;
}

void TensorDimensionMapping::computeInverseMap()
{
  packedToOriginalMap = inverseOf(originalToPackedMap, packedOrder);
}

int TensorDimensionMapping::origToPackedDim(int d) const
{
  const std::vector<int>& list = originalToPackedMap.at(d);
  // Only a one-element list has a single packed counterpart; an unmapped or split original
  // dimension throws.
  if (list.size() == 1)
    return list[0];
  throw std::runtime_error("Tensor dimension mapping " +
                           toString(VERBOSITY_REGULAR) +
                           " defined that original dimension " +
                           std::to_string(d) +
                           (list.empty() ? " is unmapped"
                                         : " is mapped to multiple dimensions"));
}

const std::vector<std::optional<int>>&
TensorDimensionMapping::getPackedToOrigMapping() const
{
  // Refused for general mappings even though their inverse is stored.
  if (isGeneral)
    throw std::runtime_error(
      "getPackedToOringMapping not implemented for general mapping");
  return packedToOriginalMap;
}

std::vector<int> TensorDimensionMapping::getOrigToPackedMapping() const
{
  if (isGeneral)
    throw std::runtime_error(
      "getOrigToPackedMapping not implemented for general mapping");
  // Original dimensions without a packed counterpart keep -1.
  std::vector<int> res(getOrigOrder(), -1);
  for (int p = 0; p < static_cast<int>(packedToOriginalMap.size()); ++p)
    if (packedToOriginalMap[p].has_value())
      res.at(*packedToOriginalMap[p]) = p;
  return res;
}

int TensorDimensionMapping::getFirstUnmappedPackedDim() const
{
  for (int p = 0; p < static_cast<int>(packedToOriginalMap.size()); ++p)
    if (!packedToOriginalMap[p].has_value())
      return p;
  throw std::runtime_error(
    "No unmapped packed dims left in tensor dimension mapping " +
    toString(VERBOSITY_REGULAR));
}

int TensorDimensionMapping::getUnmappedPackedDimWithLargestTile(
  const TTShape& layout) const
{
  if (layout.getNumDims() != static_cast<int>(packedToOriginalMap.size()))
    throw std::runtime_error("Tile layout: " +
                             layout.toString(VERBOSITY_REGULAR) +
                             " mismatches tensor dimension mapping: " +
                             toString(VERBOSITY_REGULAR));
  int best = -1;
  for (int p = 0; p < layout.getNumDims(); ++p) {
    if (packedToOriginalMap[p].has_value())
      continue;
    // Ties keep the lowest packed index because only a strictly larger tile size replaces best.
    if (best == -1 ||
        layout.getDim(p).getTileSize() > layout.getDim(best).getTileSize())
      best = p;
  }
  if (best == -1)
    throw std::runtime_error(
      "No unmapped packed dims left in tensor dimension mapping " +
      toString(VERBOSITY_REGULAR));
  return best;
}

std::vector<int> TensorDimensionMapping::computeOriginalShape(
  const std::vector<int>& packedShape) const
{
  std::vector<int> res;
  // An original dimension with an empty list gets size 1, and one split over several packed
  // dimensions gets their product; e.g. list {0, 2} over packed sizes {4, 3, 5} gives 20.
  res.reserve(originalToPackedMap.size());
  for (const std::vector<int>& list : originalToPackedMap) {
    int size = 1;
    for (int p : list)
      size *= packedShape.at(p);
    res.push_back(size);
  }
  return res;
}

std::vector<int> TensorDimensionMapping::defaultSplitSizes(
  const std::vector<int>& originalShape,
  const std::vector<int>& tileShape) const
{
  always_assert(tileShape.size() == static_cast<size_t>(getOrder()));
  always_assert(originalShape.size() == static_cast<size_t>(getOrigOrder()));
  // Packed dimensions that hold no original dimension keep size 1.
  std::vector<int> res(packedOrder, 1);
  std::optional<int> batchSeen;
  for (int d = 0; d < getOrigOrder(); ++d) {
    int logSize = originalShape[d];
    const std::vector<int>& list = originalToPackedMap[d];
    // -1 marks a dynamic batch size: at most one is allowed, it must map to exactly one packed
    // dimension, and it stays -1 there.
    if (logSize == -1) {
      if (batchSeen.has_value())
        throw std::runtime_error("Duplicate dynamic batch dim: " +
                                 std::to_string(*batchSeen) + " and " +
                                 std::to_string(d));
      batchSeen = d;
      if (list.empty())
        throw std::runtime_error("TensorDimensionMapping: " +
                                 toString(VERBOSITY_REGULAR) +
                                 " must map a dynamic batch dimension " +
                                 std::to_string(d));
      if (list.size() > 1)
        throw std::runtime_error("TensorDimensionMapping: " +
                                 toString(VERBOSITY_REGULAR) +
                                 " maps the dynamic batch dimension " +
                                 std::to_string(d) +
                                 " to multiple packed dimensions");
      res.at(list[0]) = -1;
      continue;
    }
    if (list.empty()) {
      if (logSize != 1)
        throw std::runtime_error(
          "Plain shape " + shapeText(originalShape) +
          " mismatches tensor dimension mapping: " +
          toString(VERBOSITY_REGULAR) + ", unmapped original dimension " +
          std::to_string(d) + " has a non-trivial size");
      continue;
    }
    // Every packed dimension of a split but the last takes its full tile size and the last takes
    // what remains; e.g. size 96 over two packed dimensions with tile 32 at the first gives 32 and
    // 3. Each tile size must divide the remaining size exactly.
    for (size_t k = 0; k + 1 < list.size(); ++k) {
      const int ts = tileShape.at(list[k]);
      always_assert(ts > 0);
      always_assert(logSize % ts == 0);
      res.at(list[k]) = ts;
      logSize /= ts;
    }
    res.at(list.back()) = logSize;
  }
  return res;
}

TTShape TensorDimensionMapping::buildSimpleTtShape(
  const PlainTensorMetadata& metadata,
  const TTShape& layout) const
{
  if (metadata.getOrder() != getOrigOrder())
    throw std::runtime_error(
      "Plain tensor metadata: " + metadata.toString(VERBOSITY_REGULAR) +
      " has order that mismatches the original order of tensor dimension "
      "mapping: " +
      toString(VERBOSITY_REGULAR));
  if (layout.getNumDims() != packedOrder)
    throw std::runtime_error(
      "Tile layout: " + layout.toString(VERBOSITY_REGULAR) +
      " has number of dims that mismatches the order of tensor dimension "
      "mapping: " +
      toString(VERBOSITY_REGULAR));
  const std::vector<int> tileSizes = layout.getTileSizes();
  TTShape res;
  // Every packed dimension first gets a placeholder built from its tile size; mapped ones are then
  // overwritten with their split sizes, so only unmapped packed dimensions keep the placeholder.
  for (int p = 0; p < packedOrder; ++p)
    res.addDim(TTDim(1, tileSizes[p], tileSizes[p], false, false, false));
  const std::vector<int> sizes =
    defaultSplitSizes(metadata.getShape(), tileSizes);
  for (const std::vector<int>& list : originalToPackedMap)
    for (int p : list)
      res.getDim(p) = TTDim(sizes[p], tileSizes[p], 1, false, false, false);
  // Only interleaving, and a non-negative interleaved external size, is carried over from the
  // layout; its other attributes are not.
  for (int p = 0; p < packedOrder; ++p) {
    const TTDim& src = layout.getDim(p);
    TTDim& dim = res.getDim(p);
    dim.setInterleaved(src.isInterleaved(), 1);
    if (src.isInterleaved() && src.getExternalSize() >= 0)
      dim.setInterleavedExternalSize(src.getExternalSize());
  }
  return res;
}

void TensorDimensionMapping::convertPermFromOrigToPacked(
  std::vector<int>& perm) const
{
  if (isGeneral)
    throw std::runtime_error("convertPermFromOrigToPacked not implemented");
  // Works on a copy, so perm is unchanged when origToPackedDim throws for an unmapped original
  // dimension, e.g. perm {1, -1} where original 1 has no packed dimension.
  std::vector<int> res = perm;
  for (int& e : res)
    if (e != -1)
      e = origToPackedDim(e);
  perm = std::move(res);
}

void TensorDimensionMapping::mapTensor(DoubleTensor& tensor,
                                       const std::vector<int>& newShape) const
{
  // Copied because the tensor is replaced at the end.
  const std::vector<int> srcShape = tensor.getShape();
  TensorIterator targetIt(newShape, true);
  // The remap links source indexes to target positions through the original-to-packed lists; the
  // source shape is validated against it before anything is copied.
  GeneralRemapIteratorTarget remap(targetIt, originalToPackedMap);
  remap.validate(srcShape);
  DoubleTensor target(newShape);
  // The do-while needs at least one element, so an empty source skips the copy and leaves the
  // freshly built target as it is.
  if (tensor.size() > 0) {
    TensorIterator srcIt(srcShape, true);
    srcIt.setTarget(remap);
    const double* src = tensor.data();
    double* dst = target.data();
    do {
      // Advancing srcIt moves targetIt through the remap, so both positions refer to the same
      // element.
      dst[targetIt.getPos()] = src[srcIt.getPos()];
    } while (srcIt.next());
  }
  tensor = std::move(target);
}

void TensorDimensionMapping::convertTensorFromOrigToPacked(
  DoubleTensor& tensor) const
{
  if (isGeneral)
    throw std::runtime_error("convertTensorFromOrigToPacked without ttshape "
                             "not implemented for generalized");
  const std::vector<int> shape = tensor.getShape();
  if (tensor.getOrder() != getOrigOrder())
    throw std::runtime_error(
      "Original tensor of shape: " + shapeText(shape) +
      " has order that mismatches the original order of tensor dimension "
      "mapping: " +
      toString(VERBOSITY_REGULAR));
  // Each mapped original size goes to its one packed dimension; packed dimensions without an
  // original one get size 1.
  std::vector<int> packedShape(packedOrder, 1);
  for (int d = 0; d < getOrigOrder(); ++d) {
    const std::vector<int>& dims = originalToPackedMap[d];
    if (!dims.empty()) {
      always_assert(dims.size() == 1);
      packedShape.at(dims[0]) = shape[d];
    } else if (shape[d] != 1) {
      throw std::runtime_error(
        "Original tensor of shape: " + shapeText(shape) +
        " mismatches tensor dimension mapping: " +
        toString(VERBOSITY_REGULAR) + ", unmapped original dimension " +
        std::to_string(d) + " must be of size 1 in the tensor");
    }
  }
  mapTensor(tensor, packedShape);
}

void TensorDimensionMapping::convertTensorFromOrigToPacked(
  DoubleTensor& tensor,
  const TTShape& layout) const
{
  if (!isGeneral) {
    convertTensorFromOrigToPacked(tensor);
    return;
  }
  // A complete layout supplies the packed sizes directly; an incomplete one has them derived from
  // the tensor's shape and the tile sizes.
  const std::vector<int> packedShape =
    layout.isIncomplete()
      ? defaultSplitSizes(tensor.getShape(), layout.getTileSizes())
      : layout.getOriginalSizes(false);
  mapTensor(tensor, packedShape);
}

void TensorDimensionMapping::convertTensorFromPackedToOrig(
  DoubleTensor& tensor) const
{
  const std::vector<int> packedShape = tensor.getShape();
  if (tensor.getOrder() != packedOrder)
    throw std::runtime_error(
      "Packed tensor of shape: " + shapeText(packedShape) +
      " has order that mismatches the order of tensor dimension mapping: " +
      toString(VERBOSITY_REGULAR));
  // Mirrors mapTensor with the roles swapped: the original-shape iterator drives and the packed
  // one follows.
  const std::vector<int> origShape = computeOriginalShape(packedShape);
  // The packed tensor is read through the same index rule that placed it.
  TensorIterator packedIt(packedShape, true);
  GeneralRemapIteratorTarget remap(packedIt, originalToPackedMap);
  remap.validate(origShape);
  DoubleTensor target(origShape);
  // The size is checked on the target because its shape is derived from the packed sizes.
  if (target.size() > 0) {
    TensorIterator origIt(origShape, true);
    origIt.setTarget(remap);
    const double* src = tensor.data();
    double* dst = target.data();
    do {
      dst[origIt.getPos()] = src[packedIt.getPos()];
    } while (origIt.next());
  }
  tensor = std::move(target);
}

bool TensorDimensionMapping::operator==(
  const TensorDimensionMapping& other) const
{
  // packedToOriginalMap is not compared because it is derived from the lists.
  return isGeneral == other.isGeneral && packedOrder == other.packedOrder &&
         originalToPackedMap == other.originalToPackedMap;
}

void TensorDimensionMapping::removeDimsFromOrig(const std::vector<int>& dims)
{
  // at() throws for an index outside the original order, and a repeated index is refused
  // explicitly.
  std::vector<bool> removed(originalToPackedMap.size(), false);
  for (int d : dims) {
    if (removed.at(d))
      throw std::invalid_argument(
        "Original dimension " + std::to_string(d) +
        " is listed more than once for removal from tensor dimension "
        "mapping " +
        toString(VERBOSITY_REGULAR));
    removed.at(d) = true;
  }
  std::vector<std::vector<int>> lists;
  for (size_t d = 0; d < originalToPackedMap.size(); ++d)
    if (!removed[d])
      lists.push_back(originalToPackedMap[d]);
  // Computed before anything is assigned, so a failure in inverseOf leaves both maps unchanged.
  std::vector<std::optional<int>> inverse = inverseOf(lists, packedOrder);
  originalToPackedMap = std::move(lists);
  packedToOriginalMap = std::move(inverse);
}

void TensorDimensionMapping::reorderOriginalDims(
  const std::vector<int>& newOrder)
{
  // newOrder[i] names the old original dimension placed at position i; e.g. {2, 0, 1} moves the
  // last dimension to the front.
  always_assert(newOrder.size() == originalToPackedMap.size());
  std::vector<std::vector<int>> lists;
  lists.reserve(newOrder.size());
  for (int d : newOrder)
    lists.push_back(originalToPackedMap.at(d));
  // As in removeDimsFromOrig, both maps are replaced only after the inverse has been computed.
  std::vector<std::optional<int>> inverse = inverseOf(lists, packedOrder);
  originalToPackedMap = std::move(lists);
  packedToOriginalMap = std::move(inverse);
}

void TensorDimensionMapping::debugPrint(const std::string& title,
                                        Verbosity verbosity,
                                        std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "TensorDimensionMapping", title);
    out << std::endl;
  }
  // Lists print as bracketed sizes; unmapped packed entries print as an underscore, and every
  // entry, the last included, is followed by a comma.
  out << "plainToPacked: [";
  for (size_t d = 0; d < originalToPackedMap.size(); ++d) {
    if (d > 0)
      out << ", ";
    out << shapeText(originalToPackedMap[d]);
  }
  out << "] (packedOrder=" << packedOrder << ") packedToPlain=";
  for (const std::optional<int>& e : packedToOriginalMap) {
    if (e.has_value())
      out << *e;
    else
      out << "_";
    out << ",";
  }
}

std::streamoff TensorDimensionMapping::save(std::ostream& out) const
{
  // Order written: general flag, list count, each list, packed order, entry count and each
  // optional entry; load reads the same order.
  const std::streampos start = out.tellp();
  BinIoUtils::writeBool(out, isGeneral);
  BinIoUtils::writeSizeT(out, originalToPackedMap.size());
  for (const std::vector<int>& list : originalToPackedMap)
    BinIoUtils::writeDimIntVector(out, list);
  BinIoUtils::writeDimInt(out, packedOrder);
  BinIoUtils::writeSizeT(out, packedToOriginalMap.size());
  for (const std::optional<int>& e : packedToOriginalMap)
    BinIoUtils::writeOptionalDimInt(out, e);
  return out.tellp() - start;
}

std::streamoff TensorDimensionMapping::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  auto corrupt = [](const std::string& why) {
    return std::runtime_error(
      "Input stream is corrupt: invalid tensor dimension mapping: " + why);
  };
  // Everything is read into a temporary and validated before the assignment, so a refused stream
  // leaves this object unchanged.
  TensorDimensionMapping loaded;
  loaded.isGeneral = BinIoUtils::readBool(in);
  // Counts are capped before reading, so a corrupt count cannot drive a huge allocation.
  const size_t n = BinIoUtils::readSizeTChecked(in, MAX_LOADED_DIMS);
  if (!in)
    throw corrupt("unexpected end of data");
  for (size_t d = 0; d < n; ++d) {
    loaded.originalToPackedMap.push_back(
      BinIoUtils::readDimIntVector(in, MAX_LOADED_LIST));
    if (!in)
      throw corrupt("unexpected end of data");
  }
  loaded.packedOrder = BinIoUtils::readDimInt(in);
  const size_t k = BinIoUtils::readSizeTChecked(in, MAX_LOADED_DIMS);
  if (!in)
    throw corrupt("unexpected end of data");
  for (size_t p = 0; p < k; ++p)
    loaded.packedToOriginalMap.push_back(BinIoUtils::readOptionalDimInt(in));
  if (!in)
    throw corrupt("unexpected end of data");

  // The packed order must be non-negative and equal to the stored entry count.
  if (loaded.packedOrder < 0 ||
      static_cast<size_t>(loaded.packedOrder) != k)
    throw corrupt("packed order " + std::to_string(loaded.packedOrder) +
                  " with " + std::to_string(k) + " packed entries");
  for (const std::vector<int>& list : loaded.originalToPackedMap) {
    // The simple constructor creates only one-element lists, so any other list size in a simple
    // mapping counts as corrupt.
    if (!loaded.isGeneral && list.size() != 1)
      throw corrupt("a simple mapping needs one packed dimension per "
                    "original dimension");
    for (int p : list)
      if (p < 0 || p >= loaded.packedOrder)
        throw corrupt("packed dimension " + std::to_string(p) +
                      " outside the packed order " +
                      std::to_string(loaded.packedOrder));
  }
  std::vector<std::optional<int>> inverse;
  try {
    // Duplicate packed dimensions surface as exceptions from inverseOf and are rethrown as
    // corruption errors.
    inverse = inverseOf(loaded.originalToPackedMap, loaded.packedOrder);
  } catch (const std::exception& e) {
    throw corrupt(e.what());
  }
  // The stored inverse must equal the recomputed one, so the two maps cannot disagree after
  // loading.
  if (inverse != loaded.packedToOriginalMap)
    throw corrupt("the stored packed-to-original map is not the inverse of "
                  "the original-to-packed lists");
  *this = std::move(loaded);
  // Returns the number of bytes consumed, measured from the read position at the start.
  return in.tellg() - start;
}

} // namespace tilecrypt
