#ifndef SRC_AI_NN_LAYERS_HE_TRANSPOSELAYER_H
#define SRC_AI_NN_LAYERS_HE_TRANSPOSELAYER_H

#include <vector>

#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

/// Permutes the original dimensions of an encrypted tensor. No ciphertext
/// changes: the input passes through and only the reported layout is
/// permuted; the gradient passes back unchanged.
///
/// Saved form: the HeLayer record, then packedPerm and perm (dimension-int
/// vectors of at most MAX_PERM entries).
class TransposeLayer : public HeLayer
{
public:
  static constexpr int32_t MAX_PERM = 100000;

  TransposeLayer(const HeContext& he,
                 const NeuralNetContext& nnContext,
                 int layerIndex);
  TransposeLayer(const TransposeLayer& other) = default;
  ~TransposeLayer() override;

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
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  /// For each packed dimension of the input layout, the packed dimension
  /// whose data it takes; empty for a general input layout.
  const std::vector<int>& getPackedPerm() const { return packedPerm; }
  const std::vector<int>& getPerm() const { return perm; }

private:
  std::vector<int> packedPerm;
  std::vector<int> perm;
};

} // namespace tilecrypt

#endif
