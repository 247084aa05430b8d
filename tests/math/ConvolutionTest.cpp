/*
 * Checks Padding2d's "same" padding, accessors, printing and binary form, and the DoubleTensor
 * convolution and pooling kernels on hand-computed images. Images and filters are 4-D, [rows,
 * cols, channels, batch] and [rows, cols, channels, filters]. A Padding2d is built as (left,
 * right, up, down). The batch-first kernels are checked against the kernel-order ones on the same
 * data reordered. Each kernel's invalid arguments are checked for the exception or assertion it
 * raises.
 */
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"
#include "math/Padding2d.h"
#include "TensorTestUtils.h"

namespace tilecrypt {
namespace {

TEST(Padding2dTest, SamePadding)
{
  struct Case
  {
    int input, filter, stride, before, after;
  };
  // Padding makes the outputs ceil(input/stride) wide, with the odd unit after. For input 6,
  // filter 3, stride 2: three outputs need (3−1)·2+3 = 7 positions, one more than 6, so the result
  // is (0,1).
  for (const Case& c : std::vector<Case>{
           {5, 3, 1, 1, 1}, {6, 3, 2, 0, 1}, {5, 3, 2, 1, 1}, {5, 1, 1, 0, 0}, {4, 4, 1, 1, 2}}) {
    EXPECT_EQ(Padding2d::sameForDim(c.input, c.filter, c.stride),
              std::make_pair(c.before, c.after))
        << c.input << " " << c.filter << " " << c.stride;
  }
  // Rows use 5, 3, 1 and give up = down = 1. Columns use 6, 3, 2 and give left 0, right 1,
  // matching the cases above.
  EXPECT_EQ(Padding2d::same(5, 6, 3, 3, 1, 2), Padding2d(0, 1, 1, 1));
}

TEST(Padding2dTest, AccessorsPrintingAndSavedForm)
{
  Padding2d p(1, 2, 3, 4);
  // getPadding's first index 0 is rows (up, down) and 1 is columns (left, right).
  EXPECT_EQ(p.getPadding(0, 0), 3);
  EXPECT_EQ(p.getPadding(0, 1), 4);
  EXPECT_EQ(p.getPadding(1, 0), 1);
  EXPECT_EQ(p.getPadding(1, 1), 2);
  // These are the larger of each pair: max(1,2) and max(3,4).
  EXPECT_EQ(p.getMaxLeftRight(), 2);
  EXPECT_EQ(p.getMaxUpDown(), 4);
  EXPECT_FALSE(p.allZero());
  EXPECT_TRUE(Padding2d().allZero());
  EXPECT_NE(p, Padding2d());

  std::ostringstream out;
  p.debugPrint("", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "Padding-2d(left=1, right=2, up=3, down=4)");
  std::ostringstream titled;
  p.debugPrint("pad", VERBOSITY_LOW, titled);
  EXPECT_EQ(titled.str(), "Padding-2d pad:(left=1, right=2, up=3, down=4)");
  std::ostringstream none;
  p.debugPrint("pad", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  std::stringstream ss;
  // Four int32 values, 16 bytes.
  EXPECT_EQ(p.save(ss), 16);
  std::stringstream expect;
  for (int v : {2, 1, 3, 4})
    BinIoUtils::writeInt32(expect, v);
  EXPECT_EQ(ss.str(), expect.str());
  Padding2d q;
  EXPECT_EQ(q.load(ss), 16);
  EXPECT_EQ(q, p);
  std::stringstream shortStream(expect.str().substr(0, 10));
  // A stream cut to 10 bytes throws, and q keeps the values loaded before.
  EXPECT_THROW(q.load(shortStream), std::runtime_error);
  EXPECT_EQ(q, p);
}

DoubleTensor image3x3()
{
  // Flat index k is column-major here, so the first index varies fastest.
  DoubleTensor img({3, 3, 1, 1});
  for (int k = 0; k < 9; ++k)
    img.at(k) = k + 1; // (r, c) holds 1 + r + 3c
  return img;
}

TEST(ConvolutionTest, HandComputedConvolution)
{
  DoubleTensor img = image3x3();
  DoubleTensor f({2, 2, 1, 1});
  f.init(std::vector<double>{1, 0, 0, 1}, true); // (0,0) and (1,1) are 1
  DoubleTensor out;
  // The arguments are filters, optional bias, row and column strides, padding, and whether to sum
  // over channels. With no padding, a 2×2 filter shrinks 3×3 to 2×2.
  img.calcConvolution(out, f, std::nullopt, 1, 1, Padding2d(), true);
  EXPECT_EQ(out.getShape(), (std::vector<int>{2, 2, 1, 1}));
  // out(i, j) = img(i, j) + img(i + 1, j + 1)
  EXPECT_EQ(out.getFlattened(true), (std::vector<double>{1 + 5, 2 + 6, 4 + 8, 5 + 9}));

  DoubleTensor f3({3, 3, 1, 1});
  f3.setVal(1);
  DoubleTensor bias = rowMajor({1}, {0.5});
  // Same padding adds one on each side. out(0,0)'s window then covers image rows and columns 0..1
  // only, the rest being zeros.
  img.calcConvolution(out, f3, bias, 1, 1, Padding2d::same(3, 3, 3, 3, 1, 1), true);
  EXPECT_EQ(out.getShape(), (std::vector<int>{3, 3, 1, 1}));
  EXPECT_EQ(out.at(0, 0, 0, 0), 1 + 2 + 4 + 5 + 0.5);
  EXPECT_EQ(out.at(1, 1, 0, 0), 45 + 0.5);
  // The single-pixel kernel gives the same sum without the bias.
  EXPECT_EQ(out.at(1, 1, 0, 0),
            img.calcConvolutionForPixel(f3, 1, 1, 0, 0, 1, 1, true) + 0.5);

  // Stride 2 with asymmetric padding.
  img.calcConvolution(out, f3, std::nullopt, 2, 2, Padding2d(1, 0, 1, 0), true);
  EXPECT_EQ(out.getShape(), (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(out.at(0), 1 + 2 + 4 + 5);
}

TEST(ConvolutionTest, DepthwiseAndChecks)
{
  DoubleTensor img({4, 4, 3, 2});
  img.initRandom();
  DoubleTensor f({2, 2, 3, 1});
  f.initRandom();
  DoubleTensor out;
  // Without channel summing, each channel is convolved on its own and the channel dimension is
  // kept (3 here).
  img.calcConvolution(out, f, std::nullopt, 1, 1, Padding2d(), false);
  EXPECT_EQ(out.getShape(), (std::vector<int>{3, 3, 3, 2}));
  EXPECT_DOUBLE_EQ(out.at(1, 2, 2, 1),
                   img.calcConvolutionForPixel(f, 1, 2, 1, 2, 0, 0, false));

  // keep is a sentinel: the refused calls below must not resize or overwrite their output.
  DoubleTensor keep = rowMajor({1}, {42});
  expectThrowWith<std::invalid_argument>(
      [&] { img.calcConvolution(keep, DoubleTensor({2, 2, 3, 2}), std::nullopt, 1, 1,
                                Padding2d(), false); },
      "When sumOverChannels=false only one filter is allowed. Supplied 2");
  expectThrowWith<std::invalid_argument>(
      [&] { img.calcConvolution(keep, f, std::nullopt, 1, 1, Padding2d(-1, 0, 0, 0), true); },
      "Illegal padding");
  EXPECT_EQ(keep.at(0), 42);
  // A channel mismatch is an assertion, not invalid_argument.
  expectThrowWith<assert_error>(
      [&] { img.calcConvolution(out, DoubleTensor({2, 2, 2, 1}), std::nullopt, 1, 1,
                                Padding2d(), true); },
      "filters.getDimSize(2) == getDimSize(2) Expecting number of channels equal in "
      "filters and image");
  expectAssert([&] { img.calcConvolution(out, DoubleTensor({2, 2, 3}), std::nullopt, 1, 1,
                                         Padding2d(), true); },
               "filters.order() == 4");
  // An empty bias, a zero stride and a filter larger than the unpadded 4×4 image are each refused.
  EXPECT_THROW(img.calcConvolution(out, f, DoubleTensor({0}), 1, 1, Padding2d(), true),
               std::invalid_argument);
  EXPECT_THROW(img.calcConvolution(out, f, std::nullopt, 0, 1, Padding2d(), true),
               std::invalid_argument);
  EXPECT_THROW(img.calcConvolution(out, DoubleTensor({5, 5, 3, 1}), std::nullopt, 1, 1,
                                   Padding2d(), true),
               std::invalid_argument);
}

TEST(ConvolutionTest, Pooling)
{
  DoubleTensor img = rowMajor({2, 2, 1, 1}, {1, 2, 3, 4});
  DoubleTensor out;
  // Padded to 3×3, one 2×2 window covers padded −1..0, which holds only image (0,0). The result 1,
  // not 0.25, shows the average divides by image elements only.
  img.calcAveragePooling(out, 2, 2, 2, 2, Padding2d(1, 0, 1, 0));
  EXPECT_EQ(out.getShape(), (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(out.at(0), 1); // only image element (0, 0) is inside the window

  DoubleTensor i3 = image3x3();
  i3.calcSumPooling(out, 2, 2, 1, 1, Padding2d());
  EXPECT_EQ(out.getFlattened(true),
            (std::vector<double>{1 + 2 + 4 + 5, 2 + 3 + 5 + 6, 4 + 5 + 7 + 8, 5 + 6 + 8 + 9}));
  // out(2,0)'s window is rows 2..3 and columns 0..1, and only (2,0)=3 and (2,1)=6 lie in the
  // image, so it averages two values.
  i3.calcAveragePooling(out, 2, 2, 1, 1, Padding2d(0, 1, 0, 1));
  EXPECT_EQ(out.at(2, 2, 0, 0), 9);
  EXPECT_EQ(out.at(2, 0, 0, 0), (3 + 6) / 2.0);

  // A window lying wholly in the padding.
  EXPECT_EQ(i3.calcPoolingForPixel(false, 2, 2, -3, -3, 0, 0), 0);
  EXPECT_EQ(i3.calcPoolingForPixel(true, 2, 2, -3, -3, 0, 0), 0);
  // Two padding columns on the left give five output columns. Column 0 lies wholly in padding, and
  // column 2 is image (0,0).
  i3.calcAveragePooling(out, 1, 1, 1, 1, Padding2d(2, 0, 0, 0));
  EXPECT_EQ(out.at(0, 0, 0, 0), 0);
  EXPECT_EQ(out.at(0, 2, 0, 0), 1);
  expectAssert([&] { DoubleTensor({3, 3}).calcSumPooling(out, 1, 1, 1, 1, Padding2d()); },
               "order() == 4");
  // A zero window size is refused.
  EXPECT_THROW(i3.calcSumPooling(out, 0, 1, 1, 1, Padding2d()), std::invalid_argument);
}

// The batch-first kernels give what the kernel-order ones give on the same
// images reordered, in both circuit layouts: dense and depthwise filters,
// bias, strides, padding, and sum pooling; and they refuse what those refuse.
TEST(ConvolutionTest, BatchFirstKernelsMatchKernelOrder)
{
  struct Case
  {
    int batch, channels, rows, cols, fRows, fCols, numFilters, stride;
    Padding2d padding;
    bool depthwise, bias;
  };
  const std::vector<Case> cases{
      {8, 3, 6, 5, 3, 2, 4, 1, Padding2d(), false, true},
      {9, 2, 7, 7, 3, 3, 5, 2, Padding2d(1, 1, 1, 1), false, false},
      {8, 4, 5, 6, 2, 3, 1, 1, Padding2d(0, 2, 1, 0), true, true},
      {16, 1, 4, 4, 1, 1, 2, 3, Padding2d(), false, true},
      {10, 3, 5, 5, 3, 3, 1, 2, Padding2d(1, 1, 1, 1), true, false}};
  for (bool channelsLast : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.batch) + "x" + std::to_string(c.channels) + " filter " +
                   std::to_string(c.fRows) + "x" + std::to_string(c.fCols) + " stride " +
                   std::to_string(c.stride) + (c.depthwise ? " depthwise" : "") +
                   (channelsLast ? " channels last" : ""));
      // Kernel order [rows, cols, channels, batch] and the circuit's layouts.
      DoubleTensor kernelImg({c.rows, c.cols, c.channels, c.batch});
      kernelImg.initRandom();
      // From [rows, cols, channels, batch]: {3,2,0,1} gives [batch, channels, rows, cols], and
      // {3,0,1,2} gives [batch, rows, cols, channels].
      const std::vector<int> toCircuit =
          channelsLast ? std::vector<int>{3, 0, 1, 2} : std::vector<int>{3, 2, 0, 1};
      DoubleTensor img = kernelImg;
      img.reorderDims(toCircuit);
      // Depthwise filters have a last dimension of 1, and their bias has one entry per channel
      // instead of per filter.
      DoubleTensor filters({c.fRows, c.fCols, c.channels, c.depthwise ? 1 : c.numFilters});
      filters.initRandom();
      std::optional<DoubleTensor> bias;
      if (c.bias) {
        bias = DoubleTensor({1, c.depthwise ? c.channels : c.numFilters});
        bias->initRandom();
      }
      DoubleTensor expected, got;
      // Depthwise cases turn channel summing off, so the same filters give one output per channel.
      kernelImg.calcConvolution(expected, filters, bias, c.stride, c.stride, c.padding,
                                !c.depthwise);
      expected.reorderDims(toCircuit);
      img.calcConvolutionBatchFirst(got, filters, bias, c.stride, c.stride, c.padding,
                                    !c.depthwise, channelsLast);
      EXPECT_EQ(got.getShape(), expected.getShape());
      // The comparison is exact, with no tolerance.
      EXPECT_EQ(got.getFlattened(true), expected.getFlattened(true));

      kernelImg.calcSumPooling(expected, c.fRows, c.fCols, c.stride, c.stride, c.padding);
      expected.reorderDims(toCircuit);
      img.calcSumPoolingBatchFirst(got, c.fRows, c.fCols, c.stride, c.stride, c.padding,
                                   channelsLast);
      EXPECT_EQ(got.getShape(), expected.getShape());
      EXPECT_EQ(got.getFlattened(true), expected.getFlattened(true));
    }
  }
  // Batch-first, channels-first image: batch 8, 2 channels, 3×3.
  DoubleTensor img({8, 2, 3, 3}), out;
  DoubleTensor twoFilters({2, 2, 2, 2});
  // Two filters without channel summing are refused, as in the kernel-order form.
  EXPECT_THROW(img.calcConvolutionBatchFirst(out, twoFilters, std::nullopt, 1, 1, Padding2d(),
                                             false, false),
               std::invalid_argument);
  // A bias of one entry for two filters is refused.
  EXPECT_THROW(img.calcConvolutionBatchFirst(out, twoFilters, DoubleTensor({1, 1}), 1, 1,
                                             Padding2d(), true, false),
               std::invalid_argument);
  // A 4-row window on a 3-row image without padding is refused.
  EXPECT_THROW(img.calcSumPoolingBatchFirst(out, 4, 1, 1, 1, Padding2d(), false),
               std::invalid_argument);
  // 3-channel filters against a 2-channel image trip the assertion.
  expectAssert([&] {
    img.calcConvolutionBatchFirst(out, DoubleTensor({2, 2, 3, 1}), std::nullopt, 1, 1,
                                  Padding2d(), true, false);
  },
               "filters.getDimSize(2) == channels");
}

} // namespace
} // namespace tilecrypt
