// The layer root's marks, texts and save record; the network context.

#include <gtest/gtest.h>

#include <sstream>

#include "ai/nn/NeuralNetContext.h"
#include "ai/nn/layers/Layer.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {
namespace {

// A bare Layer subclass that only sets the type and name, so the base class's marks, texts and
// save record are tested on their own.
struct TestLayer : Layer
{
  TestLayer(const NeuralNetContext& c, int index, const std::string& n = "")
    : Layer(c, index)
  {
    type = FULLY_CONNECTED_NODE;
    name = n;
  }
};

TEST(LayerTest, MarksTextsAndSaveRecord)
{
  NeuralNetContext context;
  TestLayer layer(context, 2);
  // With an empty name the text is the type alone. A name is added in parentheses.
  EXPECT_EQ(layer.getTypeAndNameAsString(), "Fully_Connected");
  EXPECT_EQ(TestLayer(context, 2, "dense_1").getTypeAndNameAsString(),
            "Fully_Connected (dense_1)");

  // Weights cannot be marked, nor the layer saved, before initialisation.
  for (auto step : {+[](TestLayer& l) { l.markInitWeights(); },
                    +[](TestLayer& l) {
                      std::ostringstream out;
                      l.save(out);
                    }}) {
    // Each step is a captureless lambda turned into a function pointer by unary plus, so the
    // braced list has a single element type. Both steps must throw before FAIL is reached.
    try {
      step(layer);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Layer has not been initialized yet");
    }
  }
  EXPECT_FALSE(layer.isWeightsInitialized());
  layer.markInit();
  // After markInit alone the weights are still unmarked, so both the weight check and the save
  // refuse.
  EXPECT_THROW(layer.validateInitWeights(), std::runtime_error);
  std::ostringstream none;
  EXPECT_THROW(layer.save(none), std::runtime_error);
  // The save throws before writing anything, leaving the stream empty.
  EXPECT_TRUE(none.str().empty());
  layer.markInitWeights();

  try {
    TestLayer(context, 1, "d").validateNumInputs(2, 1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Neural Network Fully_Connected (d) layer expects "
                           "1 input(s), 2 given");
  }
  EXPECT_NO_THROW(layer.validateNumInputs(1, 1));

  TestLayer named(context, 5, "dense_1");
  named.markInit();
  named.markInitWeights();
  // The count traced: 1 reserved byte and 2 one-byte marks make 3; a 4-byte length and "dense_1"
  // with its NUL (7 + 1 = 8) make 12; the 4-byte index brings it to 19.
  std::stringstream saved;
  // Reserved byte, two marks, name (length with NUL), index.
  EXPECT_EQ(named.save(saved), 3 + 4 + 8 + 4);
  // This layer starts with index 0 and no name; the load restores name, index and both marks from
  // the record.
  TestLayer loaded(context, 0);
  EXPECT_EQ(loaded.load(saved), 19);
  EXPECT_EQ(loaded.getTypeAndNameAsString(), "Fully_Connected (dense_1)");
  EXPECT_EQ(loaded.getLayerIndex(), 5);
  EXPECT_TRUE(loaded.isInitialized() && loaded.isWeightsInitialized());

  // The node lookup needs a circuit and a non-negative index.
  EXPECT_THROW(layer.getTcNode(), assert_error);
  // The single input node gets index 0, which is what the last lookup resolves once the context
  // points at this circuit.
  TensorCircuit circuit{TensorCircuitConfig()};
  circuit.addNode(INPUT_NODE, {});
  context.setTensorCircuit(&circuit);
  EXPECT_THROW(TestLayer(context, -1).getTcNode(), assert_error);
  EXPECT_EQ(TestLayer(context, 0).getTcNode().getType(), INPUT_NODE);
}

TEST(LayerTest, ContextSavesOnlyTheConfiguration)
{
  NeuralNetContext context;
  // A fresh context has neither a circuit nor a network, and asking for either fails an assertion.
  EXPECT_THROW(context.getTensorCircuit(), assert_error);
  EXPECT_THROW(context.getNeuralNet(), assert_error);
  TensorCircuit circuit{TensorCircuitConfig()};
  context.setTensorCircuit(&circuit);
  context.config.setOverflowMargin(0.25);
  context.config.setNormalizePolyActivation(true);
  std::stringstream saved;
  // Loading reads back the same 16 bytes and restores both settings. The circuit pointer is not
  // part of the record, so the loaded context still has no circuit.
  EXPECT_EQ(context.save(saved), 16);
  NeuralNetContext loaded;
  EXPECT_EQ(loaded.load(saved), 16);
  EXPECT_EQ(loaded.config.getOverflowMargin(), 0.25);
  EXPECT_EQ(loaded.config.getNormalizePolyActivation(), std::optional<bool>(true));
  EXPECT_THROW(loaded.getTensorCircuit(), assert_error);
}

} // namespace
} // namespace tilecrypt
