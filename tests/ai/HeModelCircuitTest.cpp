// Circuit mode of encrypted models: recorded once, optimised, scheduled and
// run by the circuit runner; the cached circuit file and its origin check.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "AiTestUtils.h"
#include "HookModels.h"
#include "RefModelFixtures.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "circuit/Circuit.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/EncryptedBatch.h"
#include "math/TTEncoder.h"
#include "math/EncryptedData.h"

using namespace tilecrypt;
using namespace tilecrypt::reftest;
using namespace tilecrypt::hooktest;

namespace {

// Builds the batch-first reference profile through profileOf with both trailing flags set. It adds
// the scheduling strategy under test and a runner with two threads.
HeProfile circuitProfile(const std::string& contextName,
                         const std::string& strategy)
{
  HeProfile p =
    profileOf(contextName, ReferenceHeModel::BATCH_FIRST, true, true);
  p.circuitSchedulingStrategy = strategy;
  p.circuitNumThreads = 2;
  return p;
}

/// Predicts batch by batch (a circuit runs one batch at a time) and joins
/// the outputs through the encoder.
std::shared_ptr<const DoubleTensor> predictByBatches(const HeModel& model,
                                                     const ModelIoEncoder& io,
                                                     const DoubleTensor& x)
{
  // The encoder may split the samples into several batches. Each batch is predicted on its own and
  // appended to out in order, so decryptDecodeOutput sees the same split that encodeEncrypt made.
  const HeContext& he = model.getHeContext();
  EncryptedData in(he), out(he);
  io.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
  for (uint64_t b = 0; b < in.getNumBatches(); ++b) {
    EncryptedBatch res(he);
    model.predict(res, in.getBatch(b));
    out.addBatch(res);
  }
  return io.decryptDecodeOutput(out);
}

/// Sets the cached-circuit flags for its lifetime, in a directory of its own.
class CachedCircuitFlags
{
public:
  // saved is declared after dir, so the flags are copied after the directory exists and before
  // cachedCircuitFile is pointed into it.
  CachedCircuitFlags() : dir(FileUtils::createUniqueTempDir()), saved(flags())
  {
    flags().cachedCircuitFile = dir + "/cached_circuit.bin";
  }
  // Restores the whole flag set and deletes the directory, including any circuit file in it. Later
  // tests then neither load a stale circuit nor keep the save and load switches.
  ~CachedCircuitFlags()
  {
    flags() = saved;
    std::filesystem::remove_all(dir);
  }
  static InternalFlags& flags() { return tilecryptInternalFlags(); }
  // Test usage shows save writing the recorded circuit to the file and load reading it back
  // instead of recording again.
  void set(bool save, bool load)
  {
    flags().saveCircuitToFile = save;
    flags().loadCircuitFromFile = load;
  }

  const std::string dir;

private:
  const InternalFlags saved;
};

} // namespace

TEST(HeModelCircuitTest, ReferenceModelOnSealBySchedulingStrategy)
{
  SealCkksContext& he = sealContext();
  const auto plain = plainModel();
  const auto x = samples(20, 3);
  const auto expected = plain->predict({x}).at(0);
  for (const std::string& strategy :
       {"", "dev_pres", "gpu_mem", "emb"}) {
    SCOPED_TRACE("strategy '" + strategy + "'");
    ReferenceHeModel model(he);
    model.encodeEncrypt(*plain, circuitProfile("SEAL_CKKS", strategy));
    // A model in circuit mode does not report itself as initialized. It still holds a recorded
    // circuit with at least one node.
    EXPECT_FALSE(model.isInitialized());
    EXPECT_GT(model.getCircuit().getNumNodes(), 0);
    // rfind with position 0 matches only a prefix, so the memory estimate must fail with this
    // exact opening.
    EXPECT_EQ(errorOf([&] { model.getEstimatedModelMemoryUsageBytes(); })
                .rfind("An operation not yet supported when applying circuit "
                       "optimization was invoked for ReferenceModel",
                       0),
              0u);
    const ModelIoEncoder io = model.createModelIoEncoder();
    EXPECT_LT(maxDiff(*predictByBatches(model, io, *x), *expected), 1e-4);
    // The save and load round trip runs only for the default, empty strategy.
    if (!strategy.empty())
      continue;
    // Saved and loaded with its context: the circuit is not recorded again.
    std::stringstream modelForm, ioForm, contextForm, keyForm;
    model.save(modelForm);
    io.save(ioForm);
    he.save(contextForm);
    he.saveSecretKey(keyForm, false);
    // An insecure test context: loaded with the minimum level lowered.
    std::shared_ptr<HeContext> loadedHe = loadHeContext(contextForm, 0);
    loadedHe->loadSecretKey(keyForm, false);
    const auto loaded = loadHeModel(*loadedHe, modelForm);
    const auto loadedIo = loadIoEncoder(*loadedHe, ioForm);
    // The loaded model is still in circuit mode, and it predicts as closely as the saved one.
    EXPECT_TRUE(loaded->getIsCircuitOptimization());
    EXPECT_LT(maxDiff(*predictByBatches(*loaded, *loadedIo, *x), *expected),
              1e-4);
  }
  // "heft" and "mtiles_on_cpu" are chosen, though they cannot run here (the
  // first needs measured costs, which a ring this small lacks; the second a
  // GPU worker); strategies are compared exactly.
  for (const std::string& strategy : {"heft", "mtiles_on_cpu"}) {
    ReferenceHeModel chosen(he);
    const std::string chosenErr = errorOf([&] {
      chosen.encodeEncrypt(*plain, circuitProfile("SEAL_CKKS", strategy));
    });
    // Only an "unrecognized" refusal fails here. Other errors from these strategies are accepted.
    EXPECT_EQ(chosenErr.find("unrecognized"), std::string::npos) << chosenErr;
  }
  ReferenceHeModel heft(he);
  // Strategy names are matched by case: "heft" is recognized above, while "HEFT" is refused, with
  // the given name quoted.
  const std::string err = errorOf(
    [&] { heft.encodeEncrypt(*plain, circuitProfile("SEAL_CKKS", "HEFT")); });
  EXPECT_EQ(err, "Initializing ReferenceModel with circuit optimization "
                 "failed: HeModel::initCircuit - unrecognized circuit "
                 "scheduling strategy. Given strategy: HEFT");
}

TEST(HeModelCircuitTest, CircuitModeRefusals)
{
  MockupContext& he = mockupContext();
  // Two inputs.
  auto plain = std::make_shared<HookPlainModel>(std::vector<int>{-1, 3}, 2);
  plain->initHyper(PlainModelHyperParams());
  HeProfile prof = HeProfile::createForTest(requirement(), TTShape({16, 32}),
                                            "m", 0, true, true, NONE, false,
                                            "Mockup_Mockup");
  HookModel two(he);
  // The hook plain model has two inputs, and circuit mode accepts only one.
  EXPECT_EQ(errorOf([&] { two.encodeEncrypt(*plain, prof); }),
            "Initializing HookModel with circuit optimization failed: Circuit "
            "optimization is currently only supported for a model with a "
            "single input for predict");
  // After the refusal the model holds no input metadata, which shows it went back to the
  // constructed state.
  EXPECT_FALSE(two.getInputsHeTensorMetadata().size() > 0);

  // More samples than one batch tile.
  ReferenceHeModel m(he);
  m.encodeEncrypt(*plainModel(), circuitProfile("Mockup_Mockup", "dev_pres"));
  const ModelIoEncoder io = m.createModelIoEncoder();
  EncryptedData in(he), out(he);
  // Twenty samples make more than one batch of 16, and a circuit runs a single batch only.
  io.encodeEncrypt(in, {samples(20)});
  EXPECT_EQ(errorOf([&] { m.predict(out, in); }),
            "Predict with circuit optimization can be done with a single batch "
            "only");
  auto wide = std::make_shared<CTileTensor>(he);
  const TTShape shape = io.getInputsHeTensorMetadata().at(0).ttShape;
  // The encoder is bypassed: 20 rows are encrypted straight into the input tile shape. The result
  // is one tensor with more elements than the batch size, and predict refuses it.
  TTEncoder(he).encodeEncrypt(
    *wide, shape, DoubleTensor(std::vector<int>{20, F, 1, 1}),
    io.getInputChainIndexes().at(0));
  const std::string err =
    errorOf([&] { m.predict(HeModel::CTensors{wide}); });
  EXPECT_NE(err.find("Circuit optimization can be used only with number of "
                     "elements not exceeding the batch size"),
            std::string::npos)
    << err;
}

TEST(HeModelCircuitTest, CachedCircuitIsReusedOnlyForItsOwnModel)
{
  MockupContext& he = mockupContext();
  // The guard is declared before the models, so the flags and the directory are restored only
  // after the models are gone.
  CachedCircuitFlags guard;
  const auto plain = plainModel();
  const HeProfile prof = circuitProfile("Mockup_Mockup", "");
  const auto x = samples(16, 9);
  const auto expected = plain->predict({x}).at(0);

  // Saving alone records the circuit and writes the file. The file must carry no permissions for
  // group or others.
  guard.set(true, false);
  ReferenceHeModel first(he);
  first.encodeEncrypt(*plain, prof);
  ASSERT_TRUE(std::filesystem::exists(guard.dir + "/cached_circuit.bin"));
  EXPECT_EQ(std::filesystem::status(guard.dir + "/cached_circuit.bin")
                .permissions() &
              (std::filesystem::perms::group_all |
               std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  // Loading alone reuses the file. The reused circuit has the same node count as the recorded one
  // and predicts within 1e-6.
  guard.set(false, true);
  ReferenceHeModel reused(he);
  reused.encodeEncrypt(*plain, prof);
  EXPECT_EQ(reused.getCircuit().getNumNodes(), first.getCircuit().getNumNodes());
  EXPECT_LT(maxDiff(*predictByBatches(reused, reused.createModelIoEncoder(), *x),
                    *expected),
            1e-6);

  // Another model's weights, another profile: refused, model constructed.
  auto other = std::make_shared<ReferencePlainModel>();
  // The other plain model differs from the original only in its first weight matrix. The other
  // profile differs only in its thread count.
  other->initWeights(PlainModelHyperParams(), spread({F, H}, 0.4, 11),
                     plain->getB1(), plain->getW2(), plain->getB2());
  HeProfile otherProfile = prof;
  otherProfile.circuitNumThreads = 3;
  struct Case
  {
    std::shared_ptr<ReferencePlainModel> plain;
    HeProfile profile;
    std::string what;
  };
  for (const Case& c : {Case{other, prof, "model parameters"},
                        Case{plain, otherProfile, "HE profile"}}) {
    SCOPED_TRACE(c.what);
    ReferenceHeModel refused(he);
    const std::string err =
      errorOf([&] { refused.encodeEncrypt(*c.plain, c.profile); });
    // Each mismatch is refused with a message naming what differs. The refused model stays
    // constructed, so getProfile reports it as not initialized.
    EXPECT_NE(err.find("was recorded for another model: its " + c.what +
                       " differs"),
              std::string::npos)
      << err;
    EXPECT_EQ(errorOf([&] { refused.getProfile(); })
                .rfind("ReferenceModel has not been initialized yet", 0),
              0u);
  }
}
