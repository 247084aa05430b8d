#ifndef SRC_AI_NN_LAYERS_HE_MATMULUNARYLAYER_H
#define SRC_AI_NN_LAYERS_HE_MATMULUNARYLAYER_H

#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

class MatMulUnaryNode;

/// The product of the encrypted input with the node's constant matrix,
/// encoded once at init in the layout its method needs:
/// - MULTIPLY_AND_SUM (every mode but the transformer's): the constant laid
///   out and duplicated as the input, multiplied element-wise and summed
///   over the contracted dimension;
/// - DIAGONALIZED_MAT_VEC (transformer inference): the matrix diagonalized,
///   one diagonal matrix-vector product; wide matrices are folded so that
///   more columns share one diagonal;
/// - DIAGONALIZED_MAT_MAT (transformer training): a block matrix product on
///   the transposed layout; the only method with a backward pass.
///
/// Weights: "Weights" (0). Saved form: the HeLayer record, the BinaryOpInfo
/// record, the method (int32).
class MatMulUnaryLayer : public HeLayer
{
public:
  MatMulUnaryLayer(const HeContext& he,
                   const NeuralNetContext& nnContext,
                   int layerIndex);
  MatMulUnaryLayer(const MatMulUnaryLayer& other) = default;
  ~MatMulUnaryLayer() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void loadWeightsFromPlain(const TcNode& node) override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& output) const override;
  void backward(const CTileTensor& outputGradient,
                const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
    override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;

  static BinaryOpInfo deduceInfo(
    const TcNode& node,
    const std::vector<TensorDimensionMapping>& inputLayouts,
    MatMulMethod method);
  std::vector<int> getDimsDuplicated() const;
  int getDimSummedOver() const;
  bool requiresClear() const;
  /// Lays the (scaled) plain matrix into the weight slot; changes it.
  void initWeights(DoubleTensor& weights);

  MatMulMethod getMatMulMethod() const { return matMulMethod; }
  const BinaryOpInfo& getMatMulInfo() const { return matMulInfo; }

private:
  const std::shared_ptr<TileTensor>& weights() const { return weightTensors[0]; }

  const MatMulUnaryNode* node;
  BinaryOpInfo matMulInfo;
  MatMulMethod matMulMethod = MULTIPLY_AND_SUM;
};

} // namespace tilecrypt

#endif
