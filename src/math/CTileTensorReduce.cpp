/*
 * Reduces a tensor of ciphertext tiles along one dimension by summing, multiplying or duplicating,
 * and also provides a fused element-wise product followed by a sum. Each reduction runs in two
 * stages. First, buckets from buildBuckets combine the tiles along the dimension into one tile.
 * Then rotations combine the slots inside each tile. The in-tile stage rejects a dimension that
 * still spans several tiles, so the tile stage must run first. Each operation builds its new shape
 * on a copy and assigns it only after the tiles are rewritten, and products first turn padding
 * zeros into ones with plain masks.
 */
#include <cmath>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/PTileTensor.h"
#include "math/TensorProjector.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

/// The slot values of a mask over the tile of a shape that holds 1 where the
/// in-tile index s along dim satisfies pred(s), and 0 elsewhere.
template <typename Pred>
std::vector<double> maskAlongDim(const TTShape& shape, int dim, Pred pred)
{
  const int numSlots = shape.getNumSlotsInTile();
  const int stride = shape.getRotateOffsetOfDim(dim);
  const int tileSize = shape.getDim(dim).getTileSize();
  std::vector<double> res(numSlots, 0.0);
  bool any = false;
  for (int slot = 0; slot < numSlots; ++slot)
    if (pred((slot / stride) % tileSize)) {
      res[slot] = 1.0;
      any = true;
    }
  // An all-zero mask comes back empty, so addMask can skip encoding and adding it.
  if (!any)
    res.clear();
  return res;
}

/// Adds the mask to the tile (nothing for an empty mask).
void addMask(CTile& tile, const std::vector<double>& mask)
{
  if (mask.empty())
    return;
  const HeContext& he = tile.getHeContext();
  PTile p(he);
  // The mask is encoded at the tile's own chain index so the plain can be added to it.
  Encoder(he).encode(p, mask, tile.getChainIndex());
  tile.addPlain(p);
}

/// Sets the shape dimension of a sum or product inside the tiles.
void setReducedInTile(TTDim& dim, bool duplicated)
{
  // Resets the dim to one element. A duplicated result repeats the value over the dim's tile
  // positions; otherwise the other slots are marked unknown.
  dim.setAreUnusedSlotsUnknown(false);
  dim.setNumDuplicated(1);
  dim.setOriginalSize(1, false);
  if (duplicated) {
    dim.setNumDuplicated(dim.getTileSize());
  } else {
    dim.setAreUnusedSlotsUnknown(true);
  }
}

} // namespace

// Groups the flat tile indices of sizes src (dim 0 varies fastest) into one bucket per position of
// the other dims. Bucket r lists the indices along dim in order, and r is that position's flat
// index in src with dim set to 1. Example: src {2,3} with dim 1 gives dimStep 2 and buckets
// {0,2,4} and {1,3,5}.
std::vector<std::vector<int>> CTileTensor::buildBuckets(
  const std::vector<int>& src,
  int dim)
{
  std::vector<int> res = src;
  res.at(dim) = 1;
  int numBuckets = 1;
  for (int s : res)
    numBuckets *= s;
  int dimStep = 1;
  for (int d = 0; d < dim; ++d)
    dimStep *= src[d];
  std::vector<std::vector<int>> buckets(numBuckets);
  for (int r = 0; r < numBuckets; ++r) {
    // Flat index in src of the position of r, whose index along dim is 0.
    int rest = r;
    int base = 0;
    int step = 1;
    // Decodes r digit by digit in the reduced sizes, then re-encodes it with the strides of src.
    for (size_t d = 0; d < src.size(); ++d) {
      const int idx = rest % res[d];
      rest /= res[d];
      base += idx * step;
      step *= src[d];
    }
    buckets[r].reserve(src[dim]);
    for (int k = 0; k < src[dim]; ++k)
      buckets[r].push_back(base + k * dimStep);
  }
  return buckets;
}

// ---------------------------------------------------------------------------
// Sums

void CTileTensor::sumOverDim(int dim)
{
  TimerSectionGuard guard("CTileTensor::sumOverDim");
  shape.validateDimExists(dim);
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {},
                        "sumOverDim");
  // The tile sum must come first, because sumInTilesOverDim rejects an external size above one.
  sumTilesOverDim(dim);
  sumInTilesOverDim(dim);
}

void CTileTensor::sumTilesOverDim(int dim)
{
  TimerSectionGuard guard("CTileTensor::sumTilesOverDim");
  validatePacked();
  shape.validateDimExists(dim);
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING},
                        {COMPLEX_PACKED_DIM, FULLY_DUPLICATED_DIM},
                        "sumTilesOverDim");
  // Nothing to add when dim already spans a single tile.
  if (shape.getDim(dim).getExternalSize() == 1)
    return;
  const std::vector<int> srcSizes = shape.getExternalSizes();
  TTShape newShape(shape);
  TTDim& d = newShape.getDim(dim);
  // The original size becomes the slots used in one tile; resSizes then sizes the new tile array,
  // which is indexed by bucket number.
  d.setOriginalSize(d.getMaxUsedSlotsInTile(), false);
  const std::vector<int> resSizes = newShape.getExternalSizes();
  const std::vector<std::vector<int>> buckets = buildBuckets(srcSizes, dim);

  TileArray<CTile> newTiles(resSizes, CTile(*he));
  // Each bucket writes only its own new tile, so buckets can run in parallel.
  TileLoop::run(static_cast<int>(buckets.size()), shouldParallelize(),
                [&](int r) {
                  const std::vector<int>& bucket = buckets[r];
                  newTiles[r] = tiles[bucket[0]];
                  for (size_t k = 1; k < bucket.size(); ++k)
                    newTiles[r].add(tiles[bucket[k]]);
                });
  tiles.swap(newTiles);
  shape = newShape;
}

void CTileTensor::sumInTilesOverDim(int dim)
{
  TimerSectionGuard guard("CTileTensor::sumInTilesOverDim");
  validatePacked();
  shape.validateDimExists(dim);
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {},
                        "sumInTilesOverDim");
  const TTDim& old = shape.getDim(dim);
  if (old.getExternalSize() > 1)
    shape.reportError(
      "Dimension has external size larger than one. Sum over tiles first.",
      dim);
  // The first non-degenerate tile dim gets a full-tile sum marked as duplicated. Other dims sum
  // only the original size, rounded up to a power of two.
  const bool first = shape.isFirstNonDegenerateTileDim(dim);
  if (old.getTileSize() == 1)
    return;
  // A non-first dim with one element is already its own sum. A first dim still runs so that the
  // value is marked duplicated.
  if (old.getOriginalSize() == 1 && !first)
    return;
  TTShape newShape(shape);
  setReducedInTile(newShape.getDim(dim), first);
  sumOrDuplicateOverDim(dim, first ? -1 : old.getOriginalSize(), false);
  shape = newShape;
}

// Every tile does a rotate-and-add over count positions of dim, stride slots apart. A negative
// numElements means the whole tile size; otherwise it is rounded up to a power of two. E.g. 5
// elements with stride 4 give count 8 and a span of 32 slots. Returns count.
int CTileTensor::sumOrDuplicateOverDim(int dim, int numElements, bool duplicate)
{
  shape.validateDimExists(dim);
  const int stride = shape.getRotateOffsetOfDim(dim);
  const int count =
    numElements < 0
      ? shape.getDim(dim).getTileSize()
      : static_cast<int>(MathUtils::roundUpToPowerOf2(numElements));
  forEachTileParallel([&](CTile& t) {
    t.innerSum(stride, stride * count, duplicate);
  });
  return count;
}

// ---------------------------------------------------------------------------
// Products

void CTileTensor::multiplyOverDim(int dim)
{
  TimerSectionGuard guard("CTileTensor::multiplyOverDim");
  shape.validateDimExists(dim);
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {},
                        "multiplyOverDim");
  refuseComplexPackedProduct("multiplyOverDim");
  multiplyTilesOverDim(dim);
  multiplyInTilesOverDim(dim);
}

void CTileTensor::multiplyTilesOverDim(int dim)
{
  TimerSectionGuard guard("CTileTensor::multiplyTilesOverDim");
  validatePacked();
  shape.validateDimExists(dim);
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING},
                        {FULLY_DUPLICATED_DIM}, "multiplyTilesOverDim");
  refuseComplexPackedProduct("multiplyTilesOverDim");
  if (shape.getDim(dim).getExternalSize() == 1)
    return;
  const std::vector<int> srcSizes = shape.getExternalSizes();
  TTShape newShape(shape);
  TTDim& d = newShape.getDim(dim);
  d.setOriginalSize(d.getMaxUsedSlotsInTile(), false);
  const std::vector<int> resSizes = newShape.getExternalSizes();
  const std::vector<std::vector<int>> buckets = buildBuckets(srcSizes, dim);

  handleAutomaticBs();

  // Positions past the original size hold zeros; in the product they must
  // count as 1. Each tile along dim gets 1 at those of its positions that
  // stay inside the new original size.
  const TTDim& old = shape.getDim(dim);
  const int o = old.getOriginalSize();
  const int e = old.getExternalSize();
  const int t = old.getTileSize();
  const int newSize = newShape.getDim(dim).getOriginalSize();
  const bool interleaved = old.isInterleaved();
  std::vector<std::vector<double>> masks(e);
  for (int x = 0; x < e; ++x)
    masks[x] = maskAlongDim(shape, dim, [&](int s) {
      // Gives the element number of in-tile slot s of tile x: interleaved tiles step by e, basic
      // tiles hold runs of t. E.g. basic with o 5, t 4, e 2: tile 0 holds 0..3 and gets no mask;
      // tile 1 holds 4..7 and gets 1 at s 1, 2, 3 where s is below newSize.
      const int element = interleaved ? x + s * e : x * t + s;
      return element >= o && s < newSize;
    });

  // Every bucket is reduced by a tree of products; each level's products,
  // over all buckets at once, run in parallel (a few buckets of many tiles
  // would otherwise leave most threads idle).
  const bool parallel = shouldParallelize();
  const int numBuckets = static_cast<int>(buckets.size());
  // Every bucket has src[dim] entries, so the first bucket's size holds for all of them.
  const int n = static_cast<int>(buckets.front().size());
  std::vector<std::vector<CTile>> work(numBuckets, std::vector<CTile>(n, CTile(*he)));
  // Each tile is copied before its mask is added, using the mask for its position k along dim, so
  // the originals stay untouched.
  TileLoop::run(numBuckets * n, parallel, [&](int i) {
    const int r = i / n;
    const int k = i % n;
    work[r][k] = tiles[buckets[r][k]];
    addMask(work[r][k], masks[k]);
  });
  // Pairwise tree: at each step, position g multiplies in g + step, and after ceil(log2 n) levels
  // position 0 holds the product. E.g. for n 5, step 1 pairs (0,1),(2,3), step 2 pairs (0,2), and
  // step 4 pairs (0,4).
  for (int step = 1; step < n; step *= 2) {
    // Ceiling of (n - step) / (2 * step), which is the number of groups that have a partner at g +
    // step.
    const int numPairs = (n - step + 2 * step - 1) / (2 * step);
    TileLoop::run(numBuckets * numPairs, parallel, [&](int i) {
      const int r = i / numPairs;
      const int g = (i % numPairs) * 2 * step;
      if (g + step < n) {
        work[r][g].multiply(work[r][g + step]);
        // The consumed tile is replaced by an empty one, releasing its ciphertext early.
        work[r][g + step] = CTile(*he);
      }
    });
  }
  TileArray<CTile> newTiles(resSizes, CTile(*he));
  for (int r = 0; r < numBuckets; ++r)
    newTiles[r] = std::move(work[r][0]);
  tiles.swap(newTiles);
  shape = newShape;
}

void CTileTensor::multiplyInTilesOverDim(int dim)
{
  TimerSectionGuard guard("CTileTensor::multiplyInTilesOverDim");
  validatePacked();
  shape.validateDimExists(dim);
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING}, {},
                        "multiplyInTilesOverDim");
  refuseComplexPackedProduct("multiplyInTilesOverDim");
  const TTDim& old = shape.getDim(dim);
  if (old.getExternalSize() > 1)
    shape.reportError("Dimension has external size larger than one. Multiply "
                      "over tiles first.",
                      dim);
  const int o = old.getOriginalSize();
  if (o == 1)
    return;
  const int count = static_cast<int>(MathUtils::roundUpToPowerOf2(o));
  // Depth of the rotate-and-multiply tree; e.g. o 5 gives count 8 and 3 levels.
  const int levels = static_cast<int>(std::log2(static_cast<double>(count)));
  const bool first = shape.isFirstNonDegenerateTileDim(dim);
  // Marked duplicated only for the first non-degenerate tile dim when o exceeds half the tile
  // size; e.g. tile size 8 qualifies with o 5 but not with o 4.
  const bool duplicated = first && old.getTileSize() / 2 < o;
  TTShape newShape(shape);
  setReducedInTile(newShape.getDim(dim), duplicated);

  // Bootstraps first when the chain index is within levels of the bootstrapping minimum, counting
  // one index per tree level.
  if (he->getAutomaticBootstrapping() &&
      getChainIndex() < he->getMinChainIndexForBootstrapping() + levels)
    bootstrap();

  const int stride = shape.getRotateOffsetOfDim(dim);
  // Positions from the original size up to the next power of two are
  // multiplied too: they are set to 1 first (they hold known zeros).
  const std::vector<double> mask =
    maskAlongDim(shape, dim, [&](int s) { return s >= o && s < count; });
  forEachTileParallel([&](CTile& t) {
    addMask(t, mask);
    t.multiplySlots(stride, stride * count, false);
  });
  shape = newShape;
}

// ---------------------------------------------------------------------------
// Duplication

void CTileTensor::duplicateOverDim(int dim)
{
  TimerSectionGuard guard("CTileTensor::duplicateOverDim");
  validatePacked();
  shape.validateDimExists(dim);
  shape.allowDimPacking(dim, {BASIC_TILING, INTERLEAVED_TILING},
                        {FULLY_DUPLICATED_DIM}, "duplicateOverDim");
  const TTDim& old = shape.getDim(dim);
  if (old.getOriginalSize() != 1)
    shape.reportError(
      "Duplicate operator not allowed with original size larger than one",
      dim);
  // Nothing to do with a single slot, or when the value already fills the dim.
  if (old.getTileSize() == 1 || old.isFullyDuplicated())
    return;
  TTShape newShape(shape);
  TTDim& d = newShape.getDim(dim);
  d.setAreUnusedSlotsUnknown(false);
  d.setNumDuplicated(d.getTileSize());
  // A full-tile inner sum with duplicate set spreads the single value over the tile positions of
  // dim.
  sumOrDuplicateOverDim(dim, -1, true);
  shape = newShape;
}

// ---------------------------------------------------------------------------
// Fused products and sums

namespace {

/// The shape of the result of an element-wise operation of a and b followed
/// by the sum of the tiles along sumDim.
TTShape andSumShape(const TTShape& a,
                    const TTShape& b,
                    ActionType action,
                    int sumDim)
{
  TTShape res(a);
  res.applyCompatibilityAdjustments(b, action);
  res.validateDimExists(sumDim);
  TTDim& d = res.getDim(sumDim);
  // Collapses sumDim the same way sumTilesOverDim does.
  d.setOriginalSize(d.getMaxUsedSlotsInTile(), false);
  return res;
}

} // namespace

// Applies the element-wise operation to each matching tile pair of this and other, using the
// compatibility rules to line them up, then adds the results along sumDim into one tile per
// bucket. Exactly one of method and func must be given.
void CTileTensor::binaryOperationAndSum(const TileTensor& other,
                                        ActionType actionType,
                                        TileMethod method,
                                        const TileFunction& func,
                                        int sumDim)
{
  TimerSectionGuard guard("CTileTensor::binaryOperationAndSum");
  if (method != nullptr && func)
    throw std::invalid_argument(
      "Internal error: Both method pointer and function pointer were "
      "supplied.");
  if (method == nullptr && !func)
    throw std::invalid_argument(
      "Internal error: No operator supplied. Either the method pointer or "
      "function pointer must be supplied.");
  validateActionValidity(other, actionType);

  // a and b are the operands' external sizes, c is the combined result's, and d is the result's
  // after the tile sum. The projector maps a flat index in c to ia in a and ib in b.
  const std::vector<int> a = shape.getExternalSizes();
  const std::vector<int> b = other.getShape().getExternalSizes();
  TTShape r(shape);
  r.applyCompatibilityAdjustments(other.getShape(), actionType);
  const std::vector<int> c = r.getExternalSizes();
  const TTShape s = andSumShape(shape, other.getShape(), actionType, sumDim);
  const std::vector<int> d = s.getExternalSizes();
  const TensorProjector projector(c, a, b);
  const std::vector<std::vector<int>> buckets = buildBuckets(c, sumDim);
  // Other's tiles are fetched lazily when other is sleeping or the lazy-GPU flag is set; lazyTile
  // keeps such a tile alive while it is used.
  const bool lazyOther = other.isSleeping() || tilecryptInternalFlags().lazyGpu;

  TileArray<CTile> newTiles(d, CTile(*he));
  // Runs in parallel only off the GPU and with more than one bucket; each bucket writes only
  // newTiles[k].
  const bool parallel =
    getCurrentDevice().first != DEVICE_GPU && buckets.size() > 1;
  TileLoop::run(static_cast<int>(buckets.size()), parallel, [&](int k) {
    for (int pos : buckets[k]) {
      int ia = 0;
      int ib = 0;
      projector.project(pos, ia, ib);
      // Works on a copy so this tensor's tiles stay intact for other positions that project to the
      // same ia.
      CTile copy(tiles[ia]);
      std::unique_ptr<Tile> lazyTile;
      const Tile* otherTile = nullptr;
      if (lazyOther) {
        lazyTile = other.getTileByFlatIndexLazy(ib, {});
        otherTile = lazyTile.get();
      } else {
        otherTile = &other.getTileByFlatIndex(ib);
      }
      if (method != nullptr)
        (copy.*method)(*otherTile);
      else
        func(copy, *otherTile);
      // The first result is moved into the still-empty tile; later results are added to it.
      if (newTiles[k].isEmpty())
        newTiles[k] = std::move(copy);
      else
        newTiles[k].add(copy);
    }
  });
  tiles.swap(newTiles);
  shape = s;
}

// Multiplies raw and sums over tiles, then relinearizes and rescales once on the sums rather than
// on each product. It finishes with the in-tile sum.
void CTileTensor::multiplyAndSum(const CTileTensor& other, int sumDim)
{
  TimerSectionGuard guard("CTileTensor::multiplyAndSum");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  // The in-tile sum at the end must accept the result: checked up front.
  andSumShape(shape, other.getShape(), MULTIPLICATIVE_ACTION_TYPE, sumDim)
    .allowDimPacking(sumDim, {BASIC_TILING, INTERLEAVED_TILING}, {},
                     "sumInTilesOverDim");
  // A non-null bs replaces other as the operand.
  std::shared_ptr<CTileTensor> bs = handleAutomaticBs(other);
  {
    TimerSectionGuard inner("CTileTensor::binaryOperation");
    binaryOperationAndSum(bs ? *bs : other, MULTIPLICATIVE_ACTION_TYPE,
                          &CTile::multiplyTileRaw, nullptr, sumDim);
  }
  relinearize();
  rescale();
  sumInTilesOverDim(sumDim);
}

CTileTensor CTileTensor::getMultiplyAndSum(const CTileTensor& other,
                                           int sumDim) const
{
  CTileTensor res(*this);
  res.multiplyAndSum(other, sumDim);
  return res;
}

// The result lands in other: other is multiplied by this, with the operands in that order.
void CTileTensor::multiplyAndSumTo(CTileTensor& other, int sumDim) const
{
  other.multiplyAndSum(*this, sumDim);
}

// Follows multiplyAndSum with a plaintext operand, so only a rescale follows the raw products.
void CTileTensor::multiplyPlainAndSum(const PTileTensor& other, int sumDim)
{
  TimerSectionGuard guard("CTileTensor::multiplyPlainAndSum");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  andSumShape(shape, other.getShape(), MULTIPLICATIVE_ACTION_TYPE, sumDim)
    .allowDimPacking(sumDim, {BASIC_TILING, INTERLEAVED_TILING}, {},
                     "sumInTilesOverDim");
  handleAutomaticBs();
  binaryOperationAndSum(other, MULTIPLICATIVE_ACTION_TYPE,
                        &CTile::multiplyTileRaw, nullptr, sumDim);
  rescale();
  sumInTilesOverDim(sumDim);
}

CTileTensor CTileTensor::getMultiplyPlainAndSum(const PTileTensor& other,
                                                int sumDim) const
{
  CTileTensor res(*this);
  res.multiplyPlainAndSum(other, sumDim);
  return res;
}

// ---------------------------------------------------------------------------
// Get forms

CTileTensor CTileTensor::getSumOverDim(int dim) const
{
  // Each get form applies the in-place operation to a copy, leaving this tensor unchanged.
  CTileTensor res(*this);
  res.sumOverDim(dim);
  return res;
}

CTileTensor CTileTensor::getSumTilesOverDim(int dim) const
{
  CTileTensor res(*this);
  res.sumTilesOverDim(dim);
  return res;
}

CTileTensor CTileTensor::getSumInTilesOverDim(int dim) const
{
  CTileTensor res(*this);
  res.sumInTilesOverDim(dim);
  return res;
}

CTileTensor CTileTensor::getDuplicateOverDim(int dim) const
{
  CTileTensor res(*this);
  res.duplicateOverDim(dim);
  return res;
}

} // namespace tilecrypt
