/*
 * Builds a TensorCircuit from an ONNX model. The constructor reads the model, then parseArch
 * refuses unsupported operator types up front, finds the single non-initializer input and the
 * single output, adds the input node, and handles the graph nodes in file order through the
 * dispatch table. Three maps hold the shared state. nodesByDataItem maps ONNX data-item names to
 * circuit nodes, and several names may share one node. equivalences maps Identity outputs to their
 * inputs. coeffsStates holds, per item, a source and possibly polynomial coefficients that are not
 * yet a node. After the loop the output item is resolved and turned into a node if needed, every
 * node must lead to it, and the circuit is validated and its slice nodes aggregated.
 */
#include "ai/nn/NeuralNetOnnxParser.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

// This value must match the "PolyApprox" row of the dispatch table below.
const std::string NeuralNetOnnxParser::POLY_APPROX_OPERATOR = "PolyApprox";

using ParserMember = void (NeuralNetOnnxParser::*)(const onnx::NodeProto&);

namespace {

struct Dispatch
{
  const char* opType;
  ParserMember parser;
};

} // namespace

// Built once and returned by reference. Every name here needs a row in the dispatch table, or
// dispatch reaches always_assert(false).
const std::vector<std::string>& NeuralNetOnnxParser::getSupportedOperators()
{
  static const std::vector<std::string> ops = {
    "Conv",     "AveragePool", "Gemm",       "MatMul",    "Flatten",
    "Concat",   "BatchNormalization",        "Pad",       "Identity",
    "Cast",     "Mul",         "Div",        "Add",       "Sub",
    "Pow",      "Neg",         "Constant",   "Squeeze",   "Unsqueeze",
    "Transpose", POLY_APPROX_OPERATOR,       "ReduceSum", "ReduceMean",
    "Reshape",  "Shape",       "Reciprocal", "Slice",     "Expand",
    "Gather"};
  return ops;
}

NeuralNetOnnxParser::NeuralNetOnnxParser(const std::string& fileName,
                                         bool modelSpecifiedFixedBatchSize,
                                         TensorCircuit& circuit,
                                         bool initRandomWeights,
                                         Verbosity verbosity)
  : modelSpecifiedFixedBatchSize(modelSpecifiedFixedBatchSize),
    circuit(circuit),
    initRandomWeights(initRandomWeights),
    verbosity(verbosity)
{
  std::ifstream in = FileUtils::openIfstream(fileName, std::ios::binary,
                                             std::ios::badbit);
  // Parse errors come back prefixed with this text, e.g. "Failed to read ONNX model file m.onnx:
  // ...".
  readModel(in, "ONNX model file " + fileName);
  in.close();
  parseArch();
}

NeuralNetOnnxParser::NeuralNetOnnxParser(std::istream& in,
                                         bool modelSpecifiedFixedBatchSize,
                                         TensorCircuit& circuit,
                                         bool initRandomWeights,
                                         Verbosity verbosity)
  : modelSpecifiedFixedBatchSize(modelSpecifiedFixedBatchSize),
    circuit(circuit),
    initRandomWeights(initRandomWeights),
    verbosity(verbosity)
{
  readModel(in, "ONNX model");
  parseArch();
}

void NeuralNetOnnxParser::readModel(std::istream& in, const std::string& what)
{
  try {
    model.parse(in);
  } catch (const std::exception& e) {
    throw std::runtime_error("Failed to read " + what + ": " + e.what());
  }
}

void NeuralNetOnnxParser::parseArch()
{
  validateSupportedOperators();
  // ONNX tensors are handled channels-first, unlike the Keras JSON path, which requires
  // channels_last.
  circuit.config.channelsLast = false;
  const std::string inputName = extractSingleInputName();
  // The output is checked before any node is made.
  const std::string outputName = extractSingleOutputName();
  parseInputLayer(inputName);
  // addNode requires every input item to have a node already, so nodes must come in an order where
  // producers precede consumers, as ONNX graphs list them.
  for (const onnx::NodeProto& node : graph().node) {
    dispatch(node);
    // Records the state of the node's outputs before the next node reads them.
    validateAndFillTensorAndCoeffsState(node);
  }
  // The output may be an Identity alias, so it is resolved to the item that actually holds the
  // value.
  const std::string resolvedOutput = getEquivalentName(outputName);
  if (!doesCoeffsStateExist(resolvedOutput) ||
      isConstantCoeffsState(resolvedOutput))
    throw std::runtime_error("The output " + outputName +
                             " of the ONNX model is a constant, not a value "
                             "computed from the input");
  // If the output exists only as pending coefficients, a PolyNode is added here so that the output
  // has a node.
  addActivationLayerIfNeeded(resolvedOutput);
  const auto it = nodesByDataItem.find(resolvedOutput);
  always_assert(it != nodesByDataItem.end());
  validateOutputReachability(it->second->index);
  circuit.validateLegalSimpleCircuit();
  // Runs only after validation has passed.
  circuit.aggregateSliceNodes();
  if (!initRandomWeights)
    circuit.setFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS});
}

void NeuralNetOnnxParser::dispatch(const onnx::NodeProto& node)
{
  static const Dispatch table[] = {
    {"Conv", &NeuralNetOnnxParser::parseConv2DLayer},
    {"AveragePool", &NeuralNetOnnxParser::parseAveragePooling2DLayer},
    {"Gemm", &NeuralNetOnnxParser::parseGemmOperator},
    {"MatMul", &NeuralNetOnnxParser::parseMatMulOperator},
    {"Flatten", &NeuralNetOnnxParser::parseFlattenLayer},
    {"Concat", &NeuralNetOnnxParser::parseConcatLayer},
    {"BatchNormalization", &NeuralNetOnnxParser::parseBatchNormLayer},
    {"Pad", &NeuralNetOnnxParser::parsePadOperator},
    {"Identity", &NeuralNetOnnxParser::parseIdentityOperator},
    {"Cast", &NeuralNetOnnxParser::parseCastOperator},
    {"Mul", &NeuralNetOnnxParser::parseMulOperator},
    {"Div", &NeuralNetOnnxParser::parseDivOperator},
    {"Add", &NeuralNetOnnxParser::parseAddOperator},
    {"Sub", &NeuralNetOnnxParser::parseSubOperator},
    {"Pow", &NeuralNetOnnxParser::parsePowOperator},
    {"Neg", &NeuralNetOnnxParser::parseNegOperator},
    {"Constant", &NeuralNetOnnxParser::parseConstantOperator},
    {"Squeeze", &NeuralNetOnnxParser::parseSqueezeOperator},
    {"Unsqueeze", &NeuralNetOnnxParser::parseUnsqueezeOperator},
    {"Transpose", &NeuralNetOnnxParser::parseTransposeOperator},
    {"PolyApprox", &NeuralNetOnnxParser::parsePolyApproxOperator},
    {"ReduceSum", &NeuralNetOnnxParser::parseReduceSumOperator},
    {"ReduceMean", &NeuralNetOnnxParser::parseReduceMeanOperator},
    {"Reshape", &NeuralNetOnnxParser::parseReshapeOperator},
    {"Shape", &NeuralNetOnnxParser::parseShapeOperator},
    {"Reciprocal", &NeuralNetOnnxParser::parseReciprocalOperator},
    {"Slice", &NeuralNetOnnxParser::parseSliceOperator},
    {"Expand", &NeuralNetOnnxParser::parseExpandOperator},
    {"Gather", &NeuralNetOnnxParser::parseGatherOperator}};
  // Linear search comparing the std::string op type with each C string.
  for (const Dispatch& d : table)
    if (node.opType == d.opType) {
      (this->*d.parser)(node);
      return;
    }
  // validateSupportedOperators has refused every other type.
  always_assert(false);
}

void NeuralNetOnnxParser::validateSupportedOperators() const
{
  const std::vector<std::string>& ops = getSupportedOperators();
  const std::set<std::string> supported(ops.begin(), ops.end());
  std::set<std::string> unsupported;
  for (const onnx::NodeProto& node : graph().node)
    if (!supported.count(node.opType))
      unsupported.insert(node.opType);
  // All unknown types are gathered before throwing, so each is reported once and in sorted order.
  if (unsupported.empty())
    return;
  std::string list;
  for (const std::string& op : unsupported)
    list += " " + op + ",";
  // Removes the trailing comma, e.g. " Foo, Relu," becomes " Foo, Relu".
  list.pop_back();
  throw std::runtime_error("Neural network initialization from ONNX "
                           "encountered the following currently-unsupported "
                           "operator type(s):" +
                           list);
}

std::string NeuralNetOnnxParser::extractSingleInputName() const
{
  std::set<std::string> inputs;
  std::set<std::string> initializers;
  for (const onnx::ValueInfoProto& in : graph().input)
    inputs.insert(in.name);
  for (const onnx::TensorProto& t : graph().initializer)
    initializers.insert(t.name);
  // Sets collapse duplicates, so a size mismatch with the lists means a repeated name.
  if (inputs.size() != graph().input.size() ||
      initializers.size() != graph().initializer.size())
    throw std::runtime_error("The ONNX graph lists an input or initializer "
                             "name more than once");
  // Graph inputs that are also initializers hold weights, not data; exactly one other input must
  // remain.
  std::vector<std::string> candidates;
  for (const std::string& name : inputs)
    if (!initializers.count(name))
      candidates.push_back(name);
  const std::string prefix =
    "NN with a single non-initializer input only is supported. Received NN "
    "with multiple ";
  if (candidates.empty())
    throw std::runtime_error(
      prefix + "inputs and no non-initializer inputs");
  // Candidates come from a std::set, so the two named are the alphabetically first.
  if (candidates.size() > 1)
    throw std::runtime_error(prefix +
                             "non-initializer inputs (for example, " +
                             candidates[0] + " and " + candidates[1] + ")");
  return candidates[0];
}

std::string NeuralNetOnnxParser::extractSingleOutputName() const
{
  if (graph().output.size() != 1)
    throw std::runtime_error(
      "NN with a single output only is supported. The ONNX graph declares " +
      std::to_string(graph().output.size()) + " outputs");
  return graph().output[0].name;
}

void NeuralNetOnnxParser::parseInputLayer(const std::string& inputName)
{
  // shape[0] is the batch dimension and may be non-positive; every later dimension must be
  // positive.
  std::vector<int> shape = getInputShapeByName(inputName);
  if (shape.size() < 2)
    throw std::runtime_error("Expecting the NN input to be at least 2D");
  for (size_t i = 1; i < shape.size(); ++i)
    if (shape[i] <= 0)
      throw std::runtime_error(
        "The NN input " + inputName + " must have a positive size in every "
        "dimension but the first, received the shape " +
        PrintUtils::toString(shape, false, true));
  checkedElementCount(shape, "The NN input " + inputName);
  // The declared batch value is kept even when it is not positive; requirePositiveBatchSize
  // refuses it later, but only if some node needs it.
  batchSize = shape[0];
  // When the batch size is not fixed it becomes 0 in the node's shape, e.g. [1, 3, 32, 32] becomes
  // [0, 3, 32, 32].
  if (!modelSpecifiedFixedBatchSize)
    shape[0] = 0;
  else if (shape[0] <= 0)
    throw std::runtime_error(
      "The NN input " + inputName +
      " has no fixed batch size while the model is to fix it; export the "
      "model with a fixed batch size");
  TcNode& node = addNode(inputName, INPUT_NODE, {});
  node.inputShapes = {
    NnDataShape(shape, false, modelSpecifiedFixedBatchSize)};
  finalizeNode(node);
  // Records the input item's state so that the first graph nodes can consume it.
  validateAndFillTensorAndCoeffsState(inputName);
}

// Every check (duplicate name, missing input item, unavailable node kind) runs before
// circuit.addNode, so a refusal leaves the circuit unchanged.
TcNode& NeuralNetOnnxParser::addNode(
  const std::string& dataItemName,
  NodeType type,
  const std::vector<std::string>& inputDataItems)
{
  if (nodesByDataItem.count(dataItemName))
    throw std::runtime_error("Already added node corresponding to item " +
                             dataItemName);
  std::vector<std::shared_ptr<const TcNode>> inputs;
  for (const std::string& name : inputDataItems) {
    const auto it = nodesByDataItem.find(name);
    if (it == nodesByDataItem.end())
      throw std::runtime_error("No node corresponding to item " + name);
    inputs.push_back(it->second);
  }
  // Checked first, so that a kind this build lacks adds nothing.
  try {
    // A throwaway node is built only to learn whether this kind can be constructed.
    TcNode::constructByType(type);
  } catch (const std::exception& e) {
    throw std::runtime_error("The tensor-circuit node of kind " +
                             std::to_string(static_cast<int>(type)) +
                             " needed for data item " + dataItemName +
                             " is not available: " + e.what());
  }
  std::shared_ptr<TcNode> node = circuit.addNode(type, inputs);
  nodesByDataItem[dataItemName] = node;
  return *node;
}

void NeuralNetOnnxParser::finalizeNode(TcNode& node)
{
  node.stepValidateAndInitPlainInfo();
  // Weights read from the model must have the shapes the node derives.
  const size_t n =
    std::min(node.plainWeights.size(), node.plainWeightShapes.size());
  for (size_t i = 0; i < n; ++i) {
    const DoubleTensor& w = node.plainWeights[i];
    const std::vector<int>& expected = node.plainWeightShapes[i];
    if (w.size() > 0 && !expected.empty() && w.getShape() != expected)
      throw std::runtime_error(
        "Weight " + node.weightNames.at(i) + " of node " +
        node.getTypeAndNameAsString() + " has shape " +
        PrintUtils::toString(w.getShape(), false, true) + ", expected " +
        PrintUtils::toString(expected, false, true));
  }
}

// Lets a second item name share an existing node without adding one, for items that carry the same
// data on.
void NeuralNetOnnxParser::markContinuingDataItem(
  const std::string& fromDataItem,
  const std::string& toDataItem)
{
  if (nodesByDataItem.count(toDataItem))
    throw std::runtime_error("Already added node corresponding to item " +
                             toDataItem);
  const auto it = nodesByDataItem.find(fromDataItem);
  if (it == nodesByDataItem.end())
    throw std::runtime_error("No node corresponding to item " + fromDataItem);
  nodesByDataItem[toDataItem] = it->second;
}

// Does nothing if the item already has a node. Otherwise pending coefficients become a PolyNode
// fed by their source item, and a default state simply aliases the source's node.
void NeuralNetOnnxParser::addActivationLayerIfNeeded(
  const std::string& dataItemName)
{
  assertCoeffsStateExist(dataItemName);
  always_assert(!isConstantCoeffsState(dataItemName));
  if (nodesByDataItem.count(dataItemName))
    return;
  const CoefficientsState cs = coeffsStates.at(dataItemName);
  if (!cs.isDefault()) {
    auto& poly =
      dynamic_cast<PolyNode&>(addNode(dataItemName, POLY_NODE, {cs.getSource()}));
    poly.coeffs = cs.getCoeffs();
    poly.activationType = PolyNode::polyActivation;
    finalizeNode(poly);
    // The entry is erased first because emplace does not overwrite an existing key; the item is
    // then plain data computed by its own node.
    coeffsStates.erase(dataItemName);
    coeffsStates.emplace(dataItemName,
                         CoefficientsState::getDefault(dataItemName));
  } else {
    markContinuingDataItem(cs.getSource(), dataItemName);
  }
}

// Resolves one step only; the assert requires that no stored target is itself an alias.
std::string NeuralNetOnnxParser::getEquivalentName(
  const std::string& name) const
{
  const auto it = equivalences.find(name);
  if (it == equivalences.end())
    return name;
  const std::string& res = it->second;
  always_assert(equivalences.find(res) == equivalences.end());
  return res;
}

// Returns the input's batch dimension when it is positive, and throws otherwise.
int NeuralNetOnnxParser::requirePositiveBatchSize(
  const onnx::NodeProto& node) const
{
  if (batchSize > 0)
    return batchSize;
  throw std::runtime_error(
    "Node " + node.name + " (" + node.opType +
    ") needs the batch size, but the model input's batch dimension is not a "
    "fixed number; export the model with a fixed batch size (for example "
    "without dynamic axes, batch 1)");
}

void NeuralNetOnnxParser::replaceMinusOneInShape(
  std::vector<int>& shape,
  const std::string& inputDataItem,
  const onnx::NodeProto& node) const
{
  // Captured before any -1 is replaced, so errors show the requested shape.
  const std::string text = PrintUtils::toString(shape, false, true);
  int64_t known = 1;
  int minusOnes = 0;
  for (int v : shape) {
    if (v > 0)
      known *= v;
    else if (v == -1)
      ++minusOnes;
    // Checked after each element, so the first bad value throws: a zero or a negative other than
    // -1, a second -1, or a product of the known sizes above the int32 maximum.
    if ((v <= 0 && v != -1) || minusOnes > 1 ||
        known > std::numeric_limits<int32_t>::max())
      throw std::runtime_error(
        "Cannot reshape into shape " + text +
        ", shape must include positive values only, with the exception of an "
        "optional single -1 value");
  }
  if (minusOnes == 0)
    return;
  std::vector<int> dims = getLayerOutputShape(inputDataItem).getDimSizes();
  if (!modelSpecifiedFixedBatchSize)
    dims.at(0) = requirePositiveBatchSize(node);
  int64_t total = 1;
  for (int d : dims)
    total *= d;
  // Example: shape [-1, 64] on input dims [8, 4, 4, 4] gives known = 64 and total = 512, so -1
  // becomes 8; with total = 500 this throws.
  if (total % known != 0)
    throw std::runtime_error(
      "Cannot reshape into shape " + text + ". The new shape defines " +
      std::to_string(known) + " slots and a \"-1\" value, while the original "
      "shape has " +
      std::to_string(total) +
      " slots. No integer value can replace the \"-1\" value such that the "
      "new shape has the same number of slots.");
  for (int& v : shape)
    if (v == -1)
      v = static_cast<int>(total / known);
}

void NeuralNetOnnxParser::validateOutputReachability(int outputNodeIndex) const
{
  // Every node in the circuit must be in the set returned for the output node, or the model is
  // refused.
  const std::set<int> leading =
    circuit.getGraph().getReachableNodes(outputNodeIndex, false, true);
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    if (!leading.count(i))
      throw std::runtime_error(
        "Node " + circuit.getNode(i).getTypeAndNameAsString() +
        " of the ONNX model does not lead to the model output; a network "
        "must have no dead ends");
}

// Op names are lowercase; binary picks the two-input kind and otherwise the unary kind. Any other
// name throws.
NodeType NeuralNetOnnxParser::getNodeTypeForElementwise(const std::string& op,
                                                        bool binary)
{
  if (op == "add")
    return binary ? ADD_BINARY_NODE : ADD_UNARY_NODE;
  if (op == "sub")
    return binary ? SUB_BINARY_NODE : SUB_UNARY_NODE;
  if (op == "mul")
    return binary ? MUL_BINARY_NODE : MUL_UNARY_NODE;
  throw std::runtime_error("Unknown op '" + op + "'");
}

void NeuralNetOnnxParser::parseIdentityOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  // Identity adds no node; its output name becomes an alias of its input, resolved later by
  // getEquivalentName. emplace leaves any existing entry for that output name unchanged.
  equivalences.emplace(node.output[0], getInputNameByIndex(node, 0));
}

} // namespace tilecrypt
