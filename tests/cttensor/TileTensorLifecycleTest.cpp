/*
 * Covers the life of tile tensors apart from arithmetic: building from tiles, single-tile tensors,
 * copies and moves, saving and loading, integrity checks and printing. It also covers lazy
 * loading, where tiles are put to sleep in a file and woken, and lazy encoding, where raw data is
 * kept and encoded on demand. A sleeping tensor answers getChainIndex from its lazy chain index
 * but refuses calls that need packed tiles. The last test uses an EmptyContext, where lazy loading
 * only counts save and load operations in the run statistics and never writes a file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "TtFixture.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/mockup/EmptyContext.h"

using namespace tilecrypt;
using namespace tilecrypt::tttest;

namespace {

class TileTensorLifecycleTest : public TtFixture
{
protected:
  // Returns a path in TILECRYPT_TEMP_DIR if that variable is set, otherwise in the system
  // temporary directory, and creates the directory first so the lazy file can be written.
  std::string tempFile(const std::string& name)
  {
    const char* dir = std::getenv("TILECRYPT_TEMP_DIR");
    std::filesystem::path p =
      dir != nullptr ? dir : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(p);
    return (p / name).string();
  }
};

// Round trip through a string stream; the result is null if the loaded object is not a T, which
// callers check with ASSERT_TRUE before using it.
template <typename T>
std::shared_ptr<T> saveAndLoad(const HeContext& he, const T& t)
{
  std::stringstream s;
  t.save(s);
  return std::dynamic_pointer_cast<T>(Saveable::load(he, s));
}

} // namespace

TEST_F(TileTensorLifecycleTest, ConstructionAndTileAccess)
{
  const TTShape s = shapeOf({TTDim(8, 4), TTDim(12, 8)});
  const CTileTensor a = packEncrypt(he, s, counting({8, 12}));
  // [8/4, 12/8] forms a 2 x 2 grid, so only flat indexes 0 to 3 are legal.
  EXPECT_EQ(errorOf([&] { a.getTileByFlatIndex(-1); }),
            "Accessing tensor by an illegal flat index -1");
  EXPECT_EQ(errorOf([&] { a.getTileByFlatIndex(4); }),
            "Accessing tensor by an illegal flat index 4");
  // Tile (i, j) of a 2 x 2 grid is element i + 2j of the vector.
  std::vector<CTile> tiles;
  for (int i = 0; i < 4; ++i)
    tiles.push_back(a.getTileByFlatIndex(i));
  // The tensor is rebuilt from the four tiles in flat order, so tile {1, 1} is flat index 1 + 2 *
  // 1 = 3.
  const CTileTensor b = CTileTensor::internalCreateFromCTileVector(he, s, tiles);
  EXPECT_EQ(Encoder(he).decryptDecodeDouble(b.getTileAt({1, 1})),
            Encoder(he).decryptDecodeDouble(tiles[3]));
  // With 3 tiles left, the vector no longer matches the shape's 4.
  tiles.pop_back();
  EXPECT_EQ(errorOf([&] {
              CTileTensor::internalCreateFromCTileVector(he, s, tiles);
            }),
            "Number of tiles in the given shape doesn't match the vector size. "
            "The given shape has 4 tiles. While the given vector is of size "
            "3.");

  // Single tiles.
  const CTile& tile = a.getTileByFlatIndex(0);
  const CTileTensor one =
    CTileTensor::createSingleTile(he, TTShape({8, 4}), tile);
  EXPECT_EQ(one.getShape().getOriginalSizes(), (std::vector<int>{8, 4}));
  // Each refused shape has one flaw: 3 in a tile of 4 leaves an unused slot that is not flagged
  // unknown, 5 exceeds its tile size of 4, and the third TTDim argument asks for duplicated slots.
  EXPECT_EQ(errorOf([&] {
              CTileTensor::createSingleTile(
                he, shapeOf({TTDim(8, 8), TTDim(3, 4)}), tile);
            }),
            "Unused slots must be unknown");
  EXPECT_EQ(errorOf([&] {
              CTileTensor::createSingleTile(
                he, shapeOf({TTDim(8, 8), TTDim(5, 4)}), tile);
            }),
            "The original size of the given shape must not be greater than "
            "its tile size");
  EXPECT_EQ(errorOf([&] {
              CTileTensor::createSingleTile(
                he, shapeOf({TTDim(8, 8), TTDim(1, 4, 2)}), tile);
            }),
            "A shape without any duplicated slots is expected");

  // Copies are deep; self assignment keeps the tensor.
  CTileTensor c(a);
  // Negating the copy leaves a unchanged, so the copy does not share tiles with a.
  c.negate();
  expectNear(counting({8, 12}), decryptUnpack(a), 1e-9);
  CTileTensor& alias = c;
  // Copy assignment and move assignment from the tensor itself both keep the negated content.
  c = alias;
  c = std::move(alias);
  DoubleTensor neg = counting({8, 12});
  neg.multiplyScalar(-1);
  expectNear(neg, decryptUnpack(c), 1e-9);
  // The move constructor carries the content over to moved.
  CTileTensor moved(std::move(c));
  expectNear(neg, decryptUnpack(moved), 1e-9);
}

TEST_F(TileTensorLifecycleTest, SaveAndLoad)
{
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    const DoubleTensor v = counting(l.sizes);
    // Chain index 7 is saved and restored along with the shape and tiles.
    const CTileTensor a = packEncrypt(he, l.shape, v, 7);
    const std::shared_ptr<CTileTensor> b = saveAndLoad(he, a);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->getShape(), a.getShape());
    EXPECT_EQ(b->getChainIndex(), 7);
    expectNear(v, decryptUnpack(*b), 1e-9);
    const std::shared_ptr<PTileTensor> p =
      saveAndLoad(he, packPlain(he, l.shape, v));
    ASSERT_TRUE(p);
    expectNear(v, unpackPlain(*p), 1e-9);
  }
  // An unpacked tensor's body ends after the lazy fields.
  const CTileTensor empty(he, shapeOf({TTDim(8, 8), TTDim(4, 4)}));
  const std::shared_ptr<CTileTensor> e = saveAndLoad(he, empty);
  EXPECT_THROW(e->getScale(), std::runtime_error);

  // A truncated stream fails and leaves the target as it was.
  const CTileTensor a =
    packEncrypt(he, shapeOf({TTDim(8, 8), TTDim(4, 4)}), counting({8, 4}));
  std::stringstream full;
  a.save(full);
  const std::string bytes = full.str();
  // Only the first half of the saved bytes is given to load.
  std::stringstream cut(bytes.substr(0, bytes.size() / 2));
  CTileTensor target = packEncrypt(
    he, shapeOf({TTDim(10, 4), TTDim(8, 8)}), counting({10, 8}));
  // load throws, and target keeps its earlier [10/4, 8/8] shape and content.
  EXPECT_ANY_THROW(target.load(cut));
  EXPECT_EQ(target.getShape(), shapeOf({TTDim(10, 4), TTDim(8, 8)}));
  expectNear(counting({10, 8}), decryptUnpack(target), 1e-9);
}

TEST_F(TileTensorLifecycleTest, LazyLoadingSleepsAndWakesUp)
{
  const TTShape s = shapeOf({TTDim(10, 4), TTDim(8, 8)});
  const DoubleTensor v = counting({10, 8});
  CTileTensor a = packEncrypt(he, s, v, 9);
  // Mode, lazy chain index and file are all set before sleep; sleep(true) saves the tiles.
  a.setLazyMode(LAZY_LOADING);
  a.setLazyChainIndex(9);
  a.setLazyLoadFile(tempFile("cttensor_lazy.bin"));
  a.sleep(true);
  EXPECT_TRUE(a.isSleeping());
  // While asleep, the chain index comes from the lazy chain index, and packed-only calls such as
  // getScale are refused.
  EXPECT_EQ(a.getChainIndex(), 9);
  EXPECT_EQ(errorOf([&] { a.getScale(); }),
            "This tile tensor has not been packed");
  a.setChainIndex(9);
  a.sleep(true);
  // wakeup reads the tiles back, and the tensor decrypts to v again.
  a.wakeup();
  EXPECT_FALSE(a.isSleeping());
  expectNear(v, decryptUnpack(a), 1e-9);
  // A copy of a sleeping tensor sleeps too; wakeup is a no-op when packed.
  a.sleep(false);
  CTileTensor copy(a);
  EXPECT_TRUE(copy.isSleeping());
  // On the now packed copy, the second wakeup does nothing.
  copy.wakeup();
  copy.wakeup();
  expectNear(v, decryptUnpack(copy), 1e-9);

  // A saved file name that leaves its base directory is refused unless it
  // was set in this process.
  const std::string forged = "../../outside/lazy.bin";
  CTileTensor c(he);
  // The body is written by hand with the forged name where the lazy file name goes, then fed to
  // loadImpl directly.
  std::stringstream body;
  s.save(body);
  BinIoUtils::writeBool(body, false);
  BinIoUtils::writeInt32(body, LAZY_LOADING);
  BinIoUtils::writeInt32(body, 3);
  BinIoUtils::writeString(body, forged);
  // Loading fails, and c keeps no dimensions and no lazy file name, so nothing from the rejected
  // body stays in c.
  EXPECT_THROW(c.loadImpl(body), std::runtime_error);
  EXPECT_EQ(c.getShape().getNumDims(), 0);
  EXPECT_EQ(c.getLazyLoadFile(), "");

  // Misuse of the lazy modes.
  CTileTensor d = packEncrypt(he, s, v);
  // Under LAZY_ENCODING, both sleep(true) and lazy tile access on this packed ciphertext tensor
  // fail assertions.
  d.setLazyMode(LAZY_ENCODING);
  EXPECT_THROW(d.sleep(true), assert_error);
  EXPECT_THROW(d.getTileByFlatIndexLazy(0, {}), assert_error);
}

TEST_F(TileTensorLifecycleTest, LazyEncoding)
{
  const TTShape s = shapeOf({TTDim(10, 4), TTDim(8, 8)});
  const DoubleTensor v = counting({10, 8});
  PTileTensor p(he, s);
  p.setLazyMode(LAZY_ENCODING);
  p.setLazyChainIndex(8);
  // Under LAZY_ENCODING, setRawData keeps v without encoding it, so the tensor counts as sleeping.
  p.setRawData(v);
  EXPECT_TRUE(p.isSleeping());
  // Complex raw data is refused while real raw data is set; once clearRawData runs below, it is
  // accepted.
  EXPECT_THROW(p.setRawDataComplex(ComplexTensor({2})), std::runtime_error);

  // One tile on demand, with masks; the tensor stays asleep.
  const std::unique_ptr<Tile> t = p.getTileByFlatIndexLazy(1, {2, 0, 3});
  const std::vector<double> slots =
    Encoder(he).decodeDouble(dynamic_cast<const PTile&>(*t));
  EXPECT_EQ(t->getChainIndex(), 8);
  EXPECT_DOUBLE_EQ(slots[0], 2 * v.at(4, 0));
  EXPECT_DOUBLE_EQ(slots[1], 0);
  EXPECT_DOUBLE_EQ(slots[2], 3 * v.at(4, 2));
  EXPECT_DOUBLE_EQ(slots[3], v.at(4, 3));
  EXPECT_TRUE(p.isSleeping());

  // Encrypted tensors take it as an operand while it sleeps.
  const CTileTensor c = packEncrypt(he, s, v, 8);
  DoubleTensor twice = v;
  twice.multiplyScalar(2);
  // The sleeping plaintext serves as the operand, and the sum is v + v.
  expectNear(twice, decryptUnpack(c.getAddPlain(p)), 1e-9);

  // Saved asleep, loaded, woken up.
  std::stringstream saved;
  p.save(saved);
  const std::shared_ptr<Saveable> loaded = Saveable::load(he, saved);
  PTileTensor& q = dynamic_cast<PTileTensor&>(*loaded);
  EXPECT_TRUE(q.isSleeping());
  // Tile access works on the loaded tensor while it still sleeps.
  EXPECT_NO_THROW(q.getTileByFlatIndex(2));
  q.wakeup();
  EXPECT_EQ(q.getChainIndex(), 8);
  expectNear(v, unpackPlain(q), 1e-9);
  // sleep(false) drops the encoded tiles but keeps the raw data, so a later wakeup encodes them
  // again.
  q.sleep(false);
  EXPECT_TRUE(q.hasRawData());
  q.wakeup();
  expectNear(v, unpackPlain(q), 1e-9);
  // sleep(true) stays refused under LAZY_ENCODING.
  EXPECT_THROW(q.sleep(true), assert_error);

  // Complex raw data.
  const TTShape cs = shapeOf({TTDim(4, 4), complexPacked(16, 8)});
  const DoubleTensor cv = counting({4, 16});
  PTileTensor cp(he, cs);
  cp.setLazyMode(LAZY_ENCODING);
  cp.setLazyChainIndex(6);
  // The complex raw data is set together with the shape prepared for complex packing of cs.
  cp.internalSetComplexRawData(
    TTComplexPackUtils::createPreprocessedShapeForComplexPacking(cs),
    ComplexTensor::createPacked(cv, 1, 8));
  // cq is a copy that is saved while still asleep and then woken; cp itself stays asleep for the
  // lazy tile below.
  PTileTensor cq(cp);
  std::stringstream cs2;
  cq.save(cs2);
  cq.wakeup();
  expectNear(cv, unpackPlain(cq), 1e-9);
  // A tile on demand from complex raw data equals the woken tile.
  const std::unique_ptr<Tile> ct = cp.getTileByFlatIndexLazy(0, {});
  EXPECT_EQ(Encoder(he).decodeComplex(dynamic_cast<const PTile&>(*ct)),
            Encoder(he).decodeComplex(cq.getTileByFlatIndex(0)));
  // The copy saved while asleep loads, wakes and gives the same content.
  const std::shared_ptr<Saveable> cl = Saveable::load(he, cs2);
  PTileTensor& cr = dynamic_cast<PTileTensor&>(*cl);
  cr.wakeup();
  expectNear(cv, unpackPlain(cr), 1e-9);
  EXPECT_LE(cr.assertIntegrityMaxDiff(1e-9), 1e-9);

  // clearRawData resets getValsId to -1.
  p.clearRawData();
  EXPECT_EQ(p.getValsId(), -1);
  EXPECT_NO_THROW(p.setRawDataComplex(ComplexTensor({2})));
}

TEST_F(TileTensorLifecycleTest, PlainChainIndexes)
{
  const TTShape s = shapeOf({TTDim(10, 4), TTDim(8, 8)});
  PTileTensor p = packPlain(he, s, counting({10, 8}), 9);
  EXPECT_EQ(p.getChainIndex(), 9);
  // getReduceChainIndex returns a tensor one index lower, 9 to 8.
  EXPECT_EQ(p.getReduceChainIndex().getChainIndex(), 8);
  // setChainIndex reaches each of the 3 tiles, and the content is unchanged.
  p.setChainIndex(5);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(p.getTileByFlatIndex(i).getChainIndex(), 5);
  expectNear(counting({10, 8}), unpackPlain(p), 1e-9);
  EXPECT_EQ(errorOf([&] { p.getTileByFlatIndex(3); }),
            "Accessing tensor by an illegal flat index 3");
  // An unpacked tensor allows tile access without throwing but refuses getChainIndex.
  const PTileTensor shaped(he, s);
  EXPECT_NO_THROW(shaped.getTileByFlatIndex(2));
  EXPECT_THROW(shaped.getChainIndex(), std::runtime_error);
}

TEST_F(TileTensorLifecycleTest, IntegrityChecks)
{
  const TTShape s = shapeOf({TTDim(6, 8), TTDim(4, 4)});
  PTileTensor p = packPlain(he, s, counting({6, 4}));
  EXPECT_EQ(p.assertIntegrityMaxDiff(1e-6), 0);
  // Put 5 into a slot past the original size of dimension 0.
  std::vector<double> slots = Encoder(he).decodeDouble(p.getTileByFlatIndex(0));
  // [6/8, 4/4] is a single tile with dimension 1 varying fastest, so slot 6 * 4 = 24 is row 6,
  // column 0, just past the 6 used rows.
  slots[6 * 4] = 5;
  Encoder(he).encode(p.getTileByFlatIndexImpl(0), slots, -1);
  // The report about the bad slot goes to stdout, which is captured here so its text can be
  // checked.
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf([&] { p.assertIntegrity(1e-3); }),
            "Tile tensor integrity check failed.");
  const std::string report = testing::internal::GetCapturedStdout();
  EXPECT_NE(report.find("At an unused slot location"), std::string::npos);
  EXPECT_NE(report.find("Actual value: 5"), std::string::npos);
  // Marked unknown, the same tile passes.
  const PTileTensor unknown = PTileTensor::internalCreateFromPTileVector(
    he, shapeOf({TTDim(6, 8, 1, true), TTDim(4, 4)}),
    {p.getTileByFlatIndex(0)});
  EXPECT_EQ(unknown.assertIntegrityMaxDiff(1e-3), 0);
  // An unpacked PTileTensor reports 0, while an unpacked CTileTensor reports 1.0.
  EXPECT_EQ(PTileTensor(he, s).assertIntegrityMaxDiff(1e-3), 0);
  EXPECT_EQ(CTileTensor(he, s).assertIntegrityMaxDiff(1e-3), 1.0);
}

TEST_F(TileTensorLifecycleTest, Printing)
{
  const TTShape s = shapeOf({TTDim(10, 4), TTDim(8, 8)});
  const CTileTensor c = packEncrypt(he, s, counting({10, 8}));
  // Low verbosity gives a single line that starts with the class name, ends in a newline and
  // reports the 3 tiles of [10/4, 8/8].
  const std::string low = c.toString(VERBOSITY_LOW);
  EXPECT_EQ(low.find("CTileTensor"), 0u);
  EXPECT_NE(low.find(" packed=1"), std::string::npos);
  EXPECT_NE(low.find(" tiles=3 memory="), std::string::npos);
  EXPECT_EQ(low.find('\n'), low.size() - 1);
  const std::string regular = c.toString(VERBOSITY_REGULAR);
  // Regular verbosity names the fixture's mockup context and prints the logical content; detailed
  // verbosity adds each tile.
  EXPECT_NE(regular.find("(MOCKUP)"), std::string::npos);
  EXPECT_NE(regular.find("Tile tensor logical content:"), std::string::npos);
  const std::string detailed = c.toString(VERBOSITY_DETAILED);
  EXPECT_NE(detailed.find("Tile Tensor Tiles:"), std::string::npos);
  EXPECT_NE(detailed.find("Tile index 2"), std::string::npos);
  EXPECT_EQ(errorOf([&] { CTileTensor(he, s).toString(VERBOSITY_LOW); }),
            "This tile tensor has not been packed");

  PTileTensor lazy(he, s);
  lazy.setLazyMode(LAZY_ENCODING);
  lazy.setLazyChainIndex(4);
  lazy.setRawData(counting({10, 8}));
  // A lazily encoded plaintext prints its mode and lazy chain index, shows packed=0 and, at this
  // verbosity, contains no newline.
  const std::string plain = lazy.toString(VERBOSITY_REGULAR);
  EXPECT_NE(plain.find(" LAZY_ENCODING lazyCI=4 packed=0"), std::string::npos);
  EXPECT_EQ(plain.find('\n'), std::string::npos);

  auto boxed = [&](const std::vector<TTDim>& dims) {
    return PTileTensor(he, shapeOf(dims)).printTilesAsBoxed();
  };
  // Boxed printing is expected for [4/4, 8/8] and for [1, 1, 16], but not for a single 128-wide
  // row or for three dimensions of 2.
  EXPECT_FALSE(boxed({TTDim(1, 1), TTDim(128, 128)}));
  EXPECT_TRUE(boxed({TTDim(4, 4), TTDim(8, 8)}));
  EXPECT_TRUE(boxed({TTDim(1, 1), TTDim(1, 1), TTDim(16, 16)}));
  EXPECT_FALSE(boxed({TTDim(2, 2), TTDim(2, 2), TTDim(2, 2)}));

  const PTileTensor grid = packPlain(he, shapeOf({TTDim(8, 4), TTDim(24, 8)}),
                                     counting({8, 24}));
  std::ostringstream out;
  // Tile[0,2] exists because dimension 1, 24 in tiles of 8, spans 3 tiles.
  EXPECT_TRUE(grid.debugPrintTileArray(out));
  EXPECT_NE(out.str().find("Tile array:"), std::string::npos);
  EXPECT_NE(out.str().find("Tile[0,2]"), std::string::npos);
  const PTileTensor wide = packPlain(he, shapeOf({TTDim(1, 1), TTDim(128, 32)}),
                                     counting({1, 128}));
  std::ostringstream none;
  // For [1/1, 128/32], no tile array is printed and nothing is written.
  EXPECT_FALSE(wide.debugPrintTileArray(none));
  EXPECT_EQ(none.str(), "");
  // ttDemoTiles is a global print option, so it is reset right after use; with it set, the content
  // print lists the tiles, up to Tile[0,3] for 128 in tiles of 32.
  getPrintOptions().ttDemoTiles = true;
  std::ostringstream demo;
  wide.debugPrintContent(demo);
  getPrintOptions().ttDemoTiles = false;
  EXPECT_NE(demo.str().find("Tiles:"), std::string::npos);
  EXPECT_NE(demo.str().find("Tile[0,3]"), std::string::npos);
}

TEST(TileTensorEmptyContextTest, LazyLoadingIsCountedInsteadOfWritten)
{
  EmptyContext he;
  he.init(HeConfigRequirement::insecure(32, 10, 40, 10));
  // Counting must be started before the operations it should count.
  he.startOperationCountTrack();
  const TTShape s = shapeOf({TTDim(10, 4), TTDim(8, 8)});
  CTileTensor a = packEncrypt(he, s, counting({10, 8}), 5);
  a.setLazyMode(LAZY_LOADING);
  a.setLazyChainIndex(5);
  // The file name is set but never created, because this context only counts.
  a.setLazyLoadFile("never_written.bin");
  a.sleep(true);
  EXPECT_TRUE(a.isSleeping());
  EXPECT_FALSE(std::filesystem::exists("never_written.bin"));
  // [10/4, 8/8] has 3 tiles, so sleep counts 3 saves at chain index 5 and wakeup counts 3 loads.
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::C_SAVE, 5), 3);
  a.wakeup();
  EXPECT_FALSE(a.isSleeping());
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::C_LOAD, 5), 3);
  // Dropped without saving (the file is taken to hold the tiles already), a
  // tensor on such a context wakes up again; so does a plain one.
  a.sleep(false);
  EXPECT_TRUE(a.isSleeping());
  a.wakeup();
  EXPECT_FALSE(a.isSleeping());
  // The second wakeup adds 3 more loads, 6 in all.
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::C_LOAD, 5), 6);
  PTileTensor w = packPlain(he, s, counting({10, 8}), 5);
  w.setLazyMode(LAZY_LOADING);
  w.setLazyChainIndex(5);
  w.setLazyLoadFile("never_written.bin");
  w.sleep(true);
  w.wakeup();
  w.sleep(false);
  w.wakeup();
  EXPECT_FALSE(w.isSleeping());
  // Two wakeups of the 3 plain tiles count 6 plaintext loads.
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::P_LOAD, 5), 6);

  // Lazily encoded tiles on such a context keep only the chain index.
  PTileTensor p(he, s);
  p.setLazyMode(LAZY_ENCODING);
  p.setLazyChainIndex(4);
  p.setRawData(counting({10, 8}));
  // Even without real encoding, the lazily encoded tile carries the lazy chain index 4.
  EXPECT_EQ(p.getTileByFlatIndexLazy(2, {})->getChainIndex(), 4);
}
