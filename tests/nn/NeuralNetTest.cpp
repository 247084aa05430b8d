// The encrypted neural network on the mockup context: layer construction,
// planning, chain-index alignment, inference against torch's outputs, save
// and load, the decrypted plain network, and the mended faults.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "HeLayerTestUtils.h"
#include "NnTestUtils.h"
#include "ai/ModelIoEncoder.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetBuilder.h"
#include "ai/nn/NeuralNetIoEncoderImpl.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/StepAlignChainIndexes.h"
#include "ai/nn/layers/he/ActivationLayer.h"
#include "ai/nn/layers/he/ConvolutionLayer.h"
#include "ai/nn/layers/he/FcLayer.h"
#include "ai/nn/layers/he/FlattenLayer.h"
#include "ai/nn/layers/he/InputLayer.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "ai/nn/layers/he/InterleavedFcLayer.h"
#include "ai/nn/layers/he/InterleavedMeanPoolingLayer.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"
#include "ai/tc/nodes/BatchNormNode.h"

using namespace tilecrypt;

namespace {


std::shared_ptr<NeuralNetPlain> readPlain(const std::string& file,
                                          PlainModelHyperParams hp = {})
{
  auto nn = std::make_shared<NeuralNetPlain>();
  nn->initFromFiles(hp, {nnDataPath("onnx/" + file)});
  return nn;
}

/// A dense network's profile: features on packed dimension 0, the batch on
/// packed dimension 2.
HeProfile mlpProfile(const HeConfigRequirement& req, int baseChainIndex = -1)
{
  const int slots = req.numSlots;
  HeProfile p = HeProfile::createForTest(req, TTShape({8, 1, slots / 8}),
                                         "regular_3D", 2, true, false, NONE,
                                         false, "Mockup_Mockup");
  if (baseChainIndex >= 0)
    p.baseChainIndex = baseChainIndex;
  return p;
}

/// Encrypts x through the model's encoder, predicts and decrypts.
DoubleTensor runEncrypted(const HeModel& model, const DoubleTensor& x)
{
  const HeContext& he = model.getHeContext();
  const ModelIoEncoder io = model.createModelIoEncoder();
  EncryptedData in(he), out(he);
  io.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
  model.predict(out, in);
  return *io.decryptDecodeOutput(out);
}

void expectRelClose(const DoubleTensor& got,
                    const DoubleTensor& expected,
                    double rel)
{
  ASSERT_EQ(got.getShape(), expected.getShape());
  double maxAbs = 1;
  for (int i = 0; i < expected.size(); ++i)
    maxAbs = std::max(maxAbs, std::abs(expected.data()[i]));
  for (int i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(got.data()[i], expected.data()[i], rel * maxAbs)
      << "element " << i;
}

std::shared_ptr<HeContext> mockup(int slots = 64, int depth = 10)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 10));
  return he;
}

/// Four random one-channel images of size x size, values in [0, 1].
std::shared_ptr<DoubleTensor> randomImages(int size)
{
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{4, 1, size, size});
  x->initRandom(0, 1, 1);
  return x;
}

/// A network whose mode and profile are set by hand, for the planning
/// helpers.
class PlannedNet : public NeuralNet
{
public:
  PlannedNet(const HeContext& he, const std::string& modeName, int tileOrder)
    : NeuralNet(he)
  {
    mode.name = modeName;
    mode.tileDims = tileOrder;
    markInit();
  }
};

/// A node of no known kind.
class UnknownNode : public TcNode
{
public:
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<UnknownNode>(*this);
  }
  NodeType getType() const override { return static_cast<NodeType>(1); }
  std::string getTypeAsString() const override { return "Unknown"; }
};

/// Input [b,c,h,w] -> conv k x k (stride s, no padding, f filters) -> square
/// -> average pooling 2x2 stride 2 -> flatten -> dense(units).
std::shared_ptr<NeuralNetPlain> convNet(int channels,
                                        int size,
                                        int k,
                                        int stride,
                                        int filters,
                                        int units,
                                        bool pool)
{
  TensorCircuit arch{TensorCircuitConfig()};
  auto in = arch.addNode(INPUT_NODE, {});
  in->inputShapes.push_back(
    NnDataShape({0, channels, size, size}, false, false));
  auto conv =
    std::dynamic_pointer_cast<ConvolutionNode>(arch.addNode(CONV_2D_NODE, {in}));
  conv->kernelRows = conv->kernelCols = k;
  conv->strideRows = conv->strideCols = stride;
  conv->numFilters = filters;
  std::shared_ptr<TcNode> last = arch.addNode(POLY_NODE, {conv});
  std::dynamic_pointer_cast<PolyNode>(last)->activationType =
    PolyNode::squareActivation;
  if (pool) {
    auto avg = std::dynamic_pointer_cast<Sliding2DNode>(
      arch.addNode(AVERAGE_POOLING_NODE, {last}));
    avg->kernelRows = avg->kernelCols = 2;
    avg->strideRows = avg->strideCols = 2;
    last = avg;
  }
  auto flat = arch.addNode(FLATTEN_NODE, {last});
  auto fc = std::dynamic_pointer_cast<FcNode>(
    arch.addNode(FULLY_CONNECTED_NODE, {flat}));
  fc->numUnits = units;
  PlainModelHyperParams hp;
  hp.initRandomWeights = true;
  auto nn = std::make_shared<NeuralNetPlain>();
  nn->initFromArch(hp, arch);
  return nn;
}

} // namespace

// ---- Layer construction -----------------------------------------------------

TEST(NeuralNetTest, LayersAreMadeByNodeKindAndMark)
{
  auto he = mockup();
  auto plain = convNet(1, 6, 3, 1, 2, 3, false);
  TensorCircuit tc = plain->getTensorCircuit();
  NeuralNetContext ctx;
  ctx.setTensorCircuit(&tc);
  const auto layers = NeuralNet::constructLayers(*he, ctx, tc);
  ASSERT_EQ(layers.size(), 5u);
  EXPECT_NE(std::dynamic_pointer_cast<InputLayer>(layers[0]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<ConvolutionLayer>(layers[1]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<ActivationLayer>(layers[2]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<FlattenLayer>(layers[3]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<FcLayer>(layers[4]), nullptr);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(layers[i]->getLayerIndex(), i);

  // Marked by the regular mode: the convolution and the dense node after
  // the flatten run interleaved.
  NeuralNetBuilder::markInterleavedNodes(tc, "regular_5D");
  EXPECT_NE(std::dynamic_pointer_cast<InterleavedConvolutionLayer>(
              NeuralNet::constructLayer(*he, ctx, tc.getNode(1), 1)),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<InterleavedFcLayer>(
              NeuralNet::constructLayer(*he, ctx, tc.getNode(4), 4)),
            nullptr);
  // Average pooling has only the interleaved layer, marked or not.
  auto pooled = convNet(1, 6, 3, 1, 2, 3, true);
  TensorCircuit ptc = pooled->getTensorCircuit();
  NeuralNetContext pctx;
  pctx.setTensorCircuit(&ptc);
  EXPECT_NE(std::dynamic_pointer_cast<InterleavedMeanPoolingLayer>(
              NeuralNet::constructLayer(*he, pctx, ptc.getNode(3), 3)),
            nullptr);

  UnknownNode unknown;
  try {
    NeuralNet::constructLayer(*he, ctx, unknown, 0);
    FAIL() << "a node of kind 1 got a layer";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown or unsupported layer type 1");
  }
}

// ---- Planning ---------------------------------------------------------------

TEST(NeuralNetTest, RequiredExternalSizes)
{
  auto he = mockup();
  // Internal stride: the input size over the tile size, up to a power of 2.
  struct Case
  {
    int size, tile, expected;
  };
  for (const Case& c : {Case{28, 8, 4}, Case{30, 8, 4}, Case{40, 8, 8}}) {
    auto plain = convNet(1, c.size, 3, 1, 2, 3, false);
    TensorCircuit tc = plain->getTensorCircuit();
    PlannedNet net(*he, "conv_internal_stride_4D", 4);
    NeuralNetBuilder b(net, tc, TTShape({1, c.tile, c.tile, 1}));
    EXPECT_EQ(b.calculateRequiredExternalSize("conv_internal_stride_4D", c.tile,
                                              true),
              c.expected)
      << c.size << "/" << c.tile;
  }
  // The plan: 24/8 starts at 3; the convolution keeps it; the pooling of
  // stride 2 finds 3 odd and grows it to 4.
  auto plain = convNet(1, 24, 3, 1, 2, 3, true);
  TensorCircuit tc = plain->getTensorCircuit();
  PlannedNet net(*he, "conv_inter_ext_size_plan_4D", 4);
  NeuralNetBuilder b(net, tc, TTShape({1, 8, 8, 1}));
  EXPECT_EQ(b.calculateRequiredExternalSizePlan(8, true), 4);
  EXPECT_EQ(b.calculateRequiredExternalSizePlan(8, false), 4);

  // One pixel per tile: a 6x6 image would need 8 external tiles, more than
  // its input can keep, and the profile leaves the network uninitialised
  // (the optimizer's rejection of a candidate) instead of failing inference;
  // a 4x4 image is planned.
  const HeConfigRequirement req = HeConfigRequirement::insecure(64, 10, 40, 10);
  for (int size : {6, 4}) {
    NeuralNet n(*he);
    n.encodeEncrypt(*convNet(1, size, 3, 2, 2, 3, false),
                    HeProfile::createForTest(
                      req, TTShape({1, 1, 1, 2, 32}),
                      "conv_internal_stride_flattening_5D", 4, true, false,
                      NONE, false, "Mockup_Mockup"));
    EXPECT_EQ(n.isInitialized(), size == 4) << size;
  }
}

TEST(NeuralNetTest, FlattenAndInterleaveMarks)
{
  // A 4-D flatten feeding only a dense node does not flatten and marks the
  // dense node; in image-to-column mode nothing is marked and a flatten fed
  // by anything but the convolution flattens.
  auto plain = convNet(1, 6, 3, 1, 2, 3, false);
  struct Case
  {
    std::string mode;
    bool convMarked, fcMarked, flattenFlattens;
  };
  for (const Case& c : {Case{"regular_5D", true, true, false},
                        Case{"conv_image_to_col", false, false, true}}) {
    TensorCircuit tc = plain->getTensorCircuit();
    NeuralNetBuilder::markInterleavedNodes(tc, c.mode);
    EXPECT_EQ(dynamic_cast<ConvolutionNode&>(tc.getNode(1)).interleaved,
              c.convMarked)
      << c.mode;
    EXPECT_EQ(dynamic_cast<FcNode&>(tc.getNode(4)).interleaved, c.fcMarked)
      << c.mode;
    EXPECT_EQ(
      NeuralNetBuilder::shouldPerformOrigTensorFlatteningByFlatten(tc, c.mode, 3),
      c.flattenFlattens)
      << c.mode;
  }
  // A flatten of a 2-D tensor always flattens; one fed by no convolution in
  // image-to-column mode too.
  auto mlp = readPlain("mlp_opset13.onnx");
  EXPECT_FALSE(NeuralNetBuilder::shouldPerformOrigTensorFlatteningByFlatten(
    mlp->getTensorCircuit(), "regular_3D", 1)); // not a flatten node
}

TEST(NeuralNetTest, PerFeatureScalesPropagationChoices)
{
  // Batch normalisation with plain parameters initiates per-feature scales:
  // followed by a convolution it pushes them forward; followed by a square
  // but fed by a convolution it pushes them back; with neither it applies
  // them itself.
  auto he = mockup();
  struct Case
  {
    bool convBefore, convAfter;
    PerFeatureScalesPropagation expected;
  };
  auto addConv = [](TensorCircuit& arch, const std::shared_ptr<TcNode>& from) {
    auto conv = std::dynamic_pointer_cast<ConvolutionNode>(
      arch.addNode(CONV_2D_NODE, {from}));
    conv->kernelRows = conv->kernelCols = 1;
    conv->strideRows = conv->strideCols = 1;
    conv->numFilters = 2;
    return conv;
  };
  for (const Case& c : {Case{false, true, FORWARD_PROPAGATION},
                        Case{true, false, BACKWARD_PROPAGATION},
                        Case{false, false, NO_PROPAGATION}}) {
    TensorCircuit arch{TensorCircuitConfig()};
    auto in = arch.addNode(INPUT_NODE, {});
    in->inputShapes.push_back(NnDataShape({0, 2, 4, 4}, false, false));
    std::shared_ptr<TcNode> last = in;
    if (c.convBefore)
      last = addConv(arch, last);
    auto bn = arch.addNode(BATCH_NORM_NODE, {last});
    std::dynamic_pointer_cast<BatchNormNode>(bn)->axis = 1;
    last = bn;
    if (c.convAfter)
      last = addConv(arch, last);
    std::dynamic_pointer_cast<PolyNode>(arch.addNode(POLY_NODE, {last}))
      ->activationType = PolyNode::squareActivation;
    PlainModelHyperParams hp;
    hp.initRandomWeights = true;
    hp.plainBatchNormInEncryptedNn = true;
    NeuralNetPlain plain;
    plain.initFromArch(hp, arch);
    TensorCircuit tc = plain.getTensorCircuit();
    NeuralNetBuilder::markInterleavedNodes(tc, "regular_5D");
    PlannedNet net(*he, "regular_5D", 5);
    NeuralNetBuilder b(net, tc, TTShape({2, 4, 4, 1, 1}));
    b.calcPerFeatureScalesPropagations();
    EXPECT_EQ(tc.getNode(bn->index).perFeatureScalesPropagation, c.expected)
      << c.convBefore << c.convAfter;
  }
}

TEST(NeuralNetTest, ModesOfAOneConvolutionNetwork)
{
  auto he = mockup();
  auto plain = convNet(1, 6, 3, 1, 2, 3, false);
  NeuralNet net(*he);
  const std::vector<ModelMode> modes = net.getModelModes(*plain);
  ASSERT_GE(modes.size(), 2u);
  EXPECT_EQ(modes.front().name.rfind("regular_", 0), 0u) << modes.front().name;
  EXPECT_EQ(modes.back().name, "conv_image_to_col");
  EXPECT_EQ(modes.back().tileDims, 3);

  PlainModelHyperParams hp;
  hp.modelSubclass = "bert";
  auto bert = readPlain("mlp_opset13.onnx", hp);
  const auto bertModes = net.getModelModes(*bert);
  ASSERT_EQ(bertModes.size(), 1u);
  EXPECT_EQ(bertModes[0].name, "transformer_3d");
  EXPECT_EQ(bertModes[0].tileDims, 3);
  hp.modelSubclass = "gpt";
  EXPECT_THROW(net.getModelModes(*readPlain("mlp_opset13.onnx", hp)),
               std::invalid_argument);
}

TEST(NeuralNetTest, RegularLayouts)
{
  // Channels last (b, h, w, c) on 4 packed dims; (b, f) on 2; 4-D on 3 fails.
  const TensorDimensionMapping img =
    NeuralNet::getRegularLayout(4, NnDataShape({0, 5, 6, 3}, true, false), true);
  EXPECT_EQ(img, layoutOf(4, {{0, 3}, {1, 1}, {2, 2}, {3, 0}}));
  EXPECT_EQ(NeuralNet::getRegularLayout(2, NnDataShape({0, 7}, true, false),
                                        true),
            layoutOf(2, {{0, 1}, {1, 0}}));
  try {
    NeuralNet::getRegularLayout(3, NnDataShape({0, 5, 6, 3}, true, false), true);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("into a tile with 3 dimensions"),
              std::string::npos);
  }
}

// ---- Inference --------------------------------------------------------------

TEST(NeuralNetTest, MlpAgreesWithTorchOnTheMockup)
{
  auto he = mockup();
  const nlohmann::json& c = torchCase("mlp_opset13.onnx");
  auto plain = readPlain("mlp_opset13.onnx");
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, mlpProfile(HeConfigRequirement::insecure(64, 10, 40, 10)));
  ASSERT_TRUE(net.isInitialized());
  EXPECT_EQ(net.getTensorCircuit()
              .getNode(net.getInputLayerIndex())
              .outputMetadata.chainIndex,
            net.getBaseChainIndex());
  // The plain weights are gone.
  EXPECT_TRUE(net.getTensorCircuit().hasFlags(
    {TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED}));
  expectRelClose(runEncrypted(net, tensorFromJson(c.at("input"))),
                 tensorFromJson(c.at("output")), 1e-9);
}

TEST(NeuralNetTest, CnnAgreesWithTorchOnTheMockup)
{
  // conv 3x3 (2 -> 3 maps, padding 1), square, average pooling 2x2, flatten,
  // dense 4, 0.5x + 0.25x^2 on 6x6 images, interleaved.
  const HeConfigRequirement req = HeConfigRequirement::insecure(512, 10, 40, 10);
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  const nlohmann::json& c = torchCase("cnn_opset13.onnx");
  auto plain = readPlain("cnn_opset13.onnx");
  NeuralNet net(*he);
  const std::vector<ModelMode> modes = net.getModelModes(*plain);
  ASSERT_FALSE(modes.empty());
  const ModelMode& regular = modes.front();
  ASSERT_EQ(regular.tileDims, 5) << regular.name;
  HeProfile prof = HeProfile::createForTest(req, TTShape({4, 8, 8, 2, 1}),
                                            regular.name,
                                            *regular.inputsBatchDim, true,
                                            false, NONE, false,
                                            "Mockup_Mockup");
  net.encodeEncrypt(*plain, prof);
  ASSERT_TRUE(net.isInitialized());
  expectRelClose(runEncrypted(net, tensorFromJson(c.at("input"))),
                 tensorFromJson(c.at("output")), 1e-9);
}

TEST(NeuralNetTest, CryptoNetsShapeAgreesWithTorchOnTheMockup)
{
  // conv 5x5 stride 2 (5 maps), square, dense 100, square, dense 10 on
  // 28x28 images.
  const nlohmann::json c = readJsonFile(nnDataPath("onnx/cryptonets.json"));
  auto plain = readPlain("cryptonets.onnx");
  const DoubleTensor x = tensorFromJson(c.at("input"));
  const DoubleTensor y = tensorFromJson(c.at("output"));
  expectRelClose(*plain->predict({std::make_shared<const DoubleTensor>(x)})[0],
                 y, 1e-9);
  const HeConfigRequirement req = HeConfigRequirement::insecure(1024, 10, 40, 10);
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  NeuralNet net(*he);
  const ModelMode regular = net.getModelModes(*plain).front();
  net.encodeEncrypt(*plain, HeProfile::createForTest(
                              req, TTShape({1, 8, 8, 4, 4}), regular.name,
                              *regular.inputsBatchDim, true, false, NONE,
                              false, "Mockup_Mockup"));
  expectRelClose(runEncrypted(net, x), y, 1e-9);
}

TEST(NeuralNetTest, ImageToColumnAgreesWithThePlainNetwork)
{
  // 8x8 images, convolutions without padding (2 maps), square, flatten,
  // dense 3: the columns of every window and map must come in the order the
  // plain network flattens [b, maps, h, w]. Both packings: windows in tiles,
  // and one pixel per tile for the whole batch.
  const HeConfigRequirement req = HeConfigRequirement::insecure(1024, 10, 40, 10);
  auto he = mockup(1024);
  const auto x = randomImages(8);
  for (const auto& [k, stride] : std::vector<std::pair<int, int>>{
         {3, 2}, {4, 2}, {3, 1}}) {
    auto plain = convNet(1, 8, k, stride, 2, 3, false);
    const DoubleTensor y = *plain->predict({x})[0];
    for (const TTShape& layout : {TTShape({16, 64, 1}), TTShape({1, 1, 1024})}) {
      SCOPED_TRACE(std::to_string(k) + "x" + std::to_string(k) + " stride " +
                   std::to_string(stride) + " tiles " +
                   std::to_string(layout.getDim(0).getTileSize()));
      NeuralNet net(*he);
      net.encodeEncrypt(*plain, HeProfile::createForTest(
                                  req, layout, "conv_image_to_col", 2, true,
                                  false, NONE, false, "Mockup_Mockup"));
      ASSERT_TRUE(net.isInitialized());
      expectRelClose(runEncrypted(net, *x), y, 1e-9);
    }
  }
}

TEST(NeuralNetTest, SaveLoadAndDecryptedWeights)
{
  auto he = mockup();
  const nlohmann::json& c = torchCase("mlp_opset13.onnx");
  const DoubleTensor x = tensorFromJson(c.at("input"));
  auto plain = readPlain("mlp_opset13.onnx");
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, mlpProfile(HeConfigRequirement::insecure(64, 10, 40, 10)));
  const DoubleTensor before = runEncrypted(net, x);

  std::stringstream form;
  net.save(form);
  const std::shared_ptr<HeModel> loaded = loadHeModel(*he, form);
  auto* loadedNet = dynamic_cast<NeuralNet*>(loaded.get());
  ASSERT_NE(loadedNet, nullptr);
  EXPECT_EQ(loadedNet->getInputLayerIndex(), net.getInputLayerIndex());
  EXPECT_EQ(loadedNet->getLeadingFirstLayerIndex(),
            net.getLeadingFirstLayerIndex());
  EXPECT_EQ(loadedNet->getLastLayerIndex(), net.getLastLayerIndex());
  EXPECT_EQ(loadedNet->getInputScale(), net.getInputScale());
  EXPECT_EQ(loadedNet->getOutputScale(), net.getOutputScale());
  // A loaded circuit reaches the network's configuration.
  EXPECT_NO_THROW(loadedNet->getTensorCircuit().getNeuralNetConfig());
  const DoubleTensor after = runEncrypted(*loadedNet, x);
  ASSERT_EQ(after.getShape(), before.getShape());
  for (int i = 0; i < before.size(); ++i)
    EXPECT_EQ(after.data()[i], before.data()[i]);

  // The decrypted network carries the original weights.
  const auto decrypted = loadedNet->decryptDecode();
  EXPECT_NO_THROW(decrypted->compareWeights(*plain, false, 1e-6));
  EXPECT_EQ(net.getPlainModel()->getClassName(), "NeuralNetPlain");
}

TEST(NeuralNetTest, DebugComparisonsWithThePlainNetwork)
{
  auto he = mockup();
  const nlohmann::json& c = torchCase("mlp_opset13.onnx");
  const DoubleTensor x = tensorFromJson(c.at("input"));
  auto plain = readPlain("mlp_opset13.onnx");
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, mlpProfile(HeConfigRequirement::insecure(64, 10, 40, 10)));
  // The expected outputs recorded by the plain network pass, and so does
  // the plain twin run on every layer's decrypted inputs.
  plain->setSaveLayersOutputs(true);
  plain->predict({std::make_shared<const DoubleTensor>(x)});
  plain->setSaveLayersOutputs(false);
  std::vector<DoubleTensor> expected = plain->getLayersOutputs();
  net.setExpectedForwardLayersOutputs(expected);
  EXPECT_NO_THROW(runEncrypted(net, x));
  net.setExpectedForwardLayersOutputs({});
  net.setPlainModelForDebug(plain);
  EXPECT_NO_THROW(runEncrypted(net, x));
  net.setExpectedForwardLayersOutputs(expected);
  net.setPlainModelForDebug(nullptr);
  // A perturbed expectation is too far.
  DoubleTensor& last = expected.at(net.getLastLayerIndex());
  last.data()[0] += 10;
  net.setExpectedForwardLayersOutputs(expected);
  try {
    runEncrypted(net, x);
    FAIL() << "a perturbed expectation passed";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                "The FHE output is too far from the expected output"),
              std::string::npos)
      << e.what();
  }
}

// ---- Chain-index alignment --------------------------------------------------

TEST(NeuralNetTest, PlannedChainIndexesAreThoseOfARealRun)
{
  // Without bootstrapping the plan is shifted to base 10; with automatic
  // bootstrapping (back to 7 from 3) nothing is shifted and the input is at
  // the base. Either way every node's chain index is that of its output.
  HeConfigRequirement plainReq = HeConfigRequirement::insecure(64, 12, 40, 10);
  HeConfigRequirement bootReq = HeConfigRequirement::insecure(64, 10, 40, 10);
  bootReq.bootstrappable = true;
  bootReq.automaticBootstrapping = true;
  BootstrapConfig bs;
  bs.targetChainIndex = 7;
  bs.minChainIndexForBootstrapping = 3;
  bootReq.bootstrapConfig = bs;
  for (const HeConfigRequirement& req : {plainReq, bootReq}) {
    SCOPED_TRACE(req.automaticBootstrapping ? "bootstrapping" : "plain");
    auto he = std::make_shared<MockupContext>();
    he->init(req);
    auto plain = readPlain("mlp_opset13.onnx");
    NeuralNet net(*he);
    HeProfile prof = mlpProfile(req, req.automaticBootstrapping ? -1 : 10);
    net.encodeEncrypt(*plain, prof);
    const TensorCircuit& tc = net.getTensorCircuit();
    const int base = net.getBaseChainIndex();
    if (!req.automaticBootstrapping) {
      EXPECT_EQ(base, 10);
    }
    EXPECT_EQ(tc.getNode(tc.getInputNodeIndex()).outputMetadata.chainIndex,
              base);
    // The input packed as the encoder packs it, encrypted at the base.
    const auto packed = net.getIoEncoderImpl()->preprocess(
      {std::make_shared<DoubleTensor>(
        tensorFromJson(torchCase("mlp_opset13.onnx").at("input")))},
      false);
    auto copy = std::make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(
      *copy, net.getInputsHeTensorMetadata().at(0).ttShape, *packed.at(0),
      base);
    std::shared_ptr<const CTileTensor> cur = copy;
    for (int i = 1; i < tc.getNumNodes(); ++i) {
      auto out = std::make_shared<CTileTensor>(*he);
      net.getLayers().at(i)->forwardWrapper({cur}, *out);
      EXPECT_EQ(out->getChainIndex(), tc.getNode(i).outputMetadata.chainIndex)
        << "node " << i;
      cur = out;
    }
  }
}

TEST(NeuralNetTest, ShiftingToTheBaseChainIndex)
{
  // input -> a -> b, simulated from chain index 100.
  auto chain = [](const std::shared_ptr<HeContext>& he, int input, int a, int b) {
    auto tc = std::make_shared<TensorCircuit>(TensorCircuitConfig());
    auto in = tc->addNode(INPUT_NODE, {});
    auto na = tc->addNode(REDUCE_SUM_NODE, {in});
    tc->addNode(REDUCE_SUM_NODE, {na});
    tc->setHeContext(*he);
    tc->getNode(0).outputMetadata.chainIndex = input;
    tc->getNode(1).outputMetadata.chainIndex = a;
    tc->getNode(2).outputMetadata.chainIndex = b;
    return tc;
  };
  auto he = mockup();
  auto tc = chain(he, 100, 95, 93);
  StepAlignChainIndexes::alignChainIndexesToBase(*tc, 10);
  EXPECT_EQ(tc->getNode(0).outputMetadata.chainIndex, 10);
  EXPECT_EQ(tc->getNode(1).outputMetadata.chainIndex, 5);
  EXPECT_EQ(tc->getNode(2).outputMetadata.chainIndex, 3);

  // Ending at 89 needs 11 chain indexes: refused before anything moves.
  tc = chain(he, 100, 95, 89);
  try {
    StepAlignChainIndexes::alignChainIndexesToBase(*tc, 10);
    FAIL() << "a network consuming too much was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Given NN expected to consume too much chain "
                           "index: 11 needed, 10 allowed");
  }
  EXPECT_EQ(tc->getNode(0).outputMetadata.chainIndex, 100);
  EXPECT_EQ(tc->getNode(2).outputMetadata.chainIndex, 89);

  // An input below the base.
  tc = chain(he, 5, 4, 3);
  try {
    StepAlignChainIndexes::alignChainIndexesToBase(*tc, 10);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("offset >= 0"), std::string::npos);
  }

  // With automatic bootstrapping the input is at the base already and
  // nothing moves.
  auto boot = makeLayerTestContext(false, true);
  tc = chain(boot, 10, 9, 7);
  StepAlignChainIndexes::alignChainIndexesToBase(*tc, 10);
  EXPECT_EQ(tc->getNode(2).outputMetadata.chainIndex, 7);
}

TEST(NeuralNetTest, OnlyTheLeadingNodeCreatesTheSimulatedInput)
{
  // The input feeds a reshape and an average pooling (added together). The
  // pooling leads, so the simulated input is made for it when it is
  // visited: placed first, the network plans and runs exactly; placed
  // after the reshape, the reshape is visited first and finds the input
  // still empty.
  const HeConfigRequirement req = HeConfigRequirement::insecure(64, 10, 40, 10);
  auto he = mockup(64);
  const auto x = randomImages(4);
  for (bool poolFirst : {true, false}) {
    SCOPED_TRACE(poolFirst ? "pooling first" : "reshape first");
    TensorCircuit arch{TensorCircuitConfig()};
    auto in = arch.addNode(INPUT_NODE, {});
    in->inputShapes.push_back(NnDataShape({0, 1, 4, 4}, false, false));
    std::shared_ptr<TcNode> reshape, pool;
    for (bool makePool : {poolFirst, !poolFirst}) {
      if (makePool) {
        auto p = std::dynamic_pointer_cast<Sliding2DNode>(
          arch.addNode(AVERAGE_POOLING_NODE, {in}));
        p->kernelRows = p->kernelCols = p->strideRows = p->strideCols = 1;
        pool = p;
      } else {
        auto r = std::dynamic_pointer_cast<ReshapeNode>(
          arch.addNode(RESHAPE_NODE, {in}));
        r->newShape = NnDataShape({0, 1, 4, 4}, false, false);
        reshape = r;
      }
    }
    arch.addNode(ADD_BINARY_NODE, {reshape, pool});
    PlainModelHyperParams hp;
    hp.initRandomWeights = true;
    NeuralNetPlain plain;
    plain.initFromArch(hp, arch);
    EXPECT_EQ(plain.getTensorCircuit().getLeadingFirstNodeIndex(), pool->index);
    NeuralNet net(*he);
    const HeProfile prof = HeProfile::createForTest(
      req, TTShape({1, 4, 4, 4}), "regular_4D", 3, true, false, NONE, false,
      "Mockup_Mockup");
    if (poolFirst) {
      net.encodeEncrypt(plain, prof);
      expectRelClose(runEncrypted(net, *x), *plain.predict({x})[0], 1e-9);
      continue;
    }
    try {
      net.encodeEncrypt(plain, prof);
      FAIL() << "the reshape was given an input";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("Reshape"), std::string::npos) << what;
      EXPECT_NE(what.find("has not been packed"), std::string::npos) << what;
    }
  }
}

TEST(NeuralNetTest, ProfileWithTooLowBaseIsRefusedBeforeEncryption)
{
  auto he = mockup(64, 12);
  auto plain = readPlain("mlp_opset13.onnx");
  NeuralNet net(*he);
  try {
    net.encodeEncrypt(*plain, mlpProfile(HeConfigRequirement::insecure(64, 12, 40, 10), 1));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                "Given NN expected to consume too much chain index: "),
              std::string::npos)
      << e.what();
  }
  EXPECT_FALSE(net.isInitialized());
}

// ---- Mended faults ------------------------------------------------------------

TEST(NeuralNetTest, LazyDirectoryKeepsForeignFiles)
{
  namespace fs = std::filesystem;
  const fs::path dir =
    fs::temp_directory_path() / ("nn_lazy_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "foreign.txt") << "keep me";
  std::ofstream(dir / "layer_id_9_weight_id_0") << "stale";
  auto he = mockup();
  auto plain = readPlain("mlp_opset13.onnx");
  HeProfile prof = mlpProfile(HeConfigRequirement::insecure(64, 10, 40, 10));
  prof.lazyMode = LAZY_LOADING;
  prof.lazyLoadDir = dir.string();
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, prof);
  EXPECT_TRUE(fs::exists(dir / "foreign.txt"));
  EXPECT_FALSE(fs::exists(dir / "layer_id_9_weight_id_0"));
  expectRelClose(
    runEncrypted(net, tensorFromJson(torchCase("mlp_opset13.onnx").at("input"))),
    tensorFromJson(torchCase("mlp_opset13.onnx").at("output")), 1e-9);
  fs::remove_all(dir);

  // A missing directory is created owner-only.
  NeuralNet net2(*he);
  net2.encodeEncrypt(*plain, prof);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove_all(dir);
}

/// A context with a single GPU: it refuses every other GPU device. Its
/// traits say it is not a mockup, so layers are spread over devices.
class OneGpuContext : public MockupContext
{
public:
  void setDefaultDevice(DeviceType type, int id, bool hybrid) override
  {
    if (type == DEVICE_GPU && id > 0)
      throw std::runtime_error("no GPU " + std::to_string(id) + " here");
    MockupContext::setDefaultDevice(type, id, hybrid);
  }
  /// Takes the traits as they are (a mockup would mark itself a mockup).
  void imitateTraits(const HeTraits& t) override
  {
    TrackingContext::imitateTraits(t);
  }
};

TEST(NeuralNetTest, DefaultDeviceIsRestoredWhenALayerFails)
{
  // The layers of the 4 nodes go to GPUs 0, 1, 2, 3: node 1's device is
  // refused after node 0 moved the default device to GPU 0. The context's
  // default device is the CPU again afterwards.
  const HeConfigRequirement req = HeConfigRequirement::insecure(64, 10, 40, 10);
  auto he = std::make_shared<OneGpuContext>();
  he->init(req);
  HeTraits traits = he->getTraits();
  traits.setIsMockup(false);
  he->imitateTraits(traits);
  auto plain = readPlain("mlp_opset13.onnx");
  HeProfile prof = mlpProfile(req);
  prof.circuitSchedulingStrategy = "gpu_mem";
  NeuralNet net(*he);
  try {
    net.encodeEncrypt(*plain, prof);
    FAIL() << "the refused device was not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no GPU 1 here"), std::string::npos)
      << e.what();
  }
  EXPECT_EQ(he->getDefaultDevice().first, DEVICE_CPU);
  EXPECT_EQ(he->getDefaultDevice().second, 0);
}

TEST(NeuralNetTest, TrainingRefusesADeadEndCircuit)
{
  TensorCircuit arch{TensorCircuitConfig()};
  auto in = arch.addNode(INPUT_NODE, {});
  in->inputShapes.push_back(NnDataShape({0, 3, 4}, true, false));
  auto side = arch.addNode(REDUCE_SUM_NODE, {in});
  side->name = "side";
  std::dynamic_pointer_cast<ReduceNode>(side)->axis = 2;
  std::dynamic_pointer_cast<ReduceNode>(arch.addNode(REDUCE_SUM_NODE, {in}))
    ->axis = 2;
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.initRandomWeights = true;
  NeuralNetPlain plain;
  plain.initFromArch(hp, arch);

  class FitNet : public NeuralNet
  {
  public:
    explicit FitNet(const HeContext& he) : NeuralNet(he)
    {
      mode.name = ModelMode::TRANSFORMER_MODE;
      mode.tileDims = 3;
      fitMode = true;
      markInit();
    }
  };
  auto he = mockup();
  FitNet net(*he);
  try {
    net.init(plain, mlpProfile(HeConfigRequirement::insecure(64, 10, 40, 10)), {});
    FAIL() << "a dead-end circuit was accepted for training";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("does not lead to the network output"),
              std::string::npos)
      << e.what();
  }
}
