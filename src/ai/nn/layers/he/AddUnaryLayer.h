#ifndef SRC_AI_NN_LAYERS_HE_ADDUNARYLAYER_H
#define SRC_AI_NN_LAYERS_HE_ADDUNARYLAYER_H

#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

class AddUnaryNode;

/// Adds a constant tensor (the node's plain weight) to one encrypted input
/// with numpy broadcasting. The constant is reordered into the input's
/// packed order, duplicated where the input is larger and encoded once at
/// initialisation ("weights"); the forward pass duplicates the input where
/// the constant is larger and adds the constant without rescaling.
/// Saved form: the HeLayer record (with the encoded constant), then the
/// BinaryOpInfo record.
class AddUnaryLayer : public HeLayer
{
public:
  AddUnaryLayer(const HeContext& he,
                const NeuralNetContext& nnContext,
                int layerIndex);
  AddUnaryLayer(const AddUnaryLayer& other);
  ~AddUnaryLayer() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void loadWeightsFromPlain(const TcNode& node) override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& res) const override;
  void backward(const CTileTensor& outputGradient,
                const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
    override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;

  BinaryOpInfo deduceInfo(
    const TcNode& node,
    const std::vector<TensorDimensionMapping>& layouts) const;
  /// Encodes the constant (already multiplied by its scale) into the weight.
  void initWeights(DoubleTensor& constant);
  /// The input dimensions duplicated before the addition.
  std::vector<int> getDimsDuplicated() const;
  /// Whether a duplicated input dimension holds unknown unused slots, which
  /// must be cleared first.
  bool requiresClear() const;
  const BinaryOpInfo& getInfo() const { return info; }

private:
  std::shared_ptr<TileTensor>& weight() { return weightTensors.at(0); }
  const std::shared_ptr<TileTensor>& weight() const
  {
    return weightTensors.at(0);
  }

  const AddUnaryNode* addUnaryNode;
  BinaryOpInfo info;
};

} // namespace tilecrypt

#endif
