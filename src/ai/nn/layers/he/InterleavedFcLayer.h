#ifndef SRC_AI_NN_LAYERS_HE_INTERLEAVEDFCLAYER_H
#define SRC_AI_NN_LAYERS_HE_INTERLEAVEDFCLAYER_H

#include <optional>
#include <utility>
#include <vector>

#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

/// The encrypted dense layer of an interleaved image network. Its input is
/// an image (batch, X, Y, C) in the interleaved tile layout, with a packed
/// dimension that holds no original dimension: the output neurons are laid
/// along it. The input is duplicated along that dimension, multiplied by a
/// weight tile tensor of the same layout, summed over X, Y and C (tiles
/// first, then one relinearise-and-rescale, then inside the tiles), the bias
/// is added and, when the node asks, the summed dimensions are flattened.
///
/// Weight row of input element (x, y, c): c + C (y + Y x) with channels
/// last, y + Y (x + X c) with channels first.
///
/// Weights: "Weights" (0) and "Bias" (1, absent without bias). Saved form:
/// the HeLayer record, then inputSize, outputSize, xDim, yDim, cDim,
/// batchDim, xSize, ySize, cSize (4-byte ints).
class InterleavedFcLayer : public HeLayer
{
public:
  InterleavedFcLayer(const HeContext& he,
                     const NeuralNetContext& nnContext,
                     int layerIndex);
  InterleavedFcLayer(const InterleavedFcLayer& other) = default;
  ~InterleavedFcLayer() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void loadWeightsFromPlain(const TcNode& node) override;
  void validateInputShapesInInit() override;
  /// The interleaved input layout is not compared with the node's shapes.
  void validateInputLayouts(const TcNode&) const override {}
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  bool canOnlyOutputScaleAffectBootstrapVals() const override { return true; }
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;

  /// The unmapped packed dimension with the largest tile: the neurons' one.
  int getDimDuplicated() const;
  /// xDim, yDim, cDim.
  std::vector<int> getSummedDims() const;
  bool requiresClear() const;
  bool requiresDuplicate() const;
  /// The summed dimensions sorted when the node flattens, else empty.
  std::vector<int> getFlattenedDims() const;
  /// (weight shape, bias shape).
  std::pair<TTShape, TTShape> buildWeightsAndBiasShapes() const;
  /// Encodes weights laid out as the input (neurons on the duplicated
  /// dimension) and the bias (neurons on the duplicated dimension).
  void initWeights(DoubleTensor& weights, std::optional<DoubleTensor>& bias);

  int getInputSize() const { return inputSize; }
  int getOutputSize() const { return outputSize; }
  int getXDim() const { return xDim; }
  int getYDim() const { return yDim; }
  int getCDim() const { return cDim; }
  int getBatchDim() const { return batchDim; }

private:
  const std::shared_ptr<TileTensor>& weights() const { return weightTensors[0]; }
  const std::shared_ptr<TileTensor>& bias() const { return weightTensors[1]; }
  bool performsFlatten() const;

  int inputSize = -1;
  int outputSize = -1;
  int xDim = -1;
  int yDim = -1;
  int cDim = -1;
  int batchDim = -1;
  int xSize = -1;
  int ySize = -1;
  int cSize = -1;
};

} // namespace tilecrypt

#endif
