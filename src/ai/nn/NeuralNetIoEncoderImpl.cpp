/*
 * Encodes network inputs; in image-to-column mode it rearranges each image into per-filter window
 * columns after the base encoder's preprocessing. setImageToColDetails switches the mode on with a
 * weightless convolution copy, which preprocess then uses. Saving writes the mode flag and the
 * convolution after the base body, and loading reads them back in the same order. A factory
 * registered under the class name lets the generic loader rebuild the encoder from a context.
 */
#include "ai/nn/NeuralNetIoEncoderImpl.h"

#include "ai/nn/layers/he/ConvolutionLayer.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

namespace {

// Runs during static initialisation; the factory builds an encoder from a context alone and then
// reads the body that follows the header.
const bool nnIoEncoderRegistered = Saveable::internalRegisterSaveable(
  "NeuralNetIoEncoderImpl",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<NeuralNetIoEncoderImpl>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

} // namespace

NeuralNetIoEncoderImpl::NeuralNetIoEncoderImpl(const HeContext& he)
  : ModelIoEncoderImpl(he)
{
}

NeuralNetIoEncoderImpl::NeuralNetIoEncoderImpl(const HeModel& model)
  : ModelIoEncoderImpl(model)
{
}

NeuralNetIoEncoderImpl::~NeuralNetIoEncoderImpl() = default;

void NeuralNetIoEncoderImpl::setImageToColDetails(const ConvolutionNode& conv)
{
  imageToColConv =
    std::dynamic_pointer_cast<ConvolutionNode>(conv.cloneWithoutWeights());
  always_assert(imageToColConv != nullptr);
  imageToColEnabled = true;
}

// Windows are taken row-major with strides sR and sC, and each must lie fully inside the image, so
// there is no padding. Their count must equal the convolution's output height times width. For
// example, a 5×5 image with a 3×3 kernel and stride 1 gives 9 windows and a result of shape [9,
// 9·F, n].
std::shared_ptr<const DoubleTensor> NeuralNetIoEncoderImpl::imageToCol(
  std::shared_ptr<const DoubleTensor> input) const
{
  const ConvolutionNode& conv = *imageToColConv;
  const int numRows = conv.inputShapes.at(0).getHeight();
  const int numCols = conv.inputShapes.at(0).getWidth();
  const int kR = conv.kernelRows;
  const int kC = conv.kernelCols;
  const int sR = conv.strideRows;
  const int sC = conv.strideCols;
  always_assert(sR > 0 && sC > 0);
  input->assertShapeEquals({numRows, numCols, 0});
  const TTShape& layout = inputsHeTensorMetadata.at(0).ttShape;
  if (layout.getDim(0).getTileSize() == 1 && layout.getDim(1).getTileSize() == 1)
    return input;
  const int n = input->getShape().at(2);
  const int outH = conv.outputShape.getHeight();
  const int outW = conv.outputShape.getWidth();
  const int numFilters = conv.numFilters;
  const int positions = outH * outW;
  auto res = std::make_shared<DoubleTensor>(
    std::vector<int>{kR * kC, positions * numFilters, n});
  // Column of each (window, filter) pair in the order the convolution's
  // output is flattened (ConvolutionLayer::outputColumn).
  const bool channelsLast = conv.outputShape.getChannelsLast();
  int pos = 0;
  for (int row = 0; row + kR <= numRows; row += sR)
    for (int col = 0; col + kC <= numCols; col += sC, ++pos) {
      always_assert(pos < positions);
      for (int f = 0; f < numFilters; ++f) {
        // The column follows the convolution's flattened output order, which depends on its
        // channels-last setting.
        const int p = ConvolutionLayer::outputColumn(pos, f, positions,
                                                     numFilters, channelsLast);
        for (int i = 0; i < kR; ++i)
          for (int j = 0; j < kC; ++j) {
            always_assert(row + i < numRows);
            always_assert(col + j < numCols);
            for (int k = 0; k < n; ++k)
              res->at(i * kC + j, p, k) = input->at(row + i, col + j, k);
          }
      }
    }
  always_assert(pos == positions);
  return res;
}

ModelIoEncoderImpl::Tensors NeuralNetIoEncoderImpl::preprocess(
  const Tensors& originals,
  bool skipScaling) const
{
  // Training passes samples and labels, while inference passes one input. Image-to-column accepts
  // a single tensor only, which the assertion below enforces.
  always_assert(originals.size() == static_cast<size_t>(isFitMode() ? 2 : 1));
  Tensors tmp = ModelIoEncoderImpl::preprocess(originals, skipScaling);
  if (!imageToColEnabled)
    return tmp;
  always_assert(tmp.size() == 1);
  return {imageToCol(tmp[0])};
}

void NeuralNetIoEncoderImpl::saveImpl(std::ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  BinIoUtils::writeBool(out, imageToColEnabled);
  if (imageToColEnabled)
    imageToColConv->save(out);
}

// The fields are read into locals and assigned at the end, so a failed convolution read leaves the
// image-to-column fields unchanged.
void NeuralNetIoEncoderImpl::loadImpl(std::istream& in)
{
  ModelIoEncoderImpl::loadImpl(in);
  const bool enabled = BinIoUtils::readBool(in);
  std::shared_ptr<ConvolutionNode> conv;
  if (enabled) {
    conv = std::make_shared<ConvolutionNode>();
    conv->load(in);
  }
  imageToColEnabled = enabled;
  imageToColConv = conv;
}

} // namespace tilecrypt
