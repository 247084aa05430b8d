// The ONNX operators that carry weights or become layout nodes:
// convolution, dense, matrix product, batch normalisation, padding,
// constants, the custom approximation operator, average pooling, the
// integer-list arguments, squeeze, unsqueeze, reshape, expand, reductions
// and slice.

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensorOperators.h"
#include "math/MathUtils.h"
#include "math/Padding2d.h"

namespace tilecrypt {

namespace {

// Turns ONNX nodes that carry weights or change layout into TcNodes: convolution, Gemm, MatMul,
// batch norm, average pooling, the custom approximation, squeeze, unsqueeze, reshape, reductions
// and slice. Constant inputs to Squeeze, Unsqueeze, Reshape, Expand, Slice and Constant are folded
// into stored tensors instead. Most handlers follow one order: check counts and attributes, call
// addActivationLayerIfNeeded on the data input, addNode with a node type, fill fields from
// attributes, copy weight values only when initRandomWeights is off, then finalizeNode. Integer
// lists such as axes, shape, starts and pads come through parseIntsFromInputOrAttributes from a
// constant input or an attribute. Pad adds no node, and the following AveragePool reads its pads.
std::string listText(const std::vector<int>& v)
{
  return PrintUtils::toString(v, false, true);
}

} // namespace

// ---- Convolution, dense and matrix product --------------------------------

void NeuralNetOnnxParser::parseConv2DLayer(const onnx::NodeProto& node)
{
  // An optional third input is the bias. auto_pad must be NOTSET and dilations must be {1,1}
  // whenever they are given.
  assertNumInputs(node, 2, 3);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"auto_pad", "dilations", "group",
                                "kernel_shape", "pads", "strides"});
  validateNodeAttributeIfExists(node, "auto_pad", std::string("NOTSET"));
  validateNodeAttributeIfExists(node, "dilations", std::vector<int>{1, 1});
  const std::string in = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(in);
  auto& conv =
    dynamic_cast<ConvolutionNode&>(addNode(node.output.at(0), CONV_2D_NODE, {in}));
  conv.name = node.name;
  conv.useBias = getNumInputs(node) > 2;
  const std::vector<int> kernel =
    attributeIntsToVector(getNodeAttributeByName(node, "kernel_shape"));
  if (kernel.size() != 2)
    throw std::runtime_error("Conv2D layer kernel_shape should contain 2 "
                             "integers, " +
                             std::to_string(kernel.size()) + " found");
  conv.kernelRows = kernel[0];
  conv.kernelCols = kernel[1];
  // Strides default to 1 in both directions, and padding defaults to zero.
  conv.strideRows = conv.strideCols = 1;
  if (auto strides = getNodeAttributeByNameIfExists(node, "strides")) {
    const std::vector<int> s = attributeIntsToVector(*strides);
    if (s.size() != 2)
      throw std::runtime_error("Conv2D layer strides should contain 2 "
                               "integers, " +
                               std::to_string(s.size()) + " found");
    conv.strideRows = s[0];
    conv.strideCols = s[1];
  }
  conv.padding = Padding2d(0, 0, 0, 0);
  if (auto pads = getNodeAttributeByNameIfExists(node, "pads")) {
    const std::vector<int> p = attributeIntsToVector(*pads);
    if (p.size() != 4)
      throw std::runtime_error("Conv2D layer pads should contain 4 integers, " +
                               std::to_string(p.size()) + " found");
    // ONNX 2-D pads are {rowsBegin, colsBegin, rowsEnd, colsEnd}, and they are passed to Padding2d
    // as column begin and end first, then row begin and end. For example, pads {1,2,3,4} give
    // Padding2d(2,4,1,3).
    conv.padding = Padding2d(p[1], p[3], p[0], p[2]);
  }
  setNodeAttributeByNameWithDefault(conv.numGroups, node, "group", 1);
  // Only the filter shape is read here, so the node is sized even when the weights are left
  // random. Dimension 0 of the ONNX filter is the number of output filters.
  const std::vector<int> filters =
    getTensorShapeByName(getInputNameByIndex(node, 1));
  if (filters.size() != 4)
    throw std::runtime_error("Conv2D layer filters is expected to have 4D "
                             "shape, while shape is " +
                             std::to_string(filters.size()) + "D");
  conv.numFilters = filters[0];
  if (!initRandomWeights)
    parseConv2DWeights(node, conv);
  finalizeNode(conv);
}

// The filters are permuted before storing, and the grouped case swaps the order of the first two
// ONNX axes compared with the single-group case. A bias exists only when useBias was set from the
// input count, and then it must be 1-D.
void NeuralNetOnnxParser::parseConv2DWeights(const onnx::NodeProto& node,
                                             ConvolutionNode& conv) const
{
  assertNumInputs(node, 2, 3);
  DoubleTensor filters;
  parseTensorContent(getInputNameByIndex(node, 1), filters);
  if (conv.numGroups <= 1)
    filters.reorderDims({2, 3, 1, 0});
  else
    filters.reorderDims({2, 3, 0, 1});
  conv.setPlainWeight(0, filters);
  if (conv.useBias) {
    assertNumInputs(node, 3);
    DoubleTensor bias;
    parseTensorContent(getInputNameByIndex(node, 2), bias);
    if (bias.order() != 1)
      throw std::runtime_error("Conv2D layer " + node.name +
                               " bias is expected to have 1D shape, while "
                               "shape is " +
                               std::to_string(bias.order()) + "D");
    // The 1-D bias gets an extra dimension at position 0 before it is stored as weight 1.
    bias.addDim(0, 1);
    conv.setPlainWeight(1, bias);
  } else {
    assertNumInputs(node, 2);
  }
}

void NeuralNetOnnxParser::parseGemmOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2, 3);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"alpha", "beta", "transA", "transB"});
  // transA may be omitted but otherwise must be 0, so only the weight side can be transposed.
  validateNodeAttributeIfExists(node, "transA", 0);
  const std::string in = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(in);
  auto& fc = dynamic_cast<FcNode&>(
    addNode(node.output.at(0), FULLY_CONNECTED_NODE, {in}));
  fc.name = node.name;
  fc.useBias = getNumInputs(node) > 2;
  const std::vector<int> w = getTensorShapeByName(getInputNameByIndex(node, 1));
  if (w.size() != 2)
    throw std::runtime_error("Dense layer weights is expected to have 2D "
                             "shape, while shape is " +
                             std::to_string(w.size()) + "D");
  int transB = 0;
  setNodeAttributeByNameWithDefault(transB, node, "transB", 0);
  // With transB = 1 the weight is laid out as {units, inputs}, otherwise as {inputs, units}. For
  // example, w = {128, 10} with transB = 0 gives 10 units.
  fc.numUnits = transB == 1 ? w[0] : w[1];
  if (!initRandomWeights)
    parseDenseNodeWeights(node, fc);
  finalizeNode(fc);
}

// alpha and beta are folded into the stored weights and bias as plain multipliers. A transB weight
// is transposed, so the stored layout matches the transB = 0 case.
void NeuralNetOnnxParser::parseDenseNodeWeights(const onnx::NodeProto& node,
                                                FcNode& fc) const
{
  assertNumInputs(node, 2, 3);
  DoubleTensor weights;
  parseTensorContent(getInputNameByIndex(node, 1), weights);
  if (auto alpha = getNodeAttributeByNameIfExists(node, "alpha"))
    weights.multiplyScalar(getDoubleAttribute(node, *alpha));
  int transB = 0;
  setNodeAttributeByNameWithDefault(transB, node, "transB", 0);
  if (transB == 1)
    weights.transpose(0, 1);
  fc.setPlainWeight(0, weights);
  if (fc.useBias) {
    assertNumInputs(node, 3);
    DoubleTensor bias;
    parseTensorContent(getInputNameByIndex(node, 2), bias);
    if (auto beta = getNodeAttributeByNameIfExists(node, "beta"))
      bias.multiplyScalar(getDoubleAttribute(node, *beta));
    fc.setPlainWeight(1, bias);
  } else {
    assertNumInputs(node, 2);
  }
}

// Scalar weights are refused up front. Two data inputs become a binary node, and one weight with
// one data input becomes a unary node that holds the weight.
void NeuralNetOnnxParser::parseMatMulOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string a = getInputNameByIndex(node, 0);
  const std::string b = getInputNameByIndex(node, 1);
  bool weight[2];
  const std::string names[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    weight[i] = isWeight(names[i]);
    if (weight[i]) {
      importTensor(names[i]);
      if (isScalarWeight(names[i]))
        throw std::runtime_error("Performing MatMul operation involving a "
                                 "scalar weight (" +
                                 names[i] + ") is not supported");
    } else {
      addActivationLayerIfNeeded(names[i]);
    }
  }
  // Only non-scalar weights reach this check, because scalar weights were already refused in the
  // loop above.
  if (weight[0] && weight[1])
    throw std::runtime_error("Performing MatMul operation on two non-scalar "
                             "weights tensors (" +
                             a + " and " + b + ") is not supported");
  if (!weight[0] && !weight[1]) {
    TcNode& n = addNode(node.output.at(0), MATMUL_BINARY_NODE, {a, b});
    n.name = node.name;
    finalizeNode(n);
    return;
  }
  // Both references point at the caller's a or b strings, and the weight's input position is kept
  // through setWeightIsLeftOperand.
  const std::string& data = weight[0] ? b : a;
  const std::string& w = weight[0] ? a : b;
  TcNode& n = addNode(node.output.at(0), MATMUL_UNARY_NODE, {data});
  n.name = node.name;
  // The weight was imported in the loop above, so tensors holds it by this point.
  const DoubleTensor& t = tensors.at(w);
  n.setPlainWeightShape(0, t.getShape());
  setWeightIsLeftOperand(n, weight[0]);
  if (!initRandomWeights)
    n.setPlainWeight(0, t);
  finalizeNode(n);
}

// ---- Batch normalisation, padding, constants, approximations ----------------

void NeuralNetOnnxParser::parseBatchNormLayer(const onnx::NodeProto& node)
{
  // All five inputs are required: the data and the four parameter tensors. training_mode must be 0
  // if present, epsilon defaults to 1e-05 with an explicit zero refused, and the normalised axis
  // is fixed at 1.
  assertNumInputs(node, 5);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"epsilon", "momentum", "training_mode"});
  validateNodeAttributeIfExists(node, "training_mode", 0);
  const std::string in = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(in);
  auto& bn = dynamic_cast<BatchNormNode&>(
    addNode(node.output.at(0), BATCH_NORM_NODE, {in}));
  bn.name = node.name;
  double epsilon = 1e-05;
  if (auto e = getNodeAttributeByNameIfExists(node, "epsilon")) {
    epsilon = getDoubleAttribute(node, *e);
    if (epsilon == 0)
      throw std::runtime_error("Batch normalization layer epsilon attribute "
                               "should contain a non-zero float value");
  }
  bn.axis = 1;
  bn.epsilon = epsilon;
  if (!initRandomWeights)
    parseBatchNormLayerWeights(node, bn);
  // Validation refuses a feature whose variance plus epsilon is not above 0.
  finalizeNode(bn);
}

// Inputs 1 to 4 are flattened to 1-D and stored under the weight index that the node reports for
// each name, in the order scales, biases, means, vars.
void NeuralNetOnnxParser::parseBatchNormLayerWeights(
  const onnx::NodeProto& node,
  TcNode& bn) const
{
  assertNumInputs(node, 5);
  const char* names[] = {"scales", "biases", "means", "vars"};
  for (int k = 1; k <= 4; ++k) {
    DoubleTensor t;
    parseTensorContent(getInputNameByIndex(node, k), t);
    t.reshape({t.size()}, false, false);
    bn.setPlainWeight(bn.getWeightIndexByName(names[k - 1]), t);
  }
}

void NeuralNetOnnxParser::parsePadOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"mode", "paddings", "pads", "value"});
  // Only constant mode with value 0 is accepted.
  validateNodeAttributeIfExists(node, "mode", std::string("constant"));
  validateNodeAttributeIfExists(node, "value", 0);
  const std::string in = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(in);
  // No node is added. The output is marked as continuing the input, and the AveragePool that must
  // come next pulls the pads through getPadOperatorPads.
  if (getNextNode(node).opType != "AveragePool")
    throw std::runtime_error(
      "Pad operator must be followed by an AveragePool operator");
  markContinuingDataItem(in, node.output.at(0));
}

void NeuralNetOnnxParser::parseConstantOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 0);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"value"});
  const onnx::AttributeProto value = getNodeAttributeByName(node, "value");
  DoubleTensor t;
  // The tensor embedded in the value attribute is parsed and stored under the output name, so
  // later nodes see it as a constant.
  parseTensorContent(value.t, t);
  storeTensor(node.output.at(0), t);
}

void NeuralNetOnnxParser::parsePolyApproxOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"function", "approximationMethod",
                                "numIterations", "scale", "minInput",
                                "maxInput"});
  const std::string in = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(in);
  auto& n = dynamic_cast<PolyApproxNode&>(
    addNode(node.output.at(0), POLY_APPROX_NODE, {in}));
  // function and approximationMethod are read as strings, and the method decides which other
  // attributes are read. goldschmidt needs numIterations, with scale defaulting to 1.0.
  // reluByRoots and geluBySigmoid need minInput and maxInput. Any other method reads none of them.
  n.function = getNodeStringAttributeByName(node, "function");
  n.approximationMethod =
    getNodeStringAttributeByName(node, "approximationMethod");
  const bool verbose = verbosity > VERBOSITY_REGULAR;
  if (verbose)
    std::cout << "Custom approximation operator: " << std::endl
              << "   function='" << n.function << "'" << std::endl
              << "   method='" << n.approximationMethod << "'" << std::endl;
  if (n.approximationMethod == "goldschmidt") {
    setNodeAttributeByName(n.numIterations, node, "numIterations");
    setNodeAttributeByNameWithDefault(n.scale, node, "scale", 1.0);
    if (verbose)
      std::cout << "   scale=" << n.scale << std::endl
                << "   numIterations=" << n.numIterations << std::endl;
  } else if (n.approximationMethod == "reluByRoots" ||
             n.approximationMethod == "geluBySigmoid") {
    setNodeAttributeByName(n.minInput, node, "minInput");
    setNodeAttributeByName(n.maxInput, node, "maxInput");
    if (verbose)
      std::cout << "   minInput=" << n.minInput << std::endl
                << "   maxInput=" << n.maxInput << std::endl;
  }
  finalizeNode(n);
}

// ---- Average pooling ----------------------------------------------------------

std::vector<int> NeuralNetOnnxParser::getPadOperatorPads(
  const onnx::NodeProto& node)
{
  // The pads come from the second input or from the pads or paddings attributes, in that order,
  // and must describe a 4-D tensor as eight begin/end values. Batch and channel entries (0, 1, 4,
  // 5) must be zero. For example, {0,0,1,2,0,0,3,4} returns {1,2,3,4}, the same layout as
  // AveragePool's own 2-D pads.
  assertNumInputs(node, 1, 2);
  const std::vector<int> pads = parseIntsFromInputOrAttributes(
    node, getInputNameByIndexIfExists(node, 1), {"pads", "paddings"}, false);
  if (pads.size() != 8)
    throw std::runtime_error("Pad operator pads should contain 8 integers, " +
                             std::to_string(pads.size()) + " found");
  if (pads[0] != 0 || pads[1] != 0 || pads[4] != 0 || pads[5] != 0)
    throw std::runtime_error("Pad operator pads should contain 0 padding for "
                             "the channels and batch dimensions, received " +
                             listText(pads));
  return {pads[2], pads[3], pads[6], pads[7]};
}

// auto_pad must be NOTSET, ceil_mode 0 and dilations {1,1} when given. Padding may come from the
// node's own pads or from a Pad node in front, but not from both when both are non-zero.
void NeuralNetOnnxParser::parseAveragePooling2DLayer(
  const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"auto_pad", "ceil_mode", "count_include_pad",
                                "dilations", "kernel_shape", "pads",
                                "strides"});
  validateNodeAttributeIfExists(node, "auto_pad", std::string("NOTSET"));
  validateNodeAttributeIfExists(node, "ceil_mode", 0);
  validateNodeAttributeIfExists(node, "dilations", std::vector<int>{1, 1});
  const std::string in = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(in);
  auto& pool = dynamic_cast<AveragePoolingNode&>(
    addNode(node.output.at(0), AVERAGE_POOLING_NODE, {in}));
  pool.name = node.name;
  const std::vector<int> kernel =
    attributeIntsToVector(getNodeAttributeByName(node, "kernel_shape"));
  if (kernel.size() != 2)
    throw std::runtime_error("AveragePooling2D layer kernel_shape should "
                             "contain 2 integers, " +
                             std::to_string(kernel.size()) + " found");
  pool.kernelRows = kernel[0];
  pool.kernelCols = kernel[1];
  pool.strideRows = pool.strideCols = 1;
  if (auto strides = getNodeAttributeByNameIfExists(node, "strides")) {
    const std::vector<int> s = attributeIntsToVector(*strides);
    if (s.size() != 2)
      throw std::runtime_error("AveragePooling2D layer strides should contain "
                               "2 integers, " +
                               std::to_string(s.size()) + " found");
    pool.strideRows = s[0];
    pool.strideCols = s[1];
  }
  // Only a Pad node in front contributes pads; the network input (or any
  // other producer) contributes none.
  std::vector<int> previousPads;
  // When no Pad precedes the pool, previousPads stays empty and the node's own pads are used.
  const onnx::NodeProto* prev = findNodeByOutputName(in);
  if (prev && prev->opType == "Pad") {
    previousPads = getPadOperatorPads(*prev);
    always_assert(previousPads.size() == 4);
  }
  std::vector<int> pads = {0, 0, 0, 0};
  if (auto p = getNodeAttributeByNameIfExists(node, "pads")) {
    pads = attributeIntsToVector(*p);
    if (pads.size() != 4)
      throw std::runtime_error("AveragePooling2D layer pads should contain 4 "
                               "integers, " +
                               std::to_string(pads.size()) + " found");
  }
  if (!isAllZeros(pads) && !isAllZeros(previousPads))
    throw std::runtime_error(
      "AveragePooling2D layer cannot specify non-zero pads if previous Pad "
      "operator specifies non-zero pads, received pads of " +
      listText(pads) + " in AveragePooling2D layer and pads of " +
      listText(previousPads) + " in previous Pad operator");
  const std::vector<int>& chosen = isAllZeros(previousPads) ? pads : previousPads;
  // This is the same index mapping as in convolution: column begin and end first, then row begin
  // and end.
  pool.padding = Padding2d(chosen[1], chosen[3], chosen[0], chosen[2]);
  // With non-zero padding, count_include_pad must be 1 if given. If it is absent, only a warning
  // is printed, because the ONNX default of 0 differs from the averaging done here.
  if (!pool.padding.allZero()) {
    if (getNodeAttributeByNameIfExists(node, "count_include_pad"))
      validateNodeAttributeIfExists(node, "count_include_pad", 1);
    else
      std::cout << "WARNING: AveragePooling2D node " << node.name
                << " has non-zero padding and excludes the "
                   "\"count_include_pad\" attribute which in ONNX has a "
                   "default value of 0. Tilecrypt supported behaviour is to "
                   "include the pads when averaging, which may contradict "
                   "the model expected behaviour."
                << std::endl;
  }
  finalizeNode(pool);
}

// ---- Integer lists and shape operators ------------------------------------------

std::vector<int> NeuralNetOnnxParser::parseIntsFromInputOrAttributes(
  const onnx::NodeProto& node,
  const std::optional<std::string>& inputName,
  const std::vector<std::string>& attributeOptions,
  bool allowMissing)
{
  // The sources are tried in order: a constant tensor input, then a constant coefficient state
  // read as a one-element list, then each attribute name in order. After that, an empty list is
  // returned if allowMissing is set, and otherwise the call throws. The first attribute name is
  // only used as the label in error messages.
  always_assert(!attributeOptions.empty());
  const std::string& description = attributeOptions.front();
  auto convert = [&](double v) {
    if (std::isnan(v) || std::round(v) != v)
      throw std::runtime_error("Parsing " + description + " for node " +
                               node.name + " encountered a value of " +
                               fixedText(v) + " which is not an integer");
    // Values from inputs must be whole numbers but are saturated to the int32 range rather than
    // refused. For example, the int64 maximum often used as an open Slice end becomes 2147483647.
    if (v > std::numeric_limits<int32_t>::max())
      return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min())
      return std::numeric_limits<int32_t>::min();
    return static_cast<int>(v);
  };
  if (inputName) {
    if (getTensorByName(*inputName))
      importTensor(*inputName);
    if (doesTensorExist(*inputName)) {
      const DoubleTensor& t = tensors.at(*inputName);
      if (t.order() != 1)
        throw std::runtime_error(
          "Parsing " + description + " for node " + node.name +
          " encountered a tensor of shape " + listText(t.getShape()) +
          " while expecting 1D tensor of integers");
      std::vector<int> res;
      for (double v : t.getFlattened(false))
        res.push_back(convert(v));
      return res;
    }
    if (doesCoeffsStateExist(*inputName)) {
      always_assert(isConstantCoeffsState(*inputName));
      return {convert(coeffsStates.at(*inputName).readConstant())};
    }
  }
  // Attribute values go through attributeIntsToVector and skip the integer and saturation checks
  // above.
  for (const std::string& name : attributeOptions)
    if (auto a = getNodeAttributeByNameIfExists(node, name))
      return attributeIntsToVector(*a);
  if (allowMissing)
    return {};
  throw std::runtime_error("Parsing " + description + " for node " +
                           node.name +
                           " failed: could not detect the desired element "
                           "either as a separate input or as an attribute of "
                           "the node");
}

void NeuralNetOnnxParser::parseSqueezeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes"});
  // axes are required, from the second input or the attribute, and a constant input is squeezed at
  // parse time.
  const std::vector<int> axes = parseIntsFromInputOrAttributes(
    node, getInputNameByIndexIfExists(node, 1), {"axes"}, false);
  const std::string in = getInputNameByIndex(node, 0);
  if (isWeight(in)) {
    DoubleTensor t = importTensor(in);
    DoubleTensorOperators::squeeze(t, axes);
    storeTensor(node.output.at(0), t);
    return;
  }
  addActivationLayerIfNeeded(in);
  TcNode& n = addNode(node.output.at(0), SQUEEZE_NODE, {in});
  n.name = node.name;
  setAxes(n, axes);
  finalizeNode(n);
}

void NeuralNetOnnxParser::parseUnsqueezeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes"});
  const std::vector<int> axes = parseIntsFromInputOrAttributes(
    node, getInputNameByIndexIfExists(node, 1), {"axes"}, false);
  // An empty axes list is refused here, while Squeeze does not refuse one.
  if (axes.empty())
    throw std::runtime_error("Unsqueeze layer axes should not be empty");
  const std::string in = getInputNameByIndex(node, 0);
  if (isWeight(in)) {
    DoubleTensor t = importTensor(in);
    DoubleTensorOperators::unsqueeze(t, axes);
    storeTensor(node.output.at(0), t);
    return;
  }
  addActivationLayerIfNeeded(in);
  TcNode& n = addNode(node.output.at(0), UNSQUEEZE_NODE, {in});
  n.name = node.name;
  setAxes(n, axes);
  finalizeNode(n);
}

void NeuralNetOnnxParser::parseReshapeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"shape", "allowzero"});
  // allowzero must be 0 if present, so a 0 in the shape is never read as copying the input
  // dimension.
  validateNodeAttributeIfExists(node, "allowzero", 0);
  std::vector<int> shape = parseIntsFromInputOrAttributes(
    node, getInputNameByIndexIfExists(node, 1), {"shape"}, false);
  if (shape.empty())
    throw std::runtime_error("Reshape layer shape should not be empty");
  const std::string in = getInputNameByIndex(node, 0);
  if (isWeight(in)) {
    DoubleTensor t = importTensor(in);
    // A constant input accepts no -1 or 0 entries, and the element count must match exactly. For
    // example, a {2,3} constant reshapes to {3,2} or {6} but not to {-1,2}.
    if (!isAllPositives(shape) ||
        checkedElementCount(shape, "The reshape target of node " + node.name) !=
          t.size())
      throw std::runtime_error("Cannot reshape the constant " + in +
                               " of shape " + listText(t.getShape()) +
                               " into shape " + listText(shape));
    t.reshape(shape, false, false);
    storeTensor(node.output.at(0), t);
    return;
  }
  addActivationLayerIfNeeded(in);
  // For data, -1 is replaced first and the resulting element count is checked against the limit.
  replaceMinusOneInShape(shape, in, node);
  checkedElementCount(shape, "The reshape target of node " + node.name);
  if (!modelSpecifiedFixedBatchSize) {
    const int batch = requirePositiveBatchSize(node);
    // Without a fixed batch size, the first entry must equal the model's batch size. Once checked,
    // it is set to 0 before the shape reaches NnDataShape.
    if (shape.at(0) != batch)
      throw std::runtime_error(
        "Cannot reshape into shape " + listText(shape) +
        ". The shape has batch size of " + std::to_string(shape.at(0)) +
        " while the batch size of the model input is " +
        std::to_string(batch) + ". The batch size must not be manipulated");
    shape[0] = 0;
  }
  // This check runs after the batch handling and applies to data items only. A constant may still
  // be reshaped to 1-D.
  if (shape.size() < 2)
    throw std::runtime_error("Cannot reshape into shape " + listText(shape) +
                             ": a network tensor has at least 2 dimensions");
  auto& n =
    dynamic_cast<ReshapeNode&>(addNode(node.output.at(0), RESHAPE_NODE, {in}));
  n.name = node.name;
  n.newShape = NnDataShape(shape, false, modelSpecifiedFixedBatchSize);
  finalizeNode(n);
}

// Expand is folded only for constant inputs. The target shape comes from the second input and must
// be non-empty with every size positive.
void NeuralNetOnnxParser::parseExpandOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string in = getInputNameByIndex(node, 0);
  if (!isWeight(in))
    throw std::runtime_error("Expand operator is only supported on weights, "
                             "cannot apply it on data item " +
                             in);
  const std::vector<int> shape = parseIntsFromInputOrAttributes(
    node, getInputNameByIndex(node, 1), {"shape"}, false);
  if (shape.empty())
    throw std::runtime_error("Expand operator shape should not be empty");
  if (!isAllPositives(shape))
    throw std::runtime_error("Expand operator shape must include positive "
                             "values for all dimension sizes, a shape of " +
                             listText(shape) + " received");
  DoubleTensor t = importTensor(in);
  // The broadcast result holds at least the target's count (and at most
  // that times the input's): both bounded before allocating.
  std::vector<int> bound = shape;
  // An extra dimension of the input's size is appended to bound the count. For example, shape
  // {3,4} with a 4-element input counts 3*4*4 = 48, which is no less than the real result.
  bound.push_back(std::max(1, t.size()));
  checkedElementCount(bound, "The result of Expand node " + node.name);
  DoubleTensorOperators::expand(t, shape);
  storeTensor(node.output.at(0), t);
}

// ---- Reductions ----------------------------------------------------------------

void NeuralNetOnnxParser::parseReduceSumOperator(const onnx::NodeProto& node)
{
  parseReduceOperator(node, "sum");
}

void NeuralNetOnnxParser::parseReduceMeanOperator(const onnx::NodeProto& node)
{
  parseReduceOperator(node, "mean");
}

void NeuralNetOnnxParser::parseReduceOperator(const onnx::NodeProto& node,
                                              const std::string& opType)
{
  // Exactly one axis is required, since axes may not be missing. keepdims defaults to true and
  // must be 0 or 1, while noop_with_empty_axes is allowed but never read.
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes", "keepdims", "noop_with_empty_axes"});
  const std::string in = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(in);
  const std::vector<int> axes = parseIntsFromInputOrAttributes(
    node, getInputNameByIndexIfExists(node, 1), {"axes"}, false);
  if (axes.size() != 1)
    throw std::runtime_error("Reduce layer axes should contain a single "
                             "integer, " +
                             std::to_string(axes.size()) + " found");
  bool keepDims = true;
  if (auto k = getNodeAttributeByNameIfExists(node, "keepdims")) {
    if (k->i != 0 && k->i != 1)
      throw std::runtime_error("Reduce node " + node.name +
                               " has keepdims " + std::to_string(k->i) +
                               ", while 0 or 1 is expected");
    keepDims = k->i == 1;
  }
  NodeType type;
  if (opType == "sum")
    type = REDUCE_SUM_NODE;
  else if (opType == "mean")
    type = REDUCE_MEAN_NODE;
  else
    throw std::invalid_argument("Unknown op type '" + opType + "'");
  auto& n = dynamic_cast<ReduceNode&>(addNode(node.output.at(0), type, {in}));
  n.name = node.name;
  n.axis = axes[0];
  n.keepDims = keepDims;
  finalizeNode(n);
}

// ---- Slice ------------------------------------------------------------------------

void NeuralNetOnnxParser::parseSliceOperator(const onnx::NodeProto& node)
{
  // starts and ends are required, while axes and steps may be missing. Any step other than 1 is
  // refused.
  assertNumInputs(node, 1, 5);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes", "ends", "starts"});
  const std::vector<int> starts = parseIntsFromInputOrAttributes(
    node, getInputNameByIndexIfExists(node, 1), {"starts"}, false);
  const std::vector<int> ends = parseIntsFromInputOrAttributes(
    node, getInputNameByIndexIfExists(node, 2), {"ends"}, false);
  std::vector<int> axes = parseIntsFromInputOrAttributes(
    node, getInputNameByIndexIfExists(node, 3), {"axes"}, true);
  const std::vector<int> steps = parseIntsFromInputOrAttributes(
    node, getInputNameByIndexIfExists(node, 4), {"steps"}, true);
  const std::string x = getInputNameByIndex(node, 0);
  const bool isConst = isWeight(x);
  std::vector<int> dims;
  if (!isConst) {
    addActivationLayerIfNeeded(x);
    dims = getLayerOutputShape(x).getDimSizes();
  } else {
    dims = importTensor(x).getShape();
  }
  const int order = static_cast<int>(dims.size());
  always_assert(order > 0);
  // For data without a fixed batch size, dimension 0 takes the required batch size, so batch
  // slices are measured against it.
  if (!isConst && !modelSpecifiedFixedBatchSize)
    dims[0] = requirePositiveBatchSize(node);
  always_assert(starts.size() == ends.size());
  always_assert(!starts.empty());
  always_assert(static_cast<int>(starts.size()) <= order);
  // Without axes, starts and ends must cover every dimension in order.
  if (axes.empty()) {
    always_assert(static_cast<int>(starts.size()) == order);
    for (int i = 0; i < order; ++i)
      axes.push_back(i);
  } else {
    always_assert(axes.size() == starts.size());
  }
  if (!steps.empty()) {
    always_assert(steps.size() == starts.size());
    for (int s : steps)
      if (s != 1)
        throw std::runtime_error("Slice operator is currently supported only "
                                 "with steps equal 1, " +
                                 std::to_string(s) + " received");
  }
  std::vector<int> newStarts, newEnds, newAxes;
  for (size_t i = 0; i < axes.size(); ++i) {
    int axis = axes[i];
    if (axis < 0)
      axis += order;
    always_assert(axis >= 0);
    always_assert(axis < order);
    // 64 bits: a saturated end plus a size must not wrap.
    int64_t start = starts[i];
    int64_t end = ends[i];
    const int64_t dimSize = dims[axis];
    // A negative start or end counts from the back, and only the end is clamped to the dimension
    // size. For example, on dims {1,3,32,32} with start -8 and end 2147483647 on axis 3, the slice
    // is kept as 24 to 32.
    if (start < 0)
      start += dimSize;
    if (end < 0)
      end += dimSize;
    if (end > dimSize)
      end = dimSize;
    always_assert(start >= 0);
    always_assert(start < dimSize);
    always_assert(end <= dimSize);
    always_assert(start < end);
    // Axes that keep their full range are dropped. For example, start 0 with a saturated end on an
    // axis of size 3 clamps to the full range 0 to 3 and adds nothing.
    if (start != 0 || end != dimSize) {
      newStarts.push_back(static_cast<int>(start));
      newEnds.push_back(static_cast<int>(end));
      newAxes.push_back(axis);
      // Slicing dimension 0 of a data item is refused unless the model fixes the batch size.
      if (!isConst && !modelSpecifiedFixedBatchSize && axis == 0)
        throw std::runtime_error("Cannot slice along a batch dimension (0) "
                                 "unless a model-specified fixed batch size "
                                 "is effective.");
    }
  }
  if (isConst) {
    const DoubleTensor& t = tensors.at(x);
    // A constant is sliced only along the kept axes. With none left, a copy of the whole tensor is
    // stored.
    storeTensor(node.output.at(0),
                newAxes.empty() ? t : t.getMultiDimSlice(newStarts, newEnds,
                                                         newAxes));
    return;
  }
  // A data slice that cuts nothing becomes an alias of its input, and no node is added.
  if (newAxes.empty()) {
    equivalences.emplace(node.output.at(0), x);
    return;
  }
  TcNode& n = addNode(node.output.at(0), SLICE_NODE, {x});
  n.name = node.name;
  setSliceRanges(n, newStarts, newEnds, newAxes);
  finalizeNode(n);
}

} // namespace tilecrypt
