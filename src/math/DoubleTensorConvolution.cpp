/*
 * Computes 2D convolution and sum or average pooling of 4D double tensors, both in the default
 * [rows, cols, channels, batch] layout with the first dimension fastest and in batch-first
 * layouts. Each whole-tensor method checks sizes through outputSize and checkedOutputChannels,
 * builds a fresh zeroed result, accumulates the filter taps into it and then moves it into out.
 * The outer loops run under OpenMP once the multiply-add estimate passes PARALLEL_WORK_THRESHOLD.
 * The default-layout loops clip rows with validRange before calling the unit-stride or strided
 * kernels, while slideBatchFirst checks each tap itself and works on contiguous batch vectors. The
 * per-pixel methods compute a single element with explicit bounds checks.
 */
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/Padding2d.h"

namespace tilecrypt {

namespace {

/// Products below this many multiply-adds run on the calling thread.
constexpr double PARALLEL_WORK_THRESHOLD = 2e4;

/// Output indices i in [0, outSize) whose input index stride * i - pad + f
/// lies in [0, inSize), as the half-open range [lo, hi).
void validRange(int outSize, int inSize, int stride, int pad, int f, int& lo, int& hi)
{
  // stride * i >= pad - f  and  stride * i <= inSize - 1 + pad - f
  const int64_t a = static_cast<int64_t>(pad) - f;
  // Both bounds are computed in 64 bits so that adding pad to inSize cannot overflow int.
  const int64_t b = static_cast<int64_t>(inSize) - 1 + pad - f;
  // A non-positive a means i = 0 already meets the lower bound; otherwise this is the ceiling of a
  // / stride. For example, pad 1, f 0 and stride 2 give a = 1 and l = 1, because i = 0 would read
  // input row -1.
  int64_t l = a <= 0 ? 0 : (a + stride - 1) / stride;
  // A negative b means even i = 0 lands past the last input row, so h = -1 leaves the range empty.
  // Otherwise this is the floor of b / stride. Continuing the example with inSize 5, b = 5 and h =
  // 2, so the range is [1, 3) when outSize is 3.
  int64_t h = b < 0 ? -1 : b / stride;
  l = std::max<int64_t>(l, 0);
  h = std::min<int64_t>(h, outSize - 1);
  lo = static_cast<int>(l);
  // Taking the maximum keeps hi >= lo, so callers detect an empty range with lo >= hi rather than
  // by a negative length.
  hi = static_cast<int>(std::max(l, h + 1));
}

/// out[i] += in[stride * i + offset] * w for i in [lo, hi).
inline void axpyStrided(double* __restrict out,
                        const double* __restrict in,
                        int64_t offset,
                        int stride,
                        double w,
                        int lo,
                        int hi)
{
  // offset may be negative (filter row minus top padding). The [lo, hi) range from validRange
  // keeps stride * i + offset inside the input column.
  if (stride == 1) {
    const double* src = in + offset;
    for (int i = lo; i < hi; ++i)
      out[i] += src[i] * w;
  } else {
    // The product is widened to 64 bits before the offset is added, so large strides cannot
    // overflow int.
    for (int i = lo; i < hi; ++i)
      out[i] += in[static_cast<int64_t>(stride) * i + offset] * w;
  }
}

/// out[i] += in[stride * i + offset] for i in [lo, hi).
inline void addStrided(double* __restrict out,
                       const double* __restrict in,
                       int64_t offset,
                       int stride,
                       int lo,
                       int hi)
{
  // Same indexing and range contract as axpyStrided, without a weight; used by sum and average
  // pooling.
  if (stride == 1) {
    const double* src = in + offset;
    for (int i = lo; i < hi; ++i)
      out[i] += src[i];
  } else {
    for (int i = lo; i < hi; ++i)
      out[i] += in[static_cast<int64_t>(stride) * i + offset];
  }
}

/// The output's channel count (one per filter, or the input's channels when
/// they are not summed), with the filter count and bias length checked.
int checkedOutputChannels(int numFilters,
                          int channels,
                          bool sumOverChannels,
                          const std::optional<DoubleTensor>& bias)
{
  // Without channel summation the single filter is applied to each channel on its own, so more
  // filters would have nowhere to go.
  if (!sumOverChannels && numFilters != 1)
    throw std::invalid_argument(
        "When sumOverChannels=false only one filter is allowed. Supplied " +
        std::to_string(numFilters));
  // For example, 8 filters summed over 3 channels give 8 output channels, while 1 filter without
  // summation over 3 channels gives 3.
  const int outChannels = sumOverChannels ? numFilters : channels;
  // A longer bias is accepted; values past outChannels are never read.
  if (bias.has_value() && bias->size() < outChannels)
    throw std::invalid_argument(
        "Expecting at least one bias value per output channel: found " +
        std::to_string(bias->size()) + " values for " +
        std::to_string(outChannels) + " channels");
  // Callers size the result and index the bias with this value.
  return outChannels;
}

// Validates the filter size and the result of MathUtils::getConvolutionOutputSize, throwing
// std::invalid_argument instead of returning a non-positive size.
int outputSize(int inputSize, int filterSize, int stride, int before, int after)
{
  // Rejected here so that the division-based helper never sees a zero or negative filter.
  if (filterSize <= 0)
    throw std::invalid_argument("Illegal filter size: " +
                                std::to_string(filterSize));
  int res = MathUtils::getConvolutionOutputSize(inputSize, filterSize, stride,
                                                before, after);
  // The padded size in the message is summed in 64 bits so that the report itself cannot overflow.
  if (res <= 0)
    throw std::invalid_argument(
        "Filter of size " + std::to_string(filterSize) +
        " is larger than the padded input of size " +
        std::to_string(static_cast<int64_t>(inputSize) + before + after));
  // Always positive at this point, so callers can allocate and loop without further checks.
  return res;
}


/// Sizes and element strides of a 4D image in a batch-first layout
/// ([batch, channels, rows, cols] or, channels last, [batch, rows, cols,
/// channels]; first dimension contiguous).
struct BatchFirstLayout
{
  // Sizes in logical order, whatever the memory order.
  int batch, channels, rows, cols;
  // Element offsets of one step along each dimension; a batch step is always 1 element.
  int64_t channelStride, rowStride, colStride;

  // For example, channels first with b 2, c 3, r 4, w 5 gives channelStride 2, rowStride 6 and
  // colStride 24. Channels last gives rowStride 2, colStride 8 and channelStride 40.
  BatchFirstLayout(int b, int c, int r, int w, bool channelsLast)
    : batch(b), channels(c), rows(r), cols(w)
  {
    // Channels last stores [batch, rows, cols, channels], so channels become the slowest
    // dimension.
    if (channelsLast) {
      rowStride = b;
      colStride = static_cast<int64_t>(b) * r;
      channelStride = colStride * w;
    } else {
      channelStride = b;
      rowStride = static_cast<int64_t>(b) * c;
      colStride = rowStride * r;
    }
  }

  // Reads the shape in the order the given flag implies; channelsLast moves channels from
  // dimension 1 to dimension 3.
  static BatchFirstLayout of(const DoubleTensor& t, bool channelsLast)
  {
    always_assert(t.getOrder() == 4);
    const std::vector<int> s = t.getShape();
    return channelsLast ? BatchFirstLayout(s[0], s[3], s[1], s[2], true)
                        : BatchFirstLayout(s[0], s[1], s[2], s[3], false);
  }

  // Inverse of of: lists the sizes in the memory order of the chosen layout.
  std::vector<int> shape(bool channelsLast) const
  {
    return channelsLast ? std::vector<int>{batch, rows, cols, channels}
                        : std::vector<int>{batch, channels, rows, cols};
  }
};

/// Convolution (filters given) or sum pooling (filters null) of a
/// batch-first image: one task per output channel and position, whose batch
/// of outputs is contiguous, as are the batches of inputs it sums. Each
/// output sums over filter rows, filter columns and channels in that order,
/// the bias last. Nothing in the loop throws.
DoubleTensor slideBatchFirst(const DoubleTensor& image,
                             const double* flt,
                             const double* biasVals,
                             int fRows,
                             int fCols,
                             int outChannels,
                             bool sumOverChannels,
                             int strideRows,
                             int strideCols,
                             const Padding2d& padding,
                             bool channelsLast)
{
  const BatchFirstLayout in = BatchFirstLayout::of(image, channelsLast);
  const int outRows = outputSize(in.rows, fRows, strideRows, padding.up, padding.down);
  const int outCols = outputSize(in.cols, fCols, strideCols, padding.left, padding.right);
  // The output keeps the input's batch and layout, and only the channel and spatial sizes change.
  const BatchFirstLayout out(in.batch, outChannels, outRows, outCols, channelsLast);
  DoubleTensor res(out.shape(channelsLast));
  const double* src = image.data();
  double* dst = res.data();
  const int n = in.batch;
  const int64_t fltPlane = static_cast<int64_t>(fRows) * fCols;
  // The batch is not a task dimension; each task fills all n batch entries at once.
  const int64_t tasks = static_cast<int64_t>(outChannels) * outRows * outCols;
  // Pooling, or convolution without channel summation, costs one multiply-add per filter tap per
  // output element; summed convolution costs one per channel as well.
  const double work = static_cast<double>(res.size()) * fltPlane *
                      (flt != nullptr && sumOverChannels ? in.channels : 1);
#pragma omp parallel for schedule(static) if (work > PARALLEL_WORK_THRESHOLD)
  for (int64_t t = 0; t < tasks; ++t) {
    // t decomposes as k + outChannels * (i + outRows * j). For example, with 2 channels and 3
    // rows, t = 7 gives k 1, i 0 and j 1.
    const int k = static_cast<int>(t % outChannels);
    const int i = static_cast<int>((t / outChannels) % outRows);
    const int j = static_cast<int>(t / (static_cast<int64_t>(outChannels) * outRows));
    // Since the batch stride is 1, acc addresses n contiguous outputs that no other task touches.
    double* __restrict acc =
        dst + out.channelStride * k + out.rowStride * i + out.colStride * j;
    // Zeroing is needed because every branch below only adds.
    std::fill(acc, acc + n, 0.0);
    for (int fr = 0; fr < fRows; ++fr) {
      const int64_t r = static_cast<int64_t>(strideRows) * i - padding.up + fr;
      // Taps in the top or bottom padding contribute nothing and are skipped.
      if (r < 0 || r >= in.rows)
        continue;
      for (int fc = 0; fc < fCols; ++fc) {
        const int64_t c = static_cast<int64_t>(strideCols) * j - padding.left + fc;
        if (c < 0 || c >= in.cols)
          continue;
        // pos addresses the batch vector of input channel 0 at (r, c), and channels are reached by
        // channelStride.
        const double* pos = src + in.rowStride * r + in.colStride * c;
        // With no filter this is sum pooling of channel k, which callers pair with outChannels
        // equal to the input's channel count.
        if (flt == nullptr) {
          const double* __restrict x = pos + in.channelStride * k;
          for (int b = 0; b < n; ++b)
            acc[b] += x[b];
        } else if (sumOverChannels) {
          for (int h = 0; h < in.channels; ++h) {
            // The filter is [fRows, fCols, channels, numFilters] with the first dimension fastest.
            const double w =
                flt[fr + fRows * (fc + static_cast<int64_t>(fCols) *
                                           (h + static_cast<int64_t>(in.channels) * k))];
            const double* __restrict x = pos + in.channelStride * h;
            for (int b = 0; b < n; ++b)
              acc[b] += w * x[b];
          }
        } else {
          // Without summation the single filter has one plane per channel, and plane k weights
          // input channel k.
          const double w = flt[fr + fRows * fc + fltPlane * k];
          const double* __restrict x = pos + in.channelStride * k;
          for (int b = 0; b < n; ++b)
            acc[b] += w * x[b];
        }
      }
    }
    // The bias is added after every tap, matching the summation order of calcConvolution.
    if (biasVals != nullptr) {
      const double bk = biasVals[k];
      for (int b = 0; b < n; ++b)
        acc[b] += bk;
    }
  }
  return res;
}

} // namespace

// The image is [rows, cols, channels, batch] and the filters are [fRows, fCols, channels,
// numFilters], both with the first dimension fastest. The result is [outRows, outCols,
// outChannels, batch].
void DoubleTensor::calcConvolution(DoubleTensor& out,
                                   const DoubleTensor& filters,
                                   const std::optional<DoubleTensor>& bias,
                                   int strideRows,
                                   int strideCols,
                                   const Padding2d& padding,
                                   bool sumOverChannels) const
{
  always_assert(order() == 4);
  always_assert(filters.order() == 4);
  // Only the channel counts are compared here; the filter count is checked against sumOverChannels
  // below.
  always_assert_msg(filters.getDimSize(2) == getDimSize(2),
                    "Expecting number of channels equal in filters and image");
  const int rows = getDimSize(0);
  const int cols = getDimSize(1);
  const int channels = getDimSize(2);
  const int batch = getDimSize(3);
  const int fRows = filters.getDimSize(0);
  const int fCols = filters.getDimSize(1);
  const int numFilters = filters.getDimSize(3);
  const int outRows =
      outputSize(rows, fRows, strideRows, padding.up, padding.down);
  const int outCols =
      outputSize(cols, fCols, strideCols, padding.left, padding.right);
  // Throws before any allocation when the filter count or bias length does not fit.
  const int outChannels =
      checkedOutputChannels(numFilters, channels, sumOverChannels, bias);

  // Computed into a fresh tensor so that out may alias an operand.
  DoubleTensor res({outRows, outCols, outChannels, batch});
  const double* img = data();
  const double* flt = filters.data();
  const double* biasVals = bias.has_value() ? bias->data() : nullptr;
  double* dst = res.data();
  const int up = padding.up;
  const int left = padding.left;
  // Element count of one channel plane of one batch entry.
  const int64_t imgPlane = static_cast<int64_t>(rows) * cols;
  const int64_t fltPlane = static_cast<int64_t>(fRows) * fCols;
  const double work = static_cast<double>(res.size()) * fRows * fCols *
                      (sumOverChannels ? channels : 1);

  // Each task computes one output column (all output rows) of one channel of
  // one batch entry: element (i, j, k, b) sums, in this order, over filter
  // rows, filter columns and channels, skipping positions in the padding.
#pragma omp parallel for collapse(3) schedule(static) if (work > PARALLEL_WORK_THRESHOLD)
  for (int b = 0; b < batch; ++b) {
    for (int k = 0; k < outChannels; ++k) {
      for (int j = 0; j < outCols; ++j) {
        // Rows are the fastest dimension, so the outRows outputs of column j lie contiguously at
        // col.
        double* col = dst + static_cast<int64_t>(outRows) *
                                (j + static_cast<int64_t>(outCols) *
                                         (k + static_cast<int64_t>(outChannels) * b));
        // The kernels only add, so the column starts at zero.
        std::fill(col, col + outRows, 0.0);
        for (int fr = 0; fr < fRows; ++fr) {
          int lo;
          int hi;
          // Output rows outside [lo, hi) would read this filter row from the top or bottom
          // padding, so the kernel skips them instead of checking each row.
          validRange(outRows, rows, strideRows, up, fr, lo, hi);
          if (lo >= hi)
            continue;
          // Input row for output row i is strideRows * i + rowOffset.
          const int64_t rowOffset = static_cast<int64_t>(fr) - up;
          for (int fc = 0; fc < fCols; ++fc) {
            const int64_t c = static_cast<int64_t>(strideCols) * j - left + fc;
            if (c < 0 || c >= cols)
              continue;
            if (sumOverChannels) {
              for (int h = 0; h < channels; ++h) {
                const double w =
                    flt[fr + fRows * (fc + static_cast<int64_t>(fCols) *
                                               (h + static_cast<int64_t>(channels) * k))];
                // plane addresses input column c of channel h in batch entry b, so axpyStrided can
                // walk its rows.
                const double* plane =
                    img + rows * c + imgPlane * (h + static_cast<int64_t>(channels) * b);
                axpyStrided(col, plane, rowOffset, strideRows, w, lo, hi);
              }
            } else {
              // As in slideBatchFirst, channel k of the single filter weights channel k of the
              // image.
              const double w = flt[fr + fRows * fc + fltPlane * k];
              const double* plane =
                  img + rows * c + imgPlane * (k + static_cast<int64_t>(channels) * b);
              axpyStrided(col, plane, rowOffset, strideRows, w, lo, hi);
            }
          }
        }
        // The bias comes last, after all taps, keeping the summation order of the comment above.
        if (biasVals != nullptr) {
          const double bk = biasVals[k];
          for (int i = 0; i < outRows; ++i)
            col[i] += bk;
        }
      }
    }
  }
  // Assigning only at the end leaves out untouched if outputSize or checkedOutputChannels throws.
  out = std::move(res);
}

// Computes one convolution output without bias, clipping taps to the image. rowOrigin and
// colOrigin are the unpadded window corner (stride times output index), and the paddings are
// subtracted here. Terms are added in the same filter row, filter column, channel order as
// calcConvolution.
double DoubleTensor::calcConvolutionForPixel(const DoubleTensor& filters,
                                             int rowOrigin,
                                             int colOrigin,
                                             int batchIndex,
                                             int filterIndex,
                                             int colPadding,
                                             int rowPadding,
                                             bool sumOverChannels) const
{
  const int rows = getDimSize(0);
  const int cols = getDimSize(1);
  const int channels = getDimSize(2);
  const int fRows = filters.getDimSize(0);
  const int fCols = filters.getDimSize(1);
  double sum = 0;
  for (int fr = 0; fr < fRows; ++fr) {
    const int64_t r = static_cast<int64_t>(rowOrigin) - rowPadding + fr;
    if (r < 0 || r >= rows)
      continue;
    for (int fc = 0; fc < fCols; ++fc) {
      const int64_t c = static_cast<int64_t>(colOrigin) - colPadding + fc;
      if (c < 0 || c >= cols)
        continue;
      // Without summation, filterIndex selects both the image channel and the channel plane of
      // filter 0.
      if (sumOverChannels) {
        for (int h = 0; h < channels; ++h)
          sum += at(static_cast<int>(r), static_cast<int>(c), h, batchIndex) *
                 filters.at(fr, fc, h, filterIndex);
      } else {
        sum += at(static_cast<int>(r), static_cast<int>(c), filterIndex, batchIndex) *
               filters.at(fr, fc, filterIndex, 0);
      }
    }
  }
  return sum;
}

// Sums or averages each channel separately over filterRows by filterCols windows, using the same
// layout and row clipping as calcConvolution.
void DoubleTensor::calcPooling(DoubleTensor& out,
                               bool average,
                               int filterRows,
                               int filterCols,
                               int strideRows,
                               int strideCols,
                               const Padding2d& padding) const
{
  always_assert(order() == 4);
  const int rows = getDimSize(0);
  const int cols = getDimSize(1);
  const int channels = getDimSize(2);
  const int batch = getDimSize(3);
  const int outRows =
      outputSize(rows, filterRows, strideRows, padding.up, padding.down);
  const int outCols =
      outputSize(cols, filterCols, strideCols, padding.left, padding.right);

  // Pooling keeps the channel count.
  DoubleTensor res({outRows, outCols, channels, batch});
  const double* img = data();
  double* dst = res.data();
  const int up = padding.up;
  const int left = padding.left;
  const int64_t imgPlane = static_cast<int64_t>(rows) * cols;
  const double work = static_cast<double>(res.size()) * filterRows * filterCols;

#pragma omp parallel for collapse(3) schedule(static) if (work > PARALLEL_WORK_THRESHOLD)
  for (int b = 0; b < batch; ++b) {
    for (int h = 0; h < channels; ++h) {
      for (int j = 0; j < outCols; ++j) {
        double* col = dst + static_cast<int64_t>(outRows) *
                                (j + static_cast<int64_t>(outCols) *
                                         (h + static_cast<int64_t>(channels) * b));
        std::fill(col, col + outRows, 0.0);
        const double* plane =
            img + imgPlane * (h + static_cast<int64_t>(channels) * b);
        // Counts the window columns inside the image. It is incremented only on the fr == 0 pass
        // so each column counts once, and outputSize guarantees that pass exists.
        int colsInside = 0;
        for (int fr = 0; fr < filterRows; ++fr) {
          int lo;
          int hi;
          // The fc loop below still runs when this range is empty, so colsInside is complete even
          // if the first filter row lies in the padding.
          validRange(outRows, rows, strideRows, up, fr, lo, hi);
          for (int fc = 0; fc < filterCols; ++fc) {
            const int64_t c = static_cast<int64_t>(strideCols) * j - left + fc;
            if (c < 0 || c >= cols)
              continue;
            if (fr == 0)
              ++colsInside;
            if (lo < hi)
              addStrided(col, plane + rows * c, static_cast<int64_t>(fr) - up,
                         strideRows, lo, hi);
          }
        }
        // The divisor counts only taps inside the image, so padding does not dilute the average.
        if (average) {
          for (int i = 0; i < outRows; ++i) {
            // For example, filterRows 3, up 1 and stride 1 give r0 = -1 at i = 0, so rowsInside is
            // min(2, rows) - 0 = 2. With 3 columns inside, the sum is divided by 6.
            const int64_t r0 = static_cast<int64_t>(strideRows) * i - up;
            const int64_t rowsInside =
                std::max<int64_t>(0, std::min<int64_t>(r0 + filterRows, rows) -
                                         std::max<int64_t>(r0, 0));
            const int64_t count = rowsInside * colsInside;
            // A window that lies wholly in the padding averages to 0.
            if (count > 0)
              col[i] /= static_cast<double>(count);
          }
        }
      }
    }
  }
  out = std::move(res);
}

// Computes one pooled value. rowStart and colStart already include the padding offset and may be
// negative; only the positions inside the image are added and counted.
double DoubleTensor::calcPoolingForPixel(bool average,
                                         int filterRows,
                                         int filterCols,
                                         int rowStart,
                                         int colStart,
                                         int channel,
                                         int batchIndex) const
{
  const int rows = getDimSize(0);
  const int cols = getDimSize(1);
  double sum = 0;
  int64_t count = 0;
  for (int64_t r = rowStart; r < static_cast<int64_t>(rowStart) + filterRows; ++r) {
    if (r < 0 || r >= rows)
      continue;
    for (int64_t c = colStart; c < static_cast<int64_t>(colStart) + filterCols; ++c) {
      if (c < 0 || c >= cols)
        continue;
      sum += at(static_cast<int>(r), static_cast<int>(c), channel, batchIndex);
      ++count;
    }
  }
  // When every position lies outside the image, both sum and average return 0.
  if (average && count > 0)
    return sum / static_cast<double>(count);
  return sum;
}

// Pooling without division by the window count.
void DoubleTensor::calcSumPooling(DoubleTensor& out,
                                  int filterRows,
                                  int filterCols,
                                  int strideRows,
                                  int strideCols,
                                  const Padding2d& padding) const
{
  calcPooling(out, false, filterRows, filterCols, strideRows, strideCols, padding);
}

// Average pooling that divides by the taps inside the image, not by the full window size.
void DoubleTensor::calcAveragePooling(DoubleTensor& out,
                                      int filterRows,
                                      int filterCols,
                                      int strideRows,
                                      int strideCols,
                                      const Padding2d& padding) const
{
  calcPooling(out, true, filterRows, filterCols, strideRows, strideCols, padding);
}

void DoubleTensor::calcConvolutionBatchFirst(DoubleTensor& out,
                                             const DoubleTensor& filters,
                                             const std::optional<DoubleTensor>& bias,
                                             int strideRows,
                                             int strideCols,
                                             const Padding2d& padding,
                                             bool sumOverChannels,
                                             bool channelsLast) const
{
  always_assert(order() == 4);
  always_assert(filters.order() == 4);
  // The channel dimension is 3 for [batch, rows, cols, channels] and 1 for [batch, channels, rows,
  // cols].
  const int channels = getDimSize(channelsLast ? 3 : 1);
  always_assert_msg(filters.getDimSize(2) == channels,
                    "Expecting number of channels equal in filters and image");
  const int numFilters = filters.getDimSize(3);
  const int outChannels =
      checkedOutputChannels(numFilters, channels, sumOverChannels, bias);
  // Output sizes are validated inside slideBatchFirst, after the filter and bias checks above.
  out = slideBatchFirst(*this, filters.data(), bias.has_value() ? bias->data() : nullptr,
                        filters.getDimSize(0), filters.getDimSize(1), outChannels,
                        sumOverChannels, strideRows, strideCols, padding, channelsLast);
}

// A null filter selects the pooling branch of slideBatchFirst, with one output channel per input
// channel. The batch-first path has no averaging variant.
void DoubleTensor::calcSumPoolingBatchFirst(DoubleTensor& out,
                                            int filterRows,
                                            int filterCols,
                                            int strideRows,
                                            int strideCols,
                                            const Padding2d& padding,
                                            bool channelsLast) const
{
  always_assert(order() == 4);
  out = slideBatchFirst(*this, nullptr, nullptr, filterRows, filterCols,
                        getDimSize(channelsLast ? 3 : 1), false, strideRows,
                        strideCols, padding, channelsLast);
}

} // namespace tilecrypt
