#ifndef SRC_AI_NN_LAYERS_HE_MATMULBINARYLAYER_H
#define SRC_AI_NN_LAYERS_HE_MATMULBINARYLAYER_H

#include "ai/nn/layers/he/BinaryOpLayer.h"

namespace tilecrypt {

/// The matrix product of two encrypted inputs. In the transformer mode it
/// is a block matrix product by diagonals (input 0 times input 1, depth 3,
/// with a backward pass); in every other mode an element-wise product
/// summed over the contracted dimension (depth 1).
///
/// Saved form: the BinaryOpLayer record.
class MatMulBinaryLayer : public BinaryOpLayer
{
public:
  MatMulBinaryLayer(const HeContext& he,
                    const NeuralNetContext& nnContext,
                    int layerIndex);
  MatMulBinaryLayer(const MatMulBinaryLayer& other) = default;
  ~MatMulBinaryLayer() override;

  std::shared_ptr<HeLayer> shallowClone() const override;
  void backward(const CTileTensor& outputGradient,
                const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
    override;
  BinaryOpInfo deduceInfo(
    const TcNode& node,
    const std::vector<TensorDimensionMapping>& inputLayouts) const override;
  void performBinaryOp(CTileTensor& other,
                       const CTileTensor& stable,
                       int indexOfOther) const override;
  int getConsumedDepth() const override;
};

} // namespace tilecrypt

#endif
