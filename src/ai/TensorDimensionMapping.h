#ifndef SRC_AI_TENSORDIMENSIONMAPPING_H
#define SRC_AI_TENSORDIMENSIONMAPPING_H

#include <optional>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class DoubleTensor;
class PlainTensorMetadata;
class TTShape;

/// How the dimensions of a model tensor (the original dimensions) lie on the
/// dimensions of the tile tensor that holds it (the packed dimensions).
///
/// A simple mapping gives every original dimension exactly one packed
/// dimension. A general mapping gives every original dimension a list of
/// zero, one or more packed dimensions, most significant first: an original
/// index is written in mixed radix over the packed sizes of its list, the
/// last listed dimension being the least significant digit. In both forms a
/// packed dimension holds at most one original dimension.
///
/// A value type; not thread-safe for concurrent modification.
class TensorDimensionMapping : public SaveableBasic
{
public:
  /// Largest number of original or packed dimensions read from a stream.
  static constexpr size_t MAX_LOADED_DIMS = 100;
  /// Largest list of packed dimensions read from a stream.
  static constexpr int MAX_LOADED_LIST = 100000;

  /// (batch, features) laid as (free, features, batch).
  static const TensorDimensionMapping TENSOR_DIM_MAPPING_XB;
  /// (batch, channels, X, Y) laid as (X, Y, batch); channels dropped.
  static const TensorDimensionMapping TENSOR_DIM_MAPPING_XYB_C;
  /// (batch, X, Y, channels) laid as (X, Y, batch); channels dropped.
  static const TensorDimensionMapping TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST;

  /// No original dimensions, no packed dimensions, simple.
  TensorDimensionMapping();

  /// A simple mapping: entry p names the original dimension packed dimension
  /// p holds, if any. The named dimensions must be 0 to n-1, each once.
  explicit TensorDimensionMapping(
    const std::vector<std::optional<int>>& packedToOriginal);

  TensorDimensionMapping(const TensorDimensionMapping& src) = default;
  TensorDimensionMapping& operator=(const TensorDimensionMapping& src) =
    default;
  ~TensorDimensionMapping() override;

  /// As the constructor, -1 standing for a free packed dimension.
  static TensorDimensionMapping createFromPerm(const std::vector<int>& perm);

  /// A general mapping with these lists and packedOrder packed dimensions.
  static TensorDimensionMapping createOriginalToPackedGeneral(
    const std::vector<std::vector<int>>& originalToPacked,
    int packedOrder);

  int getOrigOrder() const
  {
    return static_cast<int>(originalToPackedMap.size());
  }
  int getOrder() const { return packedOrder; }
  bool isGeneralMapping() const { return isGeneral; }

  std::vector<int> origToPackedDims(int d) const
  {
    return originalToPackedMap.at(d);
  }

  /// The single packed dimension of d; throws when d has none or several.
  int origToPackedDim(int d) const;

  std::optional<int> packedToOrigDim(int p) const
  {
    return packedToOriginalMap.at(p);
  }

  /// Refused for a general mapping.
  const std::vector<std::optional<int>>& getPackedToOrigMapping() const;

  /// Per original dimension its packed dimension; refused for a general
  /// mapping.
  std::vector<int> getOrigToPackedMapping() const;

  int getFirstUnmappedPackedDim() const;

  /// Among the free packed dimensions, the one with the largest tile size in
  /// layout (the lowest on ties).
  int getUnmappedPackedDimWithLargestTile(const TTShape& layout) const;

  /// Per original dimension, the product of the packed sizes of its list.
  std::vector<int> computeOriginalShape(
    const std::vector<int>& packedShape) const;

  /// The packed sizes of a tensor of originalShape in a layout of the given
  /// tile sizes: a split dimension fills the tiles of all but its last packed
  /// dimension; an open batch size (-1) stays open.
  std::vector<int> defaultSplitSizes(const std::vector<int>& originalShape,
                                     const std::vector<int>& tileShape) const;

  /// A tile-tensor shape for a plain tensor described by metadata, with the
  /// tile sizes and interleaving of layout. Free packed dimensions hold one
  /// value duplicated over the tile.
  TTShape buildSimpleTtShape(const PlainTensorMetadata& metadata,
                             const TTShape& layout) const;

  /// Replaces every entry naming an original dimension by its packed
  /// dimension; -1 entries stay. Refused for a general mapping.
  void convertPermFromOrigToPacked(std::vector<int>& perm) const;

  /// Moves the elements of tensor into a tensor of shape newShape by the
  /// index rule. Checks everything before moving; tensor is unchanged on
  /// failure.
  void mapTensor(DoubleTensor& tensor, const std::vector<int>& newShape) const;

  /// Original layout to packed layout. Refused for a general mapping.
  void convertTensorFromOrigToPacked(DoubleTensor& tensor) const;

  /// Original layout to packed layout; a general mapping takes the packed
  /// sizes from layout (or splits by its tile sizes when it is incomplete).
  void convertTensorFromOrigToPacked(DoubleTensor& tensor,
                                     const TTShape& layout) const;

  /// Packed layout back to the original layout.
  void convertTensorFromPackedToOrig(DoubleTensor& tensor) const;

  /// Compares the form, the packed order and the lists.
  bool operator==(const TensorDimensionMapping& other) const;
  bool operator!=(const TensorDimensionMapping& other) const
  {
    return !(*this == other);
  }

  /// Rebuilds the packed-to-original map from the lists; unchanged on
  /// failure.
  void computeInverseMap();

  /// Removes the listed (distinct) original dimensions; their packed
  /// dimensions become free. Unchanged on failure.
  void removeDimsFromOrig(const std::vector<int>& dims);

  /// Original dimension n becomes the old dimension newOrder[n]. Unchanged
  /// on failure.
  void reorderOriginalDims(const std::vector<int>& newOrder);

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  std::streamoff save(std::ostream& out) const override;

  /// Reads the saved form; refuses packed indices outside the packed order,
  /// a simple mapping whose lists do not hold one entry each, and a stored
  /// inverse map that differs from the recomputed one. Unchanged on failure.
  std::streamoff load(std::istream& in) override;

private:
  static std::vector<std::optional<int>> inverseOf(
    const std::vector<std::vector<int>>& lists,
    int packedOrder);

  std::vector<std::vector<int>> originalToPackedMap;
  int packedOrder = 0;
  bool isGeneral = false;
  std::vector<std::optional<int>> packedToOriginalMap;
};

} // namespace tilecrypt

#endif
