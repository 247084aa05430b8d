#ifndef SRC_AI_NN_LAYERS_HE_CONSTANTOPERANDLAYERS_H
#define SRC_AI_NN_LAYERS_HE_CONSTANTOPERANDLAYERS_H

#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

class ElementwiseBroadcastingUnaryNode;

/// What the product and the difference with a constant share: the constant
/// (the node's plain weight) is reordered into the input's packed order,
/// duplicated where the input is larger and encoded once at initialisation
/// ("Weights"); forward duplicates the input where the constant is larger.
/// Saved form: the HeLayer record (with the encoded constant, its layout
/// and scale), then the BinaryOpInfo record.
class ConstantOperandLayer : public HeLayer
{
public:
  ConstantOperandLayer(const HeContext& he,
                       const NeuralNetContext& nnContext,
                       int layerIndex);
  ConstantOperandLayer(const ConstantOperandLayer& other);
  ~ConstantOperandLayer() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void loadWeightsFromPlain(const TcNode& node) override;
  void init(const TcNode& node) override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;

  BinaryOpInfo deduceInfo(
    const TcNode& node,
    const std::vector<TensorDimensionMapping>& layouts) const;
  /// Encodes the constant (already multiplied by its scale) into the weight.
  void initWeights(DoubleTensor& constant);
  /// The input dimensions duplicated before the operation.
  std::vector<int> getDimsDuplicated() const;
  /// Whether a duplicated input dimension holds unknown unused slots, which
  /// must be cleared first.
  bool requiresClear() const;
  const BinaryOpInfo& getInfo() const { return info; }

protected:
  /// The scale the constant is multiplied by.
  virtual double getWeightScale() const = 0;
  virtual bool isMultiplication() const = 0;
  /// The input, cleared and duplicated as the constant needs.
  CTileTensor alignInput(const CTileTensor& input) const;

  std::shared_ptr<TileTensor>& weight() { return weightTensors.at(0); }
  const std::shared_ptr<TileTensor>& weight() const
  {
    return weightTensors.at(0);
  }

  const ElementwiseBroadcastingUnaryNode* unaryNode;
  BinaryOpInfo info;
};

/// The input times a constant tensor, numpy broadcasting; the constant
/// carries the ratio of output to input scale. Trains.
class MulUnaryLayer : public ConstantOperandLayer
{
public:
  MulUnaryLayer(const HeContext& he,
                const NeuralNetContext& nnContext,
                int layerIndex);
  MulUnaryLayer(const MulUnaryLayer& other) = default;
  ~MulUnaryLayer() override;

  std::shared_ptr<HeLayer> shallowClone() const override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& output) const override;
  void backward(const CTileTensor& outputGradient,
                const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
    override;

protected:
  double getWeightScale() const override;
  bool isMultiplication() const override { return true; }
};

/// Constant minus input (the constant the left operand) or input minus
/// constant, numpy broadcasting, without rescaling. Forward only.
class SubUnaryLayer : public ConstantOperandLayer
{
public:
  SubUnaryLayer(const HeContext& he,
                const NeuralNetContext& nnContext,
                int layerIndex);
  SubUnaryLayer(const SubUnaryLayer& other) = default;
  ~SubUnaryLayer() override;

  std::shared_ptr<HeLayer> shallowClone() const override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& output) const override;

protected:
  double getWeightScale() const override;
  bool isMultiplication() const override { return false; }
};

} // namespace tilecrypt

#endif
