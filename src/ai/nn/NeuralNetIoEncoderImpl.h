#ifndef SRC_AI_NN_NEURALNETIOENCODERIMPL_H
#define SRC_AI_NN_NEURALNETIOENCODERIMPL_H

#include <memory>

#include "ai/ModelIoEncoderImpl.h"

namespace tilecrypt {

class ConvolutionNode;

/// The I/O encoder of encrypted neural networks. In the image-to-column
/// mode it rearranges each input image so that the network's single
/// convolution becomes one column per filter and window position, before
/// the usual packing; otherwise it is the base encoder.
///
/// Saved body: the base's, a bool, and when it is true the convolution node
/// (weightless).
class NeuralNetIoEncoderImpl : public ModelIoEncoderImpl
{
public:
  explicit NeuralNetIoEncoderImpl(const HeContext& he);
  explicit NeuralNetIoEncoderImpl(const HeModel& model);
  ~NeuralNetIoEncoderImpl() override;

  void setImageToColDetails(const ConvolutionNode& conv);
  bool isImageToColEnabled() const { return imageToColEnabled; }
  const std::shared_ptr<ConvolutionNode>& getImageToColConv() const
  {
    return imageToColConv;
  }

  /// Input [rows, cols, n] to [kR*kC, windows*filters, n]: column
  /// window*F + f holds the window (row-major order of windows) once per
  /// filter. Returns the input itself when the input's tile layout has tile
  /// size 1 in its first two dimensions.
  std::shared_ptr<const DoubleTensor> imageToCol(
    std::shared_ptr<const DoubleTensor> input) const;

  Tensors preprocess(const Tensors& inputs, bool skipScaling) const override;

  std::string getClassNameImpl() const override
  {
    return "NeuralNetIoEncoderImpl";
  }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

private:
  bool imageToColEnabled = false;
  std::shared_ptr<ConvolutionNode> imageToColConv;
};

} // namespace tilecrypt

#endif
