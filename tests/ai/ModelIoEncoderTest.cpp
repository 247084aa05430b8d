// The model I/O encoder and its implementation on the mockup context.
#include <gtest/gtest.h>

#include <sstream>

#include "AiTestUtils.h"
#include "HookModels.h"
#include "RefModelFixtures.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;
using namespace tilecrypt::reftest;
using namespace tilecrypt::hooktest;

namespace {

/// A batch tile of 4: the system batch size.
const TTShape LAYOUT({4, 128});

/// A hook model over LAYOUT with numInputs inputs of shape [-1, 3].
std::shared_ptr<HookModel> hookModel(const HeContext& he,
                                     int numInputs = 1,
                                     int baseChainIndex = -1,
                                     double scale = 1.0)
{
  // Every input has shape [-1, 3] with batch dimension 0 (see HookPlainModel).
  auto plain = std::make_shared<HookPlainModel>(std::vector<int>{-1, 3},
                                                numInputs);
  plain->initHyper(PlainModelHyperParams());
  HeProfile prof = HeProfile::createForTest(
    HeConfigRequirement::insecure(512, he.getTopChainIndex(), 30, 10), LAYOUT,
    "m", 0, true, false, NONE, false, "Mockup_Mockup");
  // A negative baseChainIndex keeps the profile's own value.
  if (baseChainIndex >= 0)
    prof.baseChainIndex = baseChainIndex;
  auto m = std::make_shared<HookModel>(he);
  // scale must be set before encodeEncrypt, because HookModel::init copies it into the scale
  // factor of every input.
  m->scale = scale;
  m->encodeEncrypt(*plain, prof);
  return m;
}

std::shared_ptr<const DoubleTensor> tensor(int n, int seed = 1)
{
  // Builds an n-by-3 tensor of values, with seed choosing which values.
  return std::make_shared<DoubleTensor>(spread({n, 3}, 1.0, seed));
}

} // namespace

TEST(ModelIoEncoderTest, InputsAreCutIntoBatchesAndOutputsJoinedBack)
{
  MockupContext& he = mockupContext();
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    const auto m = hookModel(he, 2, -1, scale);
    const ModelIoEncoder io = m->createModelIoEncoder();
    const auto a = tensor(10, 1), b = tensor(10, 2);
    EncryptedData in(he), out(he);
    io.encodeEncrypt(in, {a, b});
    // Ten samples in batches of the batch tile size 4 make ceil(10 / 4) = 3 batches of 4, 4 and 2
    // samples.
    ASSERT_EQ(in.getNumBatches(), 3u);
    for (uint64_t i = 0; i < 3; ++i)
      EXPECT_EQ(in.getBatch(i).getItem(1)->getShape().getOriginalSizes(),
                (std::vector<int>{i < 2 ? 4 : 2, 3}));
    // The encrypted values carry the scale factor; decoding removes it.
    const auto raw = io.getImpl()->decryptDecodeBatch(in.getBatch(0));
    // The raw decoded batch still carries the scale factor: with scale 2 each value is twice its
    // input.
    EXPECT_NEAR(raw[0]->at(1, 2), scale * a->at(1, 2), 1e-9);
    m->predict(out, in);
    // The hook model passes inputs through, so joining the output batches gives back both
    // 10-sample inputs.
    const auto joined = io.decryptDecodeOutputs(out);
    ASSERT_EQ(joined.size(), 2u);
    EXPECT_LT(maxDiff(*joined[0], *a), 1e-9);
    EXPECT_LT(maxDiff(*joined[1], *b), 1e-9);
    const std::string err = errorOf([&] { io.decryptDecodeOutput(out); });
    EXPECT_EQ(err, "Decrypt decode of a single output failed: the decrypted "
                   "result contains2 outputs. Use decryptDecodeOutputs() "
                   "instead");
  }
  const auto m = hookModel(he, 2);
  const ModelIoEncoder io = m->createModelIoEncoder();
  EncryptedData in(he);
  // The number of given inputs is checked against the model's two inputs.
  EXPECT_EQ(errorOf([&] { io.encodeEncrypt(in, {tensor(10)}); }),
            "The model requires 2 input(s), 1 input(s) given");
  // Inputs of 10 and 9 samples are refused because every input must have the same number of batch
  // elements.
  EXPECT_EQ(errorOf([&] { io.encodeEncrypt(in, {tensor(10), tensor(9)}); })
              .rfind("HE model bad inputs: all inputs must have the same "
                     "number of elements along the batch dimension.",
                     0),
            0u);
  // Neither refused call added a batch to in.
  EXPECT_EQ(in.getNumBatches(), 0u);
  // Zero random batches leaves in empty. Two give two batches, each filled to the full batch size
  // 4.
  io.encodeEncryptRandomInputs(in, 0);
  EXPECT_EQ(in.getNumBatches(), 0u);
  io.encodeEncryptRandomInputs(in, 2);
  ASSERT_EQ(in.getNumBatches(), 2u);
  EXPECT_EQ(in.getBatch(1).getItem(0)->getShape().getOriginalSizes(),
            (std::vector<int>{4, 3}));
}

TEST(ModelIoEncoderTest, GivenInputShapes)
{
  // The expected shape carries trailing size-1 dimensions, and -1 in the batch dimension accepts
  // any size.
  const std::vector<int> expected = {-1, 3, 1, 1};
  struct Case
  {
    std::vector<int> given;
    bool accepted;
  };
  // A given shape may drop trailing size-1 dimensions or add more of them, as in {7, 3} and {7, 3,
  // 1, 1, 1}. A size that differs, such as 4 for 3 or 2 for 1, is refused.
  for (const Case& c : std::vector<Case>{{{7, 3}, true},
                                         {{7, 3, 1}, true},
                                         {{7, 3, 1, 1, 1}, true},
                                         {{7, 4}, false},
                                         {{7, 3, 2}, false}}) {
    SCOPED_TRACE(::testing::PrintToString(c.given));
    const std::string err = errorOf([&] {
      ModelIoEncoderImpl::validateGivenInputShape(c.given, expected, 0);
    });
    EXPECT_EQ(err.empty(), c.accepted) << err;
  }
  try {
    // Batch dimension 5 lies past the two dimensions of the expected shape, so an invalid_argument
    // naming it is thrown.
    ModelIoEncoderImpl::validateGivenInputShape({1, 2, 3, 4, 5, 6}, {1, 2}, 5);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Batch dimension 5", 0), 0u);
  }
}

TEST(ModelIoEncoderTest, DataPackingFollowsTheBatches)
{
  MockupContext& he = mockupContext();
  const auto m = hookModel(he, 2);
  // The packing for 10 samples follows the same three batches as encodeEncrypt.
  const DataPacking p = m->createModelIoEncoder().getDataPacking(10);
  ASSERT_EQ(p.getNumBatches(), 3u);
  ASSERT_EQ(p.getNumItems(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Each original input holds 10 * 3 = 30 slots.
    EXPECT_EQ(p.getNumSlotsInOrigTensor(i), 30);
    for (size_t b = 0; b < 3; ++b) {
      const TensorPacking& tp = p.at(i, b);
      // For example, in batch 2 (n = 2) element s = 1, f = 2 sits at index 1 + 2 * 2 = 5 and maps
      // to 8 + 1 + 20 = 29, the last of the 30 slots.
      const int n = b < 2 ? 4 : 2;
      EXPECT_EQ(tp.shape.getDim(0).getOriginalSize(), n);
      ASSERT_EQ(tp.packedToOrigTensorMapping.size(), size_t(n * 3));
      // Element (s, f) of batch b is sample 4b + s of the input, whose flat
      // position (first dimension fastest) is (4b + s) + 10 f.
      for (int s = 0; s < n; ++s)
        for (int f = 0; f < 3; ++f)
          EXPECT_EQ(tp.packedToOrigTensorMapping[s + n * f], static_cast<int>(4 * b) + s + 10 * f);
    }
  }
  p.validate();
}

TEST(ModelIoEncoderTest, GenericPackingInputsReachTheModelLayout)
{
  // A separate context whose top chain index is 9, so that the client tensor can be encoded at 9.
  MockupContext he;
  he.init(HeConfigRequirement::insecure(512, 9, 30, 10));
  const auto x = tensor(10);
  // The client's packing: another tile layout, at the generic-packing chain
  // index 9.
  auto client = std::make_shared<CTileTensor>(he);
  // The client uses tile shape {16, 32}, not the model's LAYOUT {4, 128}, so adjustment must
  // change the layout.
  TTEncoder(he).encodeEncrypt(*client, TTShape({16, 32}), *x, 9);
  for (int expected : {5, 8, 9}) {
    SCOPED_TRACE(expected);
    const auto m = hookModel(he, 1, expected);
    const ModelIoEncoder io = m->createModelIoEncoder();
    const auto aligned = io.alignGenericPackingInputsCi({client});
    // For base chain index 5 a new tensor at 6 is returned; for 8 and 9 the client tensor itself
    // comes back at 9.
    EXPECT_EQ(aligned[0]->getChainIndex(), expected == 5 ? 6 : 9);
    EXPECT_EQ(aligned[0].get() == client.get(), expected != 5);
    if (expected == 9)
      continue; // the layout change itself needs a chain index
    EncryptedData out(he);
    io.adjustGenericPackingInputs(out, {client});
    // The adjusted input is cut into the model's three batches of 4, 4 and 2 samples.
    ASSERT_EQ(out.getNumBatches(), 3u);
    EncryptedData res(he);
    m->predict(res, out);
    EXPECT_LT(maxDiff(*io.decryptDecodeOutput(res), *x), 1e-9);
    // Each adjusted batch ends at or below the model's base chain index.
    for (uint64_t b = 0; b < 3; ++b)
      EXPECT_LE(out.getBatch(b).getItem(0)->getChainIndex(), expected);
  }
}

TEST(ModelIoEncoderTest, SavedEncoderLoadsWithItsImplementation)
{
  MockupContext& he = mockupContext();
  // A scale of 2 makes the saved metadata differ from the default.
  const auto m = hookModel(he, 2, -1, 2.0);
  const ModelIoEncoder io = m->createModelIoEncoder();
  std::stringstream form;
  io.save(form);
  // loadIoEncoder restores the encoder together with its implementation, whose class name and
  // metadata are compared with the original below.
  const auto loaded = loadIoEncoder(he, form);
  const auto& a = *io.getImpl();
  const auto& b = *loaded->getImpl();
  EXPECT_EQ(b.getClassNameImpl(), "ModelIoEncoderImpl");
  EXPECT_EQ(b.isFitMode(), a.isFitMode());
  EXPECT_EQ(b.getFitBatchSize(), a.getFitBatchSize());
  EXPECT_EQ(b.getInputsHeTensorMetadata(), a.getInputsHeTensorMetadata());
  EXPECT_EQ(b.getOutputsHeTensorMetadata(), a.getOutputsHeTensorMetadata());
  EXPECT_EQ(b.getInputsPlainTensorMetadata(), a.getInputsPlainTensorMetadata());
  // A saved implementation is not an encoder.
  std::stringstream implForm;
  // Only the implementation is saved here, so loading it as an encoder fails with the type
  // message.
  a.save(implForm);
  EXPECT_EQ(errorOf([&] { loadIoEncoder(he, implForm); }),
            "Expected input to contain an object of type ModelIoEncoder. "
            "Instead found ModelIoEncoderImpl");
  // An encoder built from the context alone has no implementation, so its getters throw.
  ModelIoEncoder empty(he);
  EXPECT_NE(errorOf([&] { empty.getInputsHeTensorMetadata(); }), "");
}
