/*
 * Reads the weights of convolution, dense and batch-normalisation nodes through H5Parser and
 * adjusts their layout to the node's. Each weight is stored only after its shape matches the one
 * recorded on the node. apply dispatches on node type. Each loader builds dataset paths from the
 * node name and passes every tensor through storeChecked.
 */
#include "ai/tc/steps/StepLoadWeightsFromH5.h"

#include <stdexcept>

#include "ai/H5Parser.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

namespace {

// Datasets sit under the node name twice: a node named conv1 reads from "conv1/conv1".
std::string layerPath(const TcNode& node) { return node.name + "/" + node.name; }

/// Stores the weight after checking it against the expected shape.
void storeChecked(TcNode& node,
                  int index,
                  const DoubleTensor& weight,
                  const std::string& dataset)
{
  // A mismatch throws, naming the dataset, before this weight is stored; weights stored earlier
  // stay in place.
  const std::vector<int>& expected = node.getPlainWeightShapes().at(index);
  if (weight.getShape() != expected)
    throw std::runtime_error(
      "Loading weights from H5 for node " + node.getTypeAndNameAsString() +
      " failed: dataset " + dataset + " has shape " +
      weight.getShapeAsString() + " where " +
      PrintUtils::toString(expected, false, true) + " is expected");
  node.setPlainWeight(index, weight);
}

} // namespace

StepLoadWeightsFromH5::StepLoadWeightsFromH5(const H5Parser& h5Parser)
  : h5Parser(h5Parser)
{
}

void StepLoadWeightsFromH5::apply(TensorCircuit& circuit)
{
  for (int i = 0; i < circuit.getNumNodes(); ++i) {
    TcNode& node = circuit.getNode(i);
    // Nodes without weight names are skipped whatever their type. A weighted node of another type
    // throws after earlier nodes were loaded and before the flag is set.
    if (node.getWeightNames().empty())
      continue;
    switch (node.getType()) {
    case BATCH_NORM_NODE:
      loadWeightsForBatchNorm(node);
      break;
    case FULLY_CONNECTED_NODE:
      loadWeightsForFc(node);
      break;
    case CONV_2D_NODE:
      loadWeightsForConvolution(node);
      break;
    default:
      throw std::runtime_error("Loading weights from H5 for node of type " +
                               node.getTypeAsString() + " is not supported");
    }
  }
  circuit.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

void StepLoadWeightsFromH5::loadWeightsForConvolution(TcNode& node) const
{
  const ConvolutionNode& conv = dynamic_cast<const ConvolutionNode&>(node);
  const std::string path = layerPath(node);
  DoubleTensor filters;
  h5Parser.parseFilters(path, filters);
  // Grouped convolutions take the kernel with its last two dimensions swapped.
  if (conv.hasMultiGroups())
    filters.reorderDims({0, 1, 3, 2});
  storeChecked(node, 0, filters, path + "/kernel:0");
  if (conv.useBias) {
    DoubleTensor bias;
    h5Parser.parseBias(path, bias);
    // A two-dimensional bias is transposed before the shape check; other ranks pass as read.
    if (bias.getShape().size() == 2)
      bias.transpose(0, 1);
    storeChecked(node, 1, bias, path + "/bias:0");
  }
}

void StepLoadWeightsFromH5::loadWeightsForFc(TcNode& node) const
{
  const FcNode& fc = dynamic_cast<const FcNode&>(node);
  const std::string path = layerPath(node);
  DoubleTensor weights;
  h5Parser.parseFC(path, weights);
  storeChecked(node, 0, weights, path + "/kernel:0");
  if (fc.useBias) {
    DoubleTensor bias;
    h5Parser.parseBias(path, bias);
    // The dense bias must arrive as numUnits rows of one value each, and it is flattened to a
    // vector of numUnits before storing.
    if (bias.getShape() != std::vector<int>{fc.numUnits, 1})
      throw std::runtime_error(
        "Loading weights from H5 for node " + node.getTypeAndNameAsString() +
        " failed: dataset " + path + "/bias:0 has shape " +
        bias.getShapeAsString() + " where " + std::to_string(fc.numUnits) +
        " values are expected");
    bias.reshapeLastOrder({fc.numUnits}, false);
    storeChecked(node, 1, bias, path + "/bias:0");
  }
}

void StepLoadWeightsFromH5::loadWeightsForBatchNorm(TcNode& node) const
{
  const std::string path = layerPath(node);
  // Maps each batch-norm weight name to its Keras dataset. The index comes from the name, so the
  // table order does not matter.
  const std::vector<std::pair<std::string, std::string>> table = {
    {"means", "moving_mean"},
    {"vars", "moving_variance"},
    {"scales", "gamma"},
    {"biases", "beta"}};
  for (const auto& [weightName, dataset] : table) {
    const std::string full = path + "/" + dataset + ":0";
    DoubleTensor w;
    h5Parser.readData(full, w);
    // Each array is flattened to one dimension of its element count, so [64,1] becomes [64].
    w.reshapeLastOrder({static_cast<int>(w.size())}, false);
    storeChecked(node, node.getWeightIndexByName(weightName), w, full);
  }
}

} // namespace tilecrypt
