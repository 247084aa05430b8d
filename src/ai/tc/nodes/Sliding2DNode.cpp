/*
 * Holds what every two-dimensional sliding window shares: it saves and loads kernel sizes,
 * strides, padding mode and padding after the common node members. It also validates a 4D input
 * and derives the output height and width. The two layout helpers move a tensor between the
 * circuit's batch-first layout and [rows, cols, channels, batch] and back. runsOnBatchFirst
 * chooses between the two layouts. load reads fields in exactly the order save writes them, so
 * both must change together.
 */
#include "ai/tc/nodes/Sliding2DNode.h"

#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/MathUtils.h"
#include "math/TensorLayoutUtils.h"

namespace tilecrypt {

Sliding2DNode::Sliding2DNode() = default;

Sliding2DNode::Sliding2DNode(const std::vector<std::string>& weightNames)
  : TcNode(weightNames)
{
}

// The base members come first, then the window fields; the returned count covers both.
std::streamoff Sliding2DNode::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeDimInt(out, kernelRows);
  BinIoUtils::writeDimInt(out, kernelCols);
  BinIoUtils::writeDimInt(out, strideRows);
  BinIoUtils::writeDimInt(out, strideCols);
  BinIoUtils::writeInt32(out, paddingMode);
  padding.save(out);
  return out.tellp() - start;
}

// Mirrors save field for field; reading in any other order would misassign every later value.
std::streamoff Sliding2DNode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  TcNode::load(in);
  kernelRows = BinIoUtils::readDimInt(in);
  kernelCols = BinIoUtils::readDimInt(in);
  strideRows = BinIoUtils::readDimInt(in);
  strideCols = BinIoUtils::readDimInt(in);
  paddingMode = BinIoUtils::readInt32(in);
  padding.load(in);
  return in.tellg() - start;
}

void Sliding2DNode::stepValidateAndInitPlainInfo()
{
  // Fills inputShapes from the producing nodes, so those nodes must already be validated.
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  if (in.getOrder() != 4)
    throw std::runtime_error(
      "Convolution or average pooling layers must have a 4D input, received "
      "the following input: " +
      in.toString(VERBOSITY_REGULAR));
  if (kernelRows < 1 || kernelCols < 1 || strideRows < 1 || strideCols < 1)
    throw std::runtime_error(
      getTypeAndNameAsString() +
      ": kernel sizes and strides must be at least 1, received kernel " +
      std::to_string(kernelRows) + "x" + std::to_string(kernelCols) +
      " and strides " + std::to_string(strideRows) + "x" +
      std::to_string(strideCols));
  const int h = in.getHeight();
  const int w = in.getWidth();
  // VALID resets padding to zero and SAME recomputes it from the image, kernel and strides.
  // EXPLICIT, or any other mode value, keeps whatever padding was set or loaded.
  if (paddingMode == PADDING_VALID)
    padding = Padding2d();
  else if (paddingMode == PADDING_SAME)
    padding = Padding2d::same(h, w, kernelRows, kernelCols, strideRows,
                              strideCols);
  if (padding.up < 0 || padding.down < 0 || padding.left < 0 ||
      padding.right < 0)
    throw std::invalid_argument("Illegal padding");
  // Widened to long long so a large image plus large padding cannot overflow int. For example,
  // height 5 with padding 1 and 1 gives 7, which still fits a 3-row kernel.
  if (static_cast<long long>(h) + padding.up + padding.down < kernelRows ||
      static_cast<long long>(w) + padding.left + padding.right < kernelCols)
    throw std::runtime_error(
      getTypeAndNameAsString() + ": window " + std::to_string(kernelRows) +
      "x" + std::to_string(kernelCols) +
      " is larger than the padded image of input " +
      in.toString(VERBOSITY_REGULAR));
  const int outH = MathUtils::getConvolutionOutputSize(
    h, kernelRows, strideRows, padding.up, padding.down);
  const int outW = MathUtils::getConvolutionOutputSize(
    w, kernelCols, strideCols, padding.left, padding.right);
  // Batch and channel sizes are inherited from the input; only height and width change.
  outputShape = in;
  outputShape.setHeight(outH);
  outputShape.setWidth(outW);
}

DoubleTensor Sliding2DNode::toKernelOrder(const DoubleTensor& input) const
{
  // Permuted straight from the input, without a copy of it first.
  const std::vector<int> order = getConfig().channelsLast
                                   ? std::vector<int>{1, 2, 3, 0}
                                   : std::vector<int>{2, 3, 1, 0};
  // A 4D shape like channels-first [8, 3, 32, 32] becomes [32, 32, 3, 8] through newShape[d] =
  // shape[order[d]].
  const std::vector<int> shape = input.getShape();
  if (shape.size() != 4) {
    DoubleTensor x = input;
    x.reorderDims(order); // refuses the wrong order with its own message
    return x;
  }
  std::vector<int> newShape(4);
  for (int d = 0; d < 4; ++d)
    newShape[d] = shape[order[d]];
  DoubleTensor x(newShape);
  TensorLayoutUtils::permute(input.data(), shape, order, x.data());
  return x;
}

bool Sliding2DNode::runsOnBatchFirst(const DoubleTensor& input)
{
  // A batch of 8 or more selects the batch-first path; a batch of 7, or any non-4D input, does
  // not.
  return input.getOrder() == 4 && input.getDimSize(0) >= 8;
}

void Sliding2DNode::fromKernelOrder(DoubleTensor& t) const
{
  // These orders invert toKernelOrder's: {3, 0, 1, 2} undoes {1, 2, 3, 0}, and {3, 2, 0, 1} undoes
  // {2, 3, 1, 0}.
  if (getConfig().channelsLast)
    t.reorderDims({3, 0, 1, 2});
  else
    t.reorderDims({3, 2, 0, 1});
}

} // namespace tilecrypt
