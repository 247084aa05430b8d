// Fields of the node kinds that the ONNX reader fills through one shared
// helper each.

#include <stdexcept>

#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/tc/nodes/TcNode.h"

namespace tilecrypt {

void NeuralNetOnnxParser::setWeightIsLeftOperand(TcNode& node, bool first)
{
  throw std::runtime_error("Node " + node.getTypeAndNameAsString() +
                           " with a constant operand is not available");
}

void NeuralNetOnnxParser::setConcatAxis(TcNode& node, int axis)
{
  throw std::runtime_error("Node " + node.getTypeAndNameAsString() +
                           " is not available");
}

void NeuralNetOnnxParser::setAxes(TcNode& node, const std::vector<int>& axes)
{
  throw std::runtime_error("Node " + node.getTypeAndNameAsString() +
                           " is not available");
}

void NeuralNetOnnxParser::setSliceRanges(TcNode& node,
                                         const std::vector<int>& starts,
                                         const std::vector<int>& ends,
                                         const std::vector<int>& axes)
{
  throw std::runtime_error("Node " + node.getTypeAndNameAsString() +
                           " is not available");
}

} // namespace tilecrypt
