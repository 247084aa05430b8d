#ifndef SRC_AI_NN_LAYERS_HE_UNSQUEEZELAYER_H
#define SRC_AI_NN_LAYERS_HE_UNSQUEEZELAYER_H

#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

/// Inserts original dimensions of size 1 into an encrypted tensor, each on
/// a free packed dimension: the ciphertexts pass through and only the
/// layout changes. Saved as the HeLayer record.
class UnsqueezeLayer : public HeLayer
{
public:
  UnsqueezeLayer(const HeContext& he, const NeuralNetContext& nnContext,
                 int layerIndex);
  UnsqueezeLayer(const UnsqueezeLayer& other) = default;
  ~UnsqueezeLayer() override;

  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;
};

} // namespace tilecrypt

#endif
