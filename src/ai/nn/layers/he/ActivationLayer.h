#ifndef SRC_AI_NN_LAYERS_HE_ACTIVATIONLAYER_H
#define SRC_AI_NN_LAYERS_HE_ACTIVATIONLAYER_H

#include "ai/nn/layers/he/HeLayer.h"
#include "hebase/CTile.h"
#include "math/FunctionEvaluator.h"

namespace tilecrypt {

class PolyNode;

/// A polynomial activation ("square" or "poly" by its coefficients) applied
/// element-wise. With encrypted parameters the coefficients are encrypted
/// once, one tile each. No weights. Saved form: the HeLayer record, then,
/// with encrypted parameters, the coefficient-tile count (int32, at most the
/// node's coefficient count) and the tiles.
class ActivationLayer : public HeLayer
{
public:
  ActivationLayer(const HeContext& he, const NeuralNetContext& nnContext,
                  int layerIndex);
  /// The copy holds no encrypted coefficients.
  ActivationLayer(const ActivationLayer& other);
  ~ActivationLayer() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& output) const override;
  void backward(const CTileTensor& outputGradient,
                const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
    override;
  std::map<int, int> getUsedTiles() const override;
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytes() const override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;

  EvalType getPolyEvalType() const;
  bool isNegate() const;
  bool isNormalizedPolyMode() const;
  void encryptCoeffs();
  const std::vector<CTile>& getEncryptedCoeffs() const
  {
    return encryptedCoeffs;
  }

private:
  const PolyNode& polyNode;
  std::vector<CTile> encryptedCoeffs;
};

} // namespace tilecrypt

#endif
