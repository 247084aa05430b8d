#ifndef SRC_AI_NN_ONNXMODEL_H
#define SRC_AI_NN_ONNXMODEL_H

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace tilecrypt {

/// The messages of an ONNX model file that the network reader uses, decoded
/// from the Protocol Buffers wire format by a bounded decoder of our own.
/// Only the fields listed here are kept; every other field (sub-graphs,
/// sparse tensors, documentation, metadata) is skipped unread. Repeated
/// numbers are accepted in packed and unpacked form. A field that appears
/// twice keeps its last value; repeated fields accumulate, as the wire format
/// prescribes.
namespace onnx {

/// ONNX element types (TensorProto.DataType).
enum TensorDataType : int32_t
{
  TENSOR_UNDEFINED = 0,
  TENSOR_FLOAT = 1,
  TENSOR_UINT8 = 2,
  TENSOR_INT8 = 3,
  TENSOR_UINT16 = 4,
  TENSOR_INT16 = 5,
  TENSOR_INT32 = 6,
  TENSOR_INT64 = 7,
  TENSOR_STRING = 8,
  TENSOR_BOOL = 9,
  TENSOR_FLOAT16 = 10,
  TENSOR_DOUBLE = 11,
  TENSOR_UINT32 = 12,
  TENSOR_UINT64 = 13
};

/// ONNX attribute types (AttributeProto.AttributeType).
enum AttributeType : int32_t
{
  ATTRIBUTE_UNDEFINED = 0,
  ATTRIBUTE_FLOAT = 1,
  ATTRIBUTE_INT = 2,
  ATTRIBUTE_STRING = 3,
  ATTRIBUTE_TENSOR = 4,
  ATTRIBUTE_GRAPH = 5,
  ATTRIBUTE_FLOATS = 6,
  ATTRIBUTE_INTS = 7,
  ATTRIBUTE_STRINGS = 8
};

struct TensorProto
{
  std::vector<int64_t> dims;
  int32_t dataType = TENSOR_UNDEFINED;
  std::string name;
  std::string rawData;
  std::vector<float> floatData;
  std::vector<int32_t> int32Data;
  std::vector<int64_t> int64Data;
  std::vector<double> doubleData;
  std::vector<uint64_t> uint64Data;
};

struct AttributeProto
{
  std::string name;
  int32_t type = ATTRIBUTE_UNDEFINED;
  float f = 0;
  int64_t i = 0;
  std::string s;
  bool hasT = false;
  TensorProto t;
  std::vector<float> floats;
  std::vector<int64_t> ints;
  std::vector<std::string> strings;
};

struct NodeProto
{
  std::vector<std::string> input;
  std::vector<std::string> output;
  std::string name;
  std::string opType;
  std::string domain;
  std::vector<AttributeProto> attribute;
};

/// One dimension of a declared tensor shape: a number or a symbolic name.
struct DimensionProto
{
  bool hasValue = false;
  int64_t value = 0;
  std::string param;
};

/// A graph input or output with the part of its type the reader uses.
struct ValueInfoProto
{
  std::string name;
  bool hasTensorType = false;
  int32_t elemType = TENSOR_UNDEFINED;
  bool hasShape = false;
  std::vector<DimensionProto> dims;
};

struct GraphProto
{
  std::string name;
  std::vector<NodeProto> node;
  std::vector<TensorProto> initializer;
  std::vector<ValueInfoProto> input;
  std::vector<ValueInfoProto> output;
};

struct OperatorSetIdProto
{
  std::string domain;
  int64_t version = 0;
};

struct ModelProto
{
  int64_t irVersion = 0;
  std::vector<OperatorSetIdProto> opsetImport;
  std::string producerName;
  GraphProto graph;

  /// The largest serialized model read.
  static constexpr size_t MAX_MODEL_BYTES = size_t(1) << 31;

  /// Decodes a serialized model. Throws std::runtime_error naming the
  /// malformation; the model is unchanged then.
  void parse(const std::string& bytes);

  /// Reads the whole stream (at most MAX_MODEL_BYTES) and decodes it.
  void parse(std::istream& in);
};

/// The int64 of an ONNX tensor or attribute narrowed to int32; throws
/// std::runtime_error naming `what` when it does not fit.
int32_t checkedInt32(int64_t value, const std::string& what);

} // namespace onnx
} // namespace tilecrypt

#endif
