// Tensor import, declared shapes, weights and the per-item bookkeeping of
// the ONNX reader.

#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

namespace {

// Reads rawData as packed T values in host byte order; memcpy avoids unaligned reads from the char
// buffer. Trailing bytes that do not fill a whole T are dropped, e.g. 10 bytes read as float give
// 2 values.
template <typename T>
void rawDataToDoubleVector(std::vector<double>& values,
                           const onnx::TensorProto& tensor)
{
  values.clear();
  const size_t n = tensor.rawData.size() / sizeof(T);
  values.reserve(n);
  const char* p = tensor.rawData.data();
  for (size_t i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, p + i * sizeof(T), sizeof(T));
    values.push_back(static_cast<double>(v));
  }
}

// Appends without clearing, so the caller must clear values first; the reserve only covers the new
// field's size.
template <typename T>
void appendAll(std::vector<double>& values, const std::vector<T>& field)
{
  values.reserve(field.size());
  for (T v : field)
    values.push_back(static_cast<double>(v));
}

// Appended to the error message that parseRawDataTensorContent throws for an unknown data type.
const char* const TYPES_TEXT =
  ". Expecting one of the following types: onnx::TensorProto::FLOAT (1), "
  "TensorProto::DOUBLE (11), TensorProto::BOOL (9), TensorProto::UINT8 (2), "
  "TensorProto::INT8 (3), TensorProto::UINT16 (4), TensorProto::INT16 (5), "
  "TensorProto::UINT32 (12), TensorProto::INT32 (6), TensorProto::UINT64 "
  "(13), TensorProto::INT64 (7)";

} // namespace

// Always six decimals, e.g. 0.5 gives "0.500000".
std::string NeuralNetOnnxParser::fixedText(double v)
{
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%f", v);
  return buf;
}

// Multiplies the dims in int64 and checks after each step, so the product never exceeds int32 max
// before the next multiply and cannot overflow int64. An empty shape gives 1 (a scalar), and any
// zero dim gives 0. Example: {1000, 1000, 3000} passes at 1000000 and throws at 3000000000.
int NeuralNetOnnxParser::checkedElementCount(const std::vector<int>& shape,
                                             const std::string& what)
{
  int64_t count = 1;
  for (int d : shape) {
    if (d < 0)
      throw std::runtime_error(what + " has a negative dimension in shape " +
                               PrintUtils::toString(shape, false, true));
    count *= d;
    if (count > std::numeric_limits<int32_t>::max())
      throw std::runtime_error(what + " of shape " +
                               PrintUtils::toString(shape, false, true) +
                               " has more than 2147483647 elements");
  }
  return static_cast<int>(count);
}

// Only these five types have typed fields read. Any other type, or typed fields that are empty,
// leaves values empty, which parseTensorContent treats as the cue to read rawData instead.
void NeuralNetOnnxParser::parseTypeExplicitTensorContent(
  std::vector<double>& values,
  const onnx::TensorProto& tensor)
{
  values.clear();
  switch (tensor.dataType) {
  case onnx::TENSOR_FLOAT:
    appendAll(values, tensor.floatData);
    break;
  case onnx::TENSOR_INT32:
    appendAll(values, tensor.int32Data);
    break;
  case onnx::TENSOR_INT64:
    appendAll(values, tensor.int64Data);
    break;
  case onnx::TENSOR_DOUBLE:
    appendAll(values, tensor.doubleData);
    break;
  case onnx::TENSOR_UINT64:
    appendAll(values, tensor.uint64Data);
    break;
  default:
    break;
  }
}

void NeuralNetOnnxParser::parseRawDataTensorContent(
  std::vector<double>& values,
  const onnx::TensorProto& tensor)
{
  // BOOL is read as one byte per element, the same as UINT8; any other type throws.
  switch (tensor.dataType) {
  case onnx::TENSOR_FLOAT:
    return rawDataToDoubleVector<float>(values, tensor);
  case onnx::TENSOR_DOUBLE:
    return rawDataToDoubleVector<double>(values, tensor);
  case onnx::TENSOR_BOOL:
  case onnx::TENSOR_UINT8:
    return rawDataToDoubleVector<uint8_t>(values, tensor);
  case onnx::TENSOR_INT8:
    return rawDataToDoubleVector<int8_t>(values, tensor);
  case onnx::TENSOR_UINT16:
    return rawDataToDoubleVector<uint16_t>(values, tensor);
  case onnx::TENSOR_INT16:
    return rawDataToDoubleVector<int16_t>(values, tensor);
  case onnx::TENSOR_UINT32:
    return rawDataToDoubleVector<uint32_t>(values, tensor);
  case onnx::TENSOR_INT32:
    return rawDataToDoubleVector<int32_t>(values, tensor);
  case onnx::TENSOR_UINT64:
    return rawDataToDoubleVector<uint64_t>(values, tensor);
  case onnx::TENSOR_INT64:
    return rawDataToDoubleVector<int64_t>(values, tensor);
  default:
    throw std::runtime_error("Bad data type " +
                             std::to_string(tensor.dataType) +
                             " for a tensor" + TYPES_TEXT);
  }
}

// Dims are validated and the element count checked first, then values are taken from the typed
// fields or else from rawData, and the count must match the declared shape exactly.
void NeuralNetOnnxParser::parseTensorContent(const onnx::TensorProto& tensor,
                                             DoubleTensor& out)
{
  std::vector<int> shape;
  for (int64_t d : tensor.dims) {
    if (d < 0)
      throw std::runtime_error("Tensor " + tensor.name +
                               " declares a negative dimension " +
                               std::to_string(d));
    shape.push_back(onnx::checkedInt32(d, "A dimension of tensor " +
                                            tensor.name));
  }
  // Checked before any value is converted.
  const int declared = checkedElementCount(shape, "Tensor " + tensor.name);
  std::vector<double> values;
  parseTypeExplicitTensorContent(values, tensor);
  if (values.empty())
    parseRawDataTensorContent(values, tensor);
  // Example: dims {2, 3} need exactly 6 values; 5 or 7 throw here.
  if (values.size() != static_cast<size_t>(declared))
    throw std::runtime_error(
      "Error when parsing tensor: tensor declares a shape with " +
      std::to_string(declared) +
      " values but the actual number of values found is " +
      std::to_string(values.size()));
  // An empty shape gives declared 1, so the check above guarantees values.at(0) exists.
  if (shape.empty()) {
    // An order-0 tensor holding one value.
    out = DoubleTensor(std::vector<int>{});
    out.init(std::vector<double>{values.at(0)}, true);
    return;
  }
  out.init(shape, values, false);
}

// True for an empty vector.
bool NeuralNetOnnxParser::isAllZeros(const std::vector<int>& values)
{
  for (int v : values)
    if (v != 0)
      return false;
  return true;
}

// Any value below 1 fails; true for an empty vector.
bool NeuralNetOnnxParser::isAllPositives(const std::vector<int>& values)
{
  for (int v : values)
    if (v < 1)
      return false;
  return true;
}

// Linear search over the graph initializers; with duplicate names the first one wins.
const onnx::TensorProto* NeuralNetOnnxParser::getTensorByName(
  const std::string& name) const
{
  for (const onnx::TensorProto& t : graph().initializer)
    if (t.name == name)
      return &t;
  return nullptr;
}

const onnx::ValueInfoProto* NeuralNetOnnxParser::getInputByName(
  const std::string& name) const
{
  for (const onnx::ValueInfoProto& v : graph().input)
    if (v.name == name)
      return &v;
  return nullptr;
}

std::vector<int> NeuralNetOnnxParser::getTensorShapeByName(
  const std::string& name) const
{
  const onnx::TensorProto* t = getTensorByName(name);
  if (!t)
    throw std::runtime_error("No tensor exists under the name " + name);
  std::vector<int> shape;
  for (int64_t d : t->dims) {
    if (d < 0)
      throw std::runtime_error("Tensor " + name +
                               " declares a negative dimension " +
                               std::to_string(d));
    shape.push_back(onnx::checkedInt32(d, "A dimension of tensor " + name));
  }
  return shape;
}

// An input with no tensor type yields an empty shape. A dimension with no value becomes 0, the
// marker for an unknown size such as a free batch dimension.
std::vector<int> NeuralNetOnnxParser::getInputShapeByName(
  const std::string& name) const
{
  const onnx::ValueInfoProto* v = getInputByName(name);
  if (!v)
    throw std::runtime_error("No input exists under the name " + name);
  std::vector<int> shape;
  if (!v->hasTensorType)
    return shape;
  for (const onnx::DimensionProto& d : v->dims) {
    if (!d.hasValue) {
      shape.push_back(0);
      continue;
    }
    if (d.value < 0)
      throw std::runtime_error("Input " + name +
                               " declares a negative dimension " +
                               std::to_string(d.value));
    shape.push_back(onnx::checkedInt32(d.value, "A dimension of input " + name));
  }
  return shape;
}

NnDataShape NeuralNetOnnxParser::getLayerOutputShape(
  const std::string& dataItemName) const
{
  // nodesByDataItem maps each data item to the node that produces it.
  const auto it = nodesByDataItem.find(dataItemName);
  if (it == nodesByDataItem.end())
    throw std::runtime_error("No layer corresponding to item " + dataItemName);
  return it->second->outputShape;
}

void NeuralNetOnnxParser::parseTensorContent(const std::string& name,
                                             DoubleTensor& out) const
{
  const onnx::TensorProto* t = getTensorByName(name);
  if (!t)
    throw std::runtime_error("No tensor exists under the name " + name);
  parseTensorContent(*t, out);
}

// Checks only the imported cache tensors, not the graph initializers, so a name that
// getTensorByName finds may still report false here until importTensor runs.
bool NeuralNetOnnxParser::doesTensorExist(const std::string& name) const
{
  return tensors.count(name) > 0;
}

// A name with no coefficients state counts as a weight; a name with a state is a weight only if
// that state is constant.
bool NeuralNetOnnxParser::isWeight(const std::string& name) const
{
  if (!doesCoeffsStateExist(name))
    return true;
  return isConstantCoeffsState(name);
}

bool NeuralNetOnnxParser::isScalarWeight(const std::string& name) const
{
  if (!isWeight(name))
    return false;
  // Callers must have imported the tensor first; a weight that was never imported fails this
  // assertion.
  always_assert(doesTensorExist(name));
  return tensors.at(name).order() == 0;
}

bool NeuralNetOnnxParser::isNonScalarWeight(const std::string& name) const
{
  if (!isWeight(name))
    return false;
  always_assert(doesTensorExist(name));
  return tensors.at(name).order() > 0;
}

// Keeps tensors and coeffsStates in step: a constant state goes with an order-0 tensor of the same
// value, and a non-constant state goes with no tensor. Constant state without a tensor creates the
// scalar tensor; constant state with a tensor must match it; a lone tensor gets a constant state
// only if it is scalar; a name in neither map gets a default state.
void NeuralNetOnnxParser::validateAndFillTensorAndCoeffsState(
  const std::string& name)
{
  const auto cs = coeffsStates.find(name);
  const auto dt = tensors.find(name);
  if (cs != coeffsStates.end() && cs->second.isConstant()) {
    if (dt == tensors.end()) {
      DoubleTensor t{std::vector<int>{}};
      t.init(std::vector<double>{cs->second.readConstant()}, true);
      tensors.emplace(name, t);
    } else {
      always_assert(dt->second.order() == 0);
      always_assert(dt->second.size() == 1);
      always_assert(cs->second.readConstant() == dt->second.at(0));
    }
  } else if (cs != coeffsStates.end()) {
    always_assert(!doesTensorExist(name));
  } else if (dt != tensors.end()) {
    if (dt->second.order() == 0) {
      always_assert(dt->second.size() == 1);
      coeffsStates.emplace(
        name, CoefficientsState::getConstant(name, dt->second.at(0)));
    }
  } else {
    coeffsStates.emplace(name, CoefficientsState::getDefault(name));
  }
}

void NeuralNetOnnxParser::validateAndFillTensorAndCoeffsState(
  const onnx::NodeProto& node)
{
  // Only the node's single output is filled; a node with any other output count is rejected.
  assertNumOutputs(node, 1);
  validateAndFillTensorAndCoeffsState(node.output[0]);
}

// The first call parses and caches the tensor; later calls reuse the cache. The coeffs state is
// checked and filled on every call.
DoubleTensor& NeuralNetOnnxParser::importTensor(const std::string& name)
{
  if (!doesTensorExist(name)) {
    DoubleTensor t;
    parseTensorContent(name, t);
    tensors.emplace(name, std::move(t));
  }
  validateAndFillTensorAndCoeffsState(name);
  return tensors.at(name);
}

// Accepts only an order-0 tensor of one value; a shape {1} tensor throws even though it holds one
// value.
double NeuralNetOnnxParser::importScalar(const std::string& name)
{
  const DoubleTensor& t = importTensor(name);
  if (t.order() != 0 || t.size() != 1)
    throw std::runtime_error(
      "Expected data item " + name +
      " to contain a tensor with single scalar value with an empty shape, "
      "tensor has size " +
      std::to_string(t.size()) + " and shape " +
      PrintUtils::toString(t.getShape(), false, true));
  return t.at(0);
}

DoubleTensor& NeuralNetOnnxParser::storeTensor(const std::string& name,
                                               const DoubleTensor& t)
{
  // emplace does not overwrite: if the name is already stored, the existing tensor is returned and
  // t is ignored.
  return tensors.emplace(name, t).first->second;
}

bool NeuralNetOnnxParser::doesCoeffsStateExist(const std::string& name) const
{
  return coeffsStates.count(name) > 0;
}

bool NeuralNetOnnxParser::isConstantCoeffsState(const std::string& name) const
{
  const auto it = coeffsStates.find(name);
  return it != coeffsStates.end() && it->second.isConstant();
}

void NeuralNetOnnxParser::assertCoeffsStateExist(const std::string& name) const
{
  if (!doesCoeffsStateExist(name))
    throw std::runtime_error(
      "Expecting coefficients state object to exist for data item named " +
      name);
}

void NeuralNetOnnxParser::storeCoeffsState(const std::string& name,
                                           const CoefficientsState& cs)
{
  // As with storeTensor, an existing state under this name is kept and cs is ignored.
  coeffsStates.emplace(name, cs);
}

} // namespace tilecrypt
