#ifndef SRC_AI_NN_LAYERS_HE_INPUTLAYER_H
#define SRC_AI_NN_LAYERS_HE_INPUTLAYER_H

#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

/// The layer of a network's input node: no weights; checks the encrypted
/// input and hands on a copy of it. Saved as the HeLayer record alone.
class InputLayer : public HeLayer
{
public:
  InputLayer(const HeContext& he, const NeuralNetContext& nnContext,
             int layerIndex);
  InputLayer(const InputLayer& other) = default;
  ~InputLayer() override;

  std::shared_ptr<HeLayer> shallowClone() const override;
  /// Refuses a node that is not a first node of its circuit.
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;
};

} // namespace tilecrypt

#endif
