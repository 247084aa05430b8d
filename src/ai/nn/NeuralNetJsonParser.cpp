/*
 * Builds a TensorCircuit from the architecture JSON of a Keras Sequential or Functional model.
 * Each static loader parses the JSON from a stream, file or string and hands the root to a
 * temporary parser that holds only a reference to the circuit. parseArch walks "config.layers" in
 * order and sends each layer through parseLayer to a per-kind method, which adds one named node
 * with no inputs and copies the layer's settings into it. parseArch then connects the new node: a
 * Sequential model links it to the node added just before, and a Functional model links the layers
 * named in its inbound entries. Because connections are made only after a node is added, parseArch
 * takes the new node's index as getNumNodes() - 1.
 */
#include "ai/nn/NeuralNetJsonParser.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

void NeuralNetJsonParser::loadArchFromStream(std::istream& in,
                                             TensorCircuit& circuit)
{
  JsonWrapper json;
  json.load(in);
  // All results live in the circuit; the parser object itself is discarded after this call.
  NeuralNetJsonParser(circuit).parseArch(json.getRoot());
}

void NeuralNetJsonParser::loadArchFromFile(const std::string& fileName,
                                           TensorCircuit& circuit)
{
  std::ifstream in = FileUtils::openIfstream(
    fileName, std::ios::binary, std::ios::badbit | std::ios::failbit);
  loadArchFromStream(in, circuit);
  in.close();
}

void NeuralNetJsonParser::loadArchFromString(const std::string& jsonText,
                                             TensorCircuit& circuit)
{
  JsonWrapper json;
  json.load(jsonText);
  NeuralNetJsonParser(circuit).parseArch(json.getRoot());
}

// Linear scan from the front, so with duplicate names the first match wins: in {"a", "b", "a"},
// "a" gives 0 and the second "a" can never be found.
int NeuralNetJsonParser::getIndexInVector(const std::vector<std::string>& names,
                                          const std::string& name)
{
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name)
      return static_cast<int>(i);
  return -1;
}

// Refuses any top-level class but the two Keras model kinds, then adds and connects one node per
// layer, and finally checks the finished circuit as a whole.
void NeuralNetJsonParser::parseArch(const JsonSubtree& root)
{
  const std::string kind = root.getString("class_name");
  if (kind != "Sequential" && kind != "Functional")
    throw std::runtime_error(
      "Only Keras Sequential or Functional APIs supported, received " + kind);
  const bool sequential = kind == "Sequential";
  // Only the first input counts; after it, every further InputLayer entry is skipped without
  // adding a node.
  bool inputFound = false;
  std::vector<std::string> layerNames;
  for (const JsonSubtree& layer : root.getArrayChild("config.layers")) {
    const bool isInput = layer.getString("class_name") == "InputLayer";
    if (isInput && inputFound)
      continue;
    // A Sequential model may carry its input shape on its first real layer as "batch_input_shape"
    // instead of on a separate InputLayer. An unnamed input node is added from that shape. If the
    // layer was only an InputLayer it is done; otherwise the layer itself is still parsed below,
    // so for example a Dense layer carrying the shape gives an input node followed by a dense
    // node.
    if (!inputFound && sequential) {
      inputFound = layer.doesChildExist("config.batch_input_shape");
      if (inputFound) {
        parseInputLayer(layer, false);
        if (isInput)
          continue;
      }
    }
    TcNode* node = parseLayer(layer);
    // In a Functional model this is the only place inputFound is set, because the Sequential
    // branch above is skipped.
    if (node->getType() == INPUT_NODE)
      inputFound = true;
    std::vector<int> inputs;
    // n already counts the node just added, so that node is n - 1 and its Sequential predecessor
    // is n - 2. Example: for the third node, n = 3, and node 1 is connected to node 2. The first
    // node (n == 1) gets no input.
    const int n = circuit.getNumNodes();
    if (!sequential) {
      // In Functional mode every added node passes through here, so layerNames[i] stays the name
      // of node i. That is what lets getInboundIndices return circuit node indices.
      inputs = getInboundIndices(layer, node->name, layerNames);
      layerNames.push_back(node->name);
    } else if (n > 1) {
      inputs.push_back(n - 2);
    }
    for (int i : inputs)
      circuit.connectNodes(i, n - 1);
  }
  // Checked only once all nodes are added and connected, since partial circuits would fail it.
  circuit.validateLegalSimpleCircuit();
}

std::vector<int> NeuralNetJsonParser::getInboundIndices(
  const JsonSubtree& layer,
  const std::string& layerName,
  const std::vector<std::string>& layerNames) const
{
  std::vector<int> res;
  // An empty "inbound_nodes" gives no inputs, as for an input layer.
  const std::vector<JsonSubtree> calls = layer.getArrayChild("inbound_nodes");
  if (calls.empty())
    return res;
  // Only the first call of the layer is read. Each of its entries is itself an array whose first
  // element must be a plain value, the source layer's name; any further elements are ignored.
  for (const JsonSubtree& entry : calls[0].getArrayChild("")) {
    const std::vector<JsonSubtree> parts = entry.getArrayChild("");
    if (parts.empty() || !parts[0].getArrayChild("").empty())
      throw std::runtime_error(
        "Layer " + layerName +
        " has an inbound entry that does not begin with the name of a layer");
    const std::string name = parts[0].getString("");
    // Names are looked up among earlier layers only, so a forward reference or a cycle is refused.
    // The order of the entries becomes the order of the node's inputs.
    const int index = getIndexInVector(layerNames, name);
    if (index < 0)
      throw std::runtime_error("Layer " + layerName + " refers to layer " +
                               name +
                               ", which is not among the layers before it");
    res.push_back(index);
  }
  return res;
}

// Maps the Keras class name to its parse method; three activation class names share one method. An
// unknown class throws before any node is added for it.
TcNode* NeuralNetJsonParser::parseLayer(const JsonSubtree& layer)
{
  const std::string kind = layer.getString("class_name");
  if (kind == "InputLayer")
    return parseInputLayer(layer, true);
  if (kind == "Dense")
    return parseDenseLayer(layer);
  if (kind == "Conv2D")
    return parseConv2DLayer(layer);
  if (kind == "AveragePooling2D")
    return parseAveragePooling2DLayer(layer);
  if (kind == "Activation" || kind == "SquareActivation" ||
      kind == "PolyActivation")
    return parseActivationLayer(layer);
  if (kind == "Flatten")
    return parseFlattenLayer(layer);
  if (kind == "Add")
    return parseAddLayer(layer);
  if (kind == "Concatenate")
    return parseConcatLayer(layer);
  if (kind == "BatchNormalization")
    return parseBatchNormLayer(layer);
  throw std::runtime_error("Neural network initialization from JSON "
                           "encountered an operator type that is currently "
                           "not supported: " +
                           kind);
}

// The name is read before the node is added. The int type is cast to NodeType, and the node starts
// with no inputs because parseArch makes the connections.
TcNode& NeuralNetJsonParser::addNamedNode(const JsonSubtree& layer, int type)
{
  const std::string name = layer.getString("config.name");
  TcNode& node = *circuit.addNode(static_cast<NodeType>(type), {});
  node.name = name;
  return node;
}

InputNode* NeuralNetJsonParser::parseInputLayer(const JsonSubtree& layer,
                                                bool withName)
{
  // Read before the node is added, so that a refused shape adds nothing.
  std::vector<int> sizes = layer.getIntArray("config.batch_input_shape");
  // Exactly one or three sizes are accepted, and each must be positive.
  if (sizes.size() != 1 && sizes.size() != 3)
    throw std::runtime_error(
      "Input shape for Conv2D layer must be (height,width,channels), input "
      "shape for Dense layer must be (height,), any other shape is not "
      "supported. Received the following input sizes: " +
      PrintUtils::toString(sizes, false, true));
  for (int s : sizes)
    if (s <= 0)
      throw std::runtime_error("Input layer sizes must be positive, received " +
                               PrintUtils::toString(sizes, false, true));
  // A leading 0 is prepended as the batch dimension, e.g. [28, 28, 1] becomes [0, 28, 28, 1]. The
  // ONNX parser uses the same 0 when the batch size is not fixed.
  sizes.insert(sizes.begin(), 0);
  auto& node = dynamic_cast<InputNode&>(*circuit.addNode(INPUT_NODE, {}));
  // withName is false when the shape came from a non-input Sequential layer, because that layer's
  // name belongs to the node parsed from it next.
  node.name = withName ? layer.getString("config.name") : "";
  node.inputShapes = {NnDataShape(sizes, true, false)};
  return &node;
}

// Accepts an absent activation. Callers run this before adding their node, so a refused activation
// adds nothing.
void NeuralNetJsonParser::validateLinearActivation(const JsonSubtree& layer,
                                                   const std::string& kind)
{
  if (!layer.doesChildExist("config.activation"))
    return;
  const std::string activation = layer.getString("config.activation");
  if (activation != "linear")
    throw std::runtime_error(
      kind + " layer " + layer.getString("config.name") +
      " has activation \"" + activation +
      "\"; only \"linear\" is supported inside the layer (add an activation "
      "layer after it)");
}

FcNode* NeuralNetJsonParser::parseDenseLayer(const JsonSubtree& layer)
{
  validateLinearActivation(layer, "Dense");
  auto& fc = dynamic_cast<FcNode&>(addNamedNode(layer, FULLY_CONNECTED_NODE));
  // Both values are copied as given; their ranges are not checked here.
  fc.numUnits = layer.getInt("config.units");
  fc.useBias = layer.getBool("config.use_bias");
  return &fc;
}

// Returns the array unchanged when it has exactly two elements; for example [3, 3] sets rows and
// columns to 3. The values themselves are not range-checked.
std::vector<int> NeuralNetJsonParser::parsePair(const JsonSubtree& layer,
                                                const std::string& key,
                                                const std::string& what)
{
  const std::vector<int> v = layer.getIntArray(key);
  if (v.size() != 2)
    throw std::runtime_error(what + " must consist of 2 legal integers, " +
                             PrintUtils::toString(v, false, true) + " given");
  return v;
}

// The comparison is exact and case-sensitive, so "Same" is refused.
int NeuralNetJsonParser::parsePaddingMode(const JsonSubtree& layer,
                                          const std::string& kind)
{
  const std::string padding = layer.getString("config.padding");
  if (padding == "valid")
    return PADDING_VALID;
  if (padding == "same")
    return PADDING_SAME;
  throw std::runtime_error("Supported padding modes for " + kind +
                           " are \"valid\" or \"same\", \"" + padding +
                           "\" given");
}

void NeuralNetJsonParser::validateChannelsLast(const JsonSubtree& layer)
{
  const std::string format = layer.getString("config.data_format");
  if (format != "channels_last")
    throw std::runtime_error(
      "Only channels_last data format is supported, " + format + " given");
}

ConvolutionNode* NeuralNetJsonParser::parseConv2DLayer(const JsonSubtree& layer)
{
  validateLinearActivation(layer, "Conv2D");
  auto& conv = dynamic_cast<ConvolutionNode&>(addNamedNode(layer, CONV_2D_NODE));
  conv.numFilters = layer.getInt("config.filters");
  // The key is optional; when it is absent, numGroups keeps the value ConvolutionNode gives it.
  if (layer.doesIntExist("config.groups"))
    conv.numGroups = layer.getInt("config.groups");
  conv.useBias = layer.getBool("config.use_bias");
  const std::vector<int> kernel =
    parsePair(layer, "config.kernel_size", "Conv2D kernel_size");
  conv.kernelRows = kernel[0];
  conv.kernelCols = kernel[1];
  const std::vector<int> strides =
    parsePair(layer, "config.strides", "Conv2D strides");
  conv.strideRows = strides[0];
  conv.strideCols = strides[1];
  conv.paddingMode = parsePaddingMode(layer, "Conv2D");
  // This check runs after the node was added and filled, so a channels_first layer throws while
  // its node stays in the circuit.
  validateChannelsLast(layer);
  return &conv;
}

AveragePoolingNode* NeuralNetJsonParser::parseAveragePooling2DLayer(
  const JsonSubtree& layer)
{
  auto& pool = dynamic_cast<AveragePoolingNode&>(
    addNamedNode(layer, AVERAGE_POOLING_NODE));
  const std::vector<int> size =
    parsePair(layer, "config.pool_size", "AveragePooling2D pool_size");
  pool.kernelRows = size[0];
  pool.kernelCols = size[1];
  const std::vector<int> strides =
    parsePair(layer, "config.strides", "AveragePooling2D strides");
  pool.strideRows = strides[0];
  pool.strideCols = strides[1];
  pool.paddingMode = parsePaddingMode(layer, "AveragePooling2D");
  validateChannelsLast(layer);
  return &pool;
}

BatchNormNode* NeuralNetJsonParser::parseBatchNormLayer(const JsonSubtree& layer)
{
  // epsilon is copied without a range check.
  auto& bn = dynamic_cast<BatchNormNode&>(addNamedNode(layer, BATCH_NORM_NODE));
  bn.epsilon = layer.getDouble("config.epsilon");
  const std::vector<int> axis = layer.getIntArray("config.axis");
  // The axis must be an array of one element, e.g. [3] gives axis 3.
  if (axis.size() != 1)
    throw std::runtime_error("Batch normalization axis attribute is expected "
                             "to include a single axis, " +
                             PrintUtils::toString(axis, false, true) +
                             " given");
  bn.axis = axis[0];
  return &bn;
}

PolyNode* NeuralNetJsonParser::parseActivationLayer(const JsonSubtree& layer)
{
  auto& poly = dynamic_cast<PolyNode&>(addNamedNode(layer, POLY_NODE));
  const std::string kind = layer.getString("class_name");
  if (kind == "SquareActivation") {
    poly.activationType = PolyNode::squareActivation;
  } else if (kind == "Activation") {
    // The generic Activation class is accepted only with activation "square".
    if (layer.getString("config.activation") != "square")
      throw std::runtime_error("Using the \"Activation\" class is deprecated, "
                               "please use the SquareActivation class");
    poly.activationType = PolyNode::squareActivation;
  } else if (kind == "PolyActivation") {
    poly.activationType = PolyNode::polyActivation;
    poly.coeffs = layer.getDoubleArray("config.coefs");
    // The coefficients are stored in the reverse of the JSON order, e.g. [a, b, c] becomes [c, b,
    // a].
    std::reverse(poly.coeffs.begin(), poly.coeffs.end());
  } else {
    // parseLayer routes only the three names above here, so this is reached only by a direct call;
    // the node has already been added by then.
    throw std::runtime_error("Unsupported activation: " + kind);
  }
  return &poly;
}

FlattenNode* NeuralNetJsonParser::parseFlattenLayer(const JsonSubtree& layer)
{
  return &dynamic_cast<FlattenNode&>(addNamedNode(layer, FLATTEN_NODE));
}

TcNode* NeuralNetJsonParser::parseAddLayer(const JsonSubtree& layer)
{
  // An Add node has no settings beyond its name; parseArch gives it its inputs.
  return &addNamedNode(layer, ADD_BINARY_NODE);
}

TcNode* NeuralNetJsonParser::parseConcatLayer(const JsonSubtree& layer)
{
  auto& node = dynamic_cast<ConcatNode&>(addNamedNode(layer, CONCAT_NODE));
  // The axis is copied as given and not checked against the input rank.
  node.axis = layer.getInt("config.axis");
  return &node;
}

} // namespace tilecrypt
