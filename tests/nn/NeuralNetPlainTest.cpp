// The plain network against torch: predictions of the exported models and
// one epoch of training, with the expectations written by
// tools/make_nnplain_fixtures.py; initialisation paths and their refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "hebase/utils/Assert.h"
#include "nn/NnTestUtils.h"

namespace tilecrypt {
namespace {

DoubleTensor tensorOf(const nlohmann::json& j)
{
  DoubleTensor t;
  t.init(j["shape"].get<std::vector<int>>(),
         j["values"].get<std::vector<double>>(),
         false);
  return t;
}

/// Equal within 1e-9 relative (absolute below magnitude 1).
void expectClose(const DoubleTensor& actual,
                 const DoubleTensor& expected,
                 const std::string& what)
{
  // A shape mismatch stops the helper here, so the element loop below only runs on tensors of
  // equal size and a[i], e[i] stay in range.
  ASSERT_EQ(actual.getShape(), expected.getShape()) << what;
  const std::vector<double> a = actual.getFlattened(false);
  const std::vector<double> e = expected.getFlattened(false);
  // The tolerance scales with the expected value once it passes 1: an expected 250 allows 2.5e-7,
  // while an expected 0.3 still allows 1e-9.
  for (size_t i = 0; i < a.size(); ++i)
    ASSERT_NEAR(a[i], e[i], 1e-9 * std::max(1.0, std::abs(e[i])))
      << what << " element " << i;
}

// EXPECT rather than ASSERT, so a missing file is reported but the stream is still returned and
// the test goes on with it; ownership passes to whoever keeps the shared pointer.
std::shared_ptr<std::istream> openStream(const std::string& path)
{
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  EXPECT_TRUE(in->good()) << path;
  return in;
}

// predict and fit both take a list of tensors; this wraps one tensor as that list.
PlainModel::Tensors one(const DoubleTensor& t)
{
  return {std::make_shared<const DoubleTensor>(t)};
}

TEST(NeuralNetPlainTest, PredictsAsTorchOnEveryExportedModel)
{
  const nlohmann::json cases = readJsonFile(nnDataPath("onnx/predictions.json"));
  // Pins the number of exported models, so a fixture that lost cases fails here instead of passing
  // on fewer checks.
  ASSERT_EQ(cases.size(), 18u);
  for (const nlohmann::json& c : cases) {
    const std::string path = nnDataPath("onnx/" + c["file"].get<std::string>());
    // A fresh network for each model, so nothing loaded for one case carries into the next.
    NeuralNetPlain nn;
    nn.initFromFiles(PlainModelHyperParams(), {path});
    const auto out = nn.predict(one(tensorOf(c["input"])));
    ASSERT_EQ(out.size(), 1u);
    expectClose(*out[0], tensorOf(c["output"]), c["file"]);
  }
  // The stream form reads the same network.
  const nlohmann::json& c = cases.at(0);
  const std::string name = c["file"];
  NeuralNetPlain nn;
  // A stream has no file name, so the name is passed beside it and the extension is judged from
  // the name.
  nn.init(PlainModelHyperParams(), {openStream(nnDataPath("onnx/" + name))},
          {name});
  expectClose(*nn.predict(one(tensorOf(c["input"])))[0],
              tensorOf(c["output"]), name + " from a stream");
}

TEST(NeuralNetPlainTest, PredictsFromJsonArchitectureAndHdf5Weights)
{
  const nlohmann::json c =
    readJsonFile(nnDataPath("nn_json/predictions.json")).at(0);
  const std::string h5 = nnDataPath("nn_json/" + c["weights"].get<std::string>());
  const std::string arch = nnDataPath("nn_json/" + c["file"].get<std::string>());
  // Given in either order: the model sorts the names by extension.
  NeuralNetPlain fromFiles;
  // Architecture first here and weights first in the stream form below, so both orders are
  // exercised.
  fromFiles.initFromFiles(PlainModelHyperParams(), {arch, h5});
  expectClose(*fromFiles.predict(one(tensorOf(c["input"])))[0],
              tensorOf(c["output"]), "files");
  EXPECT_TRUE(fromFiles.getNeuralNetConfig().getChannelsLast());

  NeuralNetPlain fromStreams;
  fromStreams.init(PlainModelHyperParams(),
                   {openStream(h5), openStream(arch)},
                   {"w.h5", "a.json"});
  expectClose(*fromStreams.predict(one(tensorOf(c["input"])))[0],
              tensorOf(c["output"]), "streams");
  // With a tolerance of 0, the file load and the stream load must yield identical weights, or
  // compareWeights throws.
  fromFiles.compareWeights(fromStreams, false, 0);
}

TEST(NeuralNetPlainTest, OneEpochOfTrainingMatchesTorch)
{
  const nlohmann::json c = readJsonFile(nnDataPath("onnx/training.json"));
  PlainModelHyperParams hp;
  // trainable is what turns on fitMode, as checked just below.
  hp.trainable = true;
  hp.fitHyperParams.fitBatchSize = c["batchSize"].get<int>();
  hp.fitHyperParams.learningRate = c["learningRate"].get<double>();
  hp.fitHyperParams.numberOfEpochs = 1;
  NeuralNetPlain nn;
  nn.initFromFiles(hp, {nnDataPath("onnx/" + c["file"].get<std::string>())});
  EXPECT_TRUE(nn.getNeuralNetConfig().fitMode);
  // Must be set before fit, or the outputs and gradients of the last batch checked below are not
  // recorded.
  nn.setSaveLayersOutputs(true);
  nn.fit({std::make_shared<const DoubleTensor>(tensorOf(c["samples"])),
          std::make_shared<const DoubleTensor>(tensorOf(c["labels"]))});

  const TensorCircuit& tc = nn.getTensorCircuit();
  // The fixture keys weights by node index written as a string, hence the stoi.
  for (const auto& [node, weights] : c["weights"].items()) {
    const TcNode& n = tc.getNode(std::stoi(node));
    ASSERT_EQ(n.getPlainWeights().size(), weights.size());
    for (size_t w = 0; w < weights.size(); ++w)
      expectClose(n.getPlainWeights()[w], tensorOf(weights[w]),
                  "weight " + node + "/" + std::to_string(w));
  }

  // The recorded values of the last batch, against torch's hooks.
  const nlohmann::json& last = c["lastBatch"];
  ASSERT_EQ(nn.getLayersOutputs().size(), 4u);
  for (int i = 0; i < 4; ++i)
    expectClose(nn.getLayersOutputs()[i], tensorOf(last["outputs"][i]),
                "output of node " + std::to_string(i));
  // A node's input gradient is the gradient at its producer's output.
  EXPECT_TRUE(nn.getLayersInGradients().at(0).empty());
  for (int i = 1; i < 4; ++i) {
    ASSERT_EQ(nn.getLayersInGradients().at(i).size(), 1u);
    // Node i's recorded input gradient is compared with torch's gradient at the output of node
    // i-1, its producer in this chain.
    expectClose(nn.getLayersInGradients()[i][0],
                tensorOf(last["outputGradients"][i - 1]),
                "input gradient of node " + std::to_string(i));
  }
  for (const auto& [node, grads] : last["weightGradients"].items()) {
    const auto& recorded = nn.getLayersWeightsGradients().at(std::stoi(node));
    ASSERT_EQ(recorded.size(), grads.size());
    for (size_t w = 0; w < grads.size(); ++w)
      expectClose(recorded[w], tensorOf(grads[w]),
                  "weight gradient " + node + "/" + std::to_string(w));
  }

  // Samples without labels are refused before any batching.
  EXPECT_THROW(nn.fit(one(tensorOf(c["samples"]))), std::runtime_error);
}

TEST(NeuralNetPlainTest, LossGradientIsTwiceTheErrorOverTheLabelCount)
{
  PlainModelHyperParams hp;
  hp.verbose = true;
  NeuralNetPlain nn;
  nn.initFromFiles(hp, {nnDataPath("onnx/mlp_opset13.onnx")});
  // One slot per node, but only the last node's entry is filled, since that is the output the loss
  // reads.
  std::vector<DoubleTensor> outputs(nn.getTensorCircuit().getNumNodes());
  outputs.at(nn.getTensorCircuit().getLastNodeIndex()).init({1, 2}, {2, 3},
                                                            false);
  DoubleTensor labels;
  labels.init({1, 2}, {1, 3}, false);
  DoubleTensor gradient;
  testing::internal::CaptureStdout();
  // Worked case: errors are 2-1=1 and 3-3=0, so the loss is (1+0)/2 = 0.5 and the gradient is
  // 2*error/2 = {1, 0}; verbose is what makes the loss print.
  nn.fitComputeLossGradient(gradient, outputs, labels);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Current loss: 0.5\n"), std::string::npos) << printed;
  EXPECT_EQ(gradient.getFlattened(false), (std::vector<double>{1, 0}));
}

TEST(NeuralNetPlainTest, TrainingRefusesNodesOffThePathToTheOutput)
{
  // input -> sum (dangling), input -> sum (output).
  TensorCircuit arch{TensorCircuitConfig()};
  auto in = arch.addNode(INPUT_NODE, {});
  in->inputShapes.push_back(NnDataShape({0, 3, 4}, true, false));
  auto dangling = arch.addNode(REDUCE_SUM_NODE, {in});
  dangling->name = "side";
  // Reducing axis 2 turns [batch, 3, 4] into [batch, 3], the shape of the labels y below.
  std::dynamic_pointer_cast<ReduceNode>(dangling)->axis = 2;
  // The last node added is the output; "side" also reads the input but feeds nothing.
  std::dynamic_pointer_cast<ReduceNode>(arch.addNode(REDUCE_SUM_NODE, {in}))
    ->axis = 2;
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.initRandomWeights = true;
  NeuralNetPlain nn;
  nn.initFromArch(hp, arch);
  DoubleTensor x({2, 3, 4});
  DoubleTensor y({2, 3});
  try {
    nn.fit({std::make_shared<const DoubleTensor>(x),
            std::make_shared<const DoubleTensor>(y)});
    FAIL() << "training accepted a dangling node";
  } catch (const std::runtime_error& e) {
    // The message names the offending node by type and by name.
    EXPECT_NE(std::string(e.what()).find("Reduce_Sum (side)"),
              std::string::npos)
      << e.what();
    EXPECT_NE(std::string(e.what()).find("does not lead to the network output"),
              std::string::npos);
  }
}

TEST(NeuralNetPlainTest, InitialisationChecksFilesAndWeights)
{
  const std::string onnx = nnDataPath("onnx/mlp_opset13.onnx");
  const std::string arch = nnDataPath("nn_json/sequential.json");
  const std::string h5 = nnDataPath("nn_json/sequential.h5");
  struct Case
  {
    std::vector<std::string> files;
    bool random;
    std::string error; // empty: succeeds
  };
  // The upper-case MLP.ONNX fails even though it is an ONNX file, so the extension check is case
  // sensitive; a lone JSON architecture loads only together with random weights.
  const std::vector<Case> cases = {
    {{}, false, "takes at least one file/stream, none were given"},
    {{h5, arch, onnx}, false,
     "takes no more than two files/streams, 3 were given"},
    {{h5, arch}, true, "cannot initialize random weights"},
    {{arch}, false, "supported only while initializing random weights"},
    {{nnDataPath("onnx/MLP.ONNX")}, false,
     "Extension must either be .json or .onnx"},
    {{nnDataPath("onnx/missing.onnx")}, false, "Failed to open file"},
    {{nnDataPath("onnx/garbage.onnx")}, false,
     "Neural network architecture initialization from ONNX failed: "},
    {{nnDataPath("nn_json/relu_dense.json")}, true,
     "Neural network architecture initialization from JSON failed: "},
    {{arch}, true, ""},
    {{onnx}, true, ""},
  };
  for (const Case& c : cases) {
    PlainModelHyperParams hp;
    hp.initRandomWeights = c.random;
    // Random weights are drawn from [2, 3), a range the loop below can tell apart from the loaded
    // weights.
    hp.minRandValue = 2;
    hp.maxRandValue = 3;
    NeuralNetPlain nn;
    const std::string label = c.files.empty() ? "none" : c.files.back();
    // Only the successful single-file cases take this branch; every case expecting an error goes
    // through the try below.
    if (c.error.empty() && c.files.size() == 1) {
      nn.initFromFiles(hp, c.files);
      // Random weights replace whatever the file held.
      for (int i = 0; i < nn.getTensorCircuit().getNumNodes(); ++i)
        for (const DoubleTensor& w :
             nn.getTensorCircuit().getNode(i).getPlainWeights())
          for (double v : w.getFlattened(false))
            ASSERT_TRUE(v >= 2 && v < 3) << label;
      continue;
    }
    try {
      nn.initFromFiles(hp, c.files);
      FAIL() << label << " was accepted";
    } catch (const std::exception& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.error), std::string::npos) << what;
    }
    // A refused initialisation leaves the network uninitialised.
    EXPECT_FALSE(nn.isInitialized()) << label;
  }

  // The two-file extension check compares the sorted names, so a pair that
  // sorts into the wrong kinds is refused; the same check holds for streams.
  NeuralNetPlain nn;
  // A single stream must be .json or .onnx; a lone .h5 weights file is refused.
  EXPECT_THROW(nn.init(PlainModelHyperParams(), {openStream(h5)},
                       {"weights.h5"}),
               std::runtime_error);
  // A JSON reader failure keeps the reader's exception nested.
  PlainModelHyperParams random;
  random.initRandomWeights = true;
  try {
    nn.initFromFiles(random, {nnDataPath("nn_json/relu_dense.json")});
    FAIL();
  } catch (const std::runtime_error& e) {
    // rethrow_if_nested throws only when a nested exception is held, so this expectation proves
    // the reader's exception was kept.
    EXPECT_THROW(std::rethrow_if_nested(e), std::exception);
  }
  // After the failures the network still initialises.
  nn.initFromFiles(PlainModelHyperParams(), {onnx});
  EXPECT_TRUE(nn.isInitialized());
  EXPECT_EQ(nn.getClassName(), "NeuralNetPlain");
}

TEST(NeuralNetPlainTest, InputMetadataAndWeightComparison)
{
  const std::string cnn = nnDataPath("onnx/cnn_opset13.onnx");
  PlainModelHyperParams hp;
  NeuralNetPlain nn;
  nn.initFromFiles(hp, {cnn});
  auto meta = nn.getInputsPlainTensorMetadata();
  ASSERT_EQ(meta.size(), 1u);
  // -1 stands for the batch dimension, followed by 2 channels of 6x6.
  EXPECT_EQ(meta[0].getShape(), (std::vector<int>{-1, 2, 6, 6}));
  EXPECT_EQ(meta[0].getBatchDim(), std::optional<int>(0));
  EXPECT_EQ(nn.getInputsBatchDim(), std::optional<int>(0));

  hp.trainable = true;
  NeuralNetPlain trainable;
  trainable.initFromFiles(hp, {cnn});
  meta = trainable.getInputsPlainTensorMetadata();
  // A trainable network gains a second input, the labels, with 4 values per sample.
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[1].getShape(), (std::vector<int>{-1, 4}));

  // Against itself every diff is 0; other weights fail the tolerance; a
  // network of another size fails before any weight is compared.
  testing::internal::CaptureStdout();
  // Passing true prints each diff; the same file loaded twice gives 0 for every one of the 4
  // weight tensors.
  nn.compareWeights(trainable, true, 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("weight tensor #0 diff: 0"), std::string::npos);
  EXPECT_NE(printed.find("Average mse for 4 weight tensors: 0"),
            std::string::npos)
    << printed;
  PlainModelHyperParams random;
  random.initRandomWeights = true;
  NeuralNetPlain other;
  other.initFromFiles(random, {cnn});
  // Random weights cannot meet a 1e-6 tolerance.
  EXPECT_ANY_THROW(nn.compareWeights(other, false, 1e-6));
  NeuralNetPlain mlp;
  mlp.initFromFiles(PlainModelHyperParams(),
                    {nnDataPath("onnx/mlp_opset13.onnx")});
  // Networks of different size fail an assertion, an assert_error rather than a runtime_error.
  EXPECT_THROW(nn.compareWeights(mlp, false, 1), assert_error);

  // Attention heads come from a reshape to three dimensions only.
  auto headsError = [](const NeuralNetPlain& net) -> std::string {
    try {
      net.getNumTransformerAttentionHeads();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  // rfind with position 0 tests that the message starts with the text.
  EXPECT_EQ(headsError(mlp).rfind("Failed to find the reshape node", 0), 0u);
  NeuralNetPlain view;
  view.initFromFiles(PlainModelHyperParams(),
                     {nnDataPath("onnx/view_opset13.onnx")});
  // The view model reshapes to [batch, 8], of order 2, where order 3 is required.
  EXPECT_EQ(headsError(view).rfind("Expecting reshape to shapes of order 3. "
                                   "Got shape [batch,8]",
                                   0),
            0u)
    << headsError(view);
}

} // namespace
} // namespace tilecrypt
