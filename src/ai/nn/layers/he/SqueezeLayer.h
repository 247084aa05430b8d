#ifndef SRC_AI_NN_LAYERS_HE_SQUEEZELAYER_H
#define SRC_AI_NN_LAYERS_HE_SQUEEZELAYER_H

#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

/// Removes original dimensions of size 1 from an encrypted tensor: the
/// ciphertexts pass through and the packed dimensions that carried the
/// removed dimensions carry none afterwards. Saved as the HeLayer record.
class SqueezeLayer : public HeLayer
{
public:
  SqueezeLayer(const HeContext& he, const NeuralNetContext& nnContext,
               int layerIndex);
  SqueezeLayer(const SqueezeLayer& other) = default;
  ~SqueezeLayer() override;

  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;
};

} // namespace tilecrypt

#endif
