#ifndef SRC_AI_NN_LAYERS_HE_INTERLEAVEDCONVOLUTIONLAYER_H
#define SRC_AI_NN_LAYERS_HE_INTERLEAVEDCONVOLUTIONLAYER_H

#include <optional>
#include <utility>

#include "ai/nn/layers/he/HeLayer.h"
#include "math/Padding2d.h"

namespace tilecrypt {

class ConvolutionNode;
class Sliding2DNode;
class TTConvFilters;

/// What an interleaved sliding-window layer needs beyond the node's own
/// strides: the interleaved external size each input dimension must take
/// first (-1 keeps it; empty when nothing changes), and the strides split
/// into the part over tiles and the part inside the tiles.
/// Saved form, no header: externalSizes (int32 count of at most
/// MAX_DIMS, then 4-byte ints), then the four strides as 4-byte ints.
class ConvInfo : public SaveableBasic
{
public:
  static constexpr int MAX_DIMS = 100000;

  std::vector<int> externalSizes;
  int strideRows = -1;
  int strideCols = -1;
  int internalStrideRows = -1;
  int internalStrideCols = -1;

  ~ConvInfo() override;
  bool hasInternalStrides() const
  {
    return internalStrideRows != 1 || internalStrideCols != 1;
  }
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
};

/// A 2-D convolution on an input packed in the interleaved tile layout,
/// through the interleaved tile-tensor convolution. The filters and biases
/// live in convFilters (the base's weight list stays empty).
///
/// Saved form: the HeLayer record; a presence flag and convFilters as a
/// saveable object; convInfo; physicalPadding and reduceInputChainIndex;
/// filtersPerGroup, inputChannels, outputChannelsDim, rowsDim, colsDim,
/// channelsDim, filtersDim (4-byte ints).
class InterleavedConvolutionLayer : public HeLayer
{
public:
  InterleavedConvolutionLayer(const HeContext& he,
                              const NeuralNetContext& nnContext,
                              int layerIndex);
  /// The structure without convFilters.
  InterleavedConvolutionLayer(const InterleavedConvolutionLayer& other);
  ~InterleavedConvolutionLayer() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void loadWeightsFromPlain(const TcNode& node) override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& out) const override;
  std::map<int, int> getUsedTiles() const override;
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytes() const override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;

  // ---- Layout planning (shared with the interleaved pooling layer) ---------

  static int getRowsDim(const TensorDimensionMapping& m, const TcNode& node);
  static int getColsDim(const TensorDimensionMapping& m, const TcNode& node);
  static int getChannelsDim(const TensorDimensionMapping& m,
                            const TcNode& node);
  static int getRequiredExternalSize(const TTDim& dim, int stride, int outSize);
  static bool isCurrExternalSizeOk(const TTDim& dim, int stride, int outSize);
  static int getModifiedInterleavedExternalSize(const std::string& mode,
                                                const TTDim& dim,
                                                int stride,
                                                int outSize);
  /// (stride over tiles, internal stride).
  static std::pair<int, int> calculateStrideInfo(const std::string& mode,
                                                 const TTDim& dim,
                                                 int stride,
                                                 int outSize);
  /// (internal stride, stride, modified external size).
  static std::tuple<int, int, int> calculateConvInfoForDim(
    const std::string& mode,
    const TTDim& dim,
    int stride,
    int outSize);
  static ConvInfo calculateConvInfo(const std::string& mode,
                                    const TTShape& inputShape,
                                    const TensorDimensionMapping& inputLayout,
                                    const Sliding2DNode& node);
  /// Whether a non-zero padding is realised physically on an input of this
  /// shape once the planned external sizes are taken (its unknown slots
  /// cleared first when sizes are planned, or when clearFirst).
  static bool supportsPhysicalPadding(const TTShape& inputShape,
                                      const ConvInfo& info,
                                      const Padding2d& padding,
                                      int rowsDim,
                                      int colsDim,
                                      bool clearFirst);
  /// Merges each run of unmapped packed dimensions of layout into one.
  static void flattenCTileTensor(CTileTensor& t,
                                 const TensorDimensionMapping& layout);
  static TensorDimensionMapping getFlattenedTensorLayout(
    const TensorDimensionMapping& layout);

  // ---- Instance rules -------------------------------------------------------

  int getFiltersDim() const;
  int getDimDuplicated() const;
  bool requiresClearIfNoPhysicalPadding() const;
  bool requiresClear() const;
  bool requiresDuplicate() const;
  void deduceTTConvolutionPhysicalPadding();
  TensorDimensionMapping getLayoutAfterConv() const;
  /// (filters chain index, biases chain index); may set
  /// reduceInputChainIndex.
  std::pair<int, int> getFiltersAndBiasesChainIndexes();
  void initFilters(DoubleTensor& w, std::optional<DoubleTensor>& b);

  const ConvInfo& getConvInfo() const { return convInfo; }
  bool getPhysicalPadding() const { return physicalPadding; }
  bool getReduceInputChainIndex() const { return reduceInputChainIndex; }
  std::shared_ptr<const TTConvFilters> getConvFilters() const
  {
    return convFilters;
  }

private:
  std::shared_ptr<TTConvFilters> convFilters;
  const ConvolutionNode& convNode;
  bool reduceInputChainIndex = false;
  ConvInfo convInfo;
  int rowsDim = -1;
  int colsDim = -1;
  int channelsDim = -1;
  int filtersDim = -1;
  bool physicalPadding = false;
  int filtersPerGroup = -1;
  int inputChannels = -1;
  int outputChannelsDim = -1;
};

} // namespace tilecrypt

#endif
