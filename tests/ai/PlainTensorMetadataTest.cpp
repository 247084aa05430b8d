// Plain tensor metadata: validation, dimension roles, batch-size shapes,
// printing and the saved form.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "ai/AiTestUtils.h"
#include "ai/PlainTensorMetadata.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

using namespace tilecrypt;

namespace {

// Each message ends with the shape, where the batch entry is marked "(batch)".
const std::string POSITIVE =
  "Plain tensor metadata : dimension sizes must be positive, except the "
  "batch dimension which may have a size of -1. Current values: ";

} // namespace

TEST(PlainTensorMetadataTest, Validation)
{
  // A default metadata has an empty shape, order 0 and 1 element (an empty product), and it is
  // valid.
  PlainTensorMetadata empty;
  EXPECT_EQ(empty.toString(VERBOSITY_REGULAR), "[]");
  EXPECT_EQ(empty.getOrder(), 0);
  EXPECT_EQ(empty.getNumElements(), 1);
  EXPECT_NO_THROW(empty.validate());

  EXPECT_NO_THROW(PlainTensorMetadata({-1, 10}, true, 0));
  // A batch dimension beyond the shape is accepted here. getShapeWithNonDegenerateBatchSize later
  // throws out_of_range for it.
  EXPECT_NO_THROW(PlainTensorMetadata({2, 3}, true, 5));
  struct Case
  {
    std::vector<int> shape;
    std::optional<int> batchDim;
    std::string message;
  };
  // -1 is refused outside the batch dimension or with no batch dimension, 0 is refused even at the
  // batch dimension, and a negative batch dimension is refused.
  const std::vector<Case> refused = {
    {{-1, 10}, std::nullopt, POSITIVE + "[-1, 10]"},
    {{-1, 10}, 1, POSITIVE + "[-1, 10 (batch)]"},
    {{0, 10}, 0, POSITIVE + "[0 (batch), 10]"},
    {{4, 0}, std::nullopt, POSITIVE + "[4, 0]"},
    {{-1, 10}, -2,
     "Plain tensor metadata: The specified batch dimension (-2) is negative"},
  };
  for (const Case& c : refused)
    EXPECT_EQ(errorOf([&] { PlainTensorMetadata(c.shape, true, c.batchDim); }),
              c.message);

  PlainTensorMetadata md({5, 3}, true, 0);
  // -1 is allowed only at the batch dimension; an index past the shape gives out_of_range. Both
  // failures leave the shape unchanged.
  md.setDimSize(0, -1);
  EXPECT_EQ(md.getShape(), (std::vector<int>{-1, 3}));
  EXPECT_THROW(md.setDimSize(1, -1), std::runtime_error);
  EXPECT_THROW(md.setDimSize(2, 4), std::out_of_range);
  EXPECT_EQ(md.getShape(), (std::vector<int>{-1, 3}));
  // setShape and setBatchDim change nothing when the result is invalid.
  EXPECT_THROW(md.setBatchDim(1), std::runtime_error);
  EXPECT_THROW(md.setShape({3, -1}), std::runtime_error);
  EXPECT_EQ(md, PlainTensorMetadata({-1, 3}, true, 0));
  md.setShape({5, 3});
  // With every size positive, removing the batch dimension is valid.
  md.setBatchDim(std::nullopt);
  EXPECT_EQ(md.getBatchDim(), std::nullopt);
}

TEST(PlainTensorMetadataTest, DimensionRolesAndBatchShapes)
{
  struct Case
  {
    int order;
    bool channelsLast;
    int height, width, channels; // -1: no such dimension
  };
  // Roles depend only on order and channelsLast. Order 2 has height 1. Order 3 has height 1 and
  // width 2. Order 4 has height 1, width 2 and channels 3 with channels last, or channels 1,
  // height 2 and width 3 otherwise. Orders 1 and 5 have none.
  const std::vector<Case> cases = {
    {2, true, 1, -1, -1}, {3, false, 1, 2, -1}, {4, true, 1, 2, 3},
    {4, false, 2, 3, 1},  {1, true, -1, -1, -1}, {5, true, -1, -1, -1}};
  for (const Case& c : cases) {
    PlainTensorMetadata md(std::vector<int>(c.order, 2), c.channelsLast,
                           std::nullopt);
    // A non-negative expected value must be returned; otherwise the getter must fail with a
    // message that ends with the printed metadata.
    auto check = [&](int expected, auto get, const std::string& what) {
      if (expected >= 0)
        EXPECT_EQ(get(), expected) << what << " of order " << c.order;
      else
        EXPECT_EQ(errorOf(get), "No " + what +
                                  " dimension in plain tensor metadata " +
                                  md.toString(VERBOSITY_REGULAR));
    };
    check(c.height, [&] { return md.getHeightDim(); }, "height");
    check(c.width, [&] { return md.getWidthDim(); }, "width");
    check(c.channels, [&] { return md.getChannelsDim(); }, "channels");
  }
  PlainTensorMetadata image({-1, 28, 27, 3}, true, 0);
  EXPECT_EQ(image.getHeight(), 28);
  EXPECT_EQ(image.getWidth(), 27);
  EXPECT_EQ(image.getNumChannels(), 3);
  // The channels dimension is 3 for this channels-last order-4 shape.
  image.setNumChannels(1);
  EXPECT_EQ(image.getDimSize(3), 1);

  PlainTensorMetadata open({-1, 3, 4}, true, 0);
  // The -1 batch size counts as 1, so 3 times 4 gives 12.
  EXPECT_EQ(open.getNumElements(), 12);
  // A dynamic batch becomes 2 and a fixed one keeps its size. Only a dynamic batch dimension can
  // be set to a given size.
  EXPECT_EQ(open.getShapeWithNonDegenerateBatchSize(),
            (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(open.getShapeWithBatchSize(9), (std::vector<int>{9, 3, 4}));
  PlainTensorMetadata fixed({7, 3}, true, 0);
  EXPECT_EQ(fixed.getShapeWithNonDegenerateBatchSize(),
            (std::vector<int>{7, 3}));
  EXPECT_NE(errorOf([&] { fixed.getShapeWithBatchSize(4); })
              .find("shape.at(*batchDim) == -1"),
            std::string::npos);
  EXPECT_NE(errorOf([&] {
              PlainTensorMetadata({3}, true, std::nullopt)
                .getShapeWithBatchSize(4);
            }).find("batchDim.has_value()"),
            std::string::npos);
  PlainTensorMetadata beyond({2, 3}, true, 5);
  EXPECT_THROW(beyond.getShapeWithNonDegenerateBatchSize(), std::out_of_range);

  PlainTensorMetadata pad({2, 3}, true, std::nullopt);
  // Trailing 1s are added up to the requested order; a smaller order throws and the same order
  // changes nothing.
  pad.padToDimNum(2);
  EXPECT_EQ(pad.getShape(), (std::vector<int>{2, 3}));
  pad.padToDimNum(4);
  EXPECT_EQ(pad.getShape(), (std::vector<int>{2, 3, 1, 1}));
  EXPECT_THROW(pad.padToDimNum(1), std::invalid_argument);
}

TEST(PlainTensorMetadataTest, PrintAndEquality)
{
  PlainTensorMetadata image({-1, 28, 28, 3}, true, 0);
  EXPECT_EQ(image.toString(VERBOSITY_REGULAR), "[-1 (batch), 28, 28, 3]");
  EXPECT_EQ(image.toString(VERBOSITY_EXTRA_DETAILED),
            "[-1 (batch), 28, 28, 3] (channels last: true)");
  EXPECT_EQ(image.toString(VERBOSITY_NONE), "");
  PlainTensorMetadata empty;
  // With no shape entry to mark, the batch dimension is printed after the brackets.
  empty.setBatchDim(0);
  EXPECT_EQ(empty.toString(VERBOSITY_REGULAR), "[] batchDim=0");

  // Equality compares the channels-last flag, the shape and the batch dimension.
  EXPECT_NE(image, PlainTensorMetadata({-1, 28, 28, 3}, false, 0));
  EXPECT_NE(image, PlainTensorMetadata({1, 28, 28, 3}, true, std::nullopt));
  EXPECT_EQ(image, PlainTensorMetadata({-1, 28, 28, 3}, true, 0));
}

TEST(PlainTensorMetadataTest, SaveAndLoad)
{
  PlainTensorMetadata md({-1, 28, 28, 1}, true, 0);
  std::ostringstream out;
  EXPECT_EQ(md.save(out), 26);
  // The target starts with different values, so equality after load shows every field was
  // replaced.
  PlainTensorMetadata loaded({3}, false, std::nullopt);
  std::istringstream in(out.str());
  EXPECT_EQ(loaded.load(in), 26);
  EXPECT_EQ(loaded, md);

  // Values that break the invariant are refused and change nothing.
  auto form = [](const std::vector<int>& shape, std::optional<int> batchDim) {
    std::ostringstream o;
    BinIoUtils::writeDimIntVector(o, shape);
    BinIoUtils::writeBool(o, true);
    BinIoUtils::writeOptionalDimInt(o, batchDim);
    return o.str();
  };
  // These are -1 with no batch dimension, 0 at the batch dimension, a negative batch dimension, -1
  // outside the batch dimension, and a form cut after 20 bytes.
  for (const std::string& bad :
       {form({-1, 3}, std::nullopt), form({0, 3}, 0), form({2, 3}, -1),
        form({-1, 3}, 1), out.str().substr(0, 20)}) {
    PlainTensorMetadata target({4, 4}, false, 1);
    std::istringstream badIn(bad);
    EXPECT_THROW(target.load(badIn), std::runtime_error);
    EXPECT_EQ(target, PlainTensorMetadata({4, 4}, false, 1));
  }
}
