#ifndef SRC_AI_NN_LAYERS_HE_FLATTENLAYER_H
#define SRC_AI_NN_LAYERS_HE_FLATTENLAYER_H

#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

/// Flattens (batch, dims...) into (batch, features) when the node's
/// perform-flatten flag is set; otherwise passes its input through in its
/// own layout, so that the next layer reads the unflattened layout.
/// No weights; saved form: the HeLayer record.
class FlattenLayer : public HeLayer
{
public:
  FlattenLayer(const HeContext& he,
               const NeuralNetContext& nnContext,
               int layerIndex);
  FlattenLayer(const FlattenLayer& other) = default;
  ~FlattenLayer() override;

  /// Only with the flag set are the input layouts validated.
  void validateInputLayouts(const TcNode& node) const override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;
};

} // namespace tilecrypt

#endif
