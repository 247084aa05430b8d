/*
 * Tests the shared tile tensor services through TestTileTensor on a mockup context: mapping tile
 * indices to flat indices, packed-state checks and printed info, shape reinterpretation, saving
 * and loading the base fields, and counted fake lazy saves. SetUp initializes the context before
 * each test. The packed helper encodes 1.0 into every tile and marks the tensor packed, which most
 * services require. Loading is expected to be all or nothing: a refused stream leaves shape, lazy
 * mode and lazy-load file as they were.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "TestTileTensor.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

using namespace tilecrypt;

namespace {

TTShape shape(std::initializer_list<int> tiles, std::initializer_list<int> sizes)
{
  TTShape s(tiles);
  s.setOriginalSizes(sizes);
  return s;
}

template <typename F>
void expectThrowMessage(F&& f, const std::string& message)
{
  // If f returns normally, FAIL records a fatal failure and returns from this helper; exceptions
  // not derived from std::exception are not caught here.
  try {
    f();
    FAIL() << "expected an exception with: " << message;
  } catch (const std::exception& e) {
    EXPECT_EQ(message, e.what());
  }
}

class TileTensorTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    he.init(HeConfigRequirement::insecure(32, 3, 40, 10));
  }

  /// A packed tensor whose every tile is encoded.
  TestTileTensor packed(const TTShape& s)
  {
    TestTileTensor t(he, s);
    Encoder enc(he);
    for (int i = 0; i < s.getNumUsedTiles(); ++i)
      enc.encode(dynamic_cast<PTile&>(t.getTileByFlatIndexImpl(i)), 1.0);
    t.setPacked(true);
    return t;
  }

  MockupContext he;
};

} // namespace

TEST_F(TileTensorTest, FlatTileIndexes)
{
  // Original sizes 5, 2, 2 fit in one tile per dimension, so only index 0 is legal, and a single
  // index may address this order-3 tensor because its other dimensions are trivial.
  const TestTileTensor a = packed(shape({8, 2, 2}, {5, 2, 2}));
  EXPECT_EQ(0, a.tileIndsToFlatInd({0}));
  EXPECT_EQ(0, a.tileIndsToFlatInd({0, 0, 0}));
  expectThrowMessage([&] { a.tileIndsToFlatInd({1}); },
                     "Accessing order 1 tensor with illegal tile index 1");
  expectThrowMessage([&] { a.tileIndsToFlatInd({0, 0, 0, 0}); },
                     "Accessing a tensor with too many indices: 4");

  const TestTileTensor b = packed(shape({4, 8}, {10, 15}));
  // Sizes 10 and 15 over tiles 4 and 8 give 3 by 2 external tiles and strides [1, 3], so {2, 1} is
  // 2*1 + 1*3 = 5.
  EXPECT_EQ(5, b.tileIndsToFlatInd({2, 1}));
  EXPECT_EQ(&b.getTileAt({2, 1}), &b.getTileByFlatIndex(5));
  expectThrowMessage([&] { b.tileIndsToFlatInd({2}); },
                     "Accessing a tensor with 1 indices, but the tensor has "
                     "additional non-trivial dimensions");
  expectThrowMessage([&] { b.tileIndsToFlatInd({3, 0}); },
                     "Accessing a tensor with illegal tile index 3");

  TensorIterator it = b.getExternalIterator();
  int count = 0;
  // The iterator visits all 3 * 2 positions, and its running position must equal the flat index
  // computed from its indices.
  do {
    EXPECT_EQ(it.getPos(), b.tileIndsToFlatInd(it.getIndices()));
    ++count;
  } while (it.next());
  EXPECT_EQ(6, count);
}

TEST_F(TileTensorTest, PackedStateInfoAndMemory)
{
  TestTileTensor t(he, shape({8, 4}, {5, 3}));
  expectThrowMessage([&] { t.getNumUsedTiles(); },
                     "This tile tensor has not been packed");
  EXPECT_EQ(-1, t.getEstimatedMemoryUsageBytes());

  // Lazy loading with a chain index makes the unpacked tensor sleep; the tile count is then
  // answered from the shape, one tile for [5/8, 3/4].
  t.setLazyMode(LAZY_LOADING);
  t.setLazyChainIndex(2);
  EXPECT_TRUE(t.isSleeping());
  EXPECT_EQ(1, t.getNumUsedTiles());
  std::ostringstream sleeping;
  t.printInfo("w", sleeping);
  EXPECT_EQ(0u, sleeping.str().find("w: [P] [sleep] [5/8, 3/4] tiles=1 ci=2 "
                                    "memory="));
  EXPECT_NE(std::string::npos, sleeping.str().find(" GB[not packed]\n"));

  const TestTileTensor p = packed(shape({8, 4}, {5, 3}));
  std::ostringstream info;
  // Text already in the stream shows that an empty title adds no separator before the flags.
  info << 3.14159;
  p.printInfo("", info);
  const std::string line = info.str();
  EXPECT_EQ(0u, line.find("3.14159[P] [5/8, 3/4] tiles=1 ci="));
  EXPECT_NE(std::string::npos, line.find(" GB dev=CPU\n"));
  info.str("");
  info << 2.71828; // the stream's format is restored
  EXPECT_EQ("2.71828", info.str());
  // With a single used tile, the tensor's estimate equals that tile's own estimate.
  EXPECT_EQ(p.tile(0).getEstimatedMemoryUsageBytes(),
            p.getEstimatedMemoryUsageBytes());

  std::ostringstream none;
  TileTensor::printTtInfo(nullptr, "x", none);
  EXPECT_EQ("x:  not initialized\n", none.str());
}

TEST_F(TileTensorTest, ReinterpretAndUnknownDims)
{
  // The dimension is marked with '?' and given original size 7 instead of 8; a dimension index
  // outside the two dimensions throws.
  TestTileTensor t = packed(shape({8, 4}, {8, 3}));
  t.reinterpretOriginalSize(0, 7);
  EXPECT_EQ("[7?/8, 3/4]", t.getShape().toString(VERBOSITY_REGULAR));
  expectThrowMessage([&] { t.reinterpretOriginalSize(2, 1); },
                     "Given dim 2 doesn't exists");
  t.setDimUnknown(1);
  EXPECT_EQ("[7?/8, 3?/4]", t.getShape().toString(VERBOSITY_REGULAR));
  EXPECT_THROW(t.setDimUnknown(2), std::invalid_argument);
}

TEST_F(TileTensorTest, SavedBaseFields)
{
  TestTileTensor empty(he, TTShape());
  std::stringstream ss;
  empty.saveImpl(ss);
  // Pins the saved size of the base fields for an empty shape, so any change to that layout fails
  // here.
  EXPECT_EQ(19, static_cast<int>(ss.str().size()));

  TestTileTensor t = packed(shape({8, 4}, {5, 3}));
  t.setLazyMode(LAZY_LOADING);
  t.setLazyChainIndex(1);
  t.setLazyLoadFile("weights/layer1.bin");
  std::stringstream out;
  t.saveImpl(out);
  TestTileTensor loaded(he, TTShape());
  loaded.loadImpl(out);
  EXPECT_EQ(t.getShape(), loaded.getShape());
  EXPECT_FALSE(loaded.isSleeping()); // packed
  EXPECT_EQ(LAZY_LOADING, loaded.getLazyMode());
  EXPECT_EQ(1, loaded.getLazyChainIndex());
  EXPECT_EQ("weights/layer1.bin", loaded.getLazyLoadFile());
}

TEST_F(TileTensorTest, LoadRefusesCorruptFieldsAndUnsafeLazyLoadFiles)
{
  // Builds a stream in the order loadImpl reads: shape, packed flag, lazy mode, chain index,
  // lazy-load file.
  auto body = [](int lazyMode, int chainIndex, const std::string& file) {
    std::stringstream ss;
    shape({8, 4}, {5, 3}).save(ss);
    BinIoUtils::writeBool(ss, false);
    BinIoUtils::writeInt32(ss, lazyMode);
    BinIoUtils::writeInt32(ss, chainIndex);
    BinIoUtils::writeString(ss, file);
    return ss.str();
  };
  TestTileTensor setHere(he, TTShape());
  // Setting this absolute path on another tensor makes exactly that path loadable below, while its
  // sibling w1.bin in the same directory stays refused.
  setHere.setLazyLoadFile("/var/tmp/model/w0.bin");

  // Refused in order: lazy modes 3 and -1, chain index -2, absolute paths not set earlier, names
  // escaping through '..' components, a 10240-character name and a stream cut at 40 bytes.
  const std::string refused[] = {
    body(3, -1, ""),
    body(-1, -1, ""),
    body(2, -2, ""),
    body(2, 0, "/etc/passwd"),
    body(2, 0, "../outside.bin"),
    body(2, 0, "weights/../../outside.bin"),
    body(2, 0, "/var/tmp/model/w1.bin"),
    body(2, 0, std::string(10240, 'a')),
    body(2, 0, "").substr(0, 40), // truncated
  };
  for (const std::string& b : refused) {
    TestTileTensor t(he, shape({2}, {2}));
    std::stringstream ss(b);
    EXPECT_THROW(t.loadImpl(ss), std::runtime_error);
    EXPECT_EQ(shape({2}, {2}), t.getShape());
    EXPECT_EQ(NONE, t.getLazyMode());
    EXPECT_EQ("", t.getLazyLoadFile());
  }

  // In w..bin the two dots sit inside a file name, unlike the refused '../' components.
  const std::string accepted[] = {"", "w.bin", "./out/w..bin", "a/b/c.bin",
                                  "/var/tmp/model/w0.bin"};
  for (const std::string& file : accepted) {
    TestTileTensor t(he, TTShape());
    std::stringstream ss(body(2, 0, file));
    EXPECT_NO_THROW(t.loadImpl(ss)) << file;
    EXPECT_EQ(file, t.getLazyLoadFile());
  }
}

TEST_F(TileTensorTest, FakeLazySaveAndLoadAreCounted)
{
  TestTileTensor t = packed(shape({8, 4}, {10, 3}));
  t.setLazyMode(LAZY_LOADING);
  t.setLazyChainIndex(3);
  EXPECT_THROW(t.fakeSaveToFile(), assert_error); // not a data-less context

  // fakeSaveToFile needs traits marked debug-empty; imitating such traits on the mockup context
  // lets it run.
  HeTraits traits = he.getTraits();
  traits.setIsDebugEmpty(true);
  he.imitateTraits(traits);
  he.startOperationCountTrack();
  t.fakeSaveToFile();
  EXPECT_TRUE(t.isSleeping());
  EXPECT_THROW(t.fakeSaveToFile(), assert_error);
  t.fakeLoadFromFile();
  EXPECT_FALSE(t.isSleeping());
  const RunStats& stats = *he.getRunStats();
  // Sizes 10 and 3 over tiles 8 and 4 give 2 by 1 tiles, matching the two counted saves and loads
  // at chain index 3; this plaintext tensor records no ciphertext saves.
  EXPECT_EQ(2, stats.getOperationCount(RunStats::P_SAVE, 3));
  EXPECT_EQ(2, stats.getOperationCount(RunStats::P_LOAD, 3));
  EXPECT_EQ(0, stats.getOperationCount(RunStats::C_SAVE));
  he.stopOperationCountTrack();
}
