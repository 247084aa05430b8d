/*
 * Decides whether each convolution packing mode fits a tensor circuit's architecture, and aligns
 * the circuit to a chosen mode. Each predicate checks the circuit in one of two ways: it counts
 * nodes against fixed sets of node kinds, or it walks every node to test strides and shapes.
 * alignToMode first validates the circuit. It throws through notApplicable when a requested mode's
 * predicate fails. It then repositions flatten nodes and re-derives the plain shapes. The
 * internal-stride flattening variant uses exactly the same test as plain internal stride.
 */
#include "ai/nn/NeuralNetArch.h"

#include <set>
#include <stdexcept>

#include "ai/nn/NeuralNetModes.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "math/MathUtils.h"

namespace tilecrypt {

namespace {

// Node kinds treated as sliding windows. Both mode predicates count these, and the stride check
// only looks at nodes of these kinds.
const std::set<NodeType> SLIDING_WINDOW{CONV_2D_NODE, AVERAGE_POOLING_NODE};

// Every node kind internal-stride packing accepts. A circuit qualifies only if all its nodes fall
// in this set.
const std::set<NodeType> INTERNAL_STRIDE{
  INPUT_NODE,        CONV_2D_NODE,   AVERAGE_POOLING_NODE, POLY_NODE,
  BATCH_NORM_NODE,   FLATTEN_NODE,   FULLY_CONNECTED_NODE, CONCAT_NODE,
  RESHAPE_NODE,      ADD_BINARY_NODE, SUB_BINARY_NODE,     MUL_BINARY_NODE};

// Node kinds the image-to-column mode accepts. A single node of any other kind makes the mode
// inapplicable.
const std::set<NodeType> IMAGE_TO_COL{INPUT_NODE,      FLATTEN_NODE,
                                      POLY_NODE,       CONV_2D_NODE,
                                      BATCH_NORM_NODE, FULLY_CONNECTED_NODE};

// Looks only at the first input shape of the circuit's input node and requires that shape to have
// order 4.
bool hasFourDimInput(const TensorCircuit& tc)
{
  return tc.getNode(tc.getInputNodeIndex()).inputShapes.at(0).getOrder() == 4;
}

[[noreturn]] void notApplicable(const std::string& mode)
{
  throw std::runtime_error("NN " + mode +
                           " mode is not applicable with respect to the NN "
                           "architecture");
}

} // namespace

bool NeuralNetArch::isConvInterExtSizePlanModeApplicable(
  const TensorCircuit& tc)
{
  return hasFourDimInput(tc) && tc.getNumNodes(SLIDING_WINDOW) > 0;
}

bool NeuralNetArch::isConvInternalStrideModeApplicable(const TensorCircuit& tc)
{
  if (!hasFourDimInput(tc) || tc.getNumNodes(SLIDING_WINDOW) == 0)
    return false;
  // Every sliding node needs positive power-of-two strides on both axes. For example, stride 2
  // passes and stride 3 or 0 fails. Nodes that are not Sliding2DNode are skipped here.
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    const auto* s = dynamic_cast<const Sliding2DNode*>(&tc.getNode(i));
    if (s != nullptr && SLIDING_WINDOW.count(s->getType()) > 0 &&
        (s->strideRows <= 0 || s->strideCols <= 0 ||
         !MathUtils::isPowerOf2(s->strideRows) ||
         !MathUtils::isPowerOf2(s->strideCols)))
      return false;
  }
  // Comparing the count of nodes in the set with the total rejects the circuit if any node's kind
  // lies outside INTERNAL_STRIDE.
  if (tc.getNumNodes(INTERNAL_STRIDE) != tc.getNumNodes())
    return false;
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    const TcNode& node = tc.getNode(i);
    const NodeType type = node.getType();
    // Binary operations must take two operands of identical shape, so any broadcasting case is
    // refused.
    if ((type == ADD_BINARY_NODE || type == SUB_BINARY_NODE ||
         type == MUL_BINARY_NODE) &&
        node.inputShapes.at(0) != node.inputShapes.at(1))
      return false;
    // A reshape is accepted only when its output shape equals its input shape.
    if (type == RESHAPE_NODE && node.inputShapes.at(0) != node.outputShape)
      return false;
  }
  return true;
}

bool NeuralNetArch::isConvInternalStrideFlatteningModeApplicable(
  const TensorCircuit& tc)
{
  return isConvInternalStrideModeApplicable(tc);
}

bool NeuralNetArch::isConvImageToColModeApplicable(const TensorCircuit& tc)
{
  if (tc.getNumNodes(CONV_2D_NODE) != 1 || tc.getNumNodes(FLATTEN_NODE) != 1)
    return false;
  // The circuit input must feed exactly one node, and that node must be the convolution.
  const std::vector<int> fed = tc.getNodesFedByInput();
  if (fed.size() != 1 || tc.getNode(fed[0]).getType() != CONV_2D_NODE)
    return false;
  // The reference dynamic_cast throws std::bad_cast if the node is not a ConvolutionNode.
  const auto& conv = dynamic_cast<const ConvolutionNode&>(tc.getNode(fed[0]));
  if (conv.inputShapes.at(0).getNumChannels() != 1 || conv.hasMultiGroups() ||
      !conv.padding.allZero())
    return false;
  return tc.getNumNodes(IMAGE_TO_COL) == tc.getNumNodes();
}

void NeuralNetArch::alignToMode(const std::string& mode, TensorCircuit& tc)
{
  // Validation runs before any predicate, so the predicates can rely on a legal simple circuit.
  tc.validateLegalSimpleCircuit();
  if (NeuralNetModes::isConvInterExtSizePlan(mode) &&
      !isConvInterExtSizePlanModeApplicable(tc))
    notApplicable("convInterExtSizePlan");
  if (NeuralNetModes::isConvInternalStride(mode) &&
      !isConvInternalStrideModeApplicable(tc))
    notApplicable("convInternalStride");
  // This mode is matched by exact name, unlike the two above, which are matched through
  // NeuralNetModes helpers.
  const bool imageToCol = mode == NeuralNetModes::convImageToCol;
  if (imageToCol && !isConvImageToColModeApplicable(tc))
    notApplicable("convImageToCol");
  // Flatten nodes are realigned for every mode; only the image-to-column flag changes how.
  tc.alignFlattenNodes(imageToCol);
  // Plain info is re-derived after the flatten nodes move, so node shapes match the new structure.
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
}

} // namespace tilecrypt
