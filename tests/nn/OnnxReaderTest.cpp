// The ONNX reader against the fixtures of tools/make_onnx_fixtures.py: every
// model reads to its expected circuit or fails with its expected message.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ai/nn/CoefficientsState.h"
#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/nn/OnnxModel.h"
#include "nn/NnTestUtils.h"

namespace tilecrypt {
namespace {

std::string onnxPath(const std::string& file)
{
  return nnDataPath("onnx/" + file);
}

TEST(OnnxReaderTest, FixturesReadToTheirExpectedCircuits)
{
  // Requiring more than 20 cases keeps an empty or truncated cases.json from passing with no
  // checks run.
  const nlohmann::json cases = readJsonFile(onnxPath("cases.json"));
  ASSERT_GT(cases.size(), 20u);
  for (const nlohmann::json& c : cases) {
    // The same flag is passed to the parser and used to check the circuit's weights flag, which
    // must be set exactly when real weights were read.
    const bool random = c["randomWeights"];
    checkFixtureCase(c, [&](TensorCircuit& circuit) {
      NeuralNetOnnxParser(onnxPath(c["file"]), c["fixedBatch"], circuit,
                          random, VERBOSITY_NONE);
      // Runs only if the parser returned; if it threw, checkFixtureCase reports the exception
      // instead.
      EXPECT_EQ(circuit.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}), !random);
    });
  }
}

TEST(OnnxReaderTest, StreamAndRandomWeights)
{
  // The stream form reads the same model; with random weights the nodes
  // keep their sizes but get no weights and the circuit no weights flag.
  std::ifstream in(onnxPath("cnn_opset13.onnx"), std::ios::binary);
  TensorCircuit circuit{TensorCircuitConfig()};
  // The stream is opened in binary mode because the model is binary data; the fourth argument true
  // asks for random weights.
  NeuralNetOnnxParser(in, false, circuit, true, VERBOSITY_NONE);
  ASSERT_EQ(circuit.getNumNodes(), 7);
  EXPECT_FALSE(circuit.hasFlags({TensorCircuit::FLAG_PLAIN_WEIGHTS}));
  // A reference dynamic_cast throws std::bad_cast if node 1 is not a convolution, ending the test
  // with an error rather than a failed expectation.
  const auto& conv = dynamic_cast<const ConvolutionNode&>(circuit.getNode(1));
  EXPECT_EQ(conv.numFilters, 3);
  EXPECT_EQ(conv.plainWeights.at(0).size(), 0);
  // The weight tensor is empty, yet its shape is still reported through getPlainWeightShapes.
  EXPECT_EQ(conv.getPlainWeightShapes().at(0), (std::vector<int>{3, 3, 2, 3}));
  // A matrix product with a constant keeps the constant's shape.
  TensorCircuit mm{TensorCircuitConfig()};
  NeuralNetOnnxParser(onnxPath("matmuls_opset13.onnx"), false, mm, true,
                      VERBOSITY_NONE);
  EXPECT_EQ(mm.getNode(1).getPlainWeightShapes().at(0),
            (std::vector<int>{4, 2}));
  EXPECT_EQ(mm.getNode(1).plainWeights.at(0).size(), 0);

  // A file that does not exist, named in the message.
  TensorCircuit other{TensorCircuitConfig()};
  // The error text must name the missing file so a failing fixture can be traced.
  expectRuntimeError(
    [&] {
      NeuralNetOnnxParser(onnxPath("missing.onnx"), false, other, false,
                          VERBOSITY_NONE);
    },
    "missing.onnx");
}

TEST(OnnxReaderTest, WireFormatForms)
{
  // Packed and unpacked repeated numbers read alike; a duplicated scalar
  // field keeps its last value; unknown fields of every wire type are
  // skipped; lengths beyond the data are refused.
  auto tensorBytes = [](bool packed) {
    // Builds the tensor body. data_type appears twice, so the expected dataType of 1 checks that
    // the last occurrence wins, and the two field-19 entries must be skipped as unknown.
    std::string t;
    if (packed) {
      t += std::string("\x0a\x02\x02\x03", 4); // dims [2, 3] packed
    } else {
      t += std::string("\x08\x02\x08\x03", 4); // dims 2, dims 3
    }
    t += std::string("\x10\x07\x10\x01", 4); // data_type 7, then 1
    t += std::string("\x42\x01w", 3);        // name "w"
    t += std::string("\x99\x01\x01\x02\x03\x04\x05\x06\x07\x08", 10); // f19 fixed64
    t += std::string("\x9d\x01\x01\x02\x03\x04", 6); // field 19 fixed32
    return t;
  };
  for (bool packed : {true, false}) {
    const std::string t = tensorBytes(packed);
    // Each wrapper uses a one-byte length, which only works while the content is under 128 bytes;
    // the tensor here is 27 bytes.
    std::string graph = "\x2a" + std::string(1, char(t.size())) + t;
    std::string model = "\x3a" + std::string(1, char(graph.size())) + graph;
    onnx::ModelProto m;
    m.parse(model);
    ASSERT_EQ(m.graph.initializer.size(), 1u);
    EXPECT_EQ(m.graph.initializer[0].dims, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(m.graph.initializer[0].dataType, 1);
    EXPECT_EQ(m.graph.initializer[0].name, "w");
  }
  onnx::ModelProto m;
  // This field is set before the failing parses so the test can check that a refused input leaves
  // the object as it was.
  m.graph.name = "kept";
  // The length prefix claims more bytes than remain, so parsing must throw instead of reading past
  // the end.
  EXPECT_THROW(m.parse(std::string("\x3a\x05\x12\x01", 4)), std::runtime_error);
  EXPECT_THROW(m.parse(std::string("\x0b", 1)), std::runtime_error); // group
  EXPECT_EQ(m.graph.name, "kept");
}

TEST(OnnxReaderTest, TensorContentByElementType)
{
  struct Case
  {
    int32_t type;
    std::string raw;
    std::vector<double> expected;
  };
  // The same bytes give different values by type: INT8 reads -1 where UINT8 reads 255, and BOOL
  // keeps the raw 255 instead of folding it to 1.
  const std::vector<Case> cases = {
    {onnx::TENSOR_INT8, "\xff\x01", {-1, 1}},
    {onnx::TENSOR_UINT8, "\xff\x01", {255, 1}},
    {onnx::TENSOR_BOOL, "\xff\x01", {255, 1}},
    {onnx::TENSOR_INT16, std::string("\xfe\xff\x02\x00", 4), {-2, 2}},
    {onnx::TENSOR_UINT16, std::string("\xfe\xff\x02\x00", 4), {65534, 2}},
  };
  for (const Case& c : cases) {
    onnx::TensorProto t;
    t.dataType = c.type;
    t.dims = {2};
    t.rawData = c.raw;
    DoubleTensor out;
    NeuralNetOnnxParser::parseTensorContent(t, out);
    EXPECT_EQ(out.getFlattened(false), c.expected) << c.type;
  }
  // Typed values win over raw data; trailing raw bytes are ignored; element
  // (1, 0) of a [2, 3] tensor is the fourth value.
  onnx::TensorProto t;
  t.dataType = onnx::TENSOR_FLOAT;
  t.dims = {2, 3};
  t.floatData = {1, 2, 3, 4, 5, 6};
  // Zeroed raw data is present alongside floatData; the expected value 4 rather than 0 shows that
  // floatData is used.
  t.rawData = std::string(24, '\0');
  DoubleTensor out;
  NeuralNetOnnxParser::parseTensorContent(t, out);
  EXPECT_EQ(out.getShape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(out.getFlattened(false)[3], 4);
  t.floatData.clear();
  t.dims = {2};
  // A float is 4 bytes, so dims {2} needs 8 of the 10 raw bytes; the 2 extra bytes must not change
  // the count.
  t.rawData = std::string(10, '\0');
  NeuralNetOnnxParser::parseTensorContent(t, out);
  EXPECT_EQ(out.size(), 2);
  // INT8 in int32_data is not read: a count mismatch.
  t.dataType = onnx::TENSOR_INT8;
  t.dims = {4};
  t.rawData.clear();
  // Values in int32Data are ignored for INT8, so zero values are found against the four the shape
  // asks for.
  t.int32Data = {1, 2, 3, 4};
  expectRuntimeError(
    [&] { NeuralNetOnnxParser::parseTensorContent(t, out); },
    "shape with 4 values but the actual number of values found is 0");
  // An empty shape with one value: order 0.
  onnx::TensorProto s;
  // No dims are set, so the single value must come back as an order-0 tensor that still reads at
  // index 0.
  s.dataType = onnx::TENSOR_DOUBLE;
  s.doubleData = {2.5};
  NeuralNetOnnxParser::parseTensorContent(s, out);
  EXPECT_EQ(out.order(), 0);
  EXPECT_EQ(out.at(0), 2.5);
}

TEST(OnnxReaderTest, AttributeAccess)
{
  onnx::NodeProto node;
  node.name = "n";
  node.opType = "Conv";
  onnx::AttributeProto f;
  f.name = "scale";
  f.type = onnx::ATTRIBUTE_FLOAT;
  f.f = 0.5f;
  onnx::AttributeProto i;
  i.name = "group";
  i.type = onnx::ATTRIBUTE_INT;
  // 2^32 + 1 does not fit in an int, so reading it into int must throw, as the next check expects.
  i.i = (int64_t(1) << 32) + 1;
  onnx::AttributeProto ends;
  ends.name = "ends";
  ends.type = onnx::ATTRIBUTE_INTS;
  // INT64_MAX and INT64_MIN are expected to saturate to the int32 bounds, while (1 << 32) + 1
  // further down is refused.
  ends.ints = {INT64_MAX, INT64_MIN, -3};
  onnx::AttributeProto s;
  s.name = "mode";
  s.type = onnx::ATTRIBUTE_STRINGS;
  s.strings = {"a", "b"};
  node.attribute = {f, i, ends, s};

  double d = 0;
  NeuralNetOnnxParser::setNodeAttributeByName(d, node, "scale");
  EXPECT_EQ(d, 0.5);
  NeuralNetOnnxParser::setNodeAttributeByNameWithDefault(d, node, "absent", 7.0);
  EXPECT_EQ(d, 7.0);
  int v = 0;
  EXPECT_THROW(NeuralNetOnnxParser::setNodeAttributeByName(v, node, "group"),
               std::runtime_error);
  // A float attribute read into an int is refused rather than converted.
  EXPECT_THROW(NeuralNetOnnxParser::setNodeAttributeByName(v, node, "scale"),
               std::runtime_error);
  EXPECT_EQ(NeuralNetOnnxParser::attributeIntsToVector(ends),
            (std::vector<int>{INT32_MAX, INT32_MIN, -3}));
  ends.ints = {1, (int64_t(1) << 32) + 1};
  EXPECT_THROW(NeuralNetOnnxParser::attributeIntsToVector(ends),
               std::runtime_error);
  expectRuntimeError(
    [&] { NeuralNetOnnxParser::getNodeStringAttributeByName(node, "mode"); },
    "contains an array of 2 strings");
  expectRuntimeError(
    [&] { NeuralNetOnnxParser::validateNodeAttributes(node, {"scale", "group"}); },
    "Node n includes an unknown attribute: \"ends \"");
  onnx::NodeProto five;
  five.opType = "Concat";
  five.input = {"a", "b", "c", "d", "e"};
  // With -1 as the last argument, five inputs pass while one input fails the minimum of 2.
  EXPECT_NO_THROW(NeuralNetOnnxParser::assertNumInputs(five, 2, -1));
  five.input = {"a"};
  expectRuntimeError(
    [&] { NeuralNetOnnxParser::assertNumInputs(five, 2, -1); },
    "Expecting Concat operator to have at least 2 input(s), 1 found");
  // The same lookup is expected to succeed for "mul" with false but throw for "div" with true.
  EXPECT_EQ(NeuralNetOnnxParser::getNodeTypeForElementwise("mul", false),
            MUL_UNARY_NODE);
  EXPECT_THROW(NeuralNetOnnxParser::getNodeTypeForElementwise("div", true),
               std::runtime_error);
}

TEST(OnnxReaderTest, CoefficientsStateArithmetic)
{
  using CS = CoefficientsState;
  // Coefficients are listed lowest degree first in the source variable, so the identity state c is
  // {0, 1}.
  const CS c = CS::getDefault("c");
  const CS k = CS::getConstant("k", 0.5);
  struct Case
  {
    CS state;
    std::string source;
    std::vector<double> coeffs;
    bool isDefault;
  };
  // s is 2c + 1, so s * s is 4c^2 + 4c + 1, which is {1, 4, 4}.
  const CS s = CS::add(CS::multiply(c, CS::getConstant("two", 2)),
                       CS::getConstant("one", 1));
  const std::vector<Case> cases = {
    {CS::add(CS::getConstant("x", 1), c), "c", {1, 1}, false},
    {CS::sub(c, c), "c", {0, 0}, false},
    {CS::multiply(s, s), "c", {1, 4, 4}, false},
    {CS::multiply(CS::multiply(c, CS::getConstant("two", 2)), k), "c", {0, 1},
     true},
    {CS::pow(CS::multiply(c, CS::getConstant("t", 3)), 2), "c", {0, 0, 9},
     false},
    {CS::inverse(CS::getConstant("f", 4)), "f", {0.25}, false},
    {CS::multiply(CS::getConstant("a", 2), CS::getConstant("b", 3)), "a", {6},
     false},
    {CS::divide(c, 0.5), "c", {0, 2}, false},
  };
  for (const Case& cs : cases) {
    EXPECT_EQ(cs.state.getSource(), cs.source);
    EXPECT_EQ(cs.state.getCoeffs(), cs.coeffs);
    EXPECT_EQ(cs.state.isDefault(), cs.isDefault);
  }
  // States from different sources, c and b, cannot be combined.
  EXPECT_THROW(CS::add(c, CS::getDefault("b")), std::runtime_error);
  // The divisor cutoff lies between 1e-11, which is refused, and 1e-9, which is accepted.
  EXPECT_THROW(CS::divide(c, 1e-11), std::runtime_error);
  EXPECT_NO_THROW(CS::divide(c, 1e-9));
  EXPECT_THROW(CS::inverse(CS::getConstant("z", 0)), std::runtime_error);
  // Raising c^8 to the 9th power is refused while the 8th power is accepted.
  EXPECT_THROW(CS::pow(CS::getPow("c", 8), 9), std::runtime_error);
  EXPECT_NO_THROW(CS::pow(CS::getPow("c", 8), 8));
  CS gap = CS::getConstant("g", 1);
  // Setting degree 3 on a degree-0 state fills degrees 1 and 2 with zeros, giving {1, 0, 0, 2}.
  gap.addOrAssign(3, 2);
  EXPECT_EQ(gap.getCoeffs(), (std::vector<double>{1, 0, 0, 2}));
}

} // namespace
} // namespace tilecrypt
