#ifndef SRC_AI_NN_LAYERS_HE_ADDBINARYLAYER_H
#define SRC_AI_NN_LAYERS_HE_ADDBINARYLAYER_H

#include "ai/nn/layers/he/BinaryOpLayer.h"

namespace tilecrypt {

/// Element-wise sum of two encrypted inputs with numpy broadcasting. The
/// backward pass hands each input the output gradient summed back to its
/// shape. Saved form: the BinaryOpLayer record.
class AddBinaryLayer : public BinaryOpLayer
{
public:
  AddBinaryLayer(const HeContext& he,
                 const NeuralNetContext& nnContext,
                 int layerIndex);
  AddBinaryLayer(const AddBinaryLayer& other) = default;
  ~AddBinaryLayer() override;

  std::shared_ptr<HeLayer> shallowClone() const override;
  void backward(const CTileTensor& outputGradient,
                const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
    override;
  BinaryOpInfo deduceInfo(
    const TcNode& node,
    const std::vector<TensorDimensionMapping>& inputLayouts) const override;
  void performBinaryOp(CTileTensor& res,
                       const CTileTensor& stable,
                       int indexOfOther) const override;
};

} // namespace tilecrypt

#endif
