#ifndef SRC_AI_NN_LAYERS_HE_REDUCELAYER_H
#define SRC_AI_NN_LAYERS_HE_REDUCELAYER_H

#include <vector>

#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

/// Sums an encrypted tensor over one original axis (one rotate-and-sum per
/// packed dimension the axis occupies). A mean is the same sum: the division
/// by the axis size lives in the node's scale factors.
///
/// Saved form: the HeLayer record, reducedDims (dimension-int vector of at
/// most MAX_REDUCED_DIMS entries), reducedDimSize (dimension int).
class ReduceLayer : public HeLayer
{
public:
  static constexpr int32_t MAX_REDUCED_DIMS = 100000;

  ReduceLayer(const HeContext& he,
              const NeuralNetContext& nnContext,
              int layerIndex);
  ReduceLayer(const ReduceLayer& other) = default;
  ~ReduceLayer() override;

  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& output) const override;
  void backward(const CTileTensor& outputGradient,
                const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
    override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  /// The reduction, in place.
  virtual void applyReduceOp(CTileTensor& t) const;
  /// Spreads a gradient back over the reduced axis; by default refused.
  virtual void applyInverseReduceOp(CTileTensor& t) const;

  /// Whether some reduced dimension of input 0 has unknown unused slots.
  bool requiresClear() const;
  const std::vector<int>& getReducedDims() const { return reducedDims; }
  int getReducedDimSize() const { return reducedDimSize; }

protected:
  std::vector<int> reducedDims;
  int reducedDimSize = -1;
};

/// The sum over one axis; forward only.
class ReduceSumLayer : public ReduceLayer
{
public:
  ReduceSumLayer(const HeContext& he,
                 const NeuralNetContext& nnContext,
                 int layerIndex);
  ReduceSumLayer(const ReduceSumLayer& other) = default;
  ~ReduceSumLayer() override;
  std::shared_ptr<HeLayer> shallowClone() const override;
};

/// The mean over one axis: the sum, its output scale the input scale times
/// the axis size. Backward duplicates the gradient over the axis.
class ReduceMeanLayer : public ReduceLayer
{
public:
  ReduceMeanLayer(const HeContext& he,
                  const NeuralNetContext& nnContext,
                  int layerIndex);
  ReduceMeanLayer(const ReduceMeanLayer& other) = default;
  ~ReduceMeanLayer() override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void applyInverseReduceOp(CTileTensor& t) const override;
};

} // namespace tilecrypt

#endif
