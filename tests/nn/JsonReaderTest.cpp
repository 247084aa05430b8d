// The layer-list JSON reader against the hand-written fixtures in
// tests/data/nn_json/: each architecture, with its HDF5 weights loaded,
// matches the circuit tools/make_onnx_fixtures.py expects, or fails with its
// message.

#include <gtest/gtest.h>

#include "ai/H5Parser.h"
#include "ai/nn/NeuralNetJsonParser.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "nn/NnTestUtils.h"

namespace tilecrypt {
namespace {

// Resolves a fixture name inside the nn_json folder of the test data: "cases.json" becomes the
// path nnDataPath gives for "nn_json/cases.json".
std::string jsonPath(const std::string& file)
{
  return nnDataPath("nn_json/" + file);
}

TEST(JsonReaderTest, FixturesReadToTheirExpectedCircuits)
{
  // Each case names an architecture file and its weights file. checkFixtureCase builds the circuit
  // through the callback and compares it with the case's expected result.
  const nlohmann::json cases = readJsonFile(jsonPath("cases.json"));
  // Requiring at least eight cases keeps an empty or cut-down case list from passing with nothing
  // checked.
  ASSERT_GE(cases.size(), 8u);
  for (const nlohmann::json& c : cases)
    checkFixtureCase(c, [&](TensorCircuit& circuit) {
      // The steps run as read, validate, then load weights, so the plain info is set on the
      // circuit before the HDF5 weights go into its nodes.
      NeuralNetJsonParser::loadArchFromFile(jsonPath(c["file"]), circuit);
      StepValidatePlainCircuitAndInitPlainInfo().apply(circuit);
      H5Parser h5(jsonPath(c["weights"]));
      StepLoadWeightsFromH5(h5).apply(circuit);
    });
}

TEST(JsonReaderTest, LayerEdgeCases)
{
  // Wraps a comma-separated layer list in a model of the given class: kind "Sequential" and list X
  // give {"class_name": "Sequential", "config": {"layers": [X]}}.
  auto layers = [](const std::string& kind, const std::string& list) {
    return R"({"class_name": ")" + kind + R"(", "config": {"layers": [)" +
           list + "]}}";
  };
  // The string is left open after batch_input_shape, so each case appends the shape and the two
  // braces that close the input layer.
  const std::string input =
    R"({"class_name": "InputLayer", "config": {"name": "i", "batch_input_shape": )";
  struct Case
  {
    std::string text;
    std::string error;
  };
  // Each text must make the reader throw with the given error. A null batch entry is dropped from
  // the reported sizes, so [null, 28, 28] is reported as [28,28], while [32, 784] is reported
  // whole. The last model has no input layer at all.
  const std::vector<Case> cases = {
    {R"({"class_name": "Model", "config": {"layers": []}})",
     "Only Keras Sequential or Functional APIs supported, received Model"},
    {layers("Sequential", input + "[32, 784]}}"),
     "Received the following input sizes: [32,784]"},
    {layers("Sequential", input + "[null, 28, 28]}}"),
     "Received the following input sizes: [28,28]"},
    {layers("Sequential",
            input + R"([null, 4]}}, {"class_name": "Dropout", "config": {"name": "d"}})"),
     "currently not supported: Dropout"},
    {layers("Sequential",
            input + R"([null, 4, 4, 1]}}, {"class_name": "AveragePooling2D", "config": {"name": "p", "pool_size": [2, 2], "strides": null, "padding": "valid", "data_format": "channels_last"}})"),
     "AveragePooling2D strides must consist of 2 legal integers, [] given"},
    {layers("Sequential",
            input + R"([null, 4]}}, {"class_name": "BatchNormalization", "config": {"name": "b", "epsilon": 0.1, "axis": 3}})"),
     "expected to include a single axis, [] given"},
    {layers("Sequential",
            input + R"([null, 4]}}, {"class_name": "Activation", "config": {"name": "a", "activation": "relu"}})"),
     "Using the \"Activation\" class is deprecated"},
    {layers("Sequential", R"({"class_name": "Dense", "config": {"name": "d", "units": 2, "use_bias": true}})"),
     "Tensor circuit must contain a single input node"},
  };
  for (const Case& c : cases) {
    // A fresh circuit per case keeps nodes added before a throw out of the next case.
    TensorCircuit circuit{TensorCircuitConfig()};
    expectRuntimeError(
      [&] { NeuralNetJsonParser::loadArchFromString(c.text, circuit); },
      c.error);
  }
  // The reader keeps names and axes as written: the Sequential input is
  // unnamed, the Functional input keeps its name, the concatenation its -1.
  TensorCircuit seq{TensorCircuitConfig()};
  NeuralNetJsonParser::loadArchFromFile(jsonPath("sequential.json"), seq);
  EXPECT_EQ(seq.getNode(0).name, "");
  TensorCircuit fun{TensorCircuitConfig()};
  NeuralNetJsonParser::loadArchFromFile(jsonPath("functional.json"), fun);
  EXPECT_EQ(fun.getNode(0).name, "in");
  EXPECT_EQ(describeNode(fun.getNode(4))["axis"], -1);
  EXPECT_EQ(NeuralNetJsonParser::getIndexInVector({}, "a"), -1);
  // The lookup gives -1 when the name is absent and the first match otherwise: "a" in {"b", "a",
  // "a"} is found at 1.
  EXPECT_EQ(NeuralNetJsonParser::getIndexInVector({"b", "a", "a"}, "a"), 1);
}

} // namespace
} // namespace tilecrypt
