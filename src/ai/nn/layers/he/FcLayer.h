#ifndef SRC_AI_NN_LAYERS_HE_FCLAYER_H
#define SRC_AI_NN_LAYERS_HE_FCLAYER_H

#include <optional>

#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

/// The encrypted dense layer y = x W + b. The encrypted input (batch,
/// features) keeps its layout; the weights are permuted and duplicated to
/// fit it (info). The input is duplicated along the output-feature packed
/// dimension, multiplied by the weights and summed over the input-feature
/// packed dimension, so consecutive dense layers alternate the packed
/// dimension of their features.
///
/// Weights: "weights" (0) and "bias" (1, absent without bias). Saved form:
/// the HeLayer record, info, inputSize, outputSize.
class FcLayer : public HeLayer
{
public:
  FcLayer(const HeContext& he, const NeuralNetContext& nnContext,
          int layerIndex);
  FcLayer(const FcLayer& other) = default;
  ~FcLayer() override;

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

  BinaryOpInfo deduceInfo(
    const std::vector<TensorDimensionMapping>& layouts) const;
  int getDimSummedOver() const;
  int getDimDuplicated() const;
  bool requiresClear() const;
  bool requiresDuplicate() const;
  void initWeights(DoubleTensor& weightsVals,
                   std::optional<DoubleTensor>& biasVals);

  const BinaryOpInfo& getInfo() const { return info; }
  int getInputSize() const { return inputSize; }
  int getOutputSize() const { return outputSize; }

private:
  std::shared_ptr<TileTensor>& weights() { return weightTensors[0]; }
  std::shared_ptr<TileTensor>& bias() { return weightTensors[1]; }
  const std::shared_ptr<TileTensor>& weights() const { return weightTensors[0]; }
  const std::shared_ptr<TileTensor>& bias() const { return weightTensors[1]; }

  BinaryOpInfo info;
  int inputSize = -1;
  int outputSize = -1;
};

} // namespace tilecrypt

#endif
