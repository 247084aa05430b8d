// Ciphertext caches: in memory, on disk, and the hub between them.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "CircuitTestUtils.h"
#include "circuit/CacheHub.h"
#include "circuit/CtxtCacheDisk.h"
#include "circuit/CtxtCacheMem.h"
#include "hebase/FileUtils.h"
#include "hebase/PTile.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/MTile.h"

using namespace tilecrypt;
using namespace tilecrypt::circuit;
using namespace tilecrypt::circuittest;

namespace {

// Real parts step by 0.125 with zero imaginary parts. For n = 4 and offset 1 this gives 1, 1.125,
// 1.25, 1.375, all exact in binary.
std::vector<std::complex<double>> complexRamp(int n, double offset)
{
  std::vector<std::complex<double>> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = offset + 0.125 * i;
  return v;
}

// The expected counters are built from the same per-tile estimate that the cache adds and
// subtracts.
int64_t sizeOf(const Tile& t) { return t.getEstimatedMemoryUsageBytes(); }

using CacheTest = ContextParamTest;

// Each kind of store adds the tile's estimated size to the counter. A second store under a taken
// key is refused with an exact message, keeps the counter, and leaves the caller's tile usable.
TEST_P(CacheTest, StoresKeepTheCounterAndRefusedStoresKeepTheCallersTile)
{
  CtxtCacheMem cache(he());
  const CTile x = *encrypt(he(), ramp(4, 1));
  int64_t expected = 0;
  struct Row
  {
    std::string name;
    std::function<void()> store;
    // The texts are compared verbatim, spacing included.
    std::string duplicateError;
  };
  auto moving = std::make_shared<CTile>(x);
  PTile plain(he());
  Encoder(he()).encode(plain, ramp(4, 2));
  // The copy is moved into the cache, so plain stays valid for sizing.
  PTile plainAgain(plain);
  const std::vector<Row> rows = {
    {"share", [&] { cache.setByIdShare(1, std::make_shared<CTile>(x)); },
     "Adding a Ctxt to cache but id 1 already exists in cache."},
    {"copy", [&] { cache.setByIdCopy(2, x); },
     "Adding a Ctxt to cache but id 2already exists in cache."},
    {"move", [&] { cache.setByIdMove(3, std::move(*moving)); },
     "Adding a Ctxt to cache but id 3 already exists in cache."},
    {"ptxt", [&] { cache.setPtxtById(4, std::move(plainAgain)); },
     "Adding a Ptxt to cache but id 4 already exists in cache."},
    {"label", [&] { cache.setByLabelCopy("in", x); },
     "Adding a Ctxt to cache but id inalready exists in cache."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.store();
    // The plaintext row counts the PTile's size, and every other row counts x.
    expected += r.name == "ptxt" ? sizeOf(plain) : sizeOf(x);
    EXPECT_EQ(expected, cache.getMemoryUsed());
  }
  // Every store again under the same key: refused, nothing changes, and
  // the caller's tiles are intact.
  auto again = std::make_shared<CTile>(x);
  PTile plainThird(plain);
  const std::vector<std::function<void()>> duplicates = {
    [&] { cache.setByIdShare(1, again); },
    [&] { cache.setByIdCopy(2, x); },
    [&] { cache.setByIdMove(3, std::move(*again)); },
    [&] { cache.setPtxtById(4, std::move(plainThird)); },
    [&] { cache.setByLabelCopy("in", x); },
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    // The i-th duplicate repeats the store of the i-th row.
    EXPECT_EQ(rows[i].duplicateError, errorOf(duplicates[i]));
    EXPECT_EQ(expected, cache.getMemoryUsed());
  }
  expectNearAll(ramp(4, 1), decrypt(he(), *again));
  EXPECT_NEAR(ramp(4, 2)[1], Encoder(he()).decodeDouble(plainThird)[1],
              eps());
  // Only numeric ids are listed, in ascending order. The labelled entry is reached through
  // hasByLabel.
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4}), cache.getCtxtIdsInMemory());
  EXPECT_TRUE(cache.hasByLabel("in"));
  EXPECT_TRUE(cache.isReadyByLabel("in"));

  std::shared_ptr<CTile> read;
  cache.getCtxtById(read, 3);
  expectNearAll(ramp(4, 1), decrypt(he(), *read));
  // Id 4 holds a PTile, so asking for a CTile throws.
  EXPECT_EQ("Expecting CTile but found something else",
            errorOf([&] { cache.getCtxtById(read, 4); }));

  // Taking the tile out subtracts its size. A second take finds nothing and returns nullptr.
  std::shared_ptr<Tile> taken = cache.getAndDeleteById(2);
  ASSERT_NE(nullptr, taken);
  expected -= sizeOf(*taken);
  EXPECT_EQ(expected, cache.getMemoryUsed());
  EXPECT_EQ(nullptr, cache.getAndDeleteById(2));
  // Removing a missing id throws the out_of_range raised by the map's at().
  EXPECT_EQ("map::at", errorOf([&] { cache.removeById(2); }));
  cache.removeById(1);
  expected -= sizeOf(x);
  EXPECT_EQ(expected, cache.getMemoryUsed());

  // Labels translate to ids; labels the map lacks are dropped.
  cache.setByLabelCopy("gone", x);
  // The counter first rose by sizeOf(x) for "gone". Dropping that unmapped label brings it back,
  // which is why expected is unchanged.
  cache.translateLabelsToIds({{"in", 10}});
  EXPECT_FALSE(cache.hasByLabel("in"));
  EXPECT_TRUE(cache.hasIdReady(10));
  EXPECT_EQ(expected, cache.getMemoryUsed());
}

TEST_P(CacheTest, EncryptTurnsRawValuesIntoCiphertextsAndKeepsTheCount)
{
  CtxtCacheMem cache(he());
  // After encrypt only ids 3 and 5 are held. Id 99 is not listed, and the counter covers just
  // those two.
  cache.setByIdCopy(99, *encrypt(he(), ramp(4, 0)));
  const int top = he().getTopChainIndex();
  cache.setById(5, complexRamp(4, 1), top);
  cache.setById(3, complexRamp(4, 2), top - 1);
  // Id 3 was already given raw values, and the first values are the ones that remain: ramp 2 at
  // top - 1, checked below.
  cache.setById(3, complexRamp(4, 7), top);
  // Raw values are cleartext: no plain save.
  std::ostringstream refused;
  EXPECT_NE(std::string::npos,
            errorOf([&] { cache.save(refused); }).find("raw values"));
  // The refusal happens before anything is written, so the stream stays empty.
  EXPECT_EQ(0, refused.tellp());

  // A value that cannot be encrypted fails the whole call, which changes
  // nothing.
  CtxtCacheMem bad(he());
  bad.setById(1, complexRamp(4, 1), top);
  // A chain index 5 above the top cannot be encrypted.
  bad.setById(2, complexRamp(4, 1), top + 5);
  EXPECT_THROW(bad.encrypt(), std::exception);
  // Both raw values remain and no ciphertext is added, so the failed call changed nothing.
  EXPECT_EQ(2u, bad.getNumRawValues());
  EXPECT_TRUE(bad.getCtxtIdsInMemory().empty());

  cache.encrypt();
  EXPECT_EQ(0u, cache.getNumRawValues());
  EXPECT_EQ((std::vector<uint64_t>{3, 5}), cache.getCtxtIdsInMemory());
  std::shared_ptr<CTile> c;
  cache.getCtxtById(c, 3);
  EXPECT_EQ(top - 1, c->getChainIndex());
  expectNearAll(ramp(4, 2), decrypt(he(), *c));
  std::shared_ptr<CTile> c5;
  cache.getCtxtById(c5, 5);
  EXPECT_EQ(sizeOf(*c) + sizeOf(*c5), cache.getMemoryUsed());

  std::stringstream s;
  cache.save(s);
  // Saveable::load rebuilds the concrete type from the stream. Ids, counter and contents all
  // survive.
  auto loaded = std::dynamic_pointer_cast<CtxtCacheMem>(Saveable::load(he(), s));
  ASSERT_NE(nullptr, loaded);
  EXPECT_EQ(cache.getCtxtIdsInMemory(), loaded->getCtxtIdsInMemory());
  EXPECT_EQ(cache.getMemoryUsed(), loaded->getMemoryUsed());
  loaded->getCtxtById(c, 5);
  expectNearAll(ramp(4, 1), decrypt(he(), *c));
}

// Each parameterized test runs once on a mockup context and once on a SEAL one.
INSTANTIATE_TEST_SUITE_P(Contexts, CacheTest, ::testing::Values("mockup", "seal"));

TEST(CtxtCacheMemTest, MergeAndDebugText)
{
  const HeContext& he = mockupHe();
  CtxtCacheMem a(he), b(he);
  const CTile x = *encrypt(he, ramp(2, 1));
  a.setByIdCopy(1, x);
  a.setByIdCopy(2, x);
  b.setByIdCopy(2, *encrypt(he, ramp(2, 5)));
  b.setByIdCopy(3, x);
  // Merging moves every entry of a into b and leaves a empty. For the shared id 2, b's own value
  // (ramp 5) wins.
  b.merge(a);
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), b.getCtxtIdsInMemory());
  EXPECT_TRUE(a.getCtxtIdsInMemory().empty());
  std::shared_ptr<CTile> two;
  b.getCtxtById(two, 2);
  EXPECT_EQ(5, decrypt(he, *two)[0]);

  std::ostringstream none;
  b.debugPrint("", VERBOSITY_NONE, none);
  std::string line;
  std::istringstream lines(none.str());
  int count = 0;
  while (std::getline(lines, line))
    ++count;
  // The three held ids give three printed lines.
  EXPECT_EQ(3, count);

  // A cache with raw values saves only after an explicit opt-in.
  a.setById(7, complexRamp(2, 1), 1);
  a.setAllowSavingRawValues(true);
  std::stringstream s;
  a.save(s);
  auto loaded = std::dynamic_pointer_cast<CtxtCache>(Saveable::load(he, s));
  EXPECT_EQ(1u, loaded->getNumRawValues());
}

// ---------------------------------------------------------------------------
// Disk cache

class TempDir
{
public:
  // Each instance owns a fresh unique directory and removes it on destruction.
  TempDir() : path(FileUtils::createUniqueTempDir()) {}
  ~TempDir() { FileUtils::removeDir(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }

  const std::string path;
};

/// Counts the reads from disk and can hold every slot busy.
class ProbedDiskCache : public CtxtCacheDisk
{
public:
  using CtxtCacheDisk::CtxtCacheDisk;
  CacheInfo getById(std::shared_ptr<Tile>& out, const uint64_t& id) override
  {
    // Every read through this cache is counted, including reads that the hub starts on behalf of
    // another cache.
    ++reads;
    return CtxtCacheDisk::getById(out, id);
  }
  /// Starts NUM_SLOTS writes while holding the cache mutex, so that none can
  /// finish, and returns the error of one more.
  std::string fillEverySlot(const std::shared_ptr<Tile>& tile)
  {
    // Holding cacheMutex keeps the started writes from finishing, so all NUM_SLOTS stay busy when
    // one more is requested.
    std::lock_guard<std::mutex> lock(cacheMutex);
    for (int i = 0; i < NUM_SLOTS; ++i)
      performWriteToDisk("w" + std::to_string(i), tile, false);
    return errorOf([&] { performWriteToDisk("more", tile, false); });
  }
  // The counter is atomic because hub reads can come from several threads at once.
  std::atomic<int> reads{0};
};

TEST(CtxtCacheDiskTest, WritesNamedFilesInTheBackgroundAndReadsThemBack)
{
  const HeContext& he = sealHe();
  TempDir dir;
  // A name already taken in the directory is skipped.
  std::ofstream(dir.file("tile1")) << "someone else's";
  CtxtCacheDisk cache(he, dir.path);
  const CTile x = *encrypt(he, ramp(4, 1));
  cache.setByIdShare(7, std::make_shared<CTile>(x));
  // The id counts as ready at once while the write runs in the background, and it can already be
  // read back.
  EXPECT_TRUE(cache.hasIdReady(7));
  std::shared_ptr<Tile> early;
  cache.getById(early, 7);
  expectNearAll(ramp(4, 1), decrypt(he, *early));
  cache.setByIdShare(9, std::make_shared<CTile>(*encrypt(he, ramp(4, 2))));
  cache.setByLabelCopy("x", x);
  // The repeated store under id 7 writes no further file, as the missing tile4 below shows.
  cache.setByIdShare(7, std::make_shared<CTile>(x));
  cache.waitAllWritesFinish();
  // The three written stores took tile0, tile2 and tile3, skipping tile1, and each file is
  // readable only by its owner.
  for (const char* name : {"tile0", "tile2", "tile3"}) {
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.file(name).c_str(), &st)) << name;
    EXPECT_EQ(0600u, st.st_mode & 0777);
  }
  std::ifstream other(dir.file("tile1"));
  std::string text;
  std::getline(other, text);
  EXPECT_EQ("someone else's", text);
  EXPECT_FALSE(FileUtils::fileExists(dir.file("tile4")));

  std::shared_ptr<Tile> back;
  // The returned info names the disk as the source of the tile.
  EXPECT_EQ("Disk", cache.getById(back, 9).toString());
  expectNearAll(ramp(4, 2), decrypt(he, *back));
  cache.getById(back, 9);
  // Reading from disk does not keep the tile in memory.
  EXPECT_TRUE(cache.getCtxtIdsInMemory().empty());
  cache.removeById(9);
  EXPECT_TRUE(cache.hasIdReady(9));
  cache.translateLabelsToIds({{"x", 11}});
  EXPECT_TRUE(cache.hasIdReady(11));
  EXPECT_FALSE(cache.hasByLabel("x"));
  // The counter covers tiles held on disk as well.
  EXPECT_GT(cache.getMemoryUsed(), 0);

  // The saved form holds names and the counter; a loaded cache reads only
  // once it is given a directory.
  std::stringstream s;
  cache.save(s);
  auto loaded =
    std::dynamic_pointer_cast<CtxtCacheDisk>(Saveable::load(he, s));
  ASSERT_NE(nullptr, loaded);
  EXPECT_TRUE(loaded->hasIdReady(11));
  // A loaded cache knows its names but has no directory until setDirectory is called.
  EXPECT_NE(std::string::npos,
            errorOf([&] { loaded->getById(back, 11); }).find("no directory"));
  loaded->setDirectory(dir.path);
  loaded->getById(back, 11);
  expectNearAll(ramp(4, 1), decrypt(he, *back));
  loaded->setByIdShare(12, std::make_shared<CTile>(x));
  loaded->waitAllWritesFinish();
  // The saved counter carries over, so the next new file is tile4.
  EXPECT_TRUE(FileUtils::fileExists(dir.file("tile4")));
}

TEST(CtxtCacheDiskTest, FailuresAreReportedAndNeverHang)
{
  const HeContext& he = mockupHe();
  TempDir dir;
  auto x = std::make_shared<CTile>(*encrypt(he, ramp(4, 1)));
  {
    ProbedDiskCache cache(he, dir.path + "/slots");
    // Once the slots are released, the pending writes finish, and waitAllWritesFinish lets them
    // drain before the cache is destroyed.
    EXPECT_EQ("Cannot start another disk access.", cache.fillEverySlot(x));
    cache.waitAllWritesFinish();
  }
  CtxtCacheDisk cache(he, dir.path + "/c");
  cache.setByIdShare(1, x);
  cache.setByIdShare(2, x);
  cache.waitAllWritesFinish();
  std::shared_ptr<Tile> out;
  // Missing and corrupt files, an unknown id.
  std::remove((dir.path + "/c/tile0").c_str());
  EXPECT_NE("", errorOf([&] { cache.getById(out, 1); }));
  std::ofstream(dir.path + "/c/tile1") << "not a tile";
  EXPECT_NE("", errorOf([&] { cache.getById(out, 2); }));
  EXPECT_NE("", errorOf([&] { cache.getById(out, 3); }));
  // A failed read does not leave id 2 marked as being read.
  EXPECT_FALSE(cache.isReadingId(2));

  // A writer that fails frees its slot, leaves no file and no entry, and
  // the next call reports it.
  cache.setByIdShare(4, std::make_shared<MTile>(he));
  EXPECT_NE(std::string::npos,
            errorOf([&] { cache.waitAllWritesFinish(); }).find("tile 4"));
  EXPECT_FALSE(cache.hasIdReady(4));
  EXPECT_FALSE(FileUtils::fileExists(dir.path + "/c/tile2"));
  // The failure is reported once, so a second wait returns quietly.
  cache.waitAllWritesFinish();

  // A directory that disappeared: the store fails at once.
  CtxtCacheDisk gone(he, dir.path + "/gone");
  // The directory is removed after construction, so opening the file fails right inside the store
  // call.
  FileUtils::removeDir(dir.path + "/gone");
  EXPECT_NE(std::string::npos,
            errorOf([&] { gone.setByIdShare(1, x); }).find("Failed to open"));
  EXPECT_FALSE(gone.hasIdReady(1));
  std::ostringstream saved;
  // Saving still works after the failed store.
  gone.save(saved);
}

TEST(CtxtCacheDiskTest, LoadedFileNamesMustBeTileNames)
{
  struct Case
  {
    std::string name;
    bool accepted;
  };
  // Only "tile" followed by one or more digits is accepted, leading zeros included. Paths, a bare
  // "tile" and trailing letters are rejected.
  const std::vector<Case> cases = {{"../x", false}, {"/etc/passwd", false},
                                   {"tile", false}, {"tile12a", false},
                                   {"tile007", true}, {"tile12", true}};
  const HeContext& he = mockupHe();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.accepted, CtxtCacheDisk::isTileFileName(c.name));
    std::ostringstream body;
    // A hand-written saved form that pairs id 5 with the candidate name, fed straight to loadImpl.
    BinIoUtils::writeSizeT(body, 0);
    BinIoUtils::writeSizeT(body, 1);
    BinIoUtils::writeUint64(body, 5);
    BinIoUtils::writeString(body, c.name);
    BinIoUtils::writeSizeT(body, 0);
    BinIoUtils::writeUint64(body, 1);
    CtxtCacheDisk cache(he);
    std::istringstream in(body.str());
    if (c.accepted) {
      cache.loadImpl(in);
      EXPECT_TRUE(cache.hasIdReady(5));
    } else {
      // A rejected name throws and leaves id 5 unregistered.
      EXPECT_THROW(cache.loadImpl(in), std::runtime_error);
      EXPECT_FALSE(cache.hasIdReady(5));
    }
  }
}

// ---------------------------------------------------------------------------
// Hub

TEST(CacheHubTest, BringsAMissingIdFromDiskOnceForManyReaders)
{
  const HeContext& he = mockupHe();
  TempDir dir;
  CtxtCacheMem mem(he);
  ProbedDiskCache disk(he, dir.path);
  CacheHub hub;
  EXPECT_EQ("CacheHub::registerCache - given cache is nullptr.",
            errorOf([&] { hub.registerCache(nullptr); }));
  hub.registerCache(&disk);
  hub.registerCache(&mem);
  CtxtCacheMem second(he);
  // The hub holds at most one cache per type, so a second CtxtCacheMem is refused.
  EXPECT_EQ("CacheHub::registerCache - cache of type CtxtCacheMem already set.",
            errorOf([&] { hub.registerCache(&second); }));

  disk.setByIdShare(5, encrypt(he, ramp(4, 3)));
  disk.waitAllWritesFinish();
  CtxtCache* source = nullptr;
  // Id 6 is in no cache, so the cost is NO_SOURCE and the source pointer stays null.
  EXPECT_EQ(CacheHub::NO_SOURCE, hub.getCost(6, CtxtCache::CACHE_RAM, &source));
  EXPECT_EQ(nullptr, source);
  // Id 5 exists only on disk, so bringing it into RAM costs 100 with the disk cache as its source.
  EXPECT_EQ(100, hub.getCost(5, CtxtCache::CACHE_RAM, &source));
  EXPECT_EQ(&disk, source);

  std::vector<std::shared_ptr<Tile>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { mem.getById(got[t], 5); });
  for (auto& t : threads)
    t.join();
  // A single disk read serves all eight readers, and each one receives the same shared tile.
  EXPECT_EQ(1, disk.reads.load());
  for (const auto& g : got)
    EXPECT_EQ(got[0], g);
  expectNearAll(ramp(4, 3), decrypt(he, *got[0]));
  EXPECT_NE(std::string::npos,
            errorOf([&] { mem.getById(got[0], 6); }).find("ID: 6"));

  mem.setById(8, complexRamp(4, 1), 1);
  // Unencrypted raw values keep the hub from reporting all caches ready.
  EXPECT_THROW(hub.verifyAllCachesReady(), std::runtime_error);
  mem.encrypt();
  hub.verifyAllCachesReady();
}

TEST(CacheHubTest, CacheNodeWithoutADiskCacheKeepsTheValue)
{
  const HeContext& he = mockupHe();
  CtxtCacheMem mem(he);
  CacheHub hub;
  hub.registerCache(&mem);
  mem.setByIdCopy(1, *encrypt(he, ramp(2, 1)));
  // Without a disk cache the node cannot be moved, and id 1 stays in memory.
  EXPECT_EQ("CacheHub::cacheNode - disk cache is not set.",
            errorOf([&] { hub.cacheNode(1, &mem); }));
  EXPECT_TRUE(mem.hasIdReady(1));
  // An id the cache does not hold passes without an error.
  hub.cacheNode(2, &mem);

  TempDir dir;
  CtxtCacheDisk disk(he, dir.path);
  hub.registerCache(&disk);
  // With a disk cache registered, id 1 leaves memory and is handed to disk.
  hub.cacheNode(1, &mem);
  EXPECT_FALSE(mem.hasIdReady(1));
  EXPECT_TRUE(disk.hasIdReady(1));
  // Pending writes are drained before the caches are unregistered.
  disk.waitAllWritesFinish();
  hub.removeCache(&disk);
  hub.removeCache(&mem);
}

} // namespace
