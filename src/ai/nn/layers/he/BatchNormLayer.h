#ifndef SRC_AI_NN_LAYERS_HE_BATCHNORMLAYER_H
#define SRC_AI_NN_LAYERS_HE_BATCHNORMLAYER_H

#include "ai/nn/layers/he/HeLayer.h"

namespace tilecrypt {

class BatchNormNode;

/// Inference-time batch normalisation folded into one multiplication by a
/// per-feature factor ("valsToMult", left out when neighbouring layers carry
/// the factors) and one addition of a per-feature constant ("valsToAdd").
/// Saved form: the HeLayer record, then numFeatures.
class BatchNormLayer : public HeLayer
{
public:
  BatchNormLayer(const HeContext& he, const NeuralNetContext& nnContext,
                 int layerIndex);
  BatchNormLayer(const BatchNormLayer& other) = default;
  ~BatchNormLayer() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  /// Refuses a feature whose variance plus epsilon is not above 0.
  void loadWeightsFromPlain(const TcNode& node) override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;

  void initValsToMult(const std::vector<double>& vals);
  void updateValsToAdd(const TcNode& node);
  std::shared_ptr<TileTensor> buildWeightFromVals(
    const std::vector<double>& vals,
    int chainIndex,
    int weightIndex) const;
  int getNumFeatures() const { return numFeatures; }

private:
  std::shared_ptr<TileTensor>& valsToMult() { return weightTensors[0]; }
  std::shared_ptr<TileTensor>& valsToAdd() { return weightTensors[1]; }
  const std::shared_ptr<TileTensor>& valsToMult() const
  {
    return weightTensors[0];
  }
  const std::shared_ptr<TileTensor>& valsToAdd() const
  {
    return weightTensors[1];
  }

  const BatchNormNode& node;
  int numFeatures = -1;
};

} // namespace tilecrypt

#endif
