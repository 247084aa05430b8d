#ifndef SRC_MATH_TTPERMUTATOR_H
#define SRC_MATH_TTPERMUTATOR_H

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "math/CTileTensor.h"
#include "math/FlatIndexDetails.h"
#include "math/RotationDetails.h"
#include "math/TTShape.h"

namespace tilecrypt {

class HeContext;

/// Moves individual slot values of encrypted tiles to arbitrary new places,
/// building a packed CTileTensor of a destination layout.
///
/// Every move takes (source tile s, slot i) to (destination tile t, slot j).
/// It is made by rotating tile s left by (i - j) mod slotCount and keeping
/// slot j. The moves are grouped by (source tile, rotation amount): each
/// group costs one rotation of its source tile (none for amount 0), then one
/// mask multiplication per destination tile it feeds, the mask holding the
/// multiplier in the fed slots and 0 elsewhere. The masked pieces are summed
/// into their destination tiles unrescaled, and every destination tile is
/// rescaled once. A group that fills a whole destination tile on its own
/// with multiplier 1 is copied unmasked. Destination tiles that receive
/// nothing become encryptions of zeros. A permutation consumes at most one
/// chain index.
///
/// The source is given as a packed tile tensor or as a list of tiles; the
/// destination elements are given as a map from destination coordinates
/// (in the destination's original sizes with duplication) to source
/// coordinates or slots, as a flat array over the same positions, or as a
/// list of (destination slot, source slot) pairs.
///
/// All validation, the table of rotations, bootstrapping of the source when
/// needed and the zero tile are made by the constructor; getPermutation may
/// then be called any number of times. In the tile-tensor forms the source
/// tile tensor must outlive the permutator (unless it was bootstrapped into a
/// private copy).
class TTPermutator
{
public:
  using SlotPairs = std::vector<std::pair<FlatIndexDetails, FlatIndexDetails>>;

  /// Coordinate-map form. Each key is the coordinates of a destination
  /// element in destShape.getOriginalSizes(true); its value the coordinates
  /// of the source element in src's getOriginalSizes(true). Destination
  /// elements without a key receive 0.
  TTPermutator(const CTileTensor& src,
               const std::map<std::vector<int>, std::vector<int>>& permutation,
               const TTShape& destShape,
               double multiplier);

  /// Pair-list form: (destination tile and slot, source tile and slot). A
  /// destination slot named twice receives the sum of both sources.
  TTPermutator(const CTileTensor& src,
               const SlotPairs& permutation,
               const TTShape& destShape,
               double multiplier);

  /// Tile-list form. Each key is destination coordinates as in the
  /// coordinate-map form; its value gives the source as (index into
  /// srcTiles, slot). The caller's tiles are never changed.
  TTPermutator(const std::vector<std::shared_ptr<CTile>>& srcTiles,
               const std::map<std::vector<int>, FlatIndexDetails>& permutation,
               const TTShape& destShape,
               double multiplier);

  /// Flat form of the coordinate map: destToSrc has one entry per position
  /// of destShape.getOriginalSizes(true) (flat, first dimension fastest):
  /// the flat position (first dimension fastest) of its source element in
  /// src's getOriginalSizes(true), or -1 for a destination element that
  /// receives 0. Validated like the coordinate-map form.
  TTPermutator(const CTileTensor& src,
               const std::vector<int>& destToSrc,
               const TTShape& destShape,
               double multiplier);

  TTPermutator(const TTPermutator&) = delete;
  TTPermutator& operator=(const TTPermutator&) = delete;
  ~TTPermutator();

  /// Writes the permuted tile tensor into out: packed, of the destination
  /// shape, one tile per tile position.
  void getPermutation(CTileTensor& out) const;

  /// For every flat position of the shape's original sizes with
  /// duplication (first dimension fastest; every copy of a duplicated
  /// element counts as an element of its own), the tile and slot that hold
  /// it.
  static std::vector<FlatIndexDetails> mapFlatToDetails(const TTShape& shape);

  /// Whether getPermutation multiplies by a mask (and so consumes a chain
  /// index).
  bool consumesChainIndex() const;

private:
  /// One slot move, collected while the constructor runs.
  struct Move
  {
    int32_t srcTile;
    int32_t rotation;
    int32_t destTile;
    int32_t destSlot;
  };

  /// The moves of one (source tile, rotation) into one destination tile.
  struct Feed
  {
    int32_t destTile;
    /// The destination slots are slots[firstSlot, firstSlot + numSlots),
    /// ascending.
    int32_t firstSlot;
    int32_t numSlots;
    /// Whether the piece is multiplied by a mask: always, unless the feed
    /// fills the whole tile alone with multiplier 1.
    bool masked;
  };

  /// One rotation of one source tile and the destination tiles it feeds.
  struct Group
  {
    RotationDetails rotation;
    /// The feeds are feeds[firstFeed, firstFeed + numFeeds), by ascending
    /// destination tile.
    int32_t firstFeed;
    int32_t numFeeds;
  };

  const HeContext* he;
  const CTileTensor* src = nullptr;
  std::shared_ptr<CTileTensor> bootstrappedSrc;
  std::vector<std::shared_ptr<CTile>> srcTiles;
  TTShape destShape;
  std::vector<int> destOrigSizes;
  double multiplier;
  bool duplicateAfterPermutation = false;
  /// Set when some destination slot is fed by more than one group (only
  /// possible in the pair-list form): the groups then run in table order so
  /// that the sums are reproducible.
  bool serialAccumulation = false;
  CTile zeroes;

  /// The rotation table, ordered by (source tile, rotation), then by
  /// destination tile, then by destination slot.
  std::vector<Group> groups;
  std::vector<Feed> feeds;
  std::vector<int32_t> slots;
  std::vector<Move> pendingMoves;

  void initFromFlat(const std::vector<int>& destToSrc);
  void validateShapes() const;
  /// Checks the mappings into duplicated destination dimensions. srcIdOf(p)
  /// is -1 when destination position p is not mapped, otherwise the
  /// identity of its source element (copies of one duplicated source element
  /// share it).
  template <typename SrcIdOf>
  void validatePermutation(const SrcIdOf& srcIdOf);
  template <typename SrcIdOf>
  bool hasMappingToDuplicatedSlots(const SrcIdOf& srcIdOf) const;
  bool hasPartiallyDuplicatedDims() const;

  int numDestTiles() const;
  int numSrcTiles() const;
  int slotCount() const;
  const CTile& srcTile(int index) const;
  /// Flat position (first dimension fastest) of coordinates, range-checked.
  static int flatOf(const std::vector<int>& sizes,
                    const std::vector<int>& cords);

  void updateRotationDetailsMapForGivenSlot(int srcTileIndex,
                                            int srcSlot,
                                            int destTileIndex,
                                            int destSlot);
  /// Turns the collected moves into the rotation table.
  void buildRotationTable();

  void bootstrapIfNeeded();
  void initZeroes(int chainIndex);

  /// Multiplies res by the mask of the given slots unless the feed is
  /// unmasked; returns whether it did.
  bool applyMask(CTile& res, const Feed& feed) const;
  /// Adds intermediate (consumed) into res, or moves it there when res is
  /// still empty.
  static void addIntermediateValues(CTile& res,
                                    CTile&& intermediate,
                                    bool isResUnrescaled,
                                    bool isIntermediateUnrescaled);
};

} // namespace tilecrypt

#endif
