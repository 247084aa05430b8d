// Fields of the node kinds that several ONNX operators (and the JSON
// reader) fill alike.

#include <stdexcept>

#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/SliceNode.h"

namespace tilecrypt {

// Sets the flag on an ElementwiseBroadcastingUnaryNode when the node is one, otherwise on a
// MatMulUnaryNode; any other node kind makes the reference dynamic_cast throw std::bad_cast.
void NeuralNetOnnxParser::setWeightIsLeftOperand(TcNode& node, bool first)
{
  if (auto* n = dynamic_cast<ElementwiseBroadcastingUnaryNode*>(&node))
    n->weightIsLeftOperand = first;
  else
    dynamic_cast<MatMulUnaryNode&>(node).weightIsLeftOperand = first;
}

void NeuralNetOnnxParser::setConcatAxis(TcNode& node, int axis)
{
  // A node that is not a ConcatNode makes this reference cast throw std::bad_cast.
  dynamic_cast<ConcatNode&>(node).axis = axis;
}

// Same dispatch as setWeightIsLeftOperand: SqueezeNode first, else UnsqueezeNode, and any other
// kind throws std::bad_cast.
void NeuralNetOnnxParser::setAxes(TcNode& node, const std::vector<int>& axes)
{
  if (auto* n = dynamic_cast<SqueezeNode*>(&node))
    n->axes = axes;
  else
    dynamic_cast<UnsqueezeNode&>(node).axes = axes;
}

void NeuralNetOnnxParser::setSliceRanges(TcNode& node,
                                         const std::vector<int>& starts,
                                         const std::vector<int>& ends,
                                         const std::vector<int>& axes)
{
  // The three vectors are copied as given, with no length check here.
  auto& slice = dynamic_cast<SliceNode&>(node);
  slice.starts = starts;
  slice.ends = ends;
  slice.axes = axes;
}

} // namespace tilecrypt
