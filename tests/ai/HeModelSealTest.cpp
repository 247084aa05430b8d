// The reference model end to end on the SEAL CKKS backend: encoded for a
// profile, inputs encrypted batch by batch through the model I/O encoder,
// predictions within 1e-4 of the plain model, also after the model, the
// encoder and the context were saved and loaded.
#include <gtest/gtest.h>

#include <sstream>

#include "RefModelFixtures.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "hebase/HeContext.h"
#include "math/EncryptedData.h"

using namespace tilecrypt;
using namespace tilecrypt::reftest;

namespace {

/// Encrypts the samples through the encoder, predicts and decrypts.
std::shared_ptr<const DoubleTensor> runThrough(const HeModel& model,
                                               const ModelIoEncoder& io,
                                               const DoubleTensor& x)
{
  const HeContext& he = model.getHeContext();
  EncryptedData in(he), out(he);
  io.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
  model.predict(out, in);
  return io.decryptDecodeOutput(out);
}

} // namespace

TEST(HeModelSealTest, ReferenceModelPredictsAsThePlainModel)
{
  SealCkksContext& he = sealContext();
  const auto plain = plainModel();
  const auto x = samples(20);
  const auto expected = plain->predict({x}).at(0);
  for (const std::string& modeName :
       {ReferenceHeModel::BATCH_FIRST, ReferenceHeModel::BATCH_LAST})
    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(modeName + (encrypted ? " encrypted" : " encoded"));
      ReferenceHeModel model(he);
      const HeProfile prof = profileOf("SEAL_CKKS", modeName, encrypted);
      if (encrypted)
        model.encodeEncrypt(*plain, prof);
      else
        model.encode(*plain, prof);
      const ModelIoEncoder io = model.createModelIoEncoder();
      EncryptedData in(he);
      io.encodeEncrypt(in, {x});
      EXPECT_EQ(in.getNumBatches(), 2u); // 16 and 4 samples
      const auto got = runThrough(model, io, *x);
      EXPECT_LT(maxDiff(*got, *expected), 1e-4);
    }
}

TEST(HeModelSealTest, SavedModelEncoderAndContextPredictAfterLoading)
{
  SealCkksContext& he = sealContext();
  const auto plain = plainModel();
  const auto x = samples(20, 7);
  const auto expected = plain->predict({x}).at(0);
  ReferenceHeModel model(he);
  model.encodeEncrypt(*plain,
                      profileOf("SEAL_CKKS", ReferenceHeModel::BATCH_FIRST, true));
  std::stringstream modelForm, ioForm, contextForm, keyForm;
  model.save(modelForm);
  model.createModelIoEncoder().save(ioForm);
  he.save(contextForm);
  he.saveSecretKey(keyForm, false);

  // An insecure test context: loaded with the minimum level lowered.
  std::shared_ptr<HeContext> loadedHe = loadHeContext(contextForm, 0);
  loadedHe->loadSecretKey(keyForm, false);
  const std::shared_ptr<HeModel> loaded = loadHeModel(*loadedHe, modelForm);
  const std::shared_ptr<ModelIoEncoder> io = loadIoEncoder(*loadedHe, ioForm);
  EXPECT_TRUE(loaded->isInitialized());
  EXPECT_EQ(loaded->getClassNameImpl(), "ReferenceModel");
  EXPECT_LT(maxDiff(*runThrough(*loaded, *io, *x), *expected), 1e-4);
}
