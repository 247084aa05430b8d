#ifndef SRC_AI_NN_LAYERS_HE_CONVOLUTIONLAYER_H
#define SRC_AI_NN_LAYERS_HE_CONVOLUTIONLAYER_H

#include <optional>
#include <utility>

#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

class ConvolutionNode;

/// The first convolution of a network in the image-to-column mode. Its input
/// comes packed by the input encoder either as image-to-column windows
/// ([window, positions x filters, batch]: an element-wise product with the
/// filters and a sum over dim 0) or, with tile size 1 in dims 0 and 1, one
/// pixel per tile for the whole batch (the tile-tensor convolution).
/// Weights "Filters" and "Bias"; saved form: the HeLayer record.
class ConvolutionLayer : public HeLayer
{
public:
  ConvolutionLayer(const HeContext& he,
                   const NeuralNetContext& nnContext,
                   int layerIndex);
  ConvolutionLayer(const ConvolutionLayer& other) = default;
  ~ConvolutionLayer() override;

  void loadWeightsFromPlain(const TcNode& node) override;
  void validateInputShapesInInit() override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& out) const override;
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytes() const override;
  TTShape getInputShapeForEncoding(int index) const override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;

  bool isBatchPackingMode() const;
  std::pair<TTShape, TTShape> buildFiltersAndBiasesShapes() const;
  std::pair<DoubleTensor, std::optional<DoubleTensor>>
  buildFiltersAndBiasesTensors(const DoubleTensor& w,
                               const std::optional<DoubleTensor>& b) const;
  void initFilters(const DoubleTensor& w, const std::optional<DoubleTensor>& b);

  /// Column of the output at a window position and filter: the order in
  /// which the plain network flattens the convolution's output (filter-major
  /// for [b, maps, h, w], position-major when channels come last).
  static int outputColumn(int position,
                          int filter,
                          int numPositions,
                          int numFilters,
                          bool channelsLast);

private:
  std::shared_ptr<TileTensor>& filters() { return weightTensors.at(0); }
  std::shared_ptr<TileTensor>& biases() { return weightTensors.at(1); }
  const std::shared_ptr<TileTensor>& filters() const
  {
    return weightTensors.at(0);
  }
  const std::shared_ptr<TileTensor>& biases() const
  {
    return weightTensors.at(1);
  }
  /// Output positions (height x width of the node's output).
  int numPositions() const;

  const ConvolutionNode& convNode;
};

} // namespace tilecrypt

#endif
