#ifndef SRC_AI_NN_LAYERS_HE_CONCATLAYER_H
#define SRC_AI_NN_LAYERS_HE_CONCATLAYER_H

#include "ai/nn/layers/he/BinaryOpLayer.h"

namespace tilecrypt {

/// Joins two encrypted inputs along one axis, input 0 first. The other input
/// is re-laid out into the stable input's tiling except along the joined
/// packed dimension, where it keeps its own extent. The backward pass splits
/// the gradient into the two parts.
/// Saved form: the BinaryOpLayer record, then concatDim (4-byte int).
class ConcatLayer : public BinaryOpLayer
{
public:
  ConcatLayer(const HeContext& he,
              const NeuralNetContext& nnContext,
              int layerIndex);
  ConcatLayer(const ConcatLayer& other) = default;
  ~ConcatLayer() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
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
  TTShape getNewTileLayoutForOther() const override;
  int getConsumedDepth() const override { return 1; }

  int getConcatDim() const { return concatDim; }

private:
  int concatDim = -1;
};

} // namespace tilecrypt

#endif
