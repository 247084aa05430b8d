#ifndef SRC_MATH_TTREMAPOPS_H
#define SRC_MATH_TTREMAPOPS_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "math/CTileTensor.h"
#include "math/CompressionCacheItem.h"
#include "math/FlatIndexDetails.h"
#include "math/TTShape.h"

namespace tilecrypt {

/// Layout-changing operations on encrypted tile tensors: compression and
/// uncompression of a tile layout, reshape, flatten, reordering and moving of
/// dimensions, changes of interleaving, concatenation, slicing, packing of a
/// dimension into the imaginary parts of the slots and back, and in-place
/// merging and splitting of dimensions.
///
/// Operations whose names begin with get return a new CTileTensor and leave
/// their inputs unchanged; the others change the tile tensor they are given
/// in place, and leave it unchanged when a check fails. Operations that move
/// slots through TTPermutator may consume one chain index and clear unknown
/// values of unused slots. Every factor argument scales every value of the
/// result without an extra chain index (pass 1 for none).
///
/// The slot mapping of a compression depends only on the shape; it is
/// computed once per shape and kept in a process-wide cache, which is bounded
/// in items and in total mapping size (the oldest items leave first).
class TTRemapOps
{
public:
  using SlotMapping = std::vector<std::pair<FlatIndexDetails, FlatIndexDetails>>;

  TTRemapOps() = delete;

  /// Largest number of shapes the compression cache keeps.
  static constexpr size_t MAX_CACHE_ITEMS = 64;
  /// Largest total number of mapping pairs the compression cache keeps; a
  /// larger mapping is computed every time instead.
  static constexpr size_t MAX_CACHED_MAPPING_PAIRS = size_t(1) << 22;

  // ---- Compression -----------------------------------------------------------

  /// Whether one compression step applies to the shape.
  static bool requiresCompress(const TTShape& shape);

  /// One compression step: srcDim is the dimension with the most tiles
  /// (at least 2), dstDim the single-tile dimension with the most room
  /// (floor(tileSize / originalSize) at least 2), factor the smaller of the
  /// two counts. False (factor untouched) when no step applies.
  static bool getSingleIterationCompressDims(const TTShape& shape,
                                             int& srcDim,
                                             int& dstDim,
                                             int& factor);

  /// One compression step: the compressed shape and the mapping (compressed
  /// place, uncompressed place) of every element. False, touching nothing,
  /// when no step applies.
  static bool getSingleIterationCompressInfo(const TTShape& shape,
                                             TTShape& compressedShape,
                                             SlotMapping& mapping);

  /// Compression steps repeated until none applies, with the composed
  /// mapping; mapping must be empty on entry.
  static bool getMultiIterationsCompressInfo(const TTShape& shape,
                                             TTShape& compressedShape,
                                             SlotMapping& mapping);

  /// getMultiIterationsCompressInfo answered through the cache; mapping must
  /// be empty on entry. On false neither output is touched.
  static bool getCompressInfo(const TTShape& shape,
                              TTShape& compressedShape,
                              SlotMapping& mapping);

  /// The compressed tile tensor, or a copy when its shape cannot be
  /// compressed.
  static CTileTensor getCompress(const CTileTensor& ctt);

  /// The inverse of getCompress: ctt must be the compression of a tile
  /// tensor of uncompressedShape. The result has that layout without
  /// duplications and unknown unused slots; a copy of ctt when
  /// uncompressedShape cannot be compressed.
  static CTileTensor getUncompress(const CTileTensor& ctt,
                                   const TTShape& uncompressedShape);

  /// Number of items in the compression cache.
  static size_t getCompressionCacheSize();

  // ---- Reshape, flatten, reorder, move -----------------------------------------

  /// Element number r of the source, counted over the dimensions srcDims in
  /// the given order (first listed fastest when firstDimFastest), becomes
  /// element number r of the result counted over newOrigShape in the same
  /// order; entry k of newOrigShape is the original size of result dimension
  /// dstDims[k]. Every dimension not in srcDims must have original size 1.
  static CTileTensor getReshape(const CTileTensor& ctt,
                                const std::vector<int>& newOrigShape,
                                const std::vector<int>& srcDims,
                                const std::vector<int>& dstDims,
                                bool firstDimFastest,
                                double factor);

  /// getReshape into two sizes: the product of the first axis dimensions of
  /// srcDims and the product of the rest.
  static CTileTensor getFlatten(const CTileTensor& ctt,
                                int axis,
                                const std::vector<int>& srcDims,
                                const std::vector<int>& dstDims,
                                bool firstDimFastest,
                                double factor);

  /// Result dimension i holds input dimension dimOrder[i], keeping the tile
  /// size of every position. dimOrder must be a permutation of all
  /// dimensions.
  static CTileTensor getReorderDims(const CTileTensor& ctt,
                                    const std::vector<int>& dimOrder,
                                    double factor);

  /// Result dimension i holds input dimension dimOrder[i] (or nothing, with
  /// original size 1, for -1) in the tile layout of newTileLayout (tile
  /// sizes, interleaving and interleaved external sizes of an incomplete
  /// shape). Input dimensions not named must have original size 1.
  static CTileTensor getReorderDimsAndModifyTileLayout(
    const CTileTensor& ctt,
    const std::vector<int>& dimOrder,
    const TTShape& newTileLayout,
    double factor,
    bool alwaysUsePermutator);

  /// The reorder of the cases reorderFitsMoveDim accepts, by duplication, a
  /// plaintext mask and a sum instead of a general permutation.
  static CTileTensor getMoveDim(const CTileTensor& ctt,
                                const std::vector<int>& dimOrder,
                                const TTShape& newTileLayout,
                                double factor);

  /// Whether the reorder keeps the tile sizes and moves at most one
  /// dimension into a dimension of size 1; the two dimensions (src, dst), or
  /// -1 and -1 when nothing moves.
  static bool reorderFitsMoveDim(const TTShape& shape,
                                 const std::vector<int>& dimOrder,
                                 const TTShape& newTileLayout,
                                 int& src,
                                 int& dst);

  /// Whether dimension src may be moved into dimension dst.
  static bool isShapeValidForMoveDim(const TTShape& shape, int src, int dst);

  /// The dimensions with an entry other than -1 become interleaved with that
  /// external size; unknown unused slots are cleared.
  static CTileTensor getModifyInterleavedDims(
    const CTileTensor& ctt,
    const std::vector<int>& interleavedExternalSizes,
    double factor);

  // ---- Concatenation, slicing, complex packing ------------------------------

  static CTileTensor getConcatenate(const CTileTensor& ctt1,
                                    const CTileTensor& ctt2,
                                    int dim);
  static CTileTensor getConcatenateInterleaved(const CTileTensor& ctt1,
                                               const CTileTensor& ctt2,
                                               int dim);
  /// The concatenation assembled from copies of the operands' tiles; when
  /// the first operand's last tile along dim is not full, it is added to the
  /// second operand's first tile.
  static CTileTensor buildConcatenateResult(const CTileTensor& ctt1,
                                            const CTileTensor& ctt2,
                                            int dim,
                                            bool isLastTileFull,
                                            int newOrigSize);
  static void validateConcatenateShapes(const TTShape& shape1,
                                        const TTShape& shape2,
                                        int dim);
  static TTShape getConcatenateResultShape(const TTShape& shape1,
                                           const TTShape& shape2,
                                           int dim,
                                           int newOrigSize);

  /// Cuts dimension dims[k] to the half-open range [starts[k], ends[k]).
  static CTileTensor getSlice(const CTileTensor& ctt,
                              const std::vector<int>& starts,
                              const std::vector<int>& ends,
                              const std::vector<int>& dims);

  /// In place: dimension dim becomes complex packed; packed tile k along dim
  /// is tile 2k plus i times tile 2k + 1 (minus, with negateImaginary).
  static void compressDimensionByComplexPacking(CTileTensor& ctt,
                                                int dim,
                                                bool negateImaginary);
  /// In place: the inverse of compressDimensionByComplexPacking; the values
  /// come back doubled unless normalize is true.
  static void uncompressComplexPackedDimension(CTileTensor& ctt,
                                               int dim,
                                               bool normalize);
  /// In place on ctt1: ctt2 is added as imaginary part; dimension dim, of
  /// original size 1, becomes complex packed of original size 2.
  static void concatenateUsingComplexPacking(CTileTensor& ctt1,
                                             const CTileTensor& ctt2,
                                             int dim);
  /// In place: ctt1 keeps the real parts and ctt2 receives the imaginary
  /// parts (both doubled unless normalize is true).
  static void deconcatenateUsingComplexPacking(CTileTensor& ctt1,
                                               CTileTensor& ctt2,
                                               int dim,
                                               bool normalize);

  // ---- In-place merging and splitting ---------------------------------------

  /// The element at index s of dimension srcDimInd and d of dimension
  /// dstDimInd moves to index s * D + d of dstDimInd (D its original size);
  /// srcDimInd keeps only index 0. dstDimInd must come first.
  static void specialMergeDimensions(CTileTensor& ctt,
                                     int srcDimInd,
                                     int dstDimInd);
  /// The element at index x of dimension srcDimInd (tile size T) moves to
  /// index x mod T of it and index x / T of dimension dstDimInd, which must
  /// have original size 1.
  static void splitDimensionExcessLogical(CTileTensor& ctt,
                                          int srcDimInd,
                                          int dstDimInd);
  /// Replaces dimension dim by several dimensions, changing the shape only.
  static void splitDimensionTile(CTileTensor& ctt,
                                 int dim,
                                 const std::vector<int>& newLogicalShape,
                                 const std::vector<int>& newTileShape);

private:
  static std::vector<std::shared_ptr<const CompressionCacheItem>>
    compressionCache;
  static std::mutex cacheMutex;
};

} // namespace tilecrypt

#endif
