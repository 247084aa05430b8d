#ifndef SRC_AI_NN_LAYERS_HE_SLICELAYER_H
#define SRC_AI_NN_LAYERS_HE_SLICELAYER_H

#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

class SliceNode;

/// Keeps the index range [start, end) of an encrypted tensor along each of
/// its node's axes; the layout stays, the original sizes shrink. Ranges that
/// start on a tile boundary (or lie on interleaved dims) are cut one axis
/// after the other; otherwise one remapping slice handles all axes. A node
/// without axes passes its input on. Saved as the HeLayer record; the node
/// is bound from the circuit by the constructor.
class SliceLayer : public HeLayer
{
public:
  SliceLayer(const HeContext& he, const NeuralNetContext& nnContext,
             int layerIndex);
  SliceLayer(const SliceLayer& other) = default;
  ~SliceLayer() override;

  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;

  /// Whether forward needs the remapping slice for this input layout.
  bool needsGeneralSlice(const TTShape& input) const;

private:
  const SliceNode* node;
};

} // namespace tilecrypt

#endif
