#ifndef SRC_AI_NN_LAYERS_HE_RESHAPELAYER_H
#define SRC_AI_NN_LAYERS_HE_RESHAPELAYER_H

#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

class ReshapeNode;

/// Gives an encrypted tensor a new logical shape with as many elements. The
/// new shape's leading dims keep the packed dims of the input's leading dims
/// and further dims take the lowest free packed dims; the tile tensor is
/// remapped to it. In the transformer mode with split dims a three-dim
/// reshape moves no data: only the layout changes. Saved as the HeLayer
/// record; the node is bound from the circuit by the constructor.
class ReshapeLayer : public HeLayer
{
public:
  ReshapeLayer(const HeContext& he, const NeuralNetContext& nnContext,
               int layerIndex);
  ReshapeLayer(const ReshapeLayer& other) = default;
  ~ReshapeLayer() override;

  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;

  /// Whether the reshape changes only the layout (transformer mode with
  /// split dims).
  bool isLayoutOnly() const;

private:
  const ReshapeNode* node;
};

} // namespace tilecrypt

#endif
