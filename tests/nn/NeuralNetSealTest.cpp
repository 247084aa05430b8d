// The torch fixtures encrypted on SEAL CKKS at N = 2^14: outputs within
// 1e-3 of torch's (relative to the largest output) with the same argmax, and
// every node's planned chain index equal to that of its output in the real
// run.
#include <gtest/gtest.h>

#include "NnTestUtils.h"
#include "ai/ModelIoEncoder.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/EncryptedData.h"

using namespace tilecrypt;

namespace {


// The context and every profile use this same requirement, so each profile matches the context it
// runs on.
HeConfigRequirement sealRequirement()
{
  return HeConfigRequirement(8192, 7, 30, 10, 128);
}

SealCkksContext& nnSeal()
{
  // Built on the first call, then reused by every later test in the process.
  static std::shared_ptr<SealCkksContext> he = [] {
    auto ctx = std::make_shared<SealCkksContext>();
    ctx->init(sealRequirement());
    return ctx;
  }();
  return *he;
}

// The tolerance is relative to the largest expected magnitude, floored at 1: a peak of 40 allows
// 0.04, while a peak of 0.2 still allows 1e-3.
void expectAgreesWithTorch(const DoubleTensor& got, const DoubleTensor& want)
{
  ASSERT_EQ(got.getShape(), want.getShape());
  const int rows = want.getShape().at(0);
  // Each row is taken as one sample's scores, for the argmax check below.
  const int cols = want.size() / rows;
  double peak = 1;
  for (int i = 0; i < want.size(); ++i)
    peak = std::max(peak, std::abs(want.data()[i]));
  for (int i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got.data()[i], want.data()[i], 1e-3 * peak) << "element " << i;
  for (int r = 0; r < rows; ++r) {
    int gotArg = 0, wantArg = 0;
    for (int c = 1; c < cols; ++c) {
      // Strict comparison, so a tie keeps the earlier index in both tensors.
      if (got.data()[r * cols + c] > got.data()[r * cols + gotArg])
        gotArg = c;
      if (want.data()[r * cols + c] > want.data()[r * cols + wantArg])
        wantArg = c;
    }
    EXPECT_EQ(gotArg, wantArg) << "sample " << r;
  }
}

} // namespace

TEST(NeuralNetSealTest, MlpAgreesWithTorchAndItsPlannedChainIndexes)
{
  const nlohmann::json& c = torchCase("mlp_opset13.onnx");
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromFiles(PlainModelHyperParams(),
                       {nnDataPath("onnx/mlp_opset13.onnx")});
  HeProfile prof =
    HeProfile::createForTest(sealRequirement(), TTShape({8, 1, 1024}),
                             "regular_3D", 2, true, false, NONE, false,
                             "SEAL_CKKS");
  NeuralNet net(nnSeal());
  net.encodeEncrypt(*plain, prof);

  const DoubleTensor x = tensorFromJson(c.at("input"));
  const ModelIoEncoder io = net.createModelIoEncoder();
  EncryptedData in(nnSeal()), out(nnSeal());
  io.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
  net.predict(out, in);
  expectAgreesWithTorch(*io.decryptDecodeOutput(out), tensorFromJson(c.at("output")));

  // Layer by layer: each output's chain index is the one planned.
  const TensorCircuit& tc = net.getTensorCircuit();
  auto cur = std::make_shared<CTileTensor>(*in.getFirstItem());
  // Set to the base chain index, as if just encrypted there, to compare with the planned input
  // index.
  cur->setChainIndex(net.getBaseChainIndex());
  EXPECT_EQ(cur->getChainIndex(),
            tc.getNode(tc.getInputNodeIndex()).outputMetadata.chainIndex);
  std::shared_ptr<const CTileTensor> prev = cur;
  // Node 0 is the input; each later layer is fed the previous layer's output, which assumes this
  // model is a single chain.
  for (int i = 1; i < tc.getNumNodes(); ++i) {
    auto next = std::make_shared<CTileTensor>(nnSeal());
    net.getLayers().at(i)->forwardWrapper({prev}, *next);
    EXPECT_EQ(next->getChainIndex(), tc.getNode(i).outputMetadata.chainIndex)
      << "node " << i;
    prev = next;
  }
}

TEST(NeuralNetSealTest, CnnAgreesWithTorch)
{
  // conv, square, average pooling, flatten, dense, 0.5x + 0.25x^2.
  const nlohmann::json& c = torchCase("cnn_opset13.onnx");
  auto plain = std::make_shared<NeuralNetPlain>();
  plain->initFromFiles(PlainModelHyperParams(),
                       {nnDataPath("onnx/cnn_opset13.onnx")});
  NeuralNet net(nnSeal());
  // The first mode offered is taken as the regular one.
  const ModelMode regular = net.getModelModes(*plain).front();
  HeProfile prof = HeProfile::createForTest(
    sealRequirement(), TTShape({4, 8, 8, 2, 16}), regular.name,
    *regular.inputsBatchDim, true, false, NONE, false, "SEAL_CKKS");
  net.encodeEncrypt(*plain, prof);
  const ModelIoEncoder io = net.createModelIoEncoder();
  EncryptedData in(nnSeal()), out(nnSeal());
  io.encodeEncrypt(in, {std::make_shared<DoubleTensor>(tensorFromJson(c.at("input")))});
  net.predict(out, in);
  expectAgreesWithTorch(*io.decryptDecodeOutput(out), tensorFromJson(c.at("output")));
}
