/*
 * Tests TTPermutator, which moves the elements of an encrypted tile tensor into a destination
 * shape. The moves come from a map of destination coordinates to source coordinates, from a list
 * of slot pairs, or from a list of tiles. The fixture's permute wraps construction and
 * getPermutation. expectedRotations and expectedOf work out, from the map alone, the rotation
 * count and the plain result that each run is checked against. The cases cover random maps over
 * several layouts, whole-tile moves with no mask, empty maps, refused shapes, duplicated
 * dimensions, summing pair lists, OpenMP thread settings and bootstrapping a source that sits at
 * the minimal chain index.
 */
#include <omp.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "RemapTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/mockup/RunStats.h"
#include "math/TTPermutator.h"

namespace tilecrypt {
namespace remaptest {
namespace {

using CoordMap = std::map<std::vector<int>, std::vector<int>>;

class TTPermutatorTest : public RemapFixture
{
protected:
  // Builds a new TTPermutator on every call, so nothing carries over from one permutation to the
  // next.
  CTileTensor permute(const CTileTensor& src,
                      const CoordMap& map,
                      const TTShape& dest,
                      double multiplier = 1.0)
  {
    CTileTensor out(he);
    TTPermutator(src, map, dest, multiplier).getPermutation(out);
    return out;
  }

  /// Number of distinct (source tile, non-zero left rotation) of a map.
  static int expectedRotations(const TTShape& src,
                               const TTShape& dest,
                               const CoordMap& map)
  {
    // Rotations are grouped by source tile and left shift. Elements of one source tile that all
    // move by the same amount share one rotation, and a shift of 0 needs none.
    std::set<std::pair<int, int>> groups;
    for (const auto& kv : map) {
      const std::pair<int, int> d = placeOf(dest, kv.first);
      const std::pair<int, int> s = placeOf(src, kv.second);
      // Brings the signed difference into [0, SLOTS). With SLOTS = 32, source slot 3 to
      // destination slot 10 gives (-7 % 32 + 32) % 32 = 25, a left rotation by 25.
      const int rot = ((s.second - d.second) % SLOTS + SLOTS) % SLOTS;
      if (rot != 0)
        groups.insert({s.first, rot});
    }
    return static_cast<int>(groups.size());
  }

  /// The value a destination element receives under map from counting
  /// source values (duplicated source coordinates read element 0).
  static DoubleTensor expectedOf(const TTShape& src,
                                 const TTShape& dest,
                                 const CoordMap& map,
                                 double multiplier)
  {
    // Destination elements with no mapping keep the zero the tensor starts with.
    const std::vector<int> srcSizes = src.getOriginalSizes(false);
    DoubleTensor res(dest.getOriginalSizes(false));
    for (const auto& kv : map) {
      std::vector<int> s = kv.second;
      for (size_t d = 0; d < s.size(); ++d)
        if (srcSizes[d] == 1)
          s[d] = 0;
      // Each destination element gets the multiplier times the counting value of its source, which
      // is 1 plus that source's flat index.
      res.data()[flatIndex(dest.getOriginalSizes(false), kv.first)] =
        multiplier * (1 + flatIndex(srcSizes, s));
    }
    return res;
  }
};

TEST_F(TTPermutatorTest, RandomMapsOverLayouts)
{
  // One pair of source and destination layouts. A random map between their elements is drawn and
  // applied with the multiplier.
  struct Case
  {
    std::string name;
    TTShape src;
    TTShape dest;
    double multiplier;
  };
  const std::vector<Case> cases = {
    {"matrix into transposed tiling", shapeOf({TTDim(10, 4), TTDim(8, 8)}),
     shapeOf({TTDim(8, 8), TTDim(10, 4)}), 1.0},
    {"interleaved into vector", shapeOf({interleaved(10, 4), TTDim(8, 8)}),
     shapeOf({TTDim(60, 32)}), 0.5},
    {"three dims into interleaved", shapeOf({TTDim(5, 2), TTDim(3, 4), TTDim(4, 4)}),
     shapeOf({interleaved(12, 4, 4), TTDim(5, 8)}), 1.0},
    {"duplicated source", shapeOf({TTDim(6, 8), duplicated(4)}),
     shapeOf({TTDim(4, 4), TTDim(8, 8)}), 2.0},
  };
  // A fixed seed draws the same maps on every run, so a failure repeats.
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    const CTileTensor src = encryptCounting(c.src);
    const std::vector<int> srcSizes = c.src.getOriginalSizes(true);
    const std::vector<int> destSizes = c.dest.getOriginalSizes(true);
    CoordMap map;
    // About four in five destination elements get a random source (rng() % 5 != 0). The others
    // stay unmapped and must read 0. Several destinations may read the same source.
    for (int p = 0; p < flatSize(destSizes); ++p)
      if (rng() % 5 != 0)
        map[coordsOf(destSizes, p)] =
          coordsOf(srcSizes, static_cast<int>(rng() % flatSize(srcSizes)));

    startCounting();
    const CTileTensor out = permute(src, map, c.dest, c.multiplier);
    // One rotation for each distinct (source tile, shift) pair and no more.
    EXPECT_EQ(rotations(), expectedRotations(c.src, c.dest, map)) << c.name;
    EXPECT_EQ(out.getShape(), c.dest) << c.name;
    // Masking the moved pieces costs one level, so the result sits one chain index below the
    // source.
    EXPECT_EQ(out.getChainIndex(), src.getChainIndex() - 1) << c.name;
    expectValues(out, expectedOf(c.src, c.dest, map, c.multiplier), c.name);
  }
}

// Every element moves by the same cyclic shift of the single tile. One rotation moves the tile
// whole, so no mask multiplication is needed and, with multiplier 1, no level is spent.
TEST_F(TTPermutatorTest, WholeTileMovesNeedNoMask)
{
  const TTShape shape = shapeOf({TTDim(8, 8), TTDim(4, 4)});
  const CTileTensor src = encryptCounting(shape);
  CoordMap shift;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j)
      shift[{i, j}] = {(i + 1) % 8, j};

  startCounting();
  const CTileTensor same = permute(src, shift, shape);
  EXPECT_EQ(rotations(), 1);
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::MULTIPLY_PLAIN_RAW), 0);
  EXPECT_EQ(same.getChainIndex(), src.getChainIndex());
  expectValues(same, expectedOf(shape, shape, shift, 1.0));

  // A multiplier other than 1 costs a level of its own even when no mask is needed.
  const CTileTensor doubled = permute(src, shift, shape, 2.0);
  EXPECT_EQ(doubled.getChainIndex(), src.getChainIndex() - 1);
  expectValues(doubled, expectedOf(shape, shape, shift, 2.0));
}

// With no mappings nothing is rotated or masked. The result is zeros in the destination shape, at
// the source's chain index.
TEST_F(TTPermutatorTest, EmptyPermutationGivesZeros)
{
  const CTileTensor src = encryptCounting(shapeOf({TTDim(8, 8), TTDim(4, 4)}));
  const TTShape dest = shapeOf({TTDim(10, 4), TTDim(8, 8)});
  startCounting();
  const CTileTensor out = permute(src, {}, dest);
  EXPECT_EQ(rotations(), 0);
  EXPECT_EQ(out.getChainIndex(), src.getChainIndex());
  expectValues(out, DoubleTensor({10, 8}));
}

TEST_F(TTPermutatorTest, RefusesUnsuitableShapes)
{
  const CTileTensor src = encryptCounting(shapeOf({TTDim(8, 8), TTDim(4, 4)}));
  // Each destination is refused for one reason of its own, and the refusal comes before any
  // mapping is looked at, since the map is empty.
  const std::vector<std::pair<TTShape, std::string>> cases = {
    {shapeOf({TTDim(4, 4), TTDim(2, 2)}),
     "The destination shape of TTPermutator must have 32 slots"},
    {TTShape({4, 8}),
     "The destination shape of TTPermutator cannot be incomplete"},
    {shapeOf({unknownUnused(3, 4), TTDim(8, 8)}),
     "The destination shape of TTPermutator cannot contain unknown unused "
     "slots"},
    {shapeOf({TTDim(4, 4), TTDim(16, 8, 1, false, false, true)}),
     "The destination shape of TTPermutator cannot be complex packed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { permute(src, {}, c.first); }), c.second);

  const TTShape packed = shapeOf({TTDim(4, 4), TTDim(16, 8, 1, false, false, true)});
  const CTileTensor complexSrc = encryptCounting(packed);
  EXPECT_EQ(errorOf([&] { permute(complexSrc, {}, packed); }),
            "The source TT of TTPermutator cannot be complex packed");
  // An unpacked tensor is refused with the tensor's own message, not one from the permutator.
  EXPECT_EQ(errorOf([&] { permute(CTileTensor(he), {}, packed); }),
            "This tile tensor has not been packed");
  // Destination column 4 lies past the 4 columns, and source row -1 is negative. Both throw
  // std::out_of_range.
  EXPECT_THROW(permute(src, {{{0, 4}, {0, 0}}}, shapeOf({TTDim(8, 8), TTDim(4, 4)})),
               std::out_of_range);
  EXPECT_THROW(permute(src, {{{0, 0}, {-1, 0}}}, shapeOf({TTDim(8, 8), TTDim(4, 4)})),
               std::out_of_range);
}

TEST_F(TTPermutatorTest, DuplicatedDestinations)
{
  const TTShape srcShape = shapeOf({TTDim(2, 4), TTDim(8, 8)});
  const CTileTensor src = encryptCounting(srcShape);
  // The destination's first dimension holds 4 copies of one row of 8 values.
  const TTShape dest = shapeOf({duplicated(4), TTDim(8, 8)});
  DoubleTensor row({1, 8});
  for (int j = 0; j < 8; ++j)
    row.data()[j] = 2 + 2 * j; // source element (1, j)

  // Only the first copy mapped: the copies are filled after the move.
  CoordMap first;
  // Only copy 0 of the destination is mapped, from source row 1.
  for (int j = 0; j < 8; ++j)
    first[{0, j}] = {1, j};
  const CTileTensor filled = permute(src, first, dest);
  expectValues(filled, row);
  // Tile 0 holds copy k of the row at slots k * 8 to k * 8 + 7, and every copy must equal the
  // mapped one.
  const std::vector<double> slots = slotsOf(filled)[0];
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 8; ++j)
      EXPECT_EQ(slots[k * 8 + j], row.data()[j]);

  // Every copy mapped from the same element.
  CoordMap all;
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 8; ++j)
      all[{k, j}] = {1, j};
  // Mapping all four copies from the same source must give exactly the slots that mapping only the
  // first copy gave.
  EXPECT_EQ(slotsOf(permute(src, all, dest))[0], slots);

  const std::string twoSources =
    "The destination shape of TTPermutator has a duplicated dimension in "
    "which, for slots that should contain the same value, the permutation "
    "defines mappings from two different slots in the original tensor of the "
    "source";
  const std::string oneNotOther =
    "The destination shape of TTPermutator has a duplicated dimension in "
    "which, for slots that should contain the same value, the permutation "
    "defines mapping to one and not to another";
  // Copy 2, column 3 reads source row 0 while the other copies read row 1: two different sources
  // for one value.
  CoordMap other = all;
  other[{2, 3}] = {0, 3};
  EXPECT_EQ(errorOf([&] { permute(src, other, dest); }), twoSources);
  // Copy 3 lacks column 5 while copies 0 to 2 have it.
  CoordMap missing = all;
  missing.erase({3, 5});
  EXPECT_EQ(errorOf([&] { permute(src, missing, dest); }), oneNotOther);
  // Copy 0 lacks column 5 while the later copies have it. The error is the same, so the check does
  // not depend on which copy is missing.
  CoordMap lateOnly = all;
  lateOnly.erase({0, 5});
  EXPECT_EQ(errorOf([&] { permute(src, lateOnly, dest); }), oneNotOther);
  // The map with only the first copy, accepted above for the fully duplicated destination, is
  // refused for duplicated(4, 2).
  EXPECT_EQ(errorOf([&] {
              permute(src, first, shapeOf({duplicated(4, 2), TTDim(8, 8)}));
            }),
            "The destination shape of TTPermutator has partially duplicated "
            "dims. In such case, the permutation must define mappings that "
            "create the duplications");

  // Copies of one duplicated source element count as the same element.
  const CTileTensor dupSrc = encryptCounting(dest);
  // Each destination copy k reads source copy 3 - k. If the copies were told apart, this would be
  // the two-sources error.
  CoordMap crossed;
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 8; ++j)
      crossed[{k, j}] = {3 - k, j};
  expectValues(permute(dupSrc, crossed, dest), counting({1, 8}));
}

TEST_F(TTPermutatorTest, PairListSumsAndParallelismAgree)
{
  const TTShape shape = shapeOf({TTDim(10, 4), TTDim(8, 8)});
  DoubleTensor vals = counting({10, 8});
  // The values 1 / (3 + i) are distinct and not whole, so a missing, doubled or misplaced term
  // changes the sums.
  for (int i = 0; i < vals.size(); ++i)
    vals.data()[i] = 1.0 / (3 + i);
  const CTileTensor src = encrypt(shape, vals);
  std::mt19937 rng(11);
  // 200 random (destination, source) slot pairs over the 3 tiles of the 10 x 8 tensor. A
  // destination may get several sources, and a pair may repeat.
  TTPermutator::SlotPairs pairs;
  for (int i = 0; i < 200; ++i)
    pairs.push_back({FlatIndexDetails(rng() % 3, rng() % SLOTS),
                     FlatIndexDetails(rng() % 3, rng() % SLOTS)});

  // Expected: the sum of the named sources of every destination slot.
  const std::vector<std::vector<double>> in = slotsOf(src);
  std::vector<std::vector<double>> expected(3, std::vector<double>(SLOTS, 0));
  std::set<std::pair<int, int>> seen;
  // Sources of one destination slot are summed, but a pair that repeats counts once. The
  // permutator must agree on both.
  for (const auto& p : pairs)
    if (seen.insert({p.first.tileIndex * SLOTS + p.first.indexInTile,
                     p.second.tileIndex * SLOTS + p.second.indexInTile})
          .second)
      expected[p.first.tileIndex][p.first.indexInTile] +=
        in[p.second.tileIndex][p.second.indexInTile];

  // Runs the pair-list permutation at a given OpenMP nesting depth and thread count, then restores
  // both settings.
  auto run = [&](int levels, int threads) {
    const int oldLevels = omp_get_max_active_levels();
    const int oldThreads = omp_get_max_threads();
    omp_set_max_active_levels(levels);
    omp_set_num_threads(threads);
    CTileTensor out(he);
    TTPermutator(src, pairs, shape, 1.0).getPermutation(out);
    omp_set_max_active_levels(oldLevels);
    omp_set_num_threads(oldThreads);
    return slotsOf(out);
  };
  // The single-threaded run is the reference. Nested and three-thread runs must match it exactly
  // (EXPECT_EQ on doubles), not only within a tolerance.
  const std::vector<std::vector<double>> serial = run(1, 1);
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < SLOTS; ++i)
      EXPECT_NEAR(serial[t][i], expected[t][i], 1e-12);
  EXPECT_EQ(run(2, 2), serial);
  EXPECT_EQ(run(1, 3), serial);

  // A coordinate map over several tiles agrees as well.
  CoordMap map;
  // Rows reversed and columns permuted by 3j mod 8. Since 3 and 8 share no factor, this covers all
  // 80 elements, spread over several tiles.
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 8; ++j)
      map[{i, j}] = {9 - i, (j * 3) % 8};
  CTileTensor a(he), b(he);
  omp_set_max_active_levels(2);
  TTPermutator(src, map, shape, 0.25).getPermutation(a);
  omp_set_max_active_levels(1);
  TTPermutator(src, map, shape, 0.25).getPermutation(b);
  EXPECT_EQ(slotsOf(a), slotsOf(b));

  // Tile 3 is past the source's three tiles, and slot SLOTS is one past a tile's end. The
  // constructor throws before getPermutation runs.
  TTPermutator::SlotPairs bad = {{FlatIndexDetails(3, 0), FlatIndexDetails(0, 0)}};
  EXPECT_THROW(TTPermutator(src, bad, shape, 1.0), std::out_of_range);
  bad = {{FlatIndexDetails(0, 0), FlatIndexDetails(0, SLOTS)}};
  EXPECT_THROW(TTPermutator(src, bad, shape, 1.0), std::out_of_range);
}

TEST_F(TTPermutatorTest, TileListForm)
{
  std::vector<std::shared_ptr<CTile>> tiles;
  // Tile t holds 100 t + i in slot i, so each value names its tile and slot.
  for (int t = 0; t < 2; ++t) {
    std::vector<double> v(SLOTS);
    for (int i = 0; i < SLOTS; ++i)
      v[i] = 100 * t + i;
    auto tile = std::make_shared<CTile>(he);
    Encoder(he).encodeEncrypt(*tile, v);
    tiles.push_back(tile);
  }
  const TTShape dest = shapeOf({TTDim(5, 4), TTDim(8, 8)});
  std::map<std::vector<int>, FlatIndexDetails> map;
  DoubleTensor expected({5, 8});
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 8; ++j) {
      // For (2, 3): t = 5 % 2 = 1 and s = 14 + 3 = 17, so the expected value is 117.
      const int t = (i + j) % 2, s = (7 * i + j) % SLOTS;
      map[{i, j}] = FlatIndexDetails(t, s);
      expected.at(i, j) = 100 * t + s;
    }
  CTileTensor out(he);
  TTPermutator(tiles, map, dest, 1.0).getPermutation(out);
  expectValues(out, expected);
  // The source tiles are only read: tile 1, slot 3 still holds 103.
  EXPECT_EQ(Encoder(he).decryptDecodeDouble(*tiles[1])[3], 103);

  // Tile 2 does not exist in the two-tile list.
  map[{0, 0}] = FlatIndexDetails(2, 0);
  EXPECT_THROW(TTPermutator(tiles, map, dest, 1.0), std::out_of_range);
  EXPECT_THROW(TTPermutator({}, {}, dest, 1.0), std::out_of_range);
}

TEST_F(TTPermutatorTest, BootstrapsSourceAtMinimalChainIndex)
{
  MockupContext bs;
  HeConfigRequirement req = requirement();
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  req.bootstrapConfig = BootstrapConfig();
  // The source is encrypted at chain index 2, which is the minimum for bootstrapping.
  req.bootstrapConfig->targetChainIndex = 6;
  req.bootstrapConfig->minChainIndexForBootstrapping = 2;
  bs.init(req);
  const TTShape shape = shapeOf({TTDim(8, 8), TTDim(4, 4)});
  CTileTensor src(bs);
  TTEncoder(bs).encodeEncrypt(src, shape, counting({8, 4}), 2);
  CoordMap shift, reverse;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) {
      shift[{i, j}] = {(i + 1) % 8, j};
      reverse[{i, j}] = {7 - i, j};
    }

  bs.startOperationCountTrack();
  CTileTensor out(bs);
  // Reversing the rows needs a mask, which would take the source below the minimum. The source is
  // bootstrapped to 6 first and then masked to 5.
  TTPermutator(src, reverse, shape, 1.0).getPermutation(out);
  EXPECT_EQ(bs.getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 1);
  EXPECT_EQ(out.getChainIndex(), 5);
  // The caller's source keeps its chain index of 2, so the bootstrap did not change the source in
  // place.
  EXPECT_EQ(src.getChainIndex(), 2);
  // Destination (0, 1) reads source (7, 1). Its counting value is 1 plus the flat index 7 + 8 * 1,
  // which is 16.
  EXPECT_EQ(TTEncoder(bs).decryptDecodeDouble(out).at(0, 1), 1 + 7 + 8 * 1);

  bs.startOperationCountTrack();
  // A whole-tile shift spends no level, so the source at index 2 needs no bootstrap and the result
  // stays at 2.
  TTPermutator(src, shift, shape, 1.0).getPermutation(out);
  EXPECT_EQ(bs.getRunStats()->getOperationCount(RunStats::BOOTSTRAP), 0);
  EXPECT_EQ(out.getChainIndex(), 2);
}

} // namespace
} // namespace remaptest
} // namespace tilecrypt
