#ifndef SRC_MATH_TTCONVCONFIG_H
#define SRC_MATH_TTCONVCONFIG_H

#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"
#include "math/Padding2d.h"
#include "math/TTShape.h"
#include "math/TileTensor.h"

namespace tilecrypt {

class HeContext;

/// Describes one 2-D convolution (or, without filters, the window sums of a
/// pooling) over an encrypted tile tensor whose two image dimensions are
/// interleaved.
///
/// The dimensions of the input shape play these roles: two image dimensions
/// (imageDims[0], padded by the up and down paddings, and imageDims[1],
/// padded by the left and right paddings); channel dimensions, summed over
/// when sumOverChannels is set; an optional filters dimension along which the
/// outputs of the filters are laid out; every other dimension is a batch
/// dimension.
///
/// Built with the setters, then finalized (the TTConvFilters constructor
/// finalizes its own copy): finalize validates the configuration against the
/// input shape and derives the filter and bias shapes and the output sizes.
/// The binary form (save/load) has no header of its own; it is written
/// inside the body of TTConvFilters.
class TTConvConfig : public SaveableBasic
{
public:
  /// Longest vector of channel dimensions accepted from a stream.
  static constexpr int MAX_LOADED_CHANNEL_DIMS = 100000;
  /// Longest lazy-load file name accepted from a stream.
  static constexpr int MAX_LOADED_FILE_NAME_LENGTH = 10240;

  /// One image dimension of the convolution.
  struct ImageDimInfo
  {
    /// Index of the image dimension in the input shape (-1: unset).
    int dim = -1;
    int stride = 1;
    int internalStride = 1;
    /// In-tile slot stride of dim in the input shape.
    int rotateOffset = -1;
    int filterSize = -1;
    /// Output size for the stride stride * internalStride.
    int outputSizeWithInternalStride = -1;
    /// Output size for the stride stride.
    int outputSize = -1;

    /// Writes the 28-byte record.
    void save(std::ostream& out) const;
    void load(std::istream& in);
  };

  /// A configuration of the input shape with the given filter window,
  /// number of filters (0 for none) and bias flag.
  TTConvConfig(const HeContext& he,
               const TTShape& inputShape,
               int filterSize0,
               int filterSize1,
               int numFilters,
               bool hasBias);
  /// An empty configuration, to be loaded.
  explicit TTConvConfig(const HeContext& he);
  TTConvConfig(const TTConvConfig& src) = default;
  TTConvConfig& operator=(const TTConvConfig& src) = default;
  ~TTConvConfig() override;

  // ---- Setters (each returns the configuration) ---------------------------

  TTConvConfig& setChainIndices(int filtersChainIndex, int biasesChainIndex);
  TTConvConfig& setSumOverChannels(bool sumOverChannels);
  TTConvConfig& setPadding(const Padding2d& padding);
  TTConvConfig& setDims(int imageDim0,
                        int imageDim1,
                        int filtersDim,
                        const std::vector<int>& channelDims);
  /// channelsFirst: image dimensions 1 and 2, filters 3, channels {0};
  /// otherwise image dimensions 1 and 2, filters 0, channels {3}.
  TTConvConfig& setDefaultDims(bool channelsFirst);
  TTConvConfig& setAllInterleaved(bool allInterleaved);
  TTConvConfig& setEncrypted(bool encrypted);
  TTConvConfig& setEncodeOnTheFly(bool encodeOnTheFly);
  TTConvConfig& setLazyMode(LazyMode lazyMode,
                            const std::string& filtersFile,
                            const std::string& biasesFile);
  /// Both strides must be positive.
  TTConvConfig& setStrides(int strideDim0, int strideDim1);
  /// Both internal strides must be positive.
  TTConvConfig& setInternalStrides(int internalStrideDim0,
                                   int internalStrideDim1);

  // ---- Queries --------------------------------------------------------------

  bool isChannelDim(int d) const;
  bool isImageDim(int d) const;
  bool isBatchDim(int d) const;
  /// Whether the convolution must mask its filter tiles: padding that does
  /// not fit into the unused slots, or internal strides.
  bool needMasks(const TTShape& shape) const;
  /// Checks a concrete input shape against the finalized configuration.
  void validateInputShape(const TTShape& shape) const;
  /// The shape of the convolution's output for the input shape.
  TTShape computeOutputDimensions(const TTShape& shape) const;
  void validatePaddingAndSizes() const;
  void validateNoRepeatingDims() const;
  /// Splits every image dimension for the internal strides: a dimension of
  /// tile size internalStride follows each image dimension. Returns the map
  /// from old to new dimension indexes.
  std::map<int, int> splitShapeDueToInternalStrides(TTShape& shape) const;

  /// Whether the dimension's layout suits the stride.
  static bool dimMatchesStride(const TTDim& dim, int stride);
  /// Whether the padding fits into the unused slots of dimX and dimY; with
  /// verbose, reason tells why not.
  static bool supportsPhysicalPadding(const TTShape& shape,
                                      const Padding2d& padding,
                                      int dimX,
                                      int dimY,
                                      bool verbose,
                                      std::string& reason);
  static bool supportsPhysicalPadding(const TTShape& shape,
                                      const Padding2d& padding,
                                      int dimX,
                                      int dimY);

  // ---- Finalizing -----------------------------------------------------------

  void finalize();
  /// Throws std::runtime_error (a corrupt stream) unless the derived fields
  /// (rotate offsets, output sizes, filter and bias shapes) are those that
  /// finalize derives from the settings.
  void validateFinalized() const;
  void initAndValidateInputDimensions();
  void initFilterShape();
  void initBiasShape();

  // ---- Persistence ----------------------------------------------------------

  std::streamoff save(std::ostream& out) const override;
  /// Reads every saved field; strides below 1 and dimension indexes outside
  /// the input shape are refused. On failure the configuration is unchanged.
  std::streamoff load(std::istream& in) override;

  // ---- Fields ---------------------------------------------------------------

  const HeContext* heContext;
  TTShape inputShape;
  std::optional<TTShape> filterShape;
  std::optional<TTShape> biasShape;
  std::vector<ImageDimInfo> imageDims;
  std::vector<int> channelDims;
  int filtersDim = -1;
  int numFilters = 0;
  Padding2d padding;
  bool sumOverChannels = false;
  bool hasBias = false;
  int filtersChainIndex = -1;
  int biasesChainIndex = -1;
  bool allInterleaved = false;
  bool encrypted = true;
  LazyMode lazyMode = NONE;
  std::string filtersLazyLoadFile;
  std::string biasesLazyLoadFile;
  bool encodeOnTheFly = false;

private:
  /// Makes every dim of s interleaved except the channel dims, which sit at
  /// s's dims channelDim + offset and keep the input's layout.
  void interleaveAllButChannelDims(TTShape& s, int offset) const;
  /// Output size of image dimension index for the given stride.
  int outputSizeOf(int index, int stride) const;
};

} // namespace tilecrypt

#endif
