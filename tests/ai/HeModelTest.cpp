// The encrypted-model road on the mockup context (and the SEAL backend where
// the context checks need a real one): state, encoding checks, predict and
// fit preparation, model files.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "AiTestUtils.h"
#include "HookModels.h"
#include "RefModelFixtures.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"

using namespace tilecrypt;
using namespace tilecrypt::reftest;
using namespace tilecrypt::hooktest;

namespace {

// Shared by hookProfile and hookInput, so inputs built here have the tile layout that the hook
// model expects.
const TTShape HOOK_LAYOUT({16, 32});

// A mockup profile in the hook layout. The encrypted argument chooses whether encodeEncrypt or
// encode accepts the profile.
HeProfile hookProfile(const HeConfigRequirement& req = requirement(),
                      bool encrypted = true)
{
  return HeProfile::createForTest(req, HOOK_LAYOUT, "m", 0, encrypted, false,
                                  NONE, false, "Mockup_Mockup");
}

// The -1 in the default shape leaves the batch dimension open. A fixed size such as {5, 3} is used
// with modelSpecifiedFixedBatchSize.
std::shared_ptr<HookPlainModel> hookPlain(const PlainModelHyperParams& hp = {},
                                          std::vector<int> shape = {-1, 3},
                                          int numInputs = 1)
{
  auto p = std::make_shared<HookPlainModel>(shape, numInputs);
  p->initHyper(hp);
  return p;
}

/// An encrypted [n, 3] input of the hook layout at chain index ci.
std::shared_ptr<const CTileTensor> hookInput(const HeContext& he, int n, int ci)
{
  auto t = std::make_shared<CTileTensor>(he);
  // The chain index is a parameter, so tests can put inputs above, at or below the chain index the
  // model expects.
  TTEncoder(he).encodeEncrypt(*t, HOOK_LAYOUT, spread({n, 3}, 1.0, n), ci);
  return t;
}

/// The reference requirement, bootstrapping from chain index 1 to target.
HeConfigRequirement bootstrappingRequirement(int target)
{
  // Bootstrapping starts from chain index 1. The target is supplied by each test: 4 for the
  // context checks and 3 for the input checks.
  HeConfigRequirement req = requirement();
  req.bootstrappable = true;
  BootstrapConfig bs;
  bs.minChainIndexForBootstrapping = 1;
  bs.targetChainIndex = target;
  req.bootstrapConfig = bs;
  return req;
}

// A trainable model puts encodeEncrypt into fit mode. These three values drive how fit groups
// batches and how many epochs run.
PlainModelHyperParams trainable(std::optional<int> fitBatchSize,
                                int iterations,
                                int epochs)
{
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.fitHyperParams.fitBatchSize = fitBatchSize;
  hp.fitHyperParams.numberOfIterations = iterations;
  hp.fitHyperParams.numberOfEpochs = epochs;
  return hp;
}

/// bytes with every little-endian int32 from replaced by to.
std::string withContextId(std::string bytes, int32_t from, int32_t to)
{
  // The int32 values are copied in the machine's own byte order. Each occurrence found is replaced
  // with 4 bytes of the same length, so the offsets stay valid.
  const std::string a(reinterpret_cast<const char*>(&from), 4);
  const std::string b(reinterpret_cast<const char*>(&to), 4);
  // The search resumes 4 bytes after each match, so a replaced value is never matched a second
  // time.
  for (size_t at = bytes.find(a); at != std::string::npos;
       at = bytes.find(a, at + 4))
    bytes.replace(at, 4, b);
  return bytes;
}

// Expected in full, not as a prefix, where getProfile fails on a constructed HookModel.
const std::string NOT_INIT =
  "HookModel has not been initialized yet. Initialization is done by calling "
  "encode or encodeEncrypt methods.";

} // namespace

// ---------------------------------------------------------------------------
// State

TEST(HeModelTest, StateChecksAndAccessors)
{
  MockupContext& he = mockupContext();
  // fresh is only constructed and regular is encoded in predict mode. circuit only enters the
  // circuit state. fitting is encoded from a trainable plain model and so is in fit mode.
  HookModel fresh(he), regular(he), circuit(he), fitting(he);
  regular.encodeEncrypt(*hookPlain(), hookProfile());
  HeProfile circuitProfile = hookProfile();
  circuitProfile.circuitOptimization = true;
  circuit.enterCircuitState(circuitProfile);
  fitting.encodeEncrypt(*hookPlain(trainable(std::nullopt, 1, 1)),
                        hookProfile());

  const std::string inCircuit =
    "An operation not yet supported when applying circuit optimization was "
    "invoked for HookModel";
  struct Case
  {
    std::string name;
    std::function<void(const HookModel&)> op;
    std::string onFresh, onRegular, onCircuit, onFitting;
  };
  // Each row gives an operation and the message prefix it must raise on fresh, regular, circuit
  // and fitting, in that order; an empty entry means no throw. For example,
  // getEstimatedModelMemoryUsageBytes throws std::bad_cast on regular and on fitting, but on
  // circuit it throws the circuit-mode refusal.
  const std::vector<Case> cases = {
    {"validateNotInit", [](const HookModel& m) { m.validateNotInit(); }, "",
     "HookModel has already been initialized",
     "HookModel has already been initialized",
     "HookModel has already been initialized"},
    {"validateInit", [](const HookModel& m) { m.validateInit(); }, NOT_INIT,
     "", inCircuit, ""},
    {"validateCircuitInit", [](const HookModel& m) { m.validateCircuitInit(); },
     "HookModel with circuit optimization has not been initialized yet",
     "HookModel with circuit optimization has not been initialized yet", "",
     "HookModel with circuit optimization has not been initialized yet"},
    {"validatePredictMode", [](const HookModel& m) { m.validatePredictMode(); },
     NOT_INIT, "", "", "HookModel cannot perform predict-related operations"},
    {"validateFitMode", [](const HookModel& m) { m.validateFitMode(); },
     NOT_INIT, "HookModel cannot perform fit-related operations",
     "HookModel cannot perform fit-related operations", ""},
    {"getProfile", [](const HookModel& m) { m.getProfile(); }, NOT_INIT, "",
     "", ""},
    {"getMode", [](const HookModel& m) { m.getMode(); }, NOT_INIT, "", "", ""},
    {"isFitMode", [](const HookModel& m) { m.isFitMode(); }, NOT_INIT, "", "",
     ""},
    {"isVerbose", [](const HookModel& m) { m.isVerbose(); }, NOT_INIT, "", "",
     ""},
    {"getFitHyperParams", [](const HookModel& m) { m.getFitHyperParams(); },
     NOT_INIT, "", "", ""},
    {"getIsEncryptedMode", [](const HookModel& m) { m.getIsEncryptedMode(); },
     NOT_INIT, "", "", ""},
    {"getBaseChainIndex", [](const HookModel& m) { m.getBaseChainIndex(); },
     NOT_INIT, "", "", ""},
    {"getCircuit", [](const HookModel& m) { m.getCircuit(); },
     "HookModel with circuit optimization has not been initialized yet",
     "HookModel with circuit optimization has not been initialized yet", "",
     "HookModel with circuit optimization has not been initialized yet"},
    {"getEstimatedModelMemoryUsageBytes",
     [](const HookModel& m) { m.getEstimatedModelMemoryUsageBytes(); },
     NOT_INIT, "std::bad_cast", inCircuit, "std::bad_cast"},
    {"decryptDecode", [](const HookModel& m) { m.decryptDecode(); }, NOT_INIT,
     "Internal error: HookModel::decryptDecode is not implemented.",
     "Internal error: HookModel::decryptDecode is not implemented.",
     "Internal error: HookModel::decryptDecode is not implemented."},
  };
  for (const Case& c : cases) {
    const std::vector<std::pair<const HookModel*, std::string>> runs = {
      {&fresh, c.onFresh},
      {&regular, c.onRegular},
      {&circuit, c.onCircuit},
      {&fitting, c.onFitting}};
    for (size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(c.name + " on model #" + std::to_string(i));
      // rfind with position 0 compares the error only as a prefix of its message.
      const std::string err = errorOf([&] { c.op(*runs[i].first); });
      if (runs[i].second.empty())
        EXPECT_EQ(err, "");
      else
        EXPECT_EQ(err.rfind(runs[i].second, 0), 0u) << err;
    }
  }
  EXPECT_FALSE(fresh.isInitialized());
  EXPECT_TRUE(regular.isInitialized());
  // The circuit state, like the fresh one, does not count as initialized.
  EXPECT_FALSE(circuit.isInitialized());
  EXPECT_EQ(&regular.getHeContext(), &he);
  EXPECT_EQ(regular.getContextId(), he.getContextId());
  // A model given a context creates none of its own.
  EXPECT_EQ(regular.getCreatedHeContext(), nullptr);
  // A model in predict mode has one output description, the batch on 0.
  ASSERT_EQ(regular.getOutputsHeTensorMetadata().size(), 1u);
  // A model in fit mode has no output metadata.
  EXPECT_TRUE(fitting.getOutputsHeTensorMetadata().empty());
  EXPECT_EQ(errorOf([&] { regular.switchToPredictMode(); }),
            "HeModel::switchToPredictMode - not implemented");
}

// ---------------------------------------------------------------------------
// Encoding and the context checks

TEST(HeModelTest, EncodingChecksAndFailedEncodesLeaveTheModelConstructed)
{
  MockupContext& he = mockupContext();
  const auto plain = hookPlain();
  // Each of these profiles breaks exactly one rule that encodeEncrypt checks.
  HeProfile unknownMode = hookProfile();
  unknownMode.modeName = "nope";
  HeProfile lazyEncrypted = hookProfile();
  lazyEncrypted.lazyMode = LAZY_ENCODING;
  HeProfile lazyLoadNoDir = hookProfile();
  lazyLoadNoDir.lazyMode = LAZY_LOADING;
  HeProfile circuit = hookProfile();
  circuit.circuitOptimization = true;
  struct Case
  {
    std::string name;
    std::function<void(HookModel&)> op;
    std::string message;
  };
  const std::vector<Case> cases = {
    {"encode of an encrypted profile",
     [&](HookModel& m) { m.encode(*plain, hookProfile()); },
     "HookModel::encode was called with a profile that indicates an "
     "encrypted model."},
    {"encodeEncrypt of an encoded profile",
     [&](HookModel& m) {
       m.encodeEncrypt(*plain, hookProfile(requirement(), false));
     },
     "HookModel::encodeEncrypt was called with a profile that indicates a "
     "non-encrypted model."},
    {"unknown mode",
     [&](HookModel& m) { m.encodeEncrypt(*plain, unknownMode); },
     "HookModel encountered an unknown mode nope in the HE profile"},
    {"fit mode, encoded weights",
     [&](HookModel& m) {
       m.encode(*hookPlain(trainable(std::nullopt, 1, 1)),
                hookProfile(requirement(), false));
     },
     "Trainable mode is supported only if the model is in encrypted mode."},
    {"lazy encoding of encrypted weights",
     [&](HookModel& m) { m.encodeEncrypt(*plain, lazyEncrypted); },
     "Lazy encoding of the model weights is only supported"},
    {"lazy loading without a directory",
     [&](HookModel& m) { m.encodeEncrypt(*plain, lazyLoadNoDir); },
     "Lazy loading of the model weights requires specifying a path"},
    {"circuit mode in fit mode",
     [&](HookModel& m) {
       m.encodeEncrypt(*hookPlain(trainable(std::nullopt, 1, 1)), circuit);
     },
     "Initializing HookModel with circuit optimization failed: Fit is not yet "
     "supported for a model with circuit optimization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookModel m(he);
    // The operation is run once more only to print its message when the prefix does not match.
    EXPECT_EQ(errorOf([&] { c.op(m); }).rfind(c.message, 0), 0u)
      << errorOf([&] { c.op(m); });
    // Back to the constructed state: a later encode succeeds.
    EXPECT_FALSE(m.isInitialized());
    EXPECT_EQ(errorOf([&] { m.getProfile(); }), NOT_INIT);
    EXPECT_TRUE(m.getInputsHeTensorMetadata().empty());
    m.encodeEncrypt(*plain, hookProfile());
    EXPECT_TRUE(m.isInitialized());
  }
  // The circuit failure carries the inner exception nested.
  HookModel m(he);
  try {
    m.encodeEncrypt(*hookPlain(trainable(std::nullopt, 1, 1)), circuit);
    FAIL();
  } catch (const std::runtime_error& e) {
    // std::rethrow_if_nested throws the inner exception, so this proves that one was nested
    // inside.
    EXPECT_THROW(std::rethrow_if_nested(e), std::runtime_error);
  }
  // A second encode is refused and keeps the first.
  HookModel twice(he);
  twice.encodeEncrypt(*plain, hookProfile());
  // A second encode is refused, and the first encoding stays in place.
  EXPECT_EQ(errorOf([&] { twice.encodeEncrypt(*plain, hookProfile()); }),
            "HookModel has already been initialized");
  EXPECT_TRUE(twice.isInitialized());
}

TEST(HeModelTest, ContextChecksOnSealAndLenientContexts)
{
  const auto plain = plainModel();
  // Builds the valid SEAL profile and then applies exactly one change, so each row tests a single
  // mismatch.
  auto prof = [](std::function<void(HeProfile&)> change) {
    HeProfile p = profileOf("SEAL_CKKS", ReferenceHeModel::BATCH_FIRST, true);
    change(p);
    return p;
  };
  const HeConfigRequirement bsReq = bootstrappingRequirement(4);
  MockupContext bootstrapping;
  bootstrapping.init(bsReq);

  const std::string prefix =
    "When building ReferenceModel model, received HE context that does not "
    "match the HE profile: ";
  struct Case
  {
    std::string name;
    HeProfile profile;
    std::string detail; // empty: passes
    bool lenientPasses;
  };
  // detail is the text after the prefix. lenientPasses says whether the mockup context accepts
  // that mismatch. For example, the library name and security level pass on the mockup but fail on
  // SEAL, while depth, slots and the flags fail on both.
  const std::vector<Case> cases = {
    {"a: library", prof([](HeProfile& p) { p.contextName = "HEaaN_CKKS"; }),
     "expecting HEaaN_CKKS, given SEAL_CKKS", true},
    {"b: depth", prof([](HeProfile& p) { p.heConfReq.multiplicationDepth = 5; }),
     "expecting top chain index of 5, given 4", false},
    {"c: slots", prof([](HeProfile& p) { p.heConfReq.numSlots = 1024; }),
     "expecting 1024 slots, given 512", false},
    {"d: security", prof([](HeProfile& p) { p.heConfReq.securityLevel = 128; }),
     "expecting security level of 128, given 0", true},
    {"e: bootstrappable",
     prof([](HeProfile& p) { p.heConfReq.bootstrappable = true; }),
     "bootstrappable flag mismatch", false},
    {"f: automatic bootstrapping",
     prof([](HeProfile& p) { p.heConfReq.automaticBootstrapping = true; }),
     "automatic bootstrapping flag mismatch", false},
    {"h: public functions",
     prof([](HeProfile& p) { p.heConfReq.publicFunctions.encrypt = false; }),
     "public functions mismatch", false},
  };
  for (const HeContext* he :
       std::vector<const HeContext*>{&sealContext(), &mockupContext()}) {
    // Whether the context is lenient is read from its traits, not from its type.
    const bool lenient = he->getTraits().getIsMockup();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (lenient ? " on mockup" : " on SEAL"));
      ReferenceHeModel m(*he);
      const std::string err =
        errorOf([&] { m.encodeEncrypt(*plain, c.profile); });
      if (lenient && c.lenientPasses)
        EXPECT_EQ(err, "");
      else
        EXPECT_EQ(err.rfind(prefix + c.detail + ". Be sure to provide", 0), 0u)
          << err;
    }
  }
  // g: the bootstrap configuration of a bootstrappable context.
  HeProfile other = HeProfile::createForTest(
    bsReq, HOOK_LAYOUT, "m", 0, true, false, NONE, false, "Mockup_Mockup");
  // The profile targets chain index 3 while the context was built for 4, so only the bootstrap
  // configuration differs.
  other.heConfReq.bootstrapConfig->targetChainIndex = 3;
  HookModel g(bootstrapping);
  EXPECT_NE(errorOf([&] { g.encodeEncrypt(*hookPlain(), other); })
              .find("bootstrap config mismatch"),
            std::string::npos);
  // Inputs of a bootstrappable model start at the context's minimal chain
  // index for bootstrapping.
  HookModel ok(bootstrapping);
  ok.encodeEncrypt(*hookPlain(),
                   HeProfile::createForTest(bsReq, HOOK_LAYOUT, "m", 0, true,
                                            false, NONE, false,
                                            "Mockup_Mockup"));
  // The expected chain index is 1, the requirement's minChainIndexForBootstrapping.
  EXPECT_EQ(ok.getInputsHeTensorMetadata().at(0).chainIndex, 1);
}

TEST(HeModelTest, CreateContextWarnsForAnInsecureProfile)
{
  const HeProfile prof =
    profileOf("Mockup_Mockup", ReferenceHeModel::BATCH_FIRST, true);
  // The warning goes to stderr and is captured. Creation still succeeds, and the context has the
  // profile's slot count.
  testing::internal::CaptureStderr();
  const std::shared_ptr<HeContext> he = HeModel::createContext(prof);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not secure"), std::string::npos) << err;
  EXPECT_TRUE(he->isInitialized());
  EXPECT_EQ(he->slotCount(), SLOTS);
}

// ---------------------------------------------------------------------------
// Predict

TEST(HeModelTest, PredictStretchesAPartialBatchAndShrinksItBack)
{
  MockupContext& he = mockupContext();
  HookModel m(he);
  m.encodeEncrypt(*hookPlain(), hookProfile());
  // One sample at chain index 4 reaches the model hook stretched to 16 rows. The output is shrunk
  // back to 1 row, and the caller's input keeps its single row.
  const auto one = hookInput(he, 1, 4);
  const auto out = m.predict(HeModel::CTensors{one});
  ASSERT_EQ(m.predicted.size(), 1u);
  EXPECT_EQ(m.predicted[0]->getShape().getDim(0).getOriginalSize(), 16);
  EXPECT_EQ(out.at(0)->getShape().getDim(0).getOriginalSize(), 1);
  EXPECT_EQ(one->getShape().getDim(0).getOriginalSize(), 1);
  // A full batch at the expected chain index is shared, not copied.
  const auto full = hookInput(he, 16, 4);
  const auto same = m.predict(HeModel::CTensors{full});
  EXPECT_EQ(m.predicted[0].get(), full.get());
  EXPECT_EQ(same[0].get(), full.get());
  // The input count is checked against the model's inputs before any other work.
  EXPECT_EQ(errorOf([&] { m.predict(HeModel::CTensors{full, full}); }),
            "The model requires 1 input(s), 2 input(s) given");

  // With a batch size the model file fixes, sizes pass through unchanged.
  PlainModelHyperParams fixedHp;
  // The batch size of 5 comes from the shape {5, 3} together with modelSpecifiedFixedBatchSize.
  // Inputs of that size reach the hook still at 5 rows, not 16.
  fixedHp.modelSpecifiedFixedBatchSize = true;
  HookModel fixed(he);
  fixed.encodeEncrypt(*hookPlain(fixedHp, {5, 3}), hookProfile());
  EXPECT_EQ(fixed.getRequirementForFixedBatchSize(), 5);
  fixed.predict(HeModel::CTensors{hookInput(he, 5, 4)});
  EXPECT_EQ(fixed.predicted[0]->getShape().getDim(0).getOriginalSize(), 5);
}

TEST(HeModelTest, InputsAreBroughtToTheirChainIndex)
{
  MockupContext& he = mockupContext();
  HookModel m(he);
  HeProfile prof = hookProfile();
  // With the base chain index at 2, an input at 3 is lowered in a copy and the original stays at
  // 3. An input at 1 is below the minimum and is refused.
  prof.baseChainIndex = 2;
  m.encodeEncrypt(*hookPlain(), prof);
  const auto above = hookInput(he, 16, 3);
  const auto work = m.validateCiAndBootstrapInputs({above});
  EXPECT_NE(work[0].get(), above.get());
  EXPECT_EQ(work[0]->getChainIndex(), 2);
  EXPECT_EQ(above->getChainIndex(), 3);
  EXPECT_EQ(errorOf([&] { m.validateCiAndBootstrapInputs({hookInput(he, 16, 1)}); }),
            "HookModel was provided with an input at chain index 1, below the "
            "minimum chain-index expected by the model 2");

  // A bootstrappable model refreshes inputs below the chain index after
  // bootstrapping and lowers the others to it.
  const HeConfigRequirement req = bootstrappingRequirement(3);
  MockupContext bsHe;
  bsHe.init(req);
  HookModel bm(bsHe);
  bm.encodeEncrypt(*hookPlain(), HeProfile::createForTest(
                                   req, HOOK_LAYOUT, "m", 0, true, false, NONE,
                                   false, "Mockup_Mockup"));
  // With target 3, inputs at 1 and 2 are bootstrapped up to 3 and the input at 4 is lowered to it.
  // The caller's tensor keeps its chain index in every case.
  for (int ci : {1, 2, 4}) {
    SCOPED_TRACE(ci);
    const auto in = hookInput(bsHe, 16, ci);
    const auto res = bm.validateCiAndBootstrapInputs({in});
    EXPECT_EQ(res[0]->getChainIndex(), 3);
    EXPECT_EQ(in->getChainIndex(), ci);
  }
}

TEST(HeModelTest, PredictOfEncryptedDataInCircuitModeTakesOneBatch)
{
  MockupContext& he = mockupContext();
  HookModel m(he);
  HeProfile prof = hookProfile();
  prof.circuitOptimization = true;
  m.enterCircuitState(prof);
  EncryptedBatch batch(he);
  batch.addItem(hookInput(he, 16, 4));
  EncryptedData in(he), out(he);
  in.addBatch(batch);
  in.addBatch(batch);
  // Two batches are refused at once, without running the circuit.
  EXPECT_EQ(errorOf([&] { m.predict(out, in); }),
            "Predict with circuit optimization can be done with a single batch "
            "only");
}

// ---------------------------------------------------------------------------
// Fit

TEST(HeModelTest, FitCallsTheHooksByTheFitBatchSize)
{
  MockupContext& he = mockupContext();
  struct Case
  {
    std::string name;
    std::optional<int> fitBatchSize;
    int iterations, epochs;
    std::vector<int> batchSizes;
    std::string events; // of the hooks; or the message's start after "!"
  };
  // events is compared with the string the hooks record; a leading "!" means the fit must fail
  // with that message prefix. With fit size 32 and batches of 16, a "b" follows every second "f",
  // and a last odd batch is closed by its own "b". The "overshooting" batches of 16 and 24 do not
  // match the fit size of 32. The "wrong number of batches" case has 3 batches against 4
  // iterations.
  const std::vector<Case> cases = {
    {"no fit batch size", std::nullopt, 1, 2, {16}, "fbfbe"},
    {"every second batch", 32, 4, 1, {16, 16, 16, 16}, "ffbffbe"},
    {"a remainder ends the run", 32, 3, 1, {16, 16, 16}, "ffbfbe"},
    {"no epochs", std::nullopt, 1, 0, {16}, "e"},
    {"overshooting", 32, 2, 1, {16, 24},
     "!HeModel::fit - expecting the fit batch size to be a multiple"},
    {"wrong number of batches", 16, 4, 1, {16, 16, 16},
     "!HookModel::fit was called with inputs divided into 3 batches, while "
     "the number of iterations defined in the model hyperparameters per "
     "epoch is 4."},
    {"negative epochs", std::nullopt, 1, -1, {16},
     "!HookModel::fit - the number of epochs must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookModel m(he);
    // A negative epoch count cannot be encoded, so the model is encoded with 0 epochs and patched
    // below.
    m.encodeEncrypt(*hookPlain(trainable(c.fitBatchSize, c.iterations,
                                         std::max(c.epochs, 0))),
                    hookProfile());
    // The hyper-parameters reach the model as encoded; a negative epoch
    // count can only come from a stream.
    if (c.epochs < 0) {
      std::stringstream form;
      m.save(form);
      std::string bytes = form.str();
      // Since epochs were clamped to 0, these hyper-parameters serialize to the same bytes the
      // model wrote. Finding them locates the spot where the version with -1 epochs is swapped in.
      PlainModelHyperParams hp = trainable(c.fitBatchSize, c.iterations, 0);
      std::ostringstream zero, neg;
      hp.saveBin(zero);
      hp.fitHyperParams.numberOfEpochs = -1;
      hp.saveBin(neg);
      const size_t at = bytes.find(zero.str());
      ASSERT_NE(at, std::string::npos);
      bytes.replace(at, zero.str().size(), neg.str());
      std::istringstream in(bytes);
      // A null pointer here would mean the patched stream did not load back as a HookModel.
      auto loaded = std::dynamic_pointer_cast<HookModel>(loadHeModel(he, in));
      ASSERT_NE(loaded, nullptr);
      EncryptedData data(he);
      EncryptedBatch b(he);
      b.addItem(hookInput(he, 16, 4));
      data.addBatch(b);
      EXPECT_EQ(errorOf([&] { loaded->fit(data); }).rfind(c.events.substr(1), 0),
                0u);
      continue;
    }
    EncryptedData data(he);
    for (int n : c.batchSizes) {
      EncryptedBatch b(he);
      b.addItem(hookInput(he, n, 4));
      data.addBatch(b);
    }
    const std::string err = errorOf([&] { m.fit(data); });
    if (c.events[0] == '!')
      EXPECT_EQ(err.rfind(c.events.substr(1), 0), 0u) << err;
    else
      EXPECT_EQ(m.events, c.events);
  }
  // A kind without fitImpl refuses, and predict is refused in fit mode.
  ReferenceHeModel ref(he);
  HeModel::CTensors in{hookInput(he, 16, 4)};
  // The reference model was never encoded and holds no input descriptions, so the input-count
  // check refuses first.
  EXPECT_EQ(errorOf([&] { ref.fit(in); }),
            "The model requires 0 input(s), 1 input(s) given");
  HookModel fitting(he);
  fitting.encodeEncrypt(*hookPlain(trainable(std::nullopt, 1, 1)),
                        hookProfile());
  // A model in fit mode refuses predict.
  EXPECT_EQ(errorOf([&] { fitting.predict(in); })
              .rfind("HookModel cannot perform predict-related operations", 0),
            0u);
}

// ---------------------------------------------------------------------------
// Model files

TEST(HeModelTest, SavedModelsLoadAndWrongObjectsAreRefused)
{
  MockupContext& he = mockupContext();
  const auto plain = plainModel();
  ReferenceHeModel m(he);
  // Saving before encoding is refused.
  EXPECT_EQ(errorOf([&] {
              std::ostringstream out;
              m.save(out);
            }).rfind("ReferenceModel has not been initialized yet", 0),
            0u);
  // The profile names SEAL_CKKS but the context is the mockup. The mockup leniently accepts the
  // library mismatch, as the context-check table shows.
  m.encode(*plain, profileOf("SEAL_CKKS", ReferenceHeModel::BATCH_LAST, false));
  std::stringstream form;
  m.save(form);
  const std::string bytes = form.str();

  std::istringstream in(bytes);
  const auto loaded = loadHeModel(he, in);
  EXPECT_TRUE(loaded->isInitialized());
  EXPECT_EQ(loaded->getProfile().toString(), m.getProfile().toString());
  EXPECT_EQ(loaded->getMode(), m.getMode());
  EXPECT_EQ(loaded->isFitMode(), m.isFitMode());
  EXPECT_EQ(loaded->getInputsHeTensorMetadata(), m.getInputsHeTensorMetadata());
  EXPECT_EQ(loaded->getOutputsHeTensorMetadata(), m.getOutputsHeTensorMetadata());
  EXPECT_EQ(loaded->getInputsPlainTensorMetadata(),
            m.getInputsPlainTensorMetadata());
  const auto x = samples(3);
  EncryptedData enc(he), res(he);
  const ModelIoEncoder io = loaded->createModelIoEncoder();
  io.encodeEncrypt(enc, {x});
  loaded->predict(res, enc);
  EXPECT_LT(maxDiff(*io.decryptDecodeOutput(res), *plain->predict({x})[0]),
            1e-6);

  // Loading again into a loaded model is refused and keeps it.
  std::istringstream again(bytes);
  // Loading into an already initialized model is refused, and the model stays initialized.
  EXPECT_EQ(errorOf([&] { loaded->load(again); }),
            "ReferenceModel has already been initialized");
  EXPECT_TRUE(loaded->isInitialized());

  // Wrong objects.
  std::stringstream profileForm, ioForm;
  // Each stream starts with the type name of its object, so a profile or a model in the wrong
  // loader is refused by name.
  m.getProfile().save(profileForm);
  EXPECT_EQ(errorOf([&] { loadHeModel(he, profileForm); }),
            "Expected input to contain an object of type HeModel. Instead "
            "found HeProfile");
  std::istringstream modelAgain(bytes);
  EXPECT_EQ(errorOf([&] { loadIoEncoder(he, modelAgain); }),
            "Expected input to contain an object of type ModelIoEncoder. "
            "Instead found ReferenceModel");

  // A model of the mockup library loaded on SEAL fails the context check and
  // leaves the model constructed.
  ReferenceHeModel onMockup(he);
  onMockup.encode(*plain,
                  profileOf("Mockup_Mockup", ReferenceHeModel::BATCH_FIRST, false));
  std::ostringstream mockupForm;
  onMockup.save(mockupForm);
  ReferenceHeModel onSeal(sealContext());
  // Under another context's id the header check refuses it at once.
  std::istringstream asSaved(mockupForm.str());
  // The stream still carries the mockup's context id, so loading it on SEAL fails before the
  // profile is read.
  EXPECT_NE(errorOf([&] { onSeal.load(asSaved); }), "");
  // Under the SEAL context's id the context check refuses it.
  std::istringstream relabelled(
    withContextId(mockupForm.str(), he.getContextId(),
                  sealContext().getContextId()));
  const std::string err = errorOf([&] { onSeal.load(relabelled); });
  EXPECT_NE(err.find("expecting Mockup_Mockup, given SEAL_CKKS"),
            std::string::npos)
    << err;
  // The failed load leaves the model constructed.
  EXPECT_FALSE(onSeal.isInitialized());
  EXPECT_EQ(errorOf([&] { onSeal.getProfile(); })
              .rfind("ReferenceModel has not been initialized yet", 0),
            0u);
}

TEST(HeModelTest, FixedBatchSizeSurvivesSavingModelAndEncoder)
{
  MockupContext& he = mockupContext();
  PlainModelHyperParams hp;
  hp.modelSpecifiedFixedBatchSize = true;
  HookModel m(he);
  m.encodeEncrypt(*hookPlain(hp, {5, 3}), hookProfile());
  std::stringstream modelForm, ioForm;
  m.save(modelForm);
  m.createModelIoEncoder().save(ioForm);
  const auto loaded = loadHeModel(he, modelForm);
  const auto io = loadIoEncoder(he, ioForm);
  // The fixed batch size is kept in the saved model and in the saved encoder.
  EXPECT_EQ(loaded->getRequirementForFixedBatchSize(), 5);
  EXPECT_EQ(io->getImpl()->getFixedBatchSize(), 5);
  // 15 samples are cut by the fixed size 5, not by the tile size 16.
  for (const ModelIoEncoder& enc :
       {*io, loaded->createModelIoEncoder(), m.createModelIoEncoder()}) {
    EncryptedData data(he);
    enc.encodeEncrypt(data,
                      {std::make_shared<DoubleTensor>(spread({15, 3}, 1, 1))});
    EXPECT_EQ(data.getNumBatches(), 3u);
  }
}
