// Training of the encrypted network in transformer mode on the mockup
// context against the plain training, and the tagging of large activation
// groups in transformer circuits.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "HeLayerTestUtils.h"
#include "ai/ModelIoEncoder.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/TransformerCircuitSemantics.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "hebase/utils/InternalFlags.h"
#include "math/EncryptedData.h"

using namespace tilecrypt;

namespace {

/// Restores the split-dimensions flag of the transformer mapping.
struct SplitDimsOff
{
  bool saved = tilecryptInternalFlags().transformerUseSplitDims;
  SplitDimsOff() { tilecryptInternalFlags().transformerUseSplitDims = false; }
  ~SplitDimsOff() { tilecryptInternalFlags().transformerUseSplitDims = saved; }
};

/// Input (b, 3, 4) -> times a trainable constant (4) -> mean over the last
/// axis: three outputs per sample.
std::shared_ptr<NeuralNetPlain> smallTransformer(int batch, double lr)
{
  TensorCircuit arch{TensorCircuitConfig()};
  auto in = arch.addNode(INPUT_NODE, {});
  in->inputShapes.push_back(NnDataShape({0, 3, 4}, true, false));
  auto mul = arch.addNode(MUL_UNARY_NODE, {in});
  mul->setPlainWeightShape(0, {4});
  auto sum = std::dynamic_pointer_cast<ReduceNode>(
    arch.addNode(REDUCE_MEAN_NODE, {mul}));
  sum->axis = 2;
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.initRandomWeights = true;
  hp.modelSubclass = "bert";
  hp.fitHyperParams.fitBatchSize = batch;
  hp.fitHyperParams.learningRate = lr;
  hp.fitHyperParams.numberOfEpochs = 1;
  auto nn = std::make_shared<NeuralNetPlain>();
  nn->initFromArch(hp, arch);
  return nn;
}

/// A chain input -> n activations -> sum; with a side exit from the
/// second-to-last activation when leaky.
TensorCircuit activationChain(int n, bool leaky)
{
  TensorCircuit arch{TensorCircuitConfig()};
  auto in = arch.addNode(INPUT_NODE, {});
  in->inputShapes.push_back(NnDataShape({0, 3, 4}, true, false));
  std::shared_ptr<TcNode> last = in;
  std::shared_ptr<TcNode> beforeLast;
  for (int i = 0; i < n; ++i) {
    beforeLast = last;
    last = arch.addNode(POLY_NODE, {last});
    std::dynamic_pointer_cast<PolyNode>(last)->activationType =
      PolyNode::polyActivation;
    std::dynamic_pointer_cast<PolyNode>(last)->coeffs = {0, 1, 0.5};
  }
  auto sum =
    std::dynamic_pointer_cast<ReduceNode>(arch.addNode(REDUCE_SUM_NODE, {last}));
  sum->axis = 2;
  if (leaky) {
    auto side = std::dynamic_pointer_cast<ReduceNode>(
      arch.addNode(REDUCE_SUM_NODE, {beforeLast}));
    side->axis = 2;
    arch.addNode(ADD_BINARY_NODE, {sum, side});
  }
  PlainModelHyperParams hp;
  hp.initRandomWeights = true;
  NeuralNetPlain nn;
  nn.initFromArch(hp, arch);
  return nn.getTensorCircuit();
}

} // namespace

TEST(NeuralNetFitTest, OneFitBatchGivesThePlainTrainingsWeights)
{
  SplitDimsOff flag;
  const int batch = 4;
  auto plain = smallTransformer(batch, 0.05);
  std::mt19937 rng(3);
  const DoubleTensor x = randomTensor({batch, 3, 4}, rng);
  const DoubleTensor y = randomTensor({batch, 3}, rng);

  // Training refreshes the weights by bootstrapping.
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 10, 40, 10);
  req.bootstrappable = true;
  BootstrapConfig bs;
  bs.targetChainIndex = 7;
  bs.minChainIndexForBootstrapping = 3;
  req.bootstrapConfig = bs;
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  HeProfile prof = HeProfile::createForTest(req, TTShape({4, 4, 4}),
                                            ModelMode::TRANSFORMER_MODE, 2,
                                            true, false, NONE, false,
                                            "Mockup_Mockup");
  prof.fitMode = true;
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, prof);
  ASSERT_TRUE(net.isInitialized());

  // The same weights in plain: the network decrypted before training.
  auto twin = std::dynamic_pointer_cast<NeuralNetPlain>(net.decryptDecode());
  ASSERT_NE(twin, nullptr);
  twin->setSaveLayersOutputs(true);
  twin->fit({std::make_shared<const DoubleTensor>(x),
             std::make_shared<const DoubleTensor>(y)});
  twin->setSaveLayersOutputs(false);

  // Encrypted, with every layer compared against the plain twin's values.
  net.setExpectedForwardLayersOutputs(twin->getLayersOutputs());
  net.setExpectedBackwardLayersInGradients(twin->getLayersInGradients());
  net.setExpectedBackwardLayersWeightsGradients(
    twin->getLayersWeightsGradients());
  const ModelIoEncoder io = net.createModelIoEncoder();
  EncryptedData data(*he);
  io.encodeEncrypt(data, {std::make_shared<DoubleTensor>(x),
                          std::make_shared<DoubleTensor>(y)});
  net.fit(data);

  const auto trained = net.decryptDecode();
  EXPECT_NO_THROW(trained->compareWeights(*twin, false, 1e-6));
  // And the untrained weights differ from the trained ones.
  EXPECT_ANY_THROW(trained->compareWeights(*plain, false, 1e-6));
}

TEST(NeuralNetFitTest, LargeActivationGroupsAreTagged)
{
  // A group of 21 members with one clean exit is tagged; 20 members are too
  // few; a group whose second-to-last member also leaves is skipped.
  struct Case
  {
    int members;
    bool leaky;
    bool tagged;
    std::string line;
  };
  for (const Case& c :
       {Case{20, false, false,
             "Tensor circuit semantics tagged 0 groups. Skipped 0 groups\n"},
        Case{21, false, true,
             "Tensor circuit semantics tagged 1 groups, 21 members per group. "
             "Skipped 0 groups\n"},
        Case{21, true, false,
             "Tensor circuit semantics tagged 0 groups. Skipped 1 groups\n"}}) {
    TensorCircuit tc = activationChain(c.members, c.leaky);
    testing::internal::CaptureStdout();
    TransformerCircuitSemantics(tc, 1).run();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    const TcNode& root = tc.getNode(1);
    const TcNode& sink = tc.getNode(c.members);
    EXPECT_EQ(root.tags.count(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT),
              c.tagged ? 1u : 0u)
      << c.members << c.leaky;
    EXPECT_EQ(sink.tags.count(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END),
              c.tagged ? 1u : 0u)
      << c.members << c.leaky;
  }
}

TEST(NeuralNetFitTest, ActivationGroupsAndLayerNumbers)
{
  // Two activations of one tensor form one group with two roots; their sum
  // joins it.
  TensorCircuit arch{TensorCircuitConfig()};
  auto in = arch.addNode(INPUT_NODE, {});
  in->inputShapes.push_back(NnDataShape({0, 3, 4}, true, false));
  auto a = arch.addNode(POLY_NODE, {in});
  auto b = arch.addNode(POLY_NODE, {in});
  std::dynamic_pointer_cast<PolyNode>(a)->activationType =
    PolyNode::squareActivation;
  std::dynamic_pointer_cast<PolyNode>(b)->activationType =
    PolyNode::polyActivation;
  std::dynamic_pointer_cast<PolyNode>(b)->coeffs = {0, 1};
  auto sum = arch.addNode(ADD_BINARY_NODE, {a, b});
  PlainModelHyperParams hp;
  hp.initRandomWeights = true;
  NeuralNetPlain nn;
  nn.initFromArch(hp, arch);
  TensorCircuit tc = nn.getTensorCircuit();
  TransformerCircuitSemantics sem(tc, 0);
  sem.run();
  EXPECT_EQ(sem.getGroupOf(), (std::vector<int>{-1, 0, 0, 0}));

  EXPECT_EQ(TransformerCircuitSemantics::extractNumberFromLayerName(
              "encoder.layer.11.attention"),
            11);
  EXPECT_EQ(TransformerCircuitSemantics::extractNumberFromLayerName("h_3_mlp_12"),
            3);
  try {
    TransformerCircuitSemantics::extractNumberFromLayerName("dense");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot find number in layer name: dense");
  }
}
