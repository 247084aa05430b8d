// Network data shapes and the network configuration.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ai/AiTestUtils.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/NnDataShape.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

using namespace tilecrypt;

TEST(NnDataShapeTest, ValidationAndRoles)
{
  // A shape needs at least two dimensions.
  EXPECT_EQ(errorOf([] { NnDataShape({0}, true, false); }),
            "NN data shape must be at least 2D");
  // With the third argument false the batch dimension must hold 0, so {3, 4} is refused.
  EXPECT_EQ(errorOf([] { NnDataShape({3, 4}, true, false); }),
            "NN data shape batch dim must be of size 0 (representing no "
            "size), 3 given");
  // With the third argument false a zero size outside the batch is refused, and with it true a
  // batch size of 0 is refused; {2, 4} with true is accepted.
  EXPECT_THROW(NnDataShape({0, 0}, true, false), assert_error);
  EXPECT_THROW(NnDataShape({0, 4}, true, true), assert_error);
  EXPECT_NO_THROW(NnDataShape({2, 4}, true, true));

  struct Case
  {
    std::vector<int> sizes;
    bool channelsLast;
    int height, width, channels; // -1: none
  };
  // Roles follow the order and the channels-last flag. Two dimensions have only height 1. Three
  // have height 1 and width 2. Four with channels last have 1, 2, 3, and four with channels first
  // have channels 1, height 2, width 3. Five dimensions have no role.
  const std::vector<Case> cases = {
    {{0, 5}, true, 1, -1, -1},
    {{0, 5, 6}, false, 1, 2, -1},
    {{0, 5, 6, 3}, true, 1, 2, 3},
    {{0, 3, 5, 6}, false, 2, 3, 1},
    {{0, 2, 2, 2, 2}, true, -1, -1, -1},
  };
  for (const Case& c : cases) {
    NnDataShape s(c.sizes, c.channelsLast, false);
    const std::string text = s.toString(VERBOSITY_REGULAR);
    // An expected -1 means the getter must throw a message naming the role and the printed shape.
    auto check = [&](int expected, auto get, const std::string& what) {
      if (expected >= 0)
        EXPECT_EQ(get(), expected) << what << " " << text;
      else
        EXPECT_EQ(errorOf(get), "No " + what + " dimension in shape " + text);
    };
    check(c.height, [&] { return s.getHeightDim(); }, "height");
    check(c.width, [&] { return s.getWidthDim(); }, "width");
    check(c.channels, [&] { return s.getChannelsDim(); }, "channels");
  }
  NnDataShape image({0, 28, 28, 1}, true, false);
  EXPECT_EQ(image.toString(VERBOSITY_REGULAR),
            "[batch,28,28,1] (channels last: true)");
  // The batch size 0 is replaced by 2 in the returned sizes; a fixed batch size 5 is kept, as
  // shown below.
  EXPECT_EQ(image.getDimSizesWithNonDegenerateBatchSize(),
            (std::vector<int>{2, 28, 28, 1}));
  // A batch size of 0 is left out of the product, so {0, 3, 4} holds 12 elements, while the fixed
  // {5, 3, 4} holds 60.
  EXPECT_EQ(NnDataShape({0, 3, 4}, true, false).getNumElements(), 12u);
  NnDataShape fixed({5, 3, 4}, true, true);
  EXPECT_EQ(fixed.getNumElements(), 60u);
  EXPECT_EQ(fixed.getDimSizesWithNonDegenerateBatchSize(),
            (std::vector<int>{5, 3, 4}));
  EXPECT_EQ(fixed.toString(VERBOSITY_REGULAR), "[5,3,4] (channels last: true)");
  // A shape with a fixed batch size refuses a substitute batch size.
  EXPECT_THROW(fixed.getDimSizesWithBatchSize(3), assert_error);
  // A fixed batch size can be changed, but a shape whose batch size is 0 refuses 7. Dimension 4 is
  // out of range for a four-dimensional shape.
  fixed.setDimSize(0, 7);
  EXPECT_EQ(fixed.getDimSize(0), 7);
  image.setDimSize(0, 0);
  EXPECT_THROW(image.setDimSize(0, 7), std::runtime_error);
  EXPECT_THROW(image.setDimSize(4, 1), std::out_of_range);
  image.setNumChannels(3);
  EXPECT_EQ(image.getNumChannels(), 3);
  // The shapes differ only in the channels-last flag, which equality also compares.
  EXPECT_NE(image, NnDataShape({0, 28, 28, 3}, false, false));
  // The copy keeps the channels-last and batch flags and takes only the new sizes.
  EXPECT_EQ(image.copyWithNewDimSizes({0, 9}),
            NnDataShape({0, 9}, true, false));
}

TEST(NnDataShapeTest, SaveAndLoad)
{
  for (const NnDataShape& s :
       {NnDataShape(), NnDataShape({0, 28, 28, 1}, false, false),
        NnDataShape({4, 3}, true, true)}) {
    std::ostringstream out;
    s.save(out);
    // loaded starts with a different shape, so the equality proves load overwrote every field.
    NnDataShape loaded({0, 1}, true, false);
    std::istringstream in(out.str());
    loaded.load(in);
    EXPECT_EQ(loaded, s);
  }
  // A stored shape that the checking constructor refuses changes nothing.
  for (const std::vector<int>& bad :
       std::vector<std::vector<int>>{{3, 4}, {0}, {0, -2}}) {
    std::ostringstream out;
    // The form is written by hand as a size vector followed by two flags, so that sizes the
    // constructor refuses can be stored.
    BinIoUtils::writeDimIntVector(out, bad);
    BinIoUtils::writeBool(out, true);
    BinIoUtils::writeBool(out, false);
    NnDataShape target({0, 5}, true, false);
    std::istringstream in(out.str());
    EXPECT_THROW(target.load(in), std::runtime_error);
    // A refused form leaves the target as it was.
    EXPECT_EQ(target, NnDataShape({0, 5}, true, false));
  }
}

TEST(NeuralNetConfigTest, SaveAndLoad)
{
  NeuralNetConfig config;
  std::ostringstream out;
  // The default configuration saves 15 bytes; setting both optionals raises it to 20.
  EXPECT_EQ(config.save(out), 15);
  config.setNormalizePolyActivation(true);
  config.setPolyActivationEvalType(MIN_DEPTH);
  config.setOverflowMargin(0.25);
  config.fitMode = true;
  std::ostringstream full;
  EXPECT_EQ(config.save(full), 20);
  NeuralNetConfig loaded;
  std::istringstream in(full.str());
  EXPECT_EQ(loaded.load(in), 20);
  EXPECT_EQ(loaded.getNormalizePolyActivation(), true);
  EXPECT_EQ(loaded.getPolyActivationEvalType(), MIN_DEPTH);
  EXPECT_EQ(loaded.getOverflowMargin(), 0.25);
  EXPECT_TRUE(loaded.fitMode);
  // Loading the default form clears both optionals.
  std::istringstream plain(out.str());
  loaded.load(plain);
  EXPECT_FALSE(loaded.getNormalizePolyActivation().has_value());
  EXPECT_FALSE(loaded.getPolyActivationEvalType().has_value());
  // The first 12 bytes of the 20-byte form are incomplete, so load throws and config keeps its
  // overflow margin of 0.25.
  std::istringstream cut(full.str().substr(0, 12));
  EXPECT_THROW(config.load(cut), std::runtime_error);
  EXPECT_EQ(config.getOverflowMargin(), 0.25);
}
