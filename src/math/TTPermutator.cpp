/*
 * Builds and applies a slot permutation of encrypted tile tensors: each destination slot of
 * destShape takes the value of a source slot, scaled by multiplier. Construction turns the given
 * permutation form into moves (source tile, rotation, destination tile, destination slot).
 * buildRotationTable sorts and groups them so that each pair of source tile and rotation is
 * rotated once and masked into each destination tile it feeds. getPermutation runs the groups,
 * fills tiles that nothing reaches with encrypted zeros, rescales masked tiles, and duplicates
 * over duplicated dimensions when the permutation did not fill the copies. Constructors may
 * bootstrap the source first.
 */
#include "math/TTPermutator.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"
#include "math/TTIterator.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

// Used in member initializers, so the context is available before the constructor body checks the
// remaining tiles; tiles.at(0) throws on an empty list.
const HeContext& contextOfFirstTile(const std::vector<std::shared_ptr<CTile>>& tiles)
{
  const std::shared_ptr<CTile>& first = tiles.at(0);
  if (!first)
    throw std::invalid_argument("TTPermutator: null source tile");
  return first->getHeContext();
}

/// Number of positions of the given sizes, refusing negative sizes and
/// counts that do not fit an int.
int numPositions(const std::vector<int>& sizes)
{
  // The product is kept in int64_t so overflow is caught. Example: sizes 65536 and 65536 give
  // 2^32, more than INT_MAX, so it throws. A zero size gives 0 positions.
  int64_t n = 1;
  for (int s : sizes) {
    if (s < 0)
      throw std::invalid_argument("TTPermutator: negative size " +
                                  std::to_string(s));
    n *= s;
    if (n > INT_MAX)
      throw std::length_error("TTPermutator: too many elements");
  }
  return static_cast<int>(n);
}

/// Strides of the sizes with the first dimension fastest.
std::vector<int64_t> stridesOf(const std::vector<int>& sizes)
{
  // Example: sizes [3, 4, 5] give strides [1, 3, 12].
  std::vector<int64_t> res(sizes.size());
  int64_t s = 1;
  for (size_t d = 0; d < sizes.size(); ++d) {
    res[d] = s;
    s *= sizes[d];
  }
  return res;
}

// Multipliers within 1e-10 of 1 count as 1, which lets unmasked feeds skip the plaintext
// multiplication.
bool isOne(double v) { return MathUtils::isEqual(v, 1.0, 1e-10); }

} // namespace

// ---------------------------------------------------------------------------
// Construction

TTPermutator::TTPermutator(
  const CTileTensor& source,
  const std::map<std::vector<int>, std::vector<int>>& permutation,
  const TTShape& dest,
  double mult)
    : he(&source.getHeContext()),
      src(&source),
      destShape(dest),
      destOrigSizes(dest.getOriginalSizes(true)),
      multiplier(mult),
      zeroes(source.getHeContext())
{
  // Converts the coordinate map to a flat table with the first dimension fastest. A destination
  // element absent from the map keeps -1 and receives no source slot, so it ends up zero.
  src->validatePacked();
  validateShapes();
  const std::vector<int> srcSizes = src->getShape().getOriginalSizes(true);
  std::vector<int> destToSrc(numPositions(destOrigSizes), -1);
  for (const auto& kv : permutation)
    destToSrc.at(flatOf(destOrigSizes, kv.first)) = flatOf(srcSizes, kv.second);
  initFromFlat(destToSrc);
}

TTPermutator::TTPermutator(const CTileTensor& source,
                           const std::vector<int>& destToSrc,
                           const TTShape& dest,
                           double mult)
    : he(&source.getHeContext()),
      src(&source),
      destShape(dest),
      destOrigSizes(dest.getOriginalSizes(true)),
      multiplier(mult),
      zeroes(source.getHeContext())
{
  src->validatePacked();
  validateShapes();
  initFromFlat(destToSrc);
}

TTPermutator::TTPermutator(const CTileTensor& source,
                           const SlotPairs& permutation,
                           const TTShape& dest,
                           double mult)
    : he(&source.getHeContext()),
      src(&source),
      destShape(dest),
      destOrigSizes(dest.getOriginalSizes(true)),
      multiplier(mult),
      zeroes(source.getHeContext())
{
  src->validatePacked();
  validateShapes();
  // Here p.first is the destination and p.second the source. The moves are recorded directly, with
  // no flat table and no validatePermutation.
  pendingMoves.reserve(permutation.size());
  for (const auto& p : permutation)
    updateRotationDetailsMapForGivenSlot(p.second.tileIndex,
                                         p.second.indexInTile,
                                         p.first.tileIndex,
                                         p.first.indexInTile);
  // A destination slot may be named more than once here; such slots receive
  // a sum, which is then accumulated in a fixed order.
  std::vector<int64_t> targets;
  // Destination slots are keyed as tile*slotCount+slot in 64 bits. Example with 8 slots: tile 2,
  // slot 3 gives 19. buildRotationTable removes only exact repeats of a whole move, so two
  // different sources for one slot both remain and are summed.
  targets.reserve(pendingMoves.size());
  for (const Move& m : pendingMoves)
    targets.push_back(static_cast<int64_t>(m.destTile) * slotCount() +
                      m.destSlot);
  std::sort(targets.begin(), targets.end());
  // The scan stops at the first repeated key found after sorting.
  for (size_t i = 1; i < targets.size() && !serialAccumulation; ++i)
    if (targets[i] == targets[i - 1])
      serialAccumulation = true;
  buildRotationTable();
  bootstrapIfNeeded();
  initZeroes(src->getChainIndex());
}

TTPermutator::TTPermutator(
  const std::vector<std::shared_ptr<CTile>>& tiles,
  const std::map<std::vector<int>, FlatIndexDetails>& permutation,
  const TTShape& dest,
  double mult)
    : he(&contextOfFirstTile(tiles)),
      srcTiles(tiles),
      destShape(dest),
      destOrigSizes(dest.getOriginalSizes(true)),
      multiplier(mult),
      zeroes(contextOfFirstTile(tiles))
{
  // contextOfFirstTile checked only the first tile; every tile is checked here before any is read.
  for (const std::shared_ptr<CTile>& t : srcTiles)
    if (!t)
      throw std::invalid_argument("TTPermutator: null source tile");
  validateShapes();
  std::vector<FlatIndexDetails> destToSrc(numPositions(destOrigSizes),
                                          FlatIndexDetails(-1, -1));
  for (const auto& kv : permutation) {
    const FlatIndexDetails& s = kv.second;
    // Source slots are range-checked before validatePermutation reads them to build ids.
    if (s.tileIndex < 0 || s.tileIndex >= numSrcTiles() || s.indexInTile < 0 ||
        s.indexInTile >= slotCount())
      throw std::out_of_range("TTPermutator: source slot out of range");
    destToSrc.at(flatOf(destOrigSizes, kv.first)) = s;
  }
  const int64_t n = slotCount();
  // Each source slot gets a distinct id, tileIndex*slotCount+indexInTile. Example with 8 slots:
  // tile 1, slot 2 gives 10. Unmapped entries give -1.
  validatePermutation([&](int64_t p) -> int64_t {
    const FlatIndexDetails& s = destToSrc[p];
    return s.tileIndex < 0 ? -1 : s.tileIndex * n + s.indexInTile;
  });
  const std::vector<FlatIndexDetails> destTable = mapFlatToDetails(destShape);
  for (size_t p = 0; p < destToSrc.size(); ++p) {
    const FlatIndexDetails& s = destToSrc[p];
    if (s.tileIndex < 0)
      continue;
    const FlatIndexDetails& d = destTable.at(p);
    updateRotationDetailsMapForGivenSlot(s.tileIndex, s.indexInTile,
                                         d.tileIndex, d.indexInTile);
  }
  buildRotationTable();
  bootstrapIfNeeded();
  initZeroes(srcTiles.at(0)->getChainIndex());
}

TTPermutator::~TTPermutator() = default;

// Shared tail of the two flat-index constructors. destToSrc needs one entry per destination
// element, each -1 or a valid flat source position.
void TTPermutator::initFromFlat(const std::vector<int>& destToSrc)
{
  const TTShape& srcShape = src->getShape();
  const std::vector<int> srcSizes = srcShape.getOriginalSizes(true);
  const int numSrc = numPositions(srcSizes);
  if (static_cast<int64_t>(destToSrc.size()) != numPositions(destOrigSizes))
    throw std::out_of_range(
      "TTPermutator: the flat permutation has " +
      std::to_string(destToSrc.size()) + " entries instead of " +
      std::to_string(numPositions(destOrigSizes)));
  for (int s : destToSrc)
    if (s < -1 || s >= numSrc)
      throw std::out_of_range("TTPermutator: source position " +
                              std::to_string(s) + " out of range");

  // Copies of a duplicated source element count as the same element.
  const std::vector<int64_t> srcStrides = stridesOf(srcSizes);
  std::vector<int> dupDims;
  for (int d = 0; d < srcShape.getNumDims(); ++d)
    if (srcShape.getDim(d).getNumDuplicated() > 1)
      dupDims.push_back(d);
  // Zeroes the coordinate of every duplicated source dimension, so copies of one element compare
  // equal. Example: sizes [4, 3] with dimension 1 duplicated give strides [1, 4]; flat 9, which is
  // (1, 2), becomes 9-2*4=1, which is (1, 0).
  auto origSrcElement = [&](int64_t flat) {
    int64_t res = flat;
    for (int d : dupDims)
      res -= ((flat / srcStrides[d]) % srcSizes[d]) * srcStrides[d];
    return res;
  };
  validatePermutation([&](int64_t p) -> int64_t {
    const int s = destToSrc[p];
    return s < 0 ? -1 : origSrcElement(s);
  });

  // The tables give, for every flat original position, its tile and slot; each mapped destination
  // element becomes one move from its source slot.
  const std::vector<FlatIndexDetails> destTable = mapFlatToDetails(destShape);
  const std::vector<FlatIndexDetails> srcTable = mapFlatToDetails(srcShape);
  for (size_t p = 0; p < destToSrc.size(); ++p) {
    const int s = destToSrc[p];
    if (s < 0)
      continue;
    const FlatIndexDetails& d = destTable.at(p);
    const FlatIndexDetails& from = srcTable.at(s);
    updateRotationDetailsMapForGivenSlot(from.tileIndex, from.indexInTile,
                                         d.tileIndex, d.indexInTile);
  }
  // This order is required: bootstrapIfNeeded inspects the feeds built by buildRotationTable, and
  // the zeros are encrypted at the source chain index as it stands after any bootstrap.
  buildRotationTable();
  bootstrapIfNeeded();
  initZeroes(src->getChainIndex());
}

// ---------------------------------------------------------------------------
// Validation

void TTPermutator::validateShapes() const
{
  // src is null only when the source is a list of tiles, which has no shape to check.
  if (src != nullptr && src->getShape().getNumComplexPackedDims() > 0)
    src->getShape().reportError(
      "The source TT of TTPermutator cannot be complex packed", -1);
  if (destShape.isIncomplete())
    destShape.reportError(
      "The destination shape of TTPermutator cannot be incomplete", -1);
  // Destination tiles must hold exactly as many slots as a ciphertext, since every move addresses
  // a slot of a full tile.
  if (destShape.getNumSlotsInTile() != he->slotCount())
    destShape.reportError("The destination shape of TTPermutator must have " +
                            std::to_string(he->slotCount()) + " slots",
                          -1);
  if (destShape.containsUnknownUnusedSlots())
    destShape.reportError("The destination shape of TTPermutator cannot "
                          "contain unknown unused slots",
                          -1);
  if (destShape.getNumComplexPackedDims() > 0)
    destShape.reportError(
      "The destination shape of TTPermutator cannot be complex packed", -1);
}

// True when some mapped destination element sits at a copy other than the first along a duplicated
// dimension, meaning the permutation itself writes duplicates.
template <typename SrcIdOf>
bool TTPermutator::hasMappingToDuplicatedSlots(const SrcIdOf& srcIdOf) const
{
  const std::vector<int64_t> strides = stridesOf(destOrigSizes);
  std::vector<int> dupDims;
  for (int d = 0; d < destShape.getNumDims(); ++d)
    if (destShape.getDim(d).getNumDuplicated() > 1)
      dupDims.push_back(d);
  const int64_t total = numPositions(destOrigSizes);
  for (int64_t p = 0; p < total; ++p) {
    if (srcIdOf(p) < 0)
      continue;
    for (int d : dupDims)
      if ((p / strides[d]) % destOrigSizes[d] > 0)
        return true;
  }
  return false;
}

bool TTPermutator::hasPartiallyDuplicatedDims() const
{
  for (int d = 0; d < destShape.getNumDims(); ++d) {
    const TTDim& dim = destShape.getDim(d);
    // Checks for dimensions that are duplicated but not fully duplicated.
    if (dim.getNumDuplicated() > 1 && !dim.isFullyDuplicated())
      return true;
  }
  return false;
}

template <typename SrcIdOf>
void TTPermutator::validatePermutation(const SrcIdOf& srcIdOf)
{
  // When only first copies are mapped, duplication is deferred to getPermutation, which duplicates
  // over each dimension in turn. A partial duplication is reported as an error instead.
  if (!destShape.includesDuplicatedSlots())
    return;
  if (!hasMappingToDuplicatedSlots(srcIdOf)) {
    if (hasPartiallyDuplicatedDims())
      destShape.reportError(
        "The destination shape of TTPermutator has partially duplicated dims. "
        "In such case, the permutation must define mappings that create the "
        "duplications",
        -1);
    duplicateAfterPermutation = true;
    return;
  }

  // Every line along a duplicated dimension (the other duplicated
  // dimensions at their first copy) must be mapped entirely or not at all,
  // and entirely from one source element.
  const std::vector<int64_t> strides = stridesOf(destOrigSizes);
  std::vector<int> dupDims;
  for (int d = 0; d < destShape.getNumDims(); ++d)
    if (destShape.getDim(d).getNumDuplicated() != 1)
      dupDims.push_back(d);
  const int64_t total = numPositions(destOrigSizes);
  for (int d : dupDims) {
    for (int64_t p = 0; p < total; ++p) {
      // Only positions at coordinate 0 in every duplicated dimension start a line, so each line is
      // checked once per dimension. Example: destination sizes [2, 3] with dimension 0 duplicated
      // give strides [1, 2], and positions 0, 2 and 4 are compared with 1, 3 and 5.
      bool firstCopy = true;
      for (int e : dupDims)
        if ((p / strides[e]) % destOrigSizes[e] != 0) {
          firstCopy = false;
          break;
        }
      if (!firstCopy)
        continue;
      const int64_t firstId = srcIdOf(p);
      for (int j = 1; j < destOrigSizes[d]; ++j) {
        const int64_t id = srcIdOf(p + j * strides[d]);
        if ((id >= 0) != (firstId >= 0))
          destShape.reportError(
            "The destination shape of TTPermutator has a duplicated dimension "
            "in which, for slots that should contain the same value, the "
            "permutation defines mapping to one and not to another",
            d);
        if (id != firstId)
          destShape.reportError(
            "The destination shape of TTPermutator has a duplicated dimension "
            "in which, for slots that should contain the same value, the "
            "permutation defines mappings from two different slots in the "
            "original tensor of the source",
            d);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Tables

std::vector<FlatIndexDetails> TTPermutator::mapFlatToDetails(
  const TTShape& shape)
{
  // A duplicated dimension is turned into a plain dimension with one entry per copy, so the
  // iterator reports each copy as its own original position. Positions that no slot holds stay
  // (-1, -1).
  TTShape copy(shape);
  for (int d = 0; d < copy.getNumDims(); ++d) {
    TTDim& dim = copy.getDim(d);
    const int count = dim.getNumDuplicated();
    if (count >= 2) {
      dim.setNumDuplicated(1);
      dim.setOriginalSize(count, false);
    }
  }
  std::vector<FlatIndexDetails> res(copy.getNumOriginalSlots(),
                                    FlatIndexDetails(-1, -1));
  TTIterator it(copy);
  // Slot 0 of each tile is recorded explicitly, because nextUsedInTile only moves forward from the
  // current slot.
  do {
    const int tile = it.getExternalPos();
    if (it.isUsed())
      res.at(it.getOriginalPos()) = FlatIndexDetails(tile, it.getInternalPos());
    while (it.nextUsedInTile())
      res.at(it.getOriginalPos()) = FlatIndexDetails(tile, it.getInternalPos());
  } while (it.nextTile());
  return res;
}

int TTPermutator::flatOf(const std::vector<int>& sizes,
                         const std::vector<int>& cords)
{
  int64_t res = 0;
  int64_t stride = 1;
  for (size_t d = 0; d < sizes.size(); ++d) {
    const int c = cords.at(d);
    if (c < 0 || c >= sizes[d])
      throw std::out_of_range("TTPermutator: coordinate " + std::to_string(c) +
                              " of dimension " + std::to_string(d) +
                              " out of range");
    res += c * stride;
    stride *= sizes[d];
  }
  return static_cast<int>(res);
}

int TTPermutator::numDestTiles() const { return destShape.getNumUsedTiles(); }

int TTPermutator::numSrcTiles() const
{
  return src != nullptr ? src->getShape().getNumUsedTiles()
                        : static_cast<int>(srcTiles.size());
}

int TTPermutator::slotCount() const { return he->slotCount(); }

const CTile& TTPermutator::srcTile(int index) const
{
  if (src != nullptr)
    return src->getTileByFlatIndex(index);
  return *srcTiles.at(index);
}

void TTPermutator::updateRotationDetailsMapForGivenSlot(int srcTileIndex,
                                                        int srcSlot,
                                                        int destTileIndex,
                                                        int destSlot)
{
  const int n = slotCount();
  if (srcTileIndex < 0 || srcTileIndex >= numSrcTiles() || srcSlot < 0 ||
      srcSlot >= n)
    throw std::out_of_range("TTPermutator: source tile " +
                            std::to_string(srcTileIndex) + " slot " +
                            std::to_string(srcSlot) + " out of range");
  if (destTileIndex < 0 || destTileIndex >= numDestTiles() || destSlot < 0 ||
      destSlot >= n)
    throw std::out_of_range("TTPermutator: destination tile " +
                            std::to_string(destTileIndex) + " slot " +
                            std::to_string(destSlot) + " out of range");
  // The rotation is taken in [0, n). Example with n=8: source slot 1 to destination slot 5 gives
  // -4+8=4. Moves sharing a source tile and rotation value share one rotation in getPermutation.
  int rotation = srcSlot - destSlot;
  if (rotation < 0)
    rotation += n;
  pendingMoves.push_back(Move{srcTileIndex, rotation, destTileIndex, destSlot});
}

void TTPermutator::buildRotationTable()
{
  // Sorting places moves with the same source tile and rotation side by side, and within them
  // moves to the same destination tile; unique then drops exact repeats.
  std::sort(pendingMoves.begin(), pendingMoves.end(),
            [](const Move& a, const Move& b) {
              if (a.srcTile != b.srcTile)
                return a.srcTile < b.srcTile;
              if (a.rotation != b.rotation)
                return a.rotation < b.rotation;
              if (a.destTile != b.destTile)
                return a.destTile < b.destTile;
              return a.destSlot < b.destSlot;
            });
  auto same = [](const Move& a, const Move& b) {
    return a.srcTile == b.srcTile && a.rotation == b.rotation &&
           a.destTile == b.destTile && a.destSlot == b.destSlot;
  };
  pendingMoves.erase(std::unique(pendingMoves.begin(), pendingMoves.end(), same),
                     pendingMoves.end());

  groups.clear();
  feeds.clear();
  slots.clear();
  slots.reserve(pendingMoves.size());
  // Flattens the moves into three arrays: each group owns a run of feeds, and each feed owns a run
  // of slots. Example: moves (0,3,1,5), (0,3,1,6) and (0,3,2,0) make one group with two feeds,
  // whose slots are [5, 6] and [0].
  for (size_t i = 0; i < pendingMoves.size(); ++i) {
    const Move& m = pendingMoves[i];
    const bool newGroup = i == 0 || m.srcTile != pendingMoves[i - 1].srcTile ||
                          m.rotation != pendingMoves[i - 1].rotation;
    if (newGroup)
      groups.push_back(Group{RotationDetails(m.srcTile, m.rotation),
                             static_cast<int32_t>(feeds.size()), 0});
    if (newGroup || m.destTile != pendingMoves[i - 1].destTile) {
      feeds.push_back(
        Feed{m.destTile, static_cast<int32_t>(slots.size()), 0, true});
      ++groups.back().numFeeds;
    }
    slots.push_back(m.destSlot);
    ++feeds.back().numSlots;
  }
  // Swapping with an empty vector releases the memory; the moves are no longer needed once the
  // tables exist.
  std::vector<Move>().swap(pendingMoves);

  // A feed that fills its destination tile alone needs no mask when the
  // multiplier is 1.
  std::vector<int> feedsPerTile(numDestTiles(), 0);
  for (const Feed& f : feeds)
    ++feedsPerTile.at(f.destTile);
  const bool unitMultiplier = isOne(multiplier);
  // Within a feed the destination slots are distinct after unique, so numSlots equal to slotCount
  // means every slot is covered. A mask can then be skipped only with a unit multiplier and no
  // other feed into that tile.
  for (Feed& f : feeds)
    f.masked = !(unitMultiplier && f.numSlots == slotCount() &&
                 feedsPerTile[f.destTile] == 1);
}

// True when any feed will be multiplied by a plaintext mask in getPermutation.
bool TTPermutator::consumesChainIndex() const
{
  for (const Feed& f : feeds)
    if (f.masked)
      return true;
  return false;
}

// Bootstraps only when automatic bootstrapping is on, the source is at exactly the minimum chain
// index, and some feed is masked. The source tensor or tiles are copied before bootstrapping, and
// the member pointer or list entries are re-pointed to the copies.
void TTPermutator::bootstrapIfNeeded()
{
  if (!he->getAutomaticBootstrapping())
    return;
  const int chainIndex =
    src != nullptr ? src->getChainIndex() : srcTiles.at(0)->getChainIndex();
  if (chainIndex != he->getMinChainIndexForBootstrapping() ||
      !consumesChainIndex())
    return;
  if (src != nullptr) {
    bootstrappedSrc = std::make_shared<CTileTensor>(*src);
    bootstrappedSrc->bootstrap();
    src = bootstrappedSrc.get();
  } else {
    for (std::shared_ptr<CTile>& t : srcTiles) {
      auto copy = std::make_shared<CTile>(*t);
      copy->bootstrap();
      t = copy;
    }
  }
}

// Used for destination tiles that no feed reaches.
void TTPermutator::initZeroes(int chainIndex)
{
  const Encoder enc(*he);
  enc.encodeEncrypt(zeroes, std::vector<double>(slotCount(), 0.0), chainIndex);
}

// ---------------------------------------------------------------------------
// The move

bool TTPermutator::applyMask(CTile& res, const Feed& feed) const
{
  // The mask holds multiplier at the feed's slots and 0 elsewhere. The raw product is left
  // unrescaled, and the true return tells getPermutation to rescale the tile later.
  always_assert(!res.isEmpty());
  always_assert(feed.numSlots > 0);
  always_assert(feed.numSlots <= res.slotCount());
  if (!feed.masked)
    return false;
  std::vector<double> mask(res.slotCount(), 0.0);
  for (int k = 0; k < feed.numSlots; ++k)
    mask.at(slots[feed.firstSlot + k]) = multiplier;
  PTile plain(*he);
  const Encoder enc(*he);
  enc.encode(plain, mask, res.getChainIndex());
  res.multiplyPlainRaw(plain);
  return true;
}

// The first piece is moved in. Later pieces are added only when both sides are unrescaled, i.e.
// both were masked, so their scales agree. An unmasked feed is the only feed of its tile, so it
// never meets another piece.
void TTPermutator::addIntermediateValues(CTile& res,
                                         CTile&& intermediate,
                                         bool isResUnrescaled,
                                         bool isIntermediateUnrescaled)
{
  if (res.isEmpty()) {
    always_assert(!isResUnrescaled);
    res = std::move(intermediate);
    return;
  }
  always_assert(isResUnrescaled);
  always_assert(isIntermediateUnrescaled);
  res.add(intermediate);
}

void TTPermutator::getPermutation(CTileTensor& out) const
{
  TimerSectionGuard guard("TTPermutator::getPermutation");
  const int nDest = numDestTiles();
  CTileTensor res(*he, destShape);
  // Plain ints rather than vector<bool>, so threads writing different tiles never share storage;
  // one mutex per destination tile serializes the additions into it.
  std::vector<int> unrescaledTiles(nDest, 0);
  std::vector<std::mutex> locks(nDest);

  // Each group rotates its source tile once and feeds its destination
  // tiles. Every destination slot is fed by at most one group (otherwise the
  // groups run one after the other), so the sums do not depend on the order
  // in which threads reach a tile.
  TileLoop::run(
    static_cast<int>(groups.size()),
    !serialAccumulation && groups.size() > 1,
    [&](int g) {
      const Group& group = groups[g];
      // The source tile is copied and rotated once per group; every feed of the group takes its
      // values from this one rotation.
      CTile rotated(srcTile(group.rotation.tileIndex));
      rotated.rotate(group.rotation.rotation);
      auto feedTile = [&](CTile& piece, const Feed& feed) {
        const bool masked = applyMask(piece, feed);
        std::lock_guard<std::mutex> lock(locks[feed.destTile]);
        addIntermediateValues(res.getTileByFlatIndexImpl(feed.destTile),
                              std::move(piece),
                              unrescaledTiles[feed.destTile] != 0, masked);
        // After the addition, the tile is unrescaled exactly when the last piece was masked;
        // additions happen only between masked pieces, so this stays consistent.
        unrescaledTiles[feed.destTile] = masked ? 1 : 0;
      };
      // A single feed masks the rotated tile directly, with no extra copy.
      if (group.numFeeds == 1) {
        feedTile(rotated, feeds[group.firstFeed]);
        return;
      }
      // With several feeds, each one copies the rotated tile so that masking one does not alter
      // the others; these copies run in parallel.
      TileLoop::run(group.numFeeds, true, [&](int k) {
        CTile piece(rotated);
        feedTile(piece, feeds[group.firstFeed + k]);
      });
    });

  // Finishes each tile once: an empty tile becomes the encrypted zeros, and a masked tile is
  // rescaled a single time after all its additions.
  TileLoop::run(nDest, nDest > 1, [&](int t) {
    CTile& tile = res.getTileByFlatIndexImpl(t);
    always_assert(!(tile.isEmpty() && unrescaledTiles.at(t) == 1));
    if (tile.isEmpty())
      tile = zeroes;
    else if (unrescaledTiles[t] == 1)
      tile.rescale();
  });

  // Tiles may end at different chain indexes, such as zeros at the source's index and rescaled
  // tiles after a plaintext product, so they are aligned.
  res.internalSetPacked();
  res.alignChainIndexes();

  if (duplicateAfterPermutation) {
    // Each duplicated dimension in turn is marked as a single copy and then duplicated, so the
    // shape seen by duplicateOverDim already includes the earlier dimensions' duplication.
    for (int n = 0; n < res.getShape().getNumDims(); ++n) {
      const TTDim& dim = res.getShape().getDim(n);
      if (dim.getNumDuplicated() == 1)
        continue;
      always_assert(dim.isFullyDuplicated());
      TTShape single(res.getShape());
      single.getDim(n).setNumDuplicated(1);
      res.internalChangeMetadata(single);
      res.duplicateOverDim(n);
    }
  }
  out = std::move(res);
}

} // namespace tilecrypt
