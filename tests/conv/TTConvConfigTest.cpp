/*
 * Tests TTConvConfig, the settings of the interleaved convolution. It covers the default dimension
 * roles, the filter and bias shapes and output sizes derived by finalize, the error messages of
 * finalize and of the stride setters, the physical-padding and mask decisions, the split of
 * dimensions for internal strides, binary save and load, and the slot masks built by
 * TTInterleavedTileMask. Most tests start from config(), change one setting, and call finalize
 * before reading derived fields, since the shapes and output sizes are set only there.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ConvTestUtils.h"
#include "math/TTConvConfig.h"
#include "math/TTInterleavedTileMask.h"

using namespace tilecrypt;
using namespace tilecrypt::convtest;

namespace {

/// [channels 2/2, rows 5/4 interleaved, cols 5/4 interleaved, filters *4/4]:
/// 64 slots, 3 unused slots in each image dimension.
TTShape imageShape()
{
  // Five rows in an interleaved tile of 4 need two tiles, that is 8 positions, which is where the
  // 3 unused slots come from.
  return shapeOf(
    {TTDim(2, 2), interleaved(5, 4), interleaved(5, 4), duplicated(2)});
}

// Only exceptions of type E are caught; any other type propagates and fails the test. The sentinel
// text distinguishes a missing throw from an empty message.
template <typename E>
std::string messageOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

class TTConvConfigTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mockup(64);

  // Defaults to 3 x 3 filters, two filters and a bias. setDefaultDims(true) also turns on summing
  // over channels.
  TTConvConfig config(int filter = 3, int numFilters = 2, bool bias = true)
  {
    TTConvConfig c(*he, imageShape(), filter, filter, numFilters, bias);
    c.setDefaultDims(true);
    return c;
  }
};

} // namespace

TEST_F(TTConvConfigTest, DefaultDimsAndRoles)
{
  TTConvConfig c = config();
  // With true, dimension 0 holds the channels, 1 and 2 the image and 3 the filters; false swaps
  // the filters and channels between dimensions 0 and 3.
  EXPECT_EQ(c.imageDims[0].dim, 1);
  EXPECT_EQ(c.imageDims[1].dim, 2);
  EXPECT_EQ(c.filtersDim, 3);
  EXPECT_EQ(c.channelDims, std::vector<int>{0});
  EXPECT_TRUE(c.sumOverChannels);
  c.setDefaultDims(false);
  EXPECT_EQ(c.filtersDim, 0);
  EXPECT_EQ(c.channelDims, std::vector<int>{3});
  // Dimension 5, beyond the four roles, counts as batch, while dimension 0, now the filters, does
  // not.
  EXPECT_TRUE(c.isBatchDim(5));
  EXPECT_FALSE(c.isBatchDim(0));
  EXPECT_TRUE(c.isImageDim(2));
}

TEST_F(TTConvConfigTest, FilterAndBiasShapes)
{
  TTConvConfig c = config();
  // filterShape and biasShape are empty until finalize runs.
  c.finalize();
  ASSERT_TRUE(c.filterShape.has_value());
  const TTShape& f = *c.filterShape;
  // Six dimensions: the two 3 / 1 filter axes, the input channel dimension unchanged, the two
  // image dimensions reduced to size 1, and the filters.
  ASSERT_EQ(f.getNumDims(), 6);
  EXPECT_EQ(f.getDim(0), TTDim(3, 1));
  EXPECT_EQ(f.getDim(1), TTDim(3, 1));
  EXPECT_EQ(f.getDim(2), imageShape().getDim(0));
  TTDim image(1, 4, 4);
  image.setInterleaved(true, 1);
  EXPECT_EQ(f.getDim(3), image);
  EXPECT_EQ(f.getDim(4), image);
  EXPECT_EQ(f.getDim(5), TTDim(2, 2));
  ASSERT_TRUE(c.biasShape.has_value());
  const TTShape& b = *c.biasShape;
  ASSERT_EQ(b.getNumDims(), 4);
  EXPECT_EQ(b.getDim(0), TTDim(1, 2, 2));
  EXPECT_EQ(b.getDim(1), image);
  EXPECT_EQ(b.getDim(3), TTDim(2, 2));
  // Without padding, the output size is 5 - 3 + 1 = 3.
  EXPECT_EQ(c.imageDims[0].outputSize, 3);
  EXPECT_EQ(c.imageDims[0].rotateOffset, 4 * 2);
}

TEST_F(TTConvConfigTest, FinalizeErrors)
{
  // Each case changes one setting of a valid config. finalize must then throw a message that
  // contains the given text; matching a substring allows extra detail in the message.
  struct Case
  {
    std::string name;
    std::function<void(TTConvConfig&)> change;
    std::string message;
  };
  const std::vector<Case> table = {
    {"repeated dim", [](TTConvConfig& c) { c.setDims(1, 2, 3, {1}); },
     "In the configured dimensions this dimension appears more than once: 1"},
    {"padding as large as the filter",
     [](TTConvConfig& c) { c.setPadding(Padding2d(0, 3, 0, 0)); },
     "Padding is larger or equal the filter size."},
    {"bias without filters",
     [](TTConvConfig& c) {
       // The bias stays on from config() while the filter count becomes 0.
       c.numFilters = 0;
       c.setSumOverChannels(false);
     },
     "Can't supply bias without filters"},
    {"on the fly without lazy mode",
     [](TTConvConfig& c) { c.setEncodeOnTheFly(true); },
     "Cannot encode-on-the fly when lazy-mode is off"},
    {"image dims unset", [](TTConvConfig& c) { c.setDims(-1, 2, 3, {0}); },
     "Input image dimensions not set"},
    {"internal stride not dividing the tile",
     [](TTConvConfig& c) { c.setInternalStrides(3, 1); },
     "Internal stride 3 must divide the tile size 4"},
    {"summing without channels", [](TTConvConfig& c) { c.setDims(1, 2, 3, {}); },
     "sumOverChannels is true, but no channel dimensions specified"},
  };
  for (const Case& t : table) {
    TTConvConfig c = config();
    t.change(c);
    // Catching the std::exception base accepts any exception type that finalize throws.
    std::string msg = messageOf<std::exception>([&] { c.finalize(); });
    EXPECT_NE(msg.find(t.message), std::string::npos)
      << t.name << ": " << msg;
  }
  // setStrides and setInternalStrides check their values at once, without waiting for finalize.
  EXPECT_EQ(messageOf<std::invalid_argument>(
              [&] { config().setStrides(0, 2); }),
            "Invalid strides 0,2");
  EXPECT_EQ(messageOf<std::invalid_argument>(
              [&] { config().setInternalStrides(-1, 1); }),
            "Invalid strides -1,1");
}

TEST_F(TTConvConfigTest, PhysicalPaddingAndMasks)
{
  TTConvConfig c = config();
  std::string reason;
  // Each image dimension has 3 unused slots, so padding of up to 3 per side fits physically, while
  // 4 does not.
  EXPECT_TRUE(TTConvConfig::supportsPhysicalPadding(imageShape(),
                                                    Padding2d(), 1, 2, true,
                                                    reason));
  EXPECT_TRUE(TTConvConfig::supportsPhysicalPadding(
    imageShape(), Padding2d(3, 3, 3, 3), 1, 2, true, reason));
  EXPECT_FALSE(TTConvConfig::supportsPhysicalPadding(
    imageShape(), Padding2d(0, 0, 4, 0), 1, 2, true, reason));
  // rfind with position 0 checks that reason starts with the given text.
  EXPECT_EQ(reason.rfind("In dimension X : Filter requires padding of 4 while "
                         "input supports only padding of 3",
                         0),
            0u)
    << reason;

  // With the unused slots of dimension 1 marked unknown, no padding still works, but padding of 1
  // is refused.
  TTShape unknown = imageShape();
  unknown.getDim(1).setAreUnusedSlotsUnknown(true);
  EXPECT_TRUE(TTConvConfig::supportsPhysicalPadding(unknown, Padding2d(), 1, 2));
  EXPECT_FALSE(TTConvConfig::supportsPhysicalPadding(
    unknown, Padding2d(1, 0, 0, 0), 1, 2));

  // Padding over known unused slots needs no mask, padding over unknown slots does, no padding
  // needs none, and an internal stride of 2 needs masks.
  c.setPadding(Padding2d(1, 1, 1, 1));
  EXPECT_FALSE(c.needMasks(imageShape()));
  EXPECT_TRUE(c.needMasks(unknown));
  c.setPadding(Padding2d());
  EXPECT_FALSE(c.needMasks(unknown));
  c.setInternalStrides(2, 1);
  EXPECT_TRUE(c.needMasks(imageShape()));
}

TEST_F(TTConvConfigTest, OutputDimensions)
{
  TTConvConfig c = config();
  // Padding 1 on each side keeps the image size: 5 + 2 - 3 + 1 = 5.
  c.setPadding(Padding2d(1, 1, 1, 1));
  c.finalize();
  const TTShape out = c.computeOutputDimensions(imageShape());
  EXPECT_EQ(out.getDim(1).getOriginalSize(), 5);
  EXPECT_EQ(out.getDim(3), TTDim(2, 2));
  // The channels are summed afterwards: the dimension spans its tile.
  EXPECT_EQ(out.getDim(0).getOriginalSize(), 2);

  // Padding 2 on two sides gives 5 + 4 - 3 + 1 = 7, more than the 5 input values, and is refused.
  TTConvConfig grow(*he, imageShape(), 3, 3, 2, false);
  grow.setDefaultDims(true).setPadding(Padding2d(0, 0, 2, 2));
  grow.finalize();
  EXPECT_NE(messageOf<std::invalid_argument>(
              [&] { grow.computeOutputDimensions(imageShape()); })
              .find("is causing image size to increase from 5 to 7"),
            std::string::npos);

  // A filters dimension that is not duplicated cannot hold two filters.
  TTShape notDup = imageShape();
  // Replaces the duplicated filters dimension with a plain one of size 1 in a tile of 2.
  notDup.getDim(3) = TTDim(1, 2);
  EXPECT_EQ(messageOf<std::invalid_argument>(
              [&] { c.computeOutputDimensions(notDup); }),
            "Filter dimension must be fully duplicated to handle multiple "
            "filters");
}

TEST_F(TTConvConfigTest, SplitShapeForInternalStrides)
{
  TTConvConfig c = config();
  c.finalize();
  TTShape s = imageShape();
  // Without internal strides the map is the identity and the shape is not changed.
  auto identity = c.splitShapeDueToInternalStrides(s);
  EXPECT_EQ(s, imageShape());
  EXPECT_EQ(identity, (std::map<int, int>{{0, 0}, {1, 1}, {2, 2}, {3, 3}}));

  TTConvConfig strided = config();
  strided.setInternalStrides(2, 1);
  strided.finalize();
  TTShape t = imageShape();
  // Each image dimension is followed by a new one, so old dimension 2 moves to 3 and old dimension
  // 3 moves to 5. The new dimensions have tile sizes 2 and 1 in this case, the row tile shrinks,
  // and the total stays at 64 slots.
  auto map = strided.splitShapeDueToInternalStrides(t);
  EXPECT_EQ(map, (std::map<int, int>{{0, 0}, {1, 1}, {2, 3}, {3, 5}}));
  ASSERT_EQ(t.getNumDims(), 6);
  EXPECT_EQ(t.getDim(2).getTileSize(), 2);
  EXPECT_EQ(t.getDim(4).getTileSize(), 1);
  EXPECT_EQ(t.getNumSlotsInTile(), 64);
}

TEST_F(TTConvConfigTest, SaveLoadRoundTrip)
{
  TTConvConfig c = config();
  c.setPadding(Padding2d(1, 0, 2, 1))
    .setStrides(1, 2)
    .setChainIndices(5, 4)
    .setLazyMode(LAZY_ENCODING, "f.bin", "b.bin");
  c.finalize();
  std::stringstream s;
  // save returns the byte count written, which load must return when it reads the same stream.
  const std::streamoff written = c.save(s);
  TTConvConfig loaded(*he);
  EXPECT_EQ(loaded.load(s), written);
  EXPECT_EQ(loaded.inputShape, c.inputShape);
  EXPECT_EQ(loaded.filterShape, c.filterShape);
  EXPECT_EQ(loaded.biasShape, c.biasShape);
  // The column stride set by setStrides(1, 2) is stored as the stride of image dimension 1.
  EXPECT_EQ(loaded.imageDims[1].stride, 2);
  EXPECT_EQ(loaded.imageDims[0].outputSize, c.imageDims[0].outputSize);
  EXPECT_EQ(loaded.padding, c.padding);
  EXPECT_EQ(loaded.filtersChainIndex, 5);
  EXPECT_EQ(loaded.lazyMode, LAZY_ENCODING);
  EXPECT_EQ(loaded.biasesLazyLoadFile, "b.bin");

  // A truncated stream leaves the object as it was.
  std::string bytes = s.str();
  std::stringstream cut(bytes.substr(0, bytes.size() / 2));
  EXPECT_ANY_THROW(loaded.load(cut));
  // The value 5 comes from the successful load above.
  EXPECT_EQ(loaded.filtersChainIndex, 5);
}

TEST_F(TTConvConfigTest, TileMask)
{
  // [1/1, rows 8/4 interleaved over 2 tiles, cols 16/16]: slot s of a tile
  // holds in-tile row s / 16 and column s % 16; tile 0 holds the even rows.
  const TTShape in =
    shapeOf({TTDim(1, 1), interleaved(8, 4), interleaved(16, 16)});
  // No filters, no filters dimension (-1) and no channel summing, so only the image dimensions
  // shape the masks.
  TTConvConfig c(*he, in, 3, 3, 0, false);
  c.setDims(1, 2, -1, {0}).setSumOverChannels(false);
  c.finalize();
  TTInterleavedTileMask mask(c);
  mask.init(in);
  std::vector<int> m;
  // genMask returns false when no mask is needed, and it still fills m with ones.
  EXPECT_FALSE(mask.genMask(m, 0, 0, 0));
  EXPECT_EQ(m, std::vector<int>(64, 1));

  // Offset -1 in dimension 0: output row 0 would read row -1.
  EXPECT_TRUE(mask.genMask(m, -1, 0, 0));
  for (int s = 0; s < 64; ++s)
    EXPECT_EQ(m[s], s / 16 == 0 ? 0 : 1) << s;
  // For tile 1, which holds the odd rows 1, 3, 5 and 7, offset -1 reads rows 0 to 6, all inside
  // the image, so no mask is needed.
  EXPECT_FALSE(mask.genMask(m, -1, 0, 1));

  // Offset +1 in dimension 1: column 15 would read column 16.
  EXPECT_TRUE(mask.genMask(m, 0, 1, 1));
  for (int s = 0; s < 64; ++s)
    EXPECT_EQ(m[s], s % 16 == 15 ? 0 : 1) << s;

  // Internal stride 2 in dimension 0: the odd rows (tile 1) get 0.
  TTConvConfig strided(*he, in, 3, 3, 0, false);
  strided.setDims(1, 2, -1, {0}).setSumOverChannels(false).setInternalStrides(
    2, 1);
  strided.finalize();
  TTInterleavedTileMask smask(strided);
  smask.init(in);
  // Tile 0, which holds the even rows, is kept whole; tile 1 is zeroed entirely.
  EXPECT_FALSE(smask.genMask(m, 0, 0, 0));
  EXPECT_TRUE(smask.genMask(m, 0, 0, 1));
  EXPECT_EQ(m, std::vector<int>(64, 0));

  std::ostringstream none;
  // VERBOSITY_NONE writes nothing to the stream.
  mask.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_TRUE(none.str().empty());
}
