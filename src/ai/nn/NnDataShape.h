#ifndef SRC_AI_NN_NNDATASHAPE_H
#define SRC_AI_NN_NNDATASHAPE_H

#include <cstdint>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

/// The shape of one tensor that flows through a neural network. Dimension 0
/// is the batch dimension: it holds 0 (no size) unless the model fixes the
/// batch size. With channels last an image is (batch, height, width,
/// channels), otherwise (batch, channels, height, width).
class NnDataShape : public SaveableBasic
{
public:
  static constexpr int MAX_LOADED_DIMS = 100000;

  /// No dimensions, channels last, batch size not fixed; not validated.
  NnDataShape();

  /// Validates: at least 2 dimensions, batch entry 0 unless the model fixes
  /// the batch size, every other checked size positive.
  NnDataShape(const std::vector<int>& dimSizes,
              bool channelsLast,
              bool modelSpecifiedFixedBatchSize);

  NnDataShape(const NnDataShape& src) = default;
  NnDataShape& operator=(const NnDataShape& src) = default;
  ~NnDataShape() override;

  /// A validated shape of these sizes and this shape's flags.
  NnDataShape copyWithNewDimSizes(const std::vector<int>& sizes) const;

  int getOrder() const { return static_cast<int>(dimSizes.size()); }
  /// Product of the sizes; the batch dimension counts only when fixed.
  uint32_t getNumElements() const;
  int getDimSize(int dim) const { return dimSizes.at(dim); }
  const std::vector<int>& getDimSizes() const { return dimSizes; }
  std::vector<int> getDimSizesWithBatchSize(int batchSize) const;
  std::vector<int> getDimSizesWithNonDegenerateBatchSize() const;
  bool getChannelsLast() const { return channelsLast; }
  bool getModelSpecifiedFixedBatchSize() const
  {
    return modelSpecifiedFixedBatchSize;
  }

  int getHeightDim() const;
  int getWidthDim() const;
  int getChannelsDim() const;
  int getHeight() const { return getDimSize(getHeightDim()); }
  int getWidth() const { return getDimSize(getWidthDim()); }
  int getNumChannels() const { return getDimSize(getChannelsDim()); }

  void setDimSize(int dim, int size);
  void setHeight(int v) { setDimSize(getHeightDim(), v); }
  void setWidth(int v) { setDimSize(getWidthDim(), v); }
  void setNumChannels(int v) { setDimSize(getChannelsDim(), v); }

  bool operator==(const NnDataShape& other) const;
  bool operator!=(const NnDataShape& other) const { return !(*this == other); }

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  std::streamoff save(std::ostream& out) const override;
  /// Reads the saved form and validates it as the checking constructor does
  /// (a shape with no dimensions is accepted); unchanged on failure.
  std::streamoff load(std::istream& in) override;

private:
  void validate() const;

  std::vector<int> dimSizes;
  bool channelsLast = true;
  bool modelSpecifiedFixedBatchSize = false;
};

} // namespace tilecrypt

#endif
