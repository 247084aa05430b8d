#ifndef SRC_AI_NN_LAYERS_HE_INTERLEAVEDMEANPOOLINGLAYER_H
#define SRC_AI_NN_LAYERS_HE_INTERLEAVEDMEANPOOLINGLAYER_H

#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"

namespace tilecrypt {

class AveragePoolingNode;

/// Average pooling of an image in the interleaved tile layout: the window
/// sums, by the interleaved convolution without filters. The division by
/// the window area stays in the node's scale factors (its output scale is
/// its input scale times the window area).
///
/// Saved form: the HeLayer record, convInfo, physicalPadding (bool), then
/// rowsDim, colsDim, channelsDim (4-byte ints).
class InterleavedMeanPoolingLayer : public HeLayer
{
public:
  InterleavedMeanPoolingLayer(const HeContext& he,
                              const NeuralNetContext& nnContext,
                              int layerIndex);
  InterleavedMeanPoolingLayer(const InterleavedMeanPoolingLayer& other) =
    default;
  ~InterleavedMeanPoolingLayer() override;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<HeLayer> shallowClone() const override;
  void init(const TcNode& node) override;
  void forward(const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
               CTileTensor& output) const override;
  TensorDimensionMapping calculateOutputLayout(
    const TcNode& node) const override;

  void deduceTTConvolutionPhysicalPadding();
  bool requiresClear() const;
  /// The layout right after the window sums, before any flattening.
  TensorDimensionMapping getLayoutAfterPooling() const;

  const ConvInfo& getConvInfo() const { return convInfo; }
  bool getPhysicalPadding() const { return physicalPadding; }

private:
  const AveragePoolingNode* poolingNode;
  ConvInfo convInfo;
  int rowsDim = -1;
  int colsDim = -1;
  int channelsDim = -1;
  bool physicalPadding = false;
};

} // namespace tilecrypt

#endif
