/*
 * Holds the settings of a two-dimensional convolution over tile tensor shapes and derives from
 * them the per-image-dimension output sizes and rotate offsets, plus the filter and bias shapes.
 * Setters configure it in chains, and finalize then derives those values and checks them.
 * validateInputShape and computeOutputDimensions read the derived sizes, so finalize must run
 * before either one. save and load write and read every field in one fixed order. load checks
 * index and stride ranges before replacing *this, and validateFinalized re-derives everything on a
 * copy to check that the stored derived values match the stored settings.
 */
#include "math/TTConvConfig.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/MathUtils.h"

namespace tilecrypt {

// ---- ImageDimInfo -------------------------------------------------------------

void TTConvConfig::ImageDimInfo::save(std::ostream& out) const
{
  // load reads these fields back in exactly this order, so reordering one side without the other
  // shifts every field that follows.
  BinIoUtils::writeDimInt(out, dim);
  BinIoUtils::writeInt32(out, stride);
  BinIoUtils::writeInt32(out, internalStride);
  BinIoUtils::writeInt32(out, rotateOffset);
  BinIoUtils::writeInt32(out, filterSize);
  BinIoUtils::writeInt32(out, outputSizeWithInternalStride);
  BinIoUtils::writeInt32(out, outputSize);
}

// Reads raw values with no range checks; TTConvConfig::load checks strides and dims once the whole
// configuration has been read.
void TTConvConfig::ImageDimInfo::load(std::istream& in)
{
  dim = BinIoUtils::readDimInt(in);
  stride = BinIoUtils::readInt32(in);
  internalStride = BinIoUtils::readInt32(in);
  rotateOffset = BinIoUtils::readInt32(in);
  filterSize = BinIoUtils::readInt32(in);
  outputSizeWithInternalStride = BinIoUtils::readInt32(in);
  outputSize = BinIoUtils::readInt32(in);
}

// ---- Construction ---------------------------------------------------------------

TTConvConfig::TTConvConfig(const HeContext& he,
                           const TTShape& inputShape,
                           int filterSize0,
                           int filterSize1,
                           int numFilters,
                           bool hasBias)
    : heContext(&he), inputShape(inputShape), imageDims(2),
      numFilters(numFilters), sumOverChannels(numFilters > 0),
      hasBias(hasBias)
{
  // Only filter sizes are known here; image dims, strides and padding come from setters, and
  // finalize derives the output sizes. sumOverChannels starts true only when numFilters is
  // positive.
  imageDims[0].filterSize = filterSize0;
  imageDims[1].filterSize = filterSize1;
}

// Blank configuration that load fills; filtersDim -1 means no filters dimension, and numFilters -1
// keeps finalize from building a filter shape.
TTConvConfig::TTConvConfig(const HeContext& he)
    : heContext(&he), imageDims(2), filtersDim(-1), numFilters(-1),
      sumOverChannels(true), hasBias(false)
{}

TTConvConfig::~TTConvConfig() = default;

// ---- Setters --------------------------------------------------------------------

TTConvConfig& TTConvConfig::setChainIndices(int filtersCi, int biasesCi)
{
  filtersChainIndex = filtersCi;
  biasesChainIndex = biasesCi;
  return *this;
}

TTConvConfig& TTConvConfig::setSumOverChannels(bool v)
{
  sumOverChannels = v;
  return *this;
}

TTConvConfig& TTConvConfig::setPadding(const Padding2d& p)
{
  padding = p;
  return *this;
}

// Stores the dims without checking them; finalize rejects dims out of range and
// validateNoRepeatingDims rejects a dim given twice.
TTConvConfig& TTConvConfig::setDims(int imageDim0,
                                    int imageDim1,
                                    int filtersDimension,
                                    const std::vector<int>& channels)
{
  channelDims = channels;
  imageDims[0].dim = imageDim0;
  imageDims[1].dim = imageDim1;
  filtersDim = filtersDimension;
  return *this;
}

// Channels first gives channel 0, image dims 1 and 2, filters 3; otherwise filters 0, image dims 1
// and 2, channel 3.
TTConvConfig& TTConvConfig::setDefaultDims(bool channelsFirst)
{
  if (channelsFirst)
    return setDims(1, 2, 3, {0});
  return setDims(1, 2, 0, {3});
}

TTConvConfig& TTConvConfig::setAllInterleaved(bool v)
{
  allInterleaved = v;
  return *this;
}

TTConvConfig& TTConvConfig::setEncrypted(bool v)
{
  encrypted = v;
  return *this;
}

TTConvConfig& TTConvConfig::setEncodeOnTheFly(bool v)
{
  encodeOnTheFly = v;
  return *this;
}

TTConvConfig& TTConvConfig::setLazyMode(LazyMode mode,
                                        const std::string& filtersFile,
                                        const std::string& biasesFile)
{
  lazyMode = mode;
  filtersLazyLoadFile = filtersFile;
  biasesLazyLoadFile = biasesFile;
  return *this;
}

namespace {

// Strides are later multiplied together and used as divisors, so zero or negative values are
// rejected before anything is stored.
void checkStrides(int a, int b)
{
  if (a <= 0 || b <= 0)
    throw std::invalid_argument("Invalid strides " + std::to_string(a) + "," +
                                std::to_string(b));
}

} // namespace

TTConvConfig& TTConvConfig::setStrides(int strideDim0, int strideDim1)
{
  checkStrides(strideDim0, strideDim1);
  imageDims[0].stride = strideDim0;
  imageDims[1].stride = strideDim1;
  return *this;
}

// These values must also divide the tile size of their image dim, which
// initAndValidateInputDimensions checks during finalize.
TTConvConfig& TTConvConfig::setInternalStrides(int internalStrideDim0,
                                               int internalStrideDim1)
{
  checkStrides(internalStrideDim0, internalStrideDim1);
  imageDims[0].internalStride = internalStrideDim0;
  imageDims[1].internalStride = internalStrideDim1;
  return *this;
}

// ---- Queries ----------------------------------------------------------------------

bool TTConvConfig::isChannelDim(int d) const
{
  return std::find(channelDims.begin(), channelDims.end(), d) !=
         channelDims.end();
}

bool TTConvConfig::isImageDim(int d) const
{
  return d == imageDims[0].dim || d == imageDims[1].dim;
}

// A batch dim is any dim not named as image, filters or channel dim, so a dim nobody configured
// also counts as batch.
bool TTConvConfig::isBatchDim(int d) const
{
  if (isImageDim(d) || d == filtersDim)
    return false;
  return !isChannelDim(d);
}

// True when the original size fits within the external size; otherwise the stride must divide the
// external size. Example: original 32, external 8, stride 2 passes, but stride 3 fails because 8 %
// 3 is 2.
bool TTConvConfig::dimMatchesStride(const TTDim& dim, int stride)
{
  if (dim.getOriginalSize() <= dim.getExternalSize())
    return true;
  return dim.getExternalSize() % stride == 0;
}

// Whether the unused slots of dims X and Y can serve as padding. Each dim needs as many unused
// slots as its larger side of padding: up 1 and down 2 need 2 unused slots on dimX, so one unused
// slot fails. Unknown unused slots are never relied on. reason is written only when verbose is
// set.
bool TTConvConfig::supportsPhysicalPadding(const TTShape& shape,
                                           const Padding2d& padding,
                                           int dimX,
                                           int dimY,
                                           bool verbose,
                                           std::string& reason)
{
  if (padding.allZero())
    return true;
  if (shape.containsUnknownUnusedSlots()) {
    if (verbose)
      reason = "Cannot rely on padding if input has unknowns. Input shape is " +
               shape.toString(VERBOSITY_REGULAR);
    return false;
  }
  const struct
  {
    const char* name;
    int dim;
    int need;
  } checks[] = {
    {"X", dimX, std::max(padding.up, padding.down)},
    {"Y", dimY, std::max(padding.left, padding.right)},
  };
  for (const auto& c : checks) {
    shape.validateDimExists(c.dim);
    const int have = shape.getDim(c.dim).getNumUnusedSlots();
    if (c.need > have) {
      if (verbose)
        reason = std::string("In dimension ") + c.name + " : " +
                 "Filter requires padding of " + std::to_string(c.need) +
                 " while input supports only padding of " +
                 std::to_string(have) +
                 ". inputShape=" + shape.toString(VERBOSITY_REGULAR) +
                 ", padding=" + padding.toString(VERBOSITY_REGULAR);
      return false;
    }
  }
  return true;
}

// Same test with the explanation thrown away.
bool TTConvConfig::supportsPhysicalPadding(const TTShape& shape,
                                           const Padding2d& padding,
                                           int dimX,
                                           int dimY)
{
  std::string scratch;
  return supportsPhysicalPadding(shape, padding, dimX, dimY, false, scratch);
}

// Masks can be skipped only when the padding is zero or fits in unused slots, and both internal
// strides are 1. For example, internal stride 2 on either image dim always needs masks.
bool TTConvConfig::needMasks(const TTShape& shape) const
{
  const bool paddingFits =
    padding.allZero() ||
    supportsPhysicalPadding(shape, padding, imageDims[0].dim,
                            imageDims[1].dim);
  return !(paddingFits && imageDims[0].internalStride == 1 &&
           imageDims[1].internalStride == 1);
}

// Compares an actual input shape with the configured one: number of dims, tile sizes, image-dim
// strides and interleaving, channel dims, and the filters dim. It reads outputSize, which finalize
// sets.
void TTConvConfig::validateInputShape(const TTShape& shape) const
{
  if (shape.getNumDims() != inputShape.getNumDims())
    shape.reportError("Expecting convolution input shape with " +
                        std::to_string(inputShape.getNumDims()) +
                        " dimensions",
                      -1);
  for (int n = 0; n < shape.getNumDims(); ++n)
    if (shape.getDim(n).getTileSize() != inputShape.getDim(n).getTileSize())
      shape.reportError("Tile sizes of input shape mismatches the input shape "
                        "supplied to config: " +
                          inputShape.toString(VERBOSITY_REGULAR),
                        n);
  for (int index = 0; index < 2; ++index) {
    const ImageDimInfo& r = imageDims[index];
    shape.validateDimExists(r.dim);
    const TTDim& dm = shape.getDim(r.dim);
    // Needed only when more than one output element remains; a single output element does not
    // depend on how the stride lands in the tiles.
    if (r.outputSize > 1 && !dimMatchesStride(dm, r.stride))
      shape.reportError("Interleaved convolution: stride " +
                          std::to_string(r.stride) +
                          " must divide the external size of the dimension. " +
                          std::to_string(r.outputSizeWithInternalStride),
                        r.dim);
    // With internal strides the stride must consume the whole external size, for example external
    // 2 with stride 2. A dim of tile size 1 must instead produce a single output.
    if (r.internalStride > 1) {
      const bool ok = dm.getTileSize() != 1
                        ? dm.getExternalSize() / r.stride == 1
                        : r.outputSize == 1;
      if (!ok)
        shape.reportError(
          "The external size " + std::to_string(dm.getExternalSize()) +
            " divided by the stride " + std::to_string(r.stride) +
            " must be 1 because there are internal strides " +
            std::to_string(r.internalStride),
          r.dim);
    }
    if (!dm.isInterleaved())
      shape.reportError("Row and col dimensions must be interleaved", r.dim);
  }
  // Unknown flags are cleared on copies, so channel dims compare equal whether or not their unused
  // slots are known.
  TTShape cleared = shape;
  cleared.clearUnknowns();
  TTShape clearedInput = inputShape;
  clearedInput.clearUnknowns();
  for (int c : channelDims) {
    shape.validateDimExists(c);
    if (sumOverChannels && numFilters == 0 &&
        shape.getDim(c).getAreUnusedSlotsUnknown())
      shape.reportError("Channel dimension must be cleared of unknowns if no "
                        "filers, and summing over channels",
                        c);
    if (cleared.getDim(c) != clearedInput.getDim(c))
      shape.reportError(
        "Channel dimensions must be equal to those supplied in configuration.",
        c);
  }
  if (filtersDim >= 0) {
    shape.validateDimExists(filtersDim);
    const TTDim& f = shape.getDim(filtersDim);
    if (f.getOriginalSize() > 1)
      shape.reportError(
        "Filter dimension of input image must have original size of 1.",
        filtersDim);
    if (numFilters > 1 && !f.isFullyDuplicated())
      shape.reportError(
        "Filter dimension must be fully duplicated to handle multiple filters",
        filtersDim);
  }
}

// Validates the input, then shrinks each image dim to its outputSize. When the external size
// differs from the original size and more than one output remains, the external size is capped at
// external / stride: original 32, external 8, stride 2, output 16 gives min(16, 4) = 4. Leftover
// unused slots are marked unknown only when no masks are applied.
TTShape TTConvConfig::computeOutputDimensions(const TTShape& shape) const
{
  validateInputShape(shape);
  const bool masks = needMasks(shape);
  TTShape result = shape;
  for (int index = 0; index < 2; ++index) {
    const ImageDimInfo& r = imageDims[index];
    TTDim& d = result.getDim(r.dim);
    const int o = d.getOriginalSize();
    if (r.outputSize > o)
      throw std::invalid_argument(
        "Padding " + padding.toString(VERBOSITY_REGULAR) +
        " for convolution on dim " + std::to_string(r.dim) +
        " is causing image size to increase from " + std::to_string(o) +
        " to " + std::to_string(r.outputSize) +
        ". Increasing size in convolution is currently not supported");
    int e = r.outputSize;
    if (d.getExternalSize() != o && r.outputSize != 1)
      e = std::min(r.outputSize, d.getExternalSize() / r.stride);
    d.reduceOriginalSize(r.outputSize, e);
    if (d.getNumUnusedSlots() != 0)
      d.setAreUnusedSlotsUnknown(!masks);
  }
  // The filter shape starts with two filter-size dims, so input dim d is filter dim d + 2.
  if (filterShape.has_value() && filtersDim >= 0)
    result.getDim(filtersDim) = filterShape->getDim(filtersDim + 2);
  // Summing collapses each channel dim to the input channel dim's max used slots in a tile.
  // Without summing but with filters, channels stay as they are and their unused slots are marked
  // known.
  if (sumOverChannels) {
    for (int c : channelDims)
      result.getDim(c).setOriginalSize(
        inputShape.getDim(c).getMaxUsedSlotsInTile(), false);
  } else if (filterShape.has_value()) {
    for (int c : channelDims)
      result.getDim(c).setAreUnusedSlotsUnknown(false);
  }
  return result;
}

// Each side's padding must be strictly below the filter size of its image dim: filter 3 allows
// padding 2, while padding 3 throws.
void TTConvConfig::validatePaddingAndSizes() const
{
  if (padding.left < 0 || padding.right < 0 || padding.up < 0 ||
      padding.down < 0)
    throw std::runtime_error("Illegal negative padding sizes");
  for (int index = 0; index < 2; ++index)
    for (int side = 0; side < 2; ++side)
      if (imageDims[index].filterSize <= padding.getPadding(index, side))
        throw std::runtime_error(
          "Padding is larger or equal the filter size. Padding=" +
          padding.toString(VERBOSITY_REGULAR) + ", Filter: [" +
          std::to_string(imageDims[0].filterSize) + "," +
          std::to_string(imageDims[1].filterSize) + "]");
}

// Sorting puts equal dims next to each other. Channels {1} with image dims 1 and 2 sort to 1, 1, 2
// and throw. An unset filtersDim (-1) is left out.
void TTConvConfig::validateNoRepeatingDims() const
{
  std::vector<int> all = channelDims;
  if (filtersDim >= 0)
    all.push_back(filtersDim);
  all.push_back(imageDims[0].dim);
  all.push_back(imageDims[1].dim);
  std::sort(all.begin(), all.end());
  for (size_t i = 1; i < all.size(); ++i)
    if (all[i] == all[i - 1])
      throw std::invalid_argument(
        "In the configured dimensions this dimension appears more than once: " +
        std::to_string(all[i]));
}

// With both internal strides 1, returns the identity map and leaves shape unchanged. Otherwise
// inserts one dim after each image dim, even one whose internal stride is 1, and maps old indexes
// to new ones. Example: four dims with image dims 1 and 2 map 0→0, 1→1, 2→3, 3→5, with new dims at
// 2 and 4. The map assumes imageDims[0].dim is lower than imageDims[1].dim.
std::map<int, int> TTConvConfig::splitShapeDueToInternalStrides(
  TTShape& shape) const
{
  std::map<int, int> map;
  if (imageDims[0].internalStride == 1 && imageDims[1].internalStride == 1) {
    for (int i = 0; i < shape.getNumDims(); ++i)
      map[i] = i;
    return map;
  }
  int k = 0;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    map[i] = k;
    k += isImageDim(i) ? 2 : 1;
  }
  TTShape copy = shape;
  int inserted = -1;
  for (int index = 0; index < 2; ++index) {
    const ImageDimInfo& r = imageDims[index];
    int n = r.dim;
    // The dim inserted for the first image dim moves the second one right by one when it lies at
    // or after the insertion point.
    if (index == 1 && inserted >= 0 && n >= inserted)
      ++n;
    copy.validateDimExists(n);
    if (r.internalStride > 1) {
      TTDim dim = copy.getDim(n);
      const int t = dim.getTileSize();
      // A fully duplicated dim divides both its duplicate count and its tile size by the internal
      // stride, for example tile 8 with stride 2 becomes 4. Otherwise the original size becomes
      // outputSizeWithInternalStride and must fit in the reduced tile.
      if (dim.isFullyDuplicated()) {
        dim.setNumDuplicated(dim.getNumDuplicated() / r.internalStride);
        dim.setTileSize(t / r.internalStride);
      } else {
        always_assert(dim.getNumDuplicated() == 1);
        dim.setOriginalSize(r.outputSizeWithInternalStride, false);
        dim.setTileSize(t / r.internalStride);
        always_assert(dim.getOriginalSize() <= dim.getTileSize());
      }
      copy.getDim(n) = dim;
    }
    // The new dim has size 1 and tile size equal to the internal stride, so the split keeps the
    // slots per tile of the original dim.
    TTDim extra(1, r.internalStride, 1);
    if (allInterleaved)
      extra.setInterleaved(true, 1);
    copy.insertDimAt(extra, n + 1);
    inserted = n + 1;
  }
  shape = copy;
  return map;
}

// ---- Finalizing ---------------------------------------------------------------------

int TTConvConfig::outputSizeOf(int index, int stride) const
{
  // Takes the input image dim's original size, the filter size of that dim and both sides of its
  // padding, with the stride supplied by the caller.
  const ImageDimInfo& r = imageDims[index];
  return MathUtils::getConvolutionOutputSize(
    inputShape.getDim(r.dim).getOriginalSize(), r.filterSize, stride,
    padding.getPadding(index, 0), padding.getPadding(index, 1));
}

// Order matters: output sizes and dim checks come first, and duplicate dims are rejected before
// the filter shape is built by matching dims. The bias shape needs the filter shape, so hasBias
// with no filters throws in initBiasShape.
void TTConvConfig::finalize()
{
  initAndValidateInputDimensions();
  validateNoRepeatingDims();
  if (numFilters > 0)
    initFilterShape();
  validatePaddingAndSizes();
  if (hasBias)
    initBiasShape();
  if (encodeOnTheFly && lazyMode == NONE)
    throw std::invalid_argument(
      "Cannot encode-on-the fly when lazy-mode is off");
}

// Clears the derived shapes on a copy and finalizes it again, turning any error into a
// corrupt-stream error. Then it compares the recomputed shapes, rotate offsets and output sizes
// with the stored ones.
void TTConvConfig::validateFinalized() const
{
  TTConvConfig expected(*this);
  expected.filterShape.reset();
  expected.biasShape.reset();
  try {
    expected.finalize();
  } catch (const std::exception& e) {
    throw std::runtime_error(
      std::string("Input stream is corrupt: invalid convolution "
                  "configuration: ") +
      e.what());
  }
  bool same = expected.filterShape == filterShape &&
              expected.biasShape == biasShape;
  for (int index = 0; index < 2; ++index) {
    const ImageDimInfo& a = imageDims[index];
    const ImageDimInfo& b = expected.imageDims[index];
    same = same && a.rotateOffset == b.rotateOffset &&
           a.outputSizeWithInternalStride == b.outputSizeWithInternalStride &&
           a.outputSize == b.outputSize;
  }
  if (!same)
    throw std::runtime_error("Input stream is corrupt: the convolution "
                             "configuration does not match its settings");
}

// outputSizeWithInternalStride uses the combined stride: stride 2 with internal stride 2 computes
// the output as for stride 4, while outputSize uses stride 2 alone.
void TTConvConfig::initAndValidateInputDimensions()
{
  for (int index = 0; index < 2; ++index) {
    ImageDimInfo& r = imageDims[index];
    if (r.dim < 0)
      throw std::invalid_argument("Input image dimensions not set");
    inputShape.validateDimExists(r.dim);
    r.rotateOffset = inputShape.getRotateOffsetOfDim(r.dim);
    r.outputSizeWithInternalStride =
      outputSizeOf(index, r.stride * r.internalStride);
    r.outputSize = outputSizeOf(index, r.stride);
  }
  if (filtersDim >= 0 && filtersDim >= inputShape.getNumDims())
    inputShape.reportError("Filters dimension " + std::to_string(filtersDim) +
                             " is out of range for this shape",
                           -1);
  if (sumOverChannels && channelDims.empty())
    throw std::invalid_argument(
      "sumOverChannels is true, but no channel dimensions specified");
  for (int c : channelDims) {
    inputShape.validateDimExists(c);
    const TTDim& d = inputShape.getDim(c);
    if (d.isIncomplete())
      inputShape.reportError(
        "Channel dimensions provided to TTConvig can't be incomplete", c);
    if (d.getNumDuplicated() > 1)
      inputShape.reportError("Channel dimensions can't be duplicated", c);
  }
  // An internal stride must divide its dim's tile size: tile 8 accepts 2 or 4 and rejects 3.
  if (imageDims[0].internalStride != 1 || imageDims[1].internalStride != 1) {
    for (int index = 0; index < 2; ++index) {
      const ImageDimInfo& r = imageDims[index];
      const int t = inputShape.getDim(r.dim).getTileSize();
      if (t % r.internalStride != 0)
        inputShape.reportError("Internal stride " +
                                 std::to_string(r.internalStride) +
                                 " must divide the tile size " +
                                 std::to_string(t),
                               r.dim);
    }
  }
}

// Two leading dims hold the filter sizes, followed by one dim for each input dim. The filters dim
// holds numFilters values, a channel dim copies the input's dim, and every other dim is size 1,
// fully duplicated over the input tile size. Image dims are interleaved. Offset 2 lets
// interleaveAllButChannelDims map filter dims back to input dims.
void TTConvConfig::initFilterShape()
{
  TTShape s;
  s.addDim(TTDim(imageDims[0].filterSize, 1, 1));
  s.addDim(TTDim(imageDims[1].filterSize, 1, 1));
  for (int d = 0; d < inputShape.getNumDims(); ++d) {
    const int t = inputShape.getDim(d).getTileSize();
    TTDim dim = d == filtersDim     ? TTDim(numFilters, t, 1)
                : isChannelDim(d) ? inputShape.getDim(d)
                                  : TTDim(1, t, t);
    if (isImageDim(d))
      dim.setInterleaved(true, 1);
    s.addDim(dim);
  }
  if (allInterleaved)
    interleaveAllButChannelDims(s, 2);
  s.clearUnknowns();
  filterShape = s;
}

// No filter-size dims come first, so the offset is 0. When summing, only the filters dim carries
// values (numFilters); otherwise the channel dims copy the input's and the filters dim stays size
// 1, fully duplicated.
void TTConvConfig::initBiasShape()
{
  if (!filterShape.has_value())
    throw std::invalid_argument("Can't supply bias without filters");
  TTShape s;
  for (int d = 0; d < inputShape.getNumDims(); ++d) {
    const int t = inputShape.getDim(d).getTileSize();
    TTDim dim(1, t, t);
    if (sumOverChannels) {
      if (d == filtersDim)
        dim = TTDim(numFilters, t, 1);
    } else if (isChannelDim(d)) {
      dim = inputShape.getDim(d);
    }
    if (isImageDim(d))
      dim.setInterleaved(true, 1);
    s.addDim(dim);
  }
  if (allInterleaved)
    interleaveAllButChannelDims(s, 0);
  s.clearUnknowns();
  biasShape = s;
}

// offset turns a dim index of s back into an input dim index; the filter shape's two leading dims
// map to -2 and -1.
void TTConvConfig::interleaveAllButChannelDims(TTShape& s, int offset) const
{
  // A channel dim of the filters meets the input's slot by slot, and one of
  // the biases of a convolution that keeps its channels is added to the
  // output's, which is the input's: both keep the input's layout (an
  // interleaved copy of a basic dim spread over several tiles would place
  // the channels in other slots).
  for (int d = 0; d < s.getNumDims(); ++d) {
    TTDim& dim = s.getDim(d);
    if (!dim.isInterleaved() && !isChannelDim(d - offset))
      dim.setInterleaved(true, 1);
  }
}

// ---- Persistence ------------------------------------------------------------------------

std::streamoff TTConvConfig::save(std::ostream& out) const
{
  // The result is the byte count written, taken as the difference of tellp. Each optional shape is
  // preceded by a presence flag that load reads first.
  const std::streampos start = out.tellp();
  inputShape.save(out);
  BinIoUtils::writeBool(out, filterShape.has_value());
  if (filterShape.has_value())
    filterShape->save(out);
  BinIoUtils::writeBool(out, biasShape.has_value());
  if (biasShape.has_value())
    biasShape->save(out);
  imageDims[0].save(out);
  imageDims[1].save(out);
  BinIoUtils::writeDimIntVector(out, channelDims);
  BinIoUtils::writeDimInt(out, filtersDim);
  BinIoUtils::writeInt32(out, numFilters);
  padding.save(out);
  BinIoUtils::writeBool(out, sumOverChannels);
  BinIoUtils::writeBool(out, hasBias);
  BinIoUtils::writeInt32(out, filtersChainIndex);
  BinIoUtils::writeInt32(out, biasesChainIndex);
  BinIoUtils::writeBool(out, allInterleaved);
  BinIoUtils::writeBool(out, encrypted);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(lazyMode));
  BinIoUtils::writeString(out, filtersLazyLoadFile);
  BinIoUtils::writeString(out, biasesLazyLoadFile);
  BinIoUtils::writeBool(out, encodeOnTheFly);
  return out.tellp() - start;
}

// Reads into a fresh configuration and assigns it to *this only after every range check passes, so
// a throw leaves *this unchanged. Lengths, the lazy mode and the file names are bounded while
// reading. Consistency of the derived values is left to validateFinalized.
std::streamoff TTConvConfig::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  TTConvConfig res(*heContext);
  res.inputShape.load(in);
  res.filterShape.reset();
  if (BinIoUtils::readBool(in)) {
    res.filterShape.emplace();
    res.filterShape->load(in);
  }
  res.biasShape.reset();
  if (BinIoUtils::readBool(in)) {
    res.biasShape.emplace();
    res.biasShape->load(in);
  }
  for (ImageDimInfo& r : res.imageDims)
    r.load(in);
  res.channelDims = BinIoUtils::readDimIntVector(in, MAX_LOADED_CHANNEL_DIMS);
  res.filtersDim = BinIoUtils::readDimInt(in);
  res.numFilters = BinIoUtils::readInt32(in);
  res.padding.load(in);
  res.sumOverChannels = BinIoUtils::readBool(in);
  res.hasBias = BinIoUtils::readBool(in);
  res.filtersChainIndex = BinIoUtils::readInt32(in);
  res.biasesChainIndex = BinIoUtils::readInt32(in);
  res.allInterleaved = BinIoUtils::readBool(in);
  res.encrypted = BinIoUtils::readBool(in);
  res.lazyMode = static_cast<LazyMode>(
    BinIoUtils::readInt32Checked(in, NONE, LAZY_LOADING));
  res.filtersLazyLoadFile =
    BinIoUtils::readString(in, MAX_LOADED_FILE_NAME_LENGTH + 1);
  res.biasesLazyLoadFile =
    BinIoUtils::readString(in, MAX_LOADED_FILE_NAME_LENGTH + 1);
  res.encodeOnTheFly = BinIoUtils::readBool(in);

  // Values no configuration holds, which the queries would divide by or
  // index with.
  const int numDims = res.inputShape.getNumDims();
  auto corrupt = [](const std::string& why) {
    return std::runtime_error(
      "Input stream is corrupt: invalid convolution configuration: " + why);
  };
  // A stride below 1 would be a zero divisor later. An image dim may be -1 (unset) or a valid
  // index. An internal stride may not exceed its dim's tile size, or MAX_LOADED_SIZE when the dim
  // is unset, and the product of the two strides is computed in 64 bits so it can be compared with
  // INT_MAX without overflowing.
  for (const ImageDimInfo& r : res.imageDims) {
    if (r.stride < 1 || r.internalStride < 1)
      throw corrupt("stride below 1");
    if (r.dim < -1 || r.dim >= numDims)
      throw corrupt("image dimension " + std::to_string(r.dim) +
                    " out of range");
    // Finalizing multiplies the two strides in int: an internal stride
    // divides its dimension's tile size, and the product must fit.
    const int64_t maxInternal =
      r.dim >= 0 ? res.inputShape.getDim(r.dim).getTileSize()
                 : TTDim::MAX_LOADED_SIZE;
    if (r.stride > TTDim::MAX_LOADED_SIZE || r.internalStride > maxInternal ||
        int64_t(r.stride) * r.internalStride > INT_MAX)
      throw corrupt("stride larger than the input allows");
  }
  // Channel dims must be real indexes: the query methods and finalize index the input shape with
  // them.
  for (int c : res.channelDims)
    if (c < 0 || c >= numDims)
      throw corrupt("channel dimension " + std::to_string(c) +
                    " out of range");
  // -1 means no filters dimension; anything lower, or at or past the number of dims, is rejected.
  if (res.filtersDim < -1 || res.filtersDim >= numDims)
    throw corrupt("filters dimension " + std::to_string(res.filtersDim) +
                  " out of range");
  *this = res;
  // Returns the bytes consumed, measured from tellg at the start.
  return in.tellg() - start;
}

} // namespace tilecrypt
