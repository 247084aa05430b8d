#ifndef SRC_AI_PLAINTENSORMETADATA_H
#define SRC_AI_PLAINTENSORMETADATA_H

#include <optional>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

/// The shape of one cleartext input or output of a model: the size of every
/// dimension, the batch dimension (if any) and, for image-like tensors,
/// whether channels come last.
///
/// Every size is positive, except that the batch dimension may hold -1 to
/// leave the number of samples open. The batch dimension index is not
/// compared with the number of dimensions.
///
/// A value type; not thread-safe for concurrent modification.
class PlainTensorMetadata : public SaveableBasic
{
public:
  /// Largest number of dimensions read from a stream.
  static constexpr int MAX_LOADED_DIMS = 100000;

  /// Empty shape, channels last, no batch dimension (not validated).
  PlainTensorMetadata();

  /// Stores the values and validates them.
  PlainTensorMetadata(const std::vector<int>& shape,
                      bool channelsLast,
                      std::optional<int> batchDim);

  PlainTensorMetadata(const PlainTensorMetadata& src) = default;
  PlainTensorMetadata& operator=(const PlainTensorMetadata& src) = default;
  ~PlainTensorMetadata() override;

  int getOrder() const { return static_cast<int>(shape.size()); }

  /// Product of the sizes, an open batch size counting as 1.
  int getNumElements() const;
  int getDimSize(int dim) const { return shape.at(dim); }
  const std::vector<int>& getShape() const { return shape; }
  bool getChannelsLast() const { return channelsLast; }
  std::optional<int> getBatchDim() const { return batchDim; }
  bool isBatchDim(int dim) const;

  /// The shape with the open batch size replaced by batchSize. The batch
  /// dimension must be set and hold -1.
  std::vector<int> getShapeWithBatchSize(int batchSize) const;

  /// The shape with an open batch size replaced by 2; otherwise the shape.
  std::vector<int> getShapeWithNonDegenerateBatchSize() const;

  int getHeightDim() const;
  int getWidthDim() const;
  int getChannelsDim() const;
  int getHeight() const { return getDimSize(getHeightDim()); }
  int getWidth() const { return getDimSize(getWidthDim()); }
  int getNumChannels() const { return getDimSize(getChannelsDim()); }

  /// Throws unless size is allowed at dim.
  void validateNewDimSize(int dim, int size) const;

  /// Throws unless the batch dimension is absent or non-negative and every
  /// size is allowed at its dimension.
  void validate() const;

  bool operator==(const PlainTensorMetadata& other) const;
  bool operator!=(const PlainTensorMetadata& other) const
  {
    return !(*this == other);
  }

  void setDimSize(int dim, int size);
  void setHeight(int v) { setDimSize(getHeightDim(), v); }
  void setWidth(int v) { setDimSize(getWidthDim(), v); }
  void setNumChannels(int v) { setDimSize(getChannelsDim(), v); }

  /// Replaces the shape; the object is unchanged when the result is invalid.
  void setShape(const std::vector<int>& newShape);

  /// Replaces the batch dimension; the object is unchanged when the result is
  /// invalid.
  void setBatchDim(std::optional<int> newBatchDim);

  /// Appends sizes of 1 until the shape has numDims dimensions.
  void padToDimNum(int numDims);

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  std::streamoff save(std::ostream& out) const override;

  /// Reads the saved form and validates it; the object is unchanged when the
  /// stream is refused.
  std::streamoff load(std::istream& in) override;

private:
  [[noreturn]] void throwNoDim(const std::string& what) const;

  std::vector<int> shape;
  bool channelsLast = true;
  std::optional<int> batchDim;
};

} // namespace tilecrypt

#endif
