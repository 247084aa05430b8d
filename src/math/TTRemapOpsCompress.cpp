/*
 * Folds the tiles of a dimension that spans several tiles into the spare room of a dimension whose
 * data fills only part of one tile, and builds the slot mapping that moves every used slot.
 * getSingleIterationCompressDims picks the pair of dimensions and the fold factor, and
 * getSingleIterationCompressInfo performs one fold. getMultiIterationsCompressInfo repeats folds
 * until none applies and composes their mappings. getCompressInfo memoizes the outcome in a
 * mutex-guarded cache shared by all threads. getCompress applies the mapping with TTPermutator,
 * and getUncompress applies its reverse.
 */
#include <algorithm>
#include <cmath>

#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"
#include "math/PermutationUtils.h"
#include "math/TTIterator.h"
#include "math/TTPermutator.h"
#include "math/TTRemapOps.h"

namespace tilecrypt {

// Shared by all callers; the vector is read and changed only while cacheMutex is held, and an item
// is never modified after it is inserted.
std::vector<std::shared_ptr<const CompressionCacheItem>>
  TTRemapOps::compressionCache;
std::mutex TTRemapOps::cacheMutex;

// Chooses srcDim as the first dimension with the largest external size above 1. It chooses dstDim
// as the single-tile dimension with the most whole copies of its original size that fit in its
// tile, which must be at least 2. For example, tile 16 and original 5 give room 3. The factor is
// the smaller of the two numbers, so external 4 and room 3 give factor 3.
bool TTRemapOps::getSingleIterationCompressDims(const TTShape& shape,
                                                int& srcDim,
                                                int& dstDim,
                                                int& factor)
{
  srcDim = -1;
  dstDim = -1;
  int bestExternal = 1;
  int bestRoom = 1;
  for (int n = 0; n < shape.getNumDims(); ++n) {
    const TTDim& dim = shape.getDim(n);
    const int e = dim.getExternalSize();
    if (e > bestExternal) {
      srcDim = n;
      bestExternal = e;
    }
    // Only a dimension held in a single tile can take folded tiles; srcDim needs external size
    // above 1, so srcDim and dstDim always differ.
    if (e == 1) {
      const int room = static_cast<int>(std::floor(
        static_cast<double>(dim.getTileSize()) / dim.getOriginalSize()));
      if (room > bestRoom) {
        dstDim = n;
        bestRoom = room;
      }
    }
  }
  // A value of -1 means either no dimension spans more than one tile or no single-tile dimension
  // has room for two copies.
  if (srcDim == -1 || dstDim == -1)
    return false;
  factor = std::min(bestExternal, bestRoom);
  return true;
}

// True exactly when at least one fold can be made.
bool TTRemapOps::requiresCompress(const TTShape& shape)
{
  int srcDim, dstDim, factor;
  return getSingleIterationCompressDims(shape, srcDim, dstDim, factor);
}

// Dimension p keeps its tile size but needs ceil(externalP / f) tiles, and dimension q grows to f
// copies of its original size. For example, externalP 4 and f 3 give 2 tiles along p.
bool TTRemapOps::getSingleIterationCompressInfo(const TTShape& shape,
                                                TTShape& compressedShape,
                                                SlotMapping& mapping)
{
  int p, q, f;
  if (!getSingleIterationCompressDims(shape, p, q, f))
    return false;
  const int externalP = shape.getDim(p).getExternalSize();
  const int tileP = shape.getDim(p).getTileSize();
  const int origQ = shape.getDim(q).getOriginalSize();
  const int tileQ = shape.getDim(q).getTileSize();

  // Unknowns are cleared and duplications removed so the folded layout describes only the moved
  // data.
  TTShape compressed(shape);
  compressed.clearUnknowns();
  compressed.removeDuplications();
  compressed.getDim(p) =
    TTDim(MathUtils::integerDivisionCeil(externalP, f) * tileP, tileP, 1, false,
          false, false);
  compressed.getDim(q) = TTDim(origQ * f, tileQ, 1, false, false, false);

  // Tile strides of the compressed layout (first dimension fastest) and the
  // slot stride of dimension q (last dimension fastest).
  const int numDims = shape.getNumDims();
  const std::vector<int> newExternal = compressed.getExternalSizes();
  std::vector<int64_t> tileStrides(numDims);
  int64_t stride = 1;
  for (int d = 0; d < numDims; ++d) {
    tileStrides[d] = stride;
    stride *= newExternal[d];
  }
  // Moving one element along q within a tile shifts the slot by this many positions.
  const int slotStrideQ = shape.getRotateOffsetOfDim(q);

  SlotMapping res(shape.getNumOriginalSlots());
  // The walk uses a duplication-free copy so that each original position is visited in a single
  // tile.
  TTShape walked(shape);
  walked.removeDuplications();
  TTIterator it(walked);
  do {
    const std::vector<int>& ext = it.getExternalIterator().getIndices();
    // Source tile t along p goes to new tile t / f, at copy t % f of q's data. With f 3 and origQ
    // 5, t = 4 lands in new tile 1 at q offset 5.
    const int t = ext[p];
    const int hi = t / f;
    const int lo = (t % f) * origQ;
    int64_t newTile = 0;
    for (int d = 0; d < numDims; ++d)
      newTile += (d == p ? hi : ext[d]) * tileStrides[d];
    do {
      // Only used slots are mapped; padding slots have no original position.
      if (it.isUsed())
        res.at(it.getOriginalPos()) = {
          FlatIndexDetails(static_cast<int>(newTile),
                           it.getInternalPos() + lo * slotStrideQ),
          FlatIndexDetails(it.getExternalPos(), it.getInternalPos())};
    } while (it.nextInTile());
  } while (it.nextTile());

  compressedShape = compressed;
  mapping = std::move(res);
  return true;
}

// Each fold starts from the shape left by the previous one, and its mapping is composed after the
// earlier ones, so the result maps the input layout straight to the final layout. The outputs are
// written only when at least one fold happened.
bool TTRemapOps::getMultiIterationsCompressInfo(const TTShape& shape,
                                                TTShape& compressedShape,
                                                SlotMapping& mapping)
{
  TimerSectionGuard guard("TTRemapOps::getMultiIterationsCompressInfo");
  always_assert(mapping.empty());
  TTShape current(shape);
  TTShape stepShape;
  SlotMapping composed;
  bool result = false;
  while (true) {
    SlotMapping step;
    if (!getSingleIterationCompressInfo(current, stepShape, step))
      break;
    current = stepShape;
    composed = PermutationUtils::composePermutations(composed, step);
    result = true;
  }
  if (result) {
    compressedShape = current;
    mapping = std::move(composed);
  }
  return result;
}

// Shapes that differ only in duplication or unknown slots share one cache key. Both positive and
// negative outcomes are cached, so a shape that cannot be compressed is not re-examined.
bool TTRemapOps::getCompressInfo(const TTShape& shape,
                                 TTShape& compressedShape,
                                 SlotMapping& mapping)
{
  TimerSectionGuard guard("TTRemapOps::getCompressInfo");
  always_assert(mapping.empty());
  TTShape key(shape);
  key.removeDuplications();
  key.clearUnknowns();

  std::shared_ptr<const CompressionCacheItem> found;
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    for (const auto& item : compressionCache)
      if (item->shape == key) {
        found = item;
        break;
      }
  }
  // On a hit, the outputs receive copies of the cached shape and mapping.
  if (found) {
    // Items are never changed once cached, so they are read without the lock.
    if (found->isCompressible) {
      compressedShape = found->compressedShape;
      mapping = found->mapping;
    }
    return found->isCompressible;
  }

  // Runs without the lock, so two threads may compute the same shape concurrently; the recheck
  // below keeps only one entry.
  const bool result = getMultiIterationsCompressInfo(shape, compressedShape,
                                                     mapping);
  // A mapping larger than the whole cache budget is returned but not stored, so the eviction loop
  // can never be asked to drop the newest item.
  if (result && mapping.size() > MAX_CACHED_MAPPING_PAIRS)
    return result;
  auto item = std::make_shared<CompressionCacheItem>();
  item->shape = key;
  item->isCompressible = result;
  if (result) {
    item->compressedShape = compressedShape;
    item->mapping = mapping;
  }

  std::lock_guard<std::mutex> lock(cacheMutex);
  // Another thread may have stored this key since the lookup; in that case the item is discarded.
  for (const auto& cached : compressionCache)
    if (cached->shape == key)
      return result;
  compressionCache.push_back(std::move(item));
  // Keep the cache bounded: the oldest items leave first.
  size_t totalPairs = 0;
  // Negative outcomes hold an empty mapping and add nothing to the pair total.
  for (const auto& cached : compressionCache)
    totalPairs += cached->mapping.size();
  while (compressionCache.size() > MAX_CACHE_ITEMS ||
         totalPairs > MAX_CACHED_MAPPING_PAIRS) {
    totalPairs -= compressionCache.front()->mapping.size();
    compressionCache.erase(compressionCache.begin());
  }
  return result;
}

size_t TTRemapOps::getCompressionCacheSize()
{
  std::lock_guard<std::mutex> lock(cacheMutex);
  return compressionCache.size();
}

// Returns the input unchanged when no fold applies; the factor 1.0 means the values are not
// scaled.
CTileTensor TTRemapOps::getCompress(const CTileTensor& ctt)
{
  TimerSectionGuard guard("TTRemapOps::getCompress");
  ctt.validatePacked();
  TTShape compressedShape;
  SlotMapping mapping;
  if (!getCompressInfo(ctt.getShape(), compressedShape, mapping))
    return ctt;
  CTileTensor res(ctt.getHeContext());
  TTPermutator(ctt, mapping, compressedShape, 1.0).getPermutation(res);
  return res;
}

// The mapping is recomputed, usually from the cache, from the uncompressed shape. The asserts
// check that ctt really has the compressed layout of that shape, and the reversed mapping moves
// the slots back.
CTileTensor TTRemapOps::getUncompress(const CTileTensor& ctt,
                                      const TTShape& uncompressedShape)
{
  TimerSectionGuard guard("TTRemapOps::getUncompress");
  ctt.validatePacked();
  TTShape compressedShape;
  SlotMapping mapping;
  if (!getCompressInfo(uncompressedShape, compressedShape, mapping))
    return ctt;
  const TTShape& shape = ctt.getShape();
  always_assert(shape.getIncompleteTileSizesAndInterleaved() ==
                compressedShape.getIncompleteTileSizesAndInterleaved());
  always_assert(shape.getOriginalSizes() == compressedShape.getOriginalSizes());
  always_assert(shape.getTileSizes() == uncompressedShape.getTileSizes());
  always_assert(shape.getOriginalSizes() !=
                uncompressedShape.getOriginalSizes());
  // The target has no duplication or unknown slots, even if uncompressedShape had them.
  TTShape target(uncompressedShape);
  target.clearUnknowns();
  target.removeDuplications();
  CTileTensor res(ctt.getHeContext());
  TTPermutator(ctt, PermutationUtils::getReversedPermutation(mapping), target,
               1.0)
    .getPermutation(res);
  return res;
}

} // namespace tilecrypt
