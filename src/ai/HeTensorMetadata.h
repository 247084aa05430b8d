#ifndef SRC_AI_HETENSORMETADATA_H
#define SRC_AI_HETENSORMETADATA_H

#include <optional>

#include "ai/PlainTensorMetadata.h"
#include "ai/TensorDimensionMapping.h"
#include "hebase/utils/Saveable.h"
#include "math/TTShape.h"

namespace tilecrypt {

/// How one input or output of an encrypted model lies in a tile tensor: the
/// plain tensor, the mapping of its dimensions onto the packed dimensions,
/// the tile layout, the chain index and the scale factor (plain values are
/// multiplied by it before encoding and divided after decoding).
///
/// A mapping of packed order 0 stands for none: packed dimension i is
/// original dimension i. A value type with public fields.
class HeTensorMetadata : public SaveableBasic
{
public:
  PlainTensorMetadata plainTensorMetadata;
  TensorDimensionMapping tensorDimensionMapping;
  TTShape ttShape;
  int chainIndex = -1;
  double scaleFactor = 1.0;

  HeTensorMetadata();
  /// Copies the values, then validate(true).
  HeTensorMetadata(const PlainTensorMetadata& plain,
                   const TensorDimensionMapping& mapping,
                   const TTShape& shape,
                   int chainIndex,
                   double scaleFactor);
  HeTensorMetadata(const HeTensorMetadata& src) = default;
  HeTensorMetadata& operator=(const HeTensorMetadata& src) = default;
  ~HeTensorMetadata() override;

  /// Throws std::runtime_error when the fields disagree; strict also
  /// requires all three of plain metadata, mapping and tile shape.
  void validate(bool strict) const;

  /// Tile size of the packed batch dimension; 1 without a batch dimension.
  int getSystemBatchSize() const;
  std::optional<int> getPackedBatchDim() const;
  void setBatchDimByPackedDim(int packedDim);
  void fillOrigSizesFromPlain();
  void fillPlainFromOrigSizes();
  /// Replaces the tile shape by the mapping's simple shape for the plain
  /// metadata, with the current tile sizes; then validate(true).
  void populateSimpleTtShape();
  int getUnmappedPackedDimWithLargestTile() const;

  bool operator==(const HeTensorMetadata& other) const;
  bool operator!=(const HeTensorMetadata& other) const
  {
    return !(*this == other);
  }

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  /// validate(false) first; nothing is written when it fails.
  std::streamoff save(std::ostream& out) const override;
  /// Reads and validate(false); unchanged on failure.
  std::streamoff load(std::istream& in) override;

private:
  bool hasMapping() const { return tensorDimensionMapping.getOrder() != 0; }
  bool hasPlain() const { return plainTensorMetadata.getOrder() >= 1; }
  bool hasShape() const { return ttShape.getNumDims() >= 1; }
};

} // namespace tilecrypt

#endif
