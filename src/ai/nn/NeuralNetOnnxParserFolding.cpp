// The ONNX operators that fold while reading: element-wise arithmetic,
// reciprocal, cast, division, power, negation, and the shape computations
// on constants (Shape, Gather, Transpose, Concat, Flatten).

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensorOperators.h"
#include "math/MathUtils.h"

namespace tilecrypt {

// Folds ONNX nodes whose inputs are constants, and turns nodes that touch network data into
// TcNodes. Add, Sub and Mul share one routine: a non-scalar weight becomes the plain weight of a
// unary node, two inputs on different data branches become a binary node, and anything else only
// combines the two coefficient states under the output name. Reciprocal, Cast, Shape, Gather,
// Transpose and Concat on weights compute their result tensor at once and store it through
// storeTensor. On data, Cast becomes an equivalence, while Transpose, Concat and Flatten add
// nodes. Each handler first checks its input count, output count and allowed attributes before
// reading anything.
void NeuralNetOnnxParser::parseAddOperator(const onnx::NodeProto& node)
{
  parseElementWiseBinaryOperator(node, CoefficientsState::add, "add");
}

void NeuralNetOnnxParser::parseSubOperator(const onnx::NodeProto& node)
{
  parseElementWiseBinaryOperator(node, CoefficientsState::sub, "sub");
}

void NeuralNetOnnxParser::parseMulOperator(const onnx::NodeProto& node)
{
  parseElementWiseBinaryOperator(node, CoefficientsState::multiply, "mul");
}

// The combine functor and the op string are the only things that differ between Add, Sub and Mul.
// The op string also picks the node type through getNodeTypeForElementwise, with true for the
// binary form and false for the unary form.
void NeuralNetOnnxParser::parseElementWiseBinaryOperator(
  const onnx::NodeProto& node,
  const std::function<CoefficientsState(const CoefficientsState&,
                                        const CoefficientsState&)>& combine,
  const std::string& op)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string a = getInputNameByIndex(node, 0);
  const std::string b = getInputNameByIndex(node, 1);
  const bool aWeight = isWeight(a);
  const bool bWeight = isWeight(b);
  // Weight inputs are imported before isNonScalarWeight is asked and before their coefficient
  // states are looked up below.
  if (aWeight)
    importTensor(a);
  if (bWeight)
    importTensor(b);
  // Two weights are accepted only when both are scalars; that case falls through and combines two
  // coefficient states.
  if (aWeight && bWeight && (isNonScalarWeight(a) || isNonScalarWeight(b)))
    throw std::runtime_error("Performing binary operation on two weights "
                             "tensors (" +
                             a + " and " + b +
                             ") where at least one is non-scalar is not "
                             "supported");
  // The argument order is data item first, non-scalar weight second, whichever input position the
  // weight came from.
  if (aWeight && isNonScalarWeight(a)) {
    parseElementWiseBinaryTensorOperator(node, b, a, op);
    return;
  }
  if (bWeight && isNonScalarWeight(b)) {
    parseElementWiseBinaryTensorOperator(node, a, b, op);
    return;
  }
  const CoefficientsState csA = coeffsStates.at(a);
  const CoefficientsState csB = coeffsStates.at(b);
  // Inputs from different branches cannot be merged into a single coefficient state, so both get
  // any pending activation layer and are joined by a binary node.
  if (CoefficientsState::areDifferentBranches(csA, csB)) {
    addActivationLayerIfNeeded(a);
    addActivationLayerIfNeeded(b);
    TcNode& n =
      addNode(node.output.at(0), getNodeTypeForElementwise(op, true), {a, b});
    n.name = node.name;
    finalizeNode(n);
    return;
  }
  // Same-branch or constant operands add no node; only the combined coefficient state is recorded
  // for the output name.
  storeCoeffsState(node.output.at(0), combine(csA, csB));
}

// Its preconditions are asserted: tensorDataItem must be a non-scalar weight and mainDataItem must
// not be a weight. The caller's node is passed only so that its output name, node name and input
// order can be read.
void NeuralNetOnnxParser::parseElementWiseBinaryTensorOperator(
  const onnx::NodeProto& node,
  const std::string& mainDataItem,
  const std::string& tensorDataItem,
  const std::string& op)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  always_assert(isNonScalarWeight(tensorDataItem));
  always_assert(!isWeight(mainDataItem));
  addActivationLayerIfNeeded(mainDataItem);
  TcNode& n = addNode(node.output.at(0), getNodeTypeForElementwise(op, false),
                      {mainDataItem});
  n.name = node.name;
  const DoubleTensor& t = tensors.at(tensorDataItem);
  // The weight shape is set even when initRandomWeights is on; only the copy of the values is
  // skipped in that mode.
  n.setPlainWeightShape(0, t.getShape());
  // The flag records whether the weight was the node's first input. This matters for
  // non-commutative ops: for Sub, w - x differs from x - w.
  setWeightIsLeftOperand(n, getInputNameByIndex(node, 0) == tensorDataItem);
  if (!initRandomWeights)
    n.setPlainWeight(0, t);
  finalizeNode(n);
}

// Reciprocal has no data-item form, so it is folded on the weight or refused.
void NeuralNetOnnxParser::parseReciprocalOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string in = getInputNameByIndex(node, 0);
  if (!isWeight(in))
    throw std::runtime_error("Reciprocal operator is only supported on "
                             "weights, cannot apply it on data item " +
                             in);
  const DoubleTensor t = importTensor(in);
  // storeTensor returns the stored tensor by reference, and the inversion is applied to that
  // stored copy, not to t.
  storeTensor(node.output.at(0), t).elementInverse();
}

void NeuralNetOnnxParser::parseCastOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"to"});
  int to;
  setNodeAttributeByName(to, node, "to");
  const std::string in = getInputNameByIndex(node, 0);
  // On data, only a cast to FLOAT or DOUBLE is accepted. The output then becomes an alias of the
  // input and no node is added.
  if (!isWeight(in)) {
    if (to != onnx::TENSOR_FLOAT && to != onnx::TENSOR_DOUBLE)
      throw std::runtime_error(
        "Tilecrypt only supports Cast operator on a non-weight with \"to\" "
        "attribute that specifies casting into onnx::TensorProto::FLOAT (1) "
        "or onnx::TensorProto::DOUBLE (11), a value of " +
        std::to_string(to) + " given");
    equivalences.emplace(node.output.at(0), in);
    return;
  }
  const DoubleTensor t = importTensor(in);
  DoubleTensor& out = storeTensor(node.output.at(0), t);
  switch (to) {
  // Values are already held as doubles, so float and double targets leave the stored copy
  // unchanged.
  case onnx::TENSOR_FLOAT:
  case onnx::TENSOR_DOUBLE:
    break;
  case onnx::TENSOR_BOOL:
    out.castToBool();
    break;
  case onnx::TENSOR_UINT8:
  case onnx::TENSOR_INT8:
  case onnx::TENSOR_UINT16:
  case onnx::TENSOR_INT16:
  case onnx::TENSOR_INT32:
  case onnx::TENSOR_INT64:
  case onnx::TENSOR_UINT32:
  case onnx::TENSOR_UINT64:
    // Every integer width, signed or unsigned, goes through the same castToInt call; no per-width
    // range is applied here.
    out.castToInt();
    break;
  default:
    throw std::runtime_error(
      "Cast operator \"to\" attribute encountered data type " +
      std::to_string(to) +
      " that is not supported. Expecting one of the following types: "
      "onnx::TensorProto::FLOAT (1), TensorProto::DOUBLE (11), "
      "TensorProto::BOOL (9), TensorProto::UINT8 (2), TensorProto::INT8 (3), "
      "TensorProto::UINT16 (4), TensorProto::INT16 (5), TensorProto::UINT32 "
      "(12), TensorProto::INT32 (6), TensorProto::UINT64 (13), "
      "TensorProto::INT64 (7)");
  }
}

// The divisor must be a scalar constant. The dividend may be either a weight or a data item, and
// the quotient is kept as a coefficient state, so no node is added.
void NeuralNetOnnxParser::parseDivOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string a = getInputNameByIndex(node, 0);
  // A weight dividend is imported as a scalar before its coefficient state is read on the next
  // statement.
  if (isWeight(a))
    importScalar(a);
  const double divisor = importScalar(getInputNameByIndex(node, 1));
  storeCoeffsState(node.output.at(0),
                   CoefficientsState::divide(coeffsStates.at(a), divisor));
}

void NeuralNetOnnxParser::parsePowOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string base = getInputNameByIndex(node, 0);
  const bool constBase = isWeight(base);
  if (constBase)
    importScalar(base);
  // A data base whose coefficient state is not a monomial first gets any pending activation layer,
  // and only then is its state read.
  if (!constBase && !coeffsStates.at(base).isMonomial())
    addActivationLayerIfNeeded(base);
  const double e = importScalar(getInputNameByIndex(node, 1));
  const CoefficientsState& cs = coeffsStates.at(base);
  // A constant base is folded with std::pow, so here any real exponent is accepted, including
  // negative or fractional ones.
  if (constBase) {
    storeCoeffsState(
      node.output.at(0),
      CoefficientsState::getConstant(cs.getSource(),
                                     std::pow(cs.readConstant(), e)));
    return;
  }
  // Exponents outside int32 are refused before the truncation.
  if (!(e >= 0 && e <= std::numeric_limits<int32_t>::max()) ||
      !MathUtils::isEqual(e, static_cast<double>(static_cast<int32_t>(e)),
                          1e-10))
    throw std::runtime_error("Pow operator should have a positive integer "
                             "exponent, " +
                             fixedText(e) + " found");
  // For example, e = 3.0 passes both tests and is cast to 3. By contrast, e = 2.5 fails the
  // integer test and e = -1 fails the range test, and both throw above.
  storeCoeffsState(node.output.at(0),
                   CoefficientsState::pow(cs, static_cast<int32_t>(e)));
}

void NeuralNetOnnxParser::parseNegOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {});
  const std::string a = getInputNameByIndex(node, 0);
  // As in Div, a weight input is imported as a scalar before its coefficient state is negated.
  if (isWeight(a))
    importScalar(a);
  storeCoeffsState(node.output.at(0),
                   CoefficientsState::negate(coeffsStates.at(a)));
}

// The dimensions come either from the data item's layer output shape or from the weight's own
// shape. Without a fixed model batch size, dimension 0 is replaced by the required positive batch
// size.
void NeuralNetOnnxParser::parseShapeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"start", "end"});
  const std::string in = getInputNameByIndex(node, 0);
  std::vector<int> dims;
  if (!isWeight(in)) {
    addActivationLayerIfNeeded(in);
    dims = getLayerOutputShape(in).getDimSizes();
    if (!modelSpecifiedFixedBatchSize)
      dims.at(0) = requirePositiveBatchSize(node);
  } else {
    dims = importTensor(in).getShape();
  }
  // The start defaults to 0 and the end to the order, and negative values count from the back. For
  // example, dims {1,3,32,32} with start -2 gives start 2 and end 4, so the result is {32,32}.
  const int order = static_cast<int>(dims.size());
  int start, end;
  setNodeAttributeByNameWithDefault(start, node, "start", 0);
  setNodeAttributeByNameWithDefault(end, node, "end", order);
  DoubleTensor res;
  if (order == 0) {
    always_assert(start == 0);
    always_assert(end == 0);
    // A rank-0 input yields a 1-D tensor of shape {0}, that is, an empty list of dimensions.
    res = DoubleTensor(std::vector<int>{0});
  } else {
    if (start < 0)
      start += order;
    if (end < 0)
      end += order;
    always_assert(start >= 0);
    always_assert(start < order);
    always_assert(end <= order);
    always_assert(start < end);
    // The integer dimension sizes are widened to doubles and stored as a 1-D tensor.
    std::vector<double> values(dims.begin() + start, dims.begin() + end);
    res = DoubleTensor(std::vector<int>{end - start});
    res.init(values, false);
  }
  storeTensor(node.output.at(0), res);
}

// Gather is folded only when both data and indices are constants. The result replaces one axis of
// the data by the shape of the indices.
void NeuralNetOnnxParser::parseGatherOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axis"});
  const std::string data = getInputNameByIndex(node, 0);
  const std::string indices = getInputNameByIndex(node, 1);
  if (!isWeight(data) || !isWeight(indices))
    throw std::runtime_error(
      "Gather operator is only supported on data and indices which are "
      "weights, cannot apply it on data and indices associated with data "
      "items " +
      data + " and " + indices);
  const DoubleTensor dataTensor = importTensor(data);
  const DoubleTensor indicesTensor = importTensor(indices);
  int axis;
  setNodeAttributeByNameWithDefault(axis, node, "axis", 0);
  // The result replaces one axis by the indices' shape; bounded first.
  if (dataTensor.order() > 0) {
    // Only an axis that is in range after normalising is checked for size. Any other axis is left
    // to gather itself.
    const int a = axis < 0 ? axis + dataTensor.order() : axis;
    if (a >= 0 && a < dataTensor.order()) {
      std::vector<int> shape = dataTensor.getShape();
      // The index dimensions are appended at the end rather than placed at the axis. This ordering
      // is used only for counting, where the product is the same: data {4,5,6}, axis 1 and indices
      // {2,3} give 4*6*2*3 = 144.
      shape.erase(shape.begin() + a);
      for (int d : indicesTensor.getShape())
        shape.push_back(d);
      checkedElementCount(shape, "The result of Gather node " + node.name);
    }
  }
  // gather works in place, so it is given a copy of the imported data.
  DoubleTensor res = dataTensor;
  DoubleTensorOperators::gather(res, indicesTensor, axis);
  storeTensor(node.output.at(0), res);
}

void NeuralNetOnnxParser::parseTransposeOperator(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"perm"});
  const std::vector<int> perm =
    attributeIntsToVector(getNodeAttributeByName(node, "perm"));
  if (perm.empty())
    throw std::runtime_error("Transpose layer perm should not be empty");
  const std::string in = getInputNameByIndex(node, 0);
  // On data, perm is copied into the node unchecked; its length is checked against the tensor
  // order only on the weight path below.
  if (!isWeight(in)) {
    addActivationLayerIfNeeded(in);
    auto& n =
      dynamic_cast<TransposeNode&>(addNode(node.output.at(0), TRANSPOSE_NODE, {in}));
    n.name = node.name;
    n.perm = perm;
    finalizeNode(n);
    return;
  }
  DoubleTensor t = importTensor(in);
  if (static_cast<int>(perm.size()) != t.order())
    throw std::runtime_error("Transpose node " + node.name + " has perm " +
                             PrintUtils::toString(perm, false, true) +
                             " for a tensor of order " +
                             std::to_string(t.order()));
  // A constant input is permuted at parse time and stored under the output name.
  t.reorderDims(perm);
  storeTensor(node.output.at(0), t);
}

void NeuralNetOnnxParser::parseConcatLayer(const onnx::NodeProto& node)
{
  // Concat takes two or more inputs, and the first input decides which path is taken.
  assertNumInputs(node, 2, -1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axis"});
  int axis;
  setNodeAttributeByName(axis, node, "axis");
  const std::string in0 = getInputNameByIndex(node, 0);
  if (!isWeight(in0)) {
    // The data path accepts exactly two inputs, and both must be data items.
    assertNumInputs(node, 2);
    const std::string in1 = getInputNameByIndex(node, 1);
    if (isWeight(in1))
      throw std::runtime_error("Performing Concat operation between a weight "
                               "and a non-weight tensors (" +
                               in1 + " and " + in0 + ") is not supported");
    addActivationLayerIfNeeded(in0);
    addActivationLayerIfNeeded(in1);
    TcNode& n = addNode(node.output.at(0), CONCAT_NODE, {in0, in1});
    n.name = node.name;
    setConcatAxis(n, axis);
    finalizeNode(n);
    return;
  }
  DoubleTensor res = importTensor(in0);
  // total keeps a running element count so that a result above the int32 limit is refused before
  // putSlice grows res. For example, two inputs of 1.5e9 elements each are refused.
  int64_t total = res.size();
  for (int i = 1; i < getNumInputs(node); ++i) {
    const std::string in = getInputNameByIndex(node, i);
    if (!isWeight(in))
      throw std::runtime_error("Performing Concat operation between a weight "
                               "and a non-weight tensors (" +
                               in0 + " and " + in + ") is not supported");
    const DoubleTensor& t = importTensor(in);
    total += t.size();
    if (total > std::numeric_limits<int32_t>::max())
      throw std::runtime_error("The result of Concat node " + node.name +
                               " has more than 2147483647 elements");
    // These checks run inside the loop, so a lone order-0 first input is never checked. An axis
    // from -order to order-1 is accepted.
    if (res.order() == 0 || t.order() != res.order())
      throw std::runtime_error("Concat node " + node.name +
                               " joins constant tensors of orders " +
                               std::to_string(res.order()) + " and " +
                               std::to_string(t.order()));
    if (axis < -res.order() || axis >= res.order())
      throw std::runtime_error("Concat node " + node.name + " has axis " +
                               std::to_string(axis) +
                               " outside a tensor of order " +
                               std::to_string(res.order()));
    // Each further constant is joined onto the accumulated result along axis, in input order.
    res.putSlice(axis, -1, t);
  }
  storeTensor(node.output.at(0), res);
}

void NeuralNetOnnxParser::parseFlattenLayer(const onnx::NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axis"});
  // The axis attribute may be omitted, but if present it must be 1. There is no weight branch, so
  // even a constant input becomes a Flatten node.
  validateNodeAttributeIfExists(node, "axis", 1);
  const std::string in = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(in);
  TcNode& n = addNode(node.output.at(0), FLATTEN_NODE, {in});
  n.name = node.name;
  finalizeNode(n);
}

} // namespace tilecrypt
