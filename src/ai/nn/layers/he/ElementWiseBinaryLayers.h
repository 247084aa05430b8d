#ifndef SRC_AI_NN_LAYERS_HE_ELEMENTWISEBINARYLAYERS_H
#define SRC_AI_NN_LAYERS_HE_ELEMENTWISEBINARYLAYERS_H

#include <string>

#include "ai/nn/layers/he/BinaryOpLayer.h"

namespace tilecrypt {

/// The numpy-broadcasting record of an element-wise operation between the
/// two encrypted inputs of a layer whose other operand is input
/// indexOfOther; source names the layer in assertion messages.
BinaryOpInfo deduceElementWiseBinaryInfo(
  const TcNode& node,
  const std::vector<TensorDimensionMapping>& inputLayouts,
  int indexOfOther,
  const std::string& source);

class ElementwiseBroadcastingUnaryNode;

/// The numpy-broadcasting record of an element-wise operation between an
/// input laid out as stableLayout and the node's constant: the constant's
/// own layout follows the permutation applied to it, which is then made
/// complete.
BinaryOpInfo deduceConstantOperandInfo(const ElementwiseBroadcastingUnaryNode& node,
                                       const TensorDimensionMapping& stableLayout);

/// Lays out an element-wise operation's constant (zeros of plainShape on an
/// empty context) as its weight: moved into the constant's layout of info
/// (general mapping or permutation). Returns the weight's tile shape: the
/// input's tiles, duplicated where the constant is.
TTShape layOutConstantOperand(DoubleTensor& constant,
                              const BinaryOpInfo& info,
                              const TTShape& inputTtShape,
                              const std::vector<int>& plainShape,
                              bool isEmptyContext);

/// Whether any of the given dims of shape has unknown unused slots.
bool hasUnknownUnusedSlots(const TTShape& shape, const std::vector<int>& dims);

/// A copy of x duplicated over the dims where it has original size 1 and
/// target a larger one (unknown unused slots cleared first), so that it
/// multiplies a tensor of the target's sizes element-wise.
CTileTensor broadcastTo(const CTileTensor& x, const TTShape& target);

/// Element-wise product of two encrypted inputs with numpy broadcasting; it
/// consumes one multiplication level. Backward: each input's gradient is the
/// output gradient times the other input, summed back to the input's shape.
/// Saved form: the BinaryOpLayer record.
class MulBinaryLayer : public BinaryOpLayer
{
public:
  MulBinaryLayer(const HeContext& he,
                 const NeuralNetContext& nnContext,
                 int layerIndex);
  MulBinaryLayer(const MulBinaryLayer& other) = default;
  ~MulBinaryLayer() override;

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
  int getConsumedDepth() const override { return 1; }
};

/// Input 0 minus input 1 with numpy broadcasting, whichever input is the
/// other operand. Backward: the output gradient summed back to each input's
/// shape, negated for input 1. Saved form: the BinaryOpLayer record.
class SubBinaryLayer : public BinaryOpLayer
{
public:
  SubBinaryLayer(const HeContext& he,
                 const NeuralNetContext& nnContext,
                 int layerIndex);
  SubBinaryLayer(const SubBinaryLayer& other) = default;
  ~SubBinaryLayer() override;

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
