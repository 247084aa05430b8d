#ifndef SRC_MATH_TTCONVOLUTIONINTERLEAVED_H
#define SRC_MATH_TTCONVOLUTIONINTERLEAVED_H

#include <memory>
#include <mutex>

#include "math/CTileTensor.h"
#include "math/TTConvConfig.h"
#include "math/TTShape.h"

namespace tilecrypt {

class CTileRotationCache;
class HeContext;
class TTConvFilters;
class Tile;

/// 2-D convolution (or, without filter weights, a window sum such as mean
/// pooling) of an encrypted image tile tensor whose two image dimensions are
/// interleaved.
///
/// In an interleaved dimension spread over E tiles, element x lies in tile
/// x mod E at in-tile index x div E, so shifting by a filter offset maps a
/// whole input tile onto one output tile after one in-tile rotation. The
/// result is the sum, over every input tile and filter position, of the
/// rotated input tile times the (masked) filter tile. Contributions are
/// accumulated raw in parallel, each output tile guarded by its own mutex,
/// and every output tile is relinearized and rescaled once at the end.
///
/// Lives for one convolution: construct, getConvolution, destroy. The
/// filters are borrowed and must outlive the object. A failure of a tile
/// operation inside the parallel region is rethrown on the calling thread
/// after the region.
class TTConvolutionInterleaved
{
public:
  /// What one input tile and one filter position mean along one image
  /// dimension.
  struct ImageDimRunInfo
  {
    const TTConvConfig::ImageDimInfo* imageDim = nullptr;
    /// The input tile's external position in the dimension.
    int inputPos = 0;
    /// The filter position minus the padding before the image.
    int filterOffset = 0;
    /// The output tile's external position in the dimension.
    int outputPos = 0;
    /// Left rotation of the input tile, in in-tile steps of the dimension.
    int rotation = 0;
  };

  TTConvolutionInterleaved(std::shared_ptr<const CTileTensor> input,
                           const TTConvFilters& filters);

  const TTShape& getOutputShape() const { return outputShape; }

  /// The whole convolution (may first bootstrap the input).
  CTileTensor getConvolution();

  /// Automatic bootstrapping of the input, then the chain-index checks.
  void checkAndValidateChainIndexes();

  /// Fills the filter offset, output position and rotation of info for image
  /// dimension 0 or 1; false when the input tile and filter position
  /// contribute nothing.
  bool findOutputIndexAndInputRotation(int imageDim,
                                       ImageDimRunInfo& info,
                                       const TensorIterator& filterIterator)
    const;

  /// Adds the rotated input tile times the filter tile (the rotated tile
  /// alone for a null filter tile) to output.
  void addContributionToOutputTile(CTile& output,
                                   std::mutex& outputMutex,
                                   CTileRotationCache& cache,
                                   const Tile* filterTile,
                                   int rotation) const;

private:
  const HeContext& he;
  std::shared_ptr<const CTileTensor> input;
  const TTConvFilters& filters;
  TTConvConfig config;
  TTShape outputShape;
};

} // namespace tilecrypt

#endif
