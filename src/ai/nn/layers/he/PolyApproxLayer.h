#ifndef SRC_AI_NN_LAYERS_HE_POLYAPPROXLAYER_H
#define SRC_AI_NN_LAYERS_HE_POLYAPPROXLAYER_H

#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

class PolyApproxNode;

/// A non-polynomial function applied to every element by approximation, as
/// the node names it: "1/sqrt" by Goldschmidt iterations, "relu" by roots,
/// "gelu" by a sigmoid. Before the evaluation a transformer tensor whose
/// rows spill over their tiles is split, and under automatic bootstrapping
/// the tensor is compressed so that fewer tiles are bootstrapped; both are
/// undone afterwards (uncompressed to the shape it was compressed from,
/// then merged back), so the output keeps the input's layout.
///
/// No weights. Saved form: the HeLayer record.
class PolyApproxLayer : public HeLayer
{
public:
  PolyApproxLayer(const HeContext& he,
                  const NeuralNetContext& nnContext,
                  int layerIndex);
  PolyApproxLayer(const PolyApproxLayer& other) = default;
  ~PolyApproxLayer() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;

  /// Automatic bootstrapping is on and the shape has dimensions to compress.
  bool getRequiresCompress(const TTShape& shape) const;

private:
  const PolyApproxNode* polyNode;
};

} // namespace tilecrypt

#endif
