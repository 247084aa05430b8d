// The HE profile optimizer: layout arithmetic, comparison and reasons, mode
// rejections, the two variants of a layout, measures and limits, errors in
// the parallel search, and compile with the encode forms that create their
// own context.

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <typeinfo>

#include "RefModelFixtures.h"
#include "ai/HeModel.h"
#include "ai/HeProfileOptimizer.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModel.h"
#include "ai/TensorDimensionMapping.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/EncryptedData.h"
#include "math/NumberConfig.h"

using namespace tilecrypt;

namespace {

constexpr int MIN_SLOTS = 16;
constexpr int MAX_SLOTS = 256;
constexpr int MAX_DEPTH = 12;

/// A context option for the optimizer: a mockup context that answers the
/// feasibility questions of a small backend (16 to 256 slots, depth at most
/// 12, bootstrapping to chain index 6) and prices every operation with a
/// hand-written cost model. Registered as "OptTest_Mockup" so that profiles
/// made for it create working contexts.
class OptTestContext : public MockupContext
{
public:
  /// Security level of the requirements this context really provides; -1:
  /// the requested one.
  static int actualSecurity;
  /// Whether new contexts report CKKS bootstrapping.
  static bool bootstrapping;
  /// Whether every operation but encryption and decryption is free.
  static bool freeOps;
  /// A number of slots the cost model has no sizes for; -1: none.
  static int unpricedSlots;

  OptTestContext() { traits.setSupportsCKKSBootstrapping(bootstrapping); }

  std::string getLibraryName() const override { return "OptTest"; }
  std::shared_ptr<HeContext> clone() const override
  {
    return std::make_shared<OptTestContext>();
  }
  int getMinSupportedNumSlots() const override { return MIN_SLOTS; }
  int getMaxSupportedNumSlots() const override { return MAX_SLOTS; }
  bool isConfigRequirementFeasible(
    const HeConfigRequirement& req) const override
  {
    return req.numSlots >= MIN_SLOTS && req.numSlots <= MAX_SLOTS &&
           req.multiplicationDepth <= MAX_DEPTH;
  }
  int getBestFeasibleMulDepth(const HeConfigRequirement&) const override
  {
    return MAX_DEPTH;
  }
  int getBestFeasibleFractionalPartPrecision(
    const HeConfigRequirement& req) const override
  {
    return 40;
  }
  BootstrapConfig getBootstrapChainIndexes(
    const HeConfigRequirement&) const override
  {
    BootstrapConfig c;
    c.targetChainIndex = 6;
    c.minChainIndexForBootstrapping = 3;
    return c;
  }
  HeConfigRequirement getActualConfigRequirement(
    const HeConfigRequirement& req) const override
  {
    HeConfigRequirement res = MockupContext::getActualConfigRequirement(req);
    if (actualSecurity != -1)
      res.securityLevel = actualSecurity;
    return res;
  }
  /// Every operation costs 10 microseconds per 16 slots (encryption 1000,
  /// decryption 600; encoding, decoding and bootstrapping nothing); a tile of s slots takes s bytes per chain index above 0.
  std::map<std::string, int64_t> getEstimatedMeasures() const override
  {
    std::map<std::string, int64_t> m;
    for (int s = MIN_SLOTS; s <= MAX_SLOTS; s *= 2)
      for (int c = 0; c <= MAX_DEPTH; ++c) {
        for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op) {
          auto type = static_cast<RunStats::OperationType>(op);
          int64_t t = type == RunStats::ENCRYPT   ? 1000
                      : type == RunStats::DECRYPT ? 600
                      : type == RunStats::ENCODE ||
                          type == RunStats::DECODE_DOUBLE ||
                          type == RunStats::BOOTSTRAP ||
                          type == RunStats::BOOTSTRAP_REAL || freeOps
                        ? 0
                        : 10 * s / MIN_SLOTS;
          m[RunStats::getTimeKey(type, c, s, DEVICE_CPU)] = t;
        }
        for (int o = 0; o < RunStats::NUM_OBJECT_TYPES && s != unpricedSlots;
             ++o)
          m[RunStats::getSizeKey(static_cast<RunStats::ObjectType>(o), c, s)] =
            static_cast<int64_t>(s) * (c + 1);
      }
    return m;
  }
};

int OptTestContext::actualSecurity = -1;
bool OptTestContext::bootstrapping = true;
bool OptTestContext::freeOps = false;
int OptTestContext::unpricedSlots = -1;

const bool optTestRegistered =
  HeContext::internalRegisterContext(new OptTestContext());

std::shared_ptr<const HeContext> option()
{
  return std::make_shared<OptTestContext>();
}

/// A plain model of inputs [-1, 2] whose encrypted side squares its input
/// `depth` times. Its modes are set by the test; the default is one mode
/// "probe" of tile dimensions (batch, features). Prediction throws when the
/// tile has failAtSlots slots.
struct ProbeSettings
{
  int depth = 2;
  int failAtSlots = -1;
  std::vector<ModelMode> modes;
};

class ProbePlain : public PlainModel
{
public:
  explicit ProbePlain(ProbeSettings s = {}) : settings(std::move(s))
  {
    if (settings.modes.empty()) {
      ModelMode m;
      m.name = "probe";
      m.tileDims = 2;
      m.inputsBatchDim = 0;
      m.outputsBatchDim = 0;
      settings.modes = {m};
    }
    initWith(PlainModelHyperParams(), [] {});
  }
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata()
    const override
  {
    return {PlainTensorMetadata({-1, 2}, true, 0)};
  }
  std::optional<int> getInputsBatchDim() const override { return 0; }
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "ProbePlain"; }

  ProbeSettings settings;

protected:
  void doInit(const PlainModelHyperParams&,
              const Streams&,
              const std::vector<std::string>&) override
  {
  }
  Tensors predictImpl(const Tensors& inputs) const override { return inputs; }
};

class ProbeModel : public HeModel
{
public:
  ProbeModel(const HeContext& he, ProbeSettings s)
    : HeModel(he), settings(std::move(s))
  {
  }
  void init(const PlainModel&, const HeProfile& prof, const DTensors&) override
  {
    std::vector<int> perm(prof.getTileLayout().getNumDims(), -1);
    perm[0] = 0;
    perm[1] = 1;
    for (HeTensorMetadata& m : inputsHeTensorMetadata) {
      m.tensorDimensionMapping = TensorDimensionMapping::createFromPerm(perm);
      m.populateSimpleTtShape();
    }
    outputsHeTensorMetadata = inputsHeTensorMetadata;
  }
  std::vector<ModelMode> getModelModes(const PlainModel&) const override
  {
    return settings.modes;
  }
  std::map<int, int> getUsedTiles() const override { return {}; }
  CTensors predictImpl(const CTensors& inputs) const override
  {
    if (getProfile().getTileLayout().getNumSlotsInTile() ==
        settings.failAtSlots)
      throw std::runtime_error("probe failure");
    CTensors res;
    for (const auto& in : inputs) {
      auto x = std::make_shared<CTileTensor>(*in);
      for (int i = 0; i < settings.depth; ++i)
        x->square();
      res.push_back(x);
    }
    return res;
  }
  std::shared_ptr<PlainModel> getPlainModel() const override
  {
    return std::make_shared<ProbePlain>(settings);
  }
  std::string getClassNameImpl() const override { return "ProbeModel"; }

private:
  ProbeSettings settings;
};

std::shared_ptr<HeModel> ProbePlain::getEmptyHeModel(const HeContext& he) const
{
  return std::make_shared<ProbeModel>(he, settings);
}

HeRunRequirements requirements()
{
  HeRunRequirements req;
  req.setHeContextOptions({option()});
  return req;
}

ModelMode modeOf(int tileDims,
                 std::optional<int> batchDim,
                 std::vector<int> degenerate = {},
                 int minNumSlots = -1)
{
  ModelMode m;
  m.name = "m";
  m.tileDims = tileDims;
  m.inputsBatchDim = batchDim;
  m.outputsBatchDim = batchDim;
  m.degenerateDims = std::move(degenerate);
  m.minNumSlots = minNumSlots;
  return m;
}

std::vector<std::vector<int>> tileSizesOf(const std::vector<TTShape>& layouts)
{
  std::vector<std::vector<int>> res;
  for (const TTShape& l : layouts)
    res.push_back(l.getTileSizes());
  return res;
}

HeProfile profileWith(int64_t predictTime, int64_t contextMemory)
{
  HeProfile p;
  p.modelMeasures.predictCpuTime = predictTime;
  p.modelMeasures.contextMemory = contextMemory;
  return p;
}

} // namespace

// ---------------------------------------------------------------------------
// Layout arithmetic

TEST(HeProfileOptimizerLayouts, DimsSizesAndSplits)
{
  using V = std::vector<int>;
  const std::vector<std::pair<std::array<int, 3>, V>> cases = {
    {{3, 2, 8}, V{1, 2, 4}},
    {{3, 3, 16}, V{2, 2, 4}},
    {{2, 1, 16}, V{1, 16}},
    {{3, 2, 16}, V{1, 4, 4}},
    {{2, 2, 12}, V{4, 4}},
    {{2, 2, 1}, V{1, 1}},
  };
  for (const auto& [args, expected] : cases)
    EXPECT_EQ(HeProfileOptimizer::getDimsSizes(args[0], args[1], args[2]),
              expected)
      << args[0] << " " << args[1] << " " << args[2];

  ProbePlain plain;
  HeProfileOptimizer opt(plain, requirements());
  EXPECT_EQ(opt.getDimSizesOptionsRecursive(2, 8),
            (std::vector<V>{{8, 1}, {4, 2}, {2, 4}, {1, 8}}));
  EXPECT_EQ(opt.getDimSizesOptionsRecursive(3, 4),
            (std::vector<V>{{4, 1, 1},
                            {2, 2, 1},
                            {1, 4, 1},
                            {2, 1, 2},
                            {1, 2, 2},
                            {1, 1, 4}}));

  // Two unrestricted dimensions around a batch dimension pinned to 1, and a
  // degenerate one.
  const ModelMode mode = modeOf(4, 1, {3});
  EXPECT_EQ(tileSizesOf(opt.getAllLayouts(mode, 8)),
            (std::vector<V>{{8, 1, 1, 1}, {4, 1, 2, 1}, {2, 1, 4, 1},
                            {1, 1, 8, 1}}));
  EXPECT_EQ(opt.getNumSlotsOptions(mode), (V{16, 32, 64, 128, 256}));
  EXPECT_THROW(HeProfileOptimizer::buildShape(mode, {1, 2, 3}, 1),
               assert_error);
}

TEST(HeProfileOptimizerLayouts, PinnedBatchStartStatesAndNeighbours)
{
  using V = std::vector<int>;
  ProbePlain plain;
  HeRunRequirements req = requirements();
  req.optimizeForBatchSize(32);
  HeProfileOptimizer opt(plain, req);

  // Batch first, pinned to 32: no slot count below 32; the unbalanced start
  // state does not exist since every unrestricted dimension follows it.
  const ModelMode first = modeOf(3, 0);
  EXPECT_EQ(opt.getNumSlotsOptions(first), (V{32, 64, 128, 256}));
  EXPECT_EQ(opt.getStartState(first, 128, true)->getTileSizes(),
            (V{32, 2, 2}));
  EXPECT_FALSE(opt.getStartState(first, 128, false).has_value());
  // Batch last: the unbalanced start puts every slot in the last
  // unrestricted dimension.
  const ModelMode last = modeOf(3, 2);
  EXPECT_EQ(opt.getStartState(last, 128, false)->getTileSizes(),
            (V{1, 4, 32}));

  // Neighbours: same-size moves, then doubling the smallest and halving the
  // largest within the supported slots.
  EXPECT_EQ(tileSizesOf(opt.getNeighbourStates(first, TTShape({32, 2, 2}))),
            (std::vector<V>{{32, 1, 4}, {32, 4, 1}, {32, 4, 2}, {32, 1, 2}}));
  EXPECT_EQ(tileSizesOf(opt.getNeighbourStates(first, TTShape({32, 1, 1}))),
            (std::vector<V>{{32, 2, 1}}));
}

// ---------------------------------------------------------------------------
// Comparison, reasons and mode rejections

TEST(HeProfileOptimizerTop, IsBetter)
{
  ProbePlain plain;
  HeRunRequirements req = requirements();
  req.setMaxContextMemory(1000);
  HeProfileOptimizer opt(plain, req);
  const HeProfile fastOk = profileWith(10, 500);
  const HeProfile slowOk = profileWith(20, 900);
  const HeProfile fastBreaks = profileWith(1, 2000);
  const HeProfile breaksMore = profileWith(1, 4000);
  struct Case
  {
    std::optional<HeProfile> a, b;
    bool expected;
  };
  const std::vector<Case> cases = {
    {std::nullopt, fastOk, false},
    {fastOk, std::nullopt, true},
    {std::nullopt, std::nullopt, false},
    {slowOk, fastBreaks, true},
    {fastBreaks, slowOk, false},
    {fastOk, slowOk, true},
    {slowOk, fastOk, false},
    {fastOk, fastOk, false},
    {fastBreaks, breaksMore, true},
    {breaksMore, fastBreaks, false},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(opt.isBetter(cases[i].a, cases[i].b), cases[i].expected)
      << "case " << i;
}

TEST(HeProfileOptimizerTop, ReasonsKeepTheShallowestExampleAndPrintSorted)
{
  ProbePlain plain;
  HeProfileOptimizer opt(plain, requirements());
  std::ostringstream empty;
  opt.printReasons(empty);
  EXPECT_EQ(empty.str(), "Printing representative reasons for not finding a "
                         "feasible HE profile:\n\n");

  opt.storeReason("b deep", TTShape({4, 4}), std::nullopt, 7);
  opt.storeReason("b deep", TTShape({2, 8}), std::nullopt, 5);
  opt.storeReason("b deep", TTShape({8, 2}), std::nullopt, 6);
  opt.storeReason("a plain", std::nullopt, std::nullopt, std::nullopt);
  opt.storeReason("a plain", TTShape({1, 16}), std::nullopt, 3);
  const auto& reasons = opt.getFailureReasons();
  EXPECT_EQ(reasons.at("b deep").second, 5);
  EXPECT_NE(reasons.at("b deep").first.find("Multiplication depth required: 5"),
            std::string::npos);
  EXPECT_EQ(reasons.at("a plain"), std::make_pair(std::string(), -1));

  std::ostringstream out;
  opt.printReasons(out);
  const std::string s = out.str();
  EXPECT_LT(s.find("a plain"), s.find("b deep"));
}

TEST(HeProfileOptimizerTop, ModeRejections)
{
  struct Case
  {
    ModelMode mode;
    std::function<void(HeRunRequirements&)> set;
    std::string reason; // empty: searched
  };
  const std::vector<Case> cases = {
    {modeOf(2, 0, {}, 600), [](HeRunRequirements& r) { r.setFixedNumSlots(256); },
     "Model defines mode m that requires minimal number of slots in a tile "
     "(1024) that is not supported by OptTest_Mockup"},
    {modeOf(2, 0, {}, 100), [](HeRunRequirements& r) { r.setFixedNumSlots(64); },
     "Model defines mode m that requires minimal number of slots in a tile "
     "(128) that is higher than the requested fixed number of slots (64)"},
    {modeOf(2, 0, {}, 100),
     [](HeRunRequirements& r) { r.setFixedNumSlots(128); }, ""},
    {modeOf(2, std::nullopt),
     [](HeRunRequirements& r) { r.optimizeForBatchSize(4); },
     "Model defines mode m with no batch dimension, cannot include a "
     "requirement for batch size"},
    {modeOf(4, 0), [](HeRunRequirements& r) { r.setFixedTileLayout(TTShape({1, 4, 4})); },
     "Model defines mode m that requires 4D tiles, which are not compatible "
     "with a fixed tile layout of "},
    {modeOf(3, 0, {2}),
     [](HeRunRequirements& r) { r.setFixedTileLayout(TTShape({1, 4, 4})); },
     "Model defines mode m that requires dimension 2 to be degenerate, which "
     "is not compatible with a fixed tile layout of "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ProbeSettings s;
    s.modes = {cases[i].mode};
    ProbePlain plain(s);
    HeRunRequirements req = requirements();
    cases[i].set(req);
    HeProfileOptimizer opt(plain, req);
    std::ostringstream out;
    std::optional<HeProfile> p =
      opt.searchProfilesForMode(cases[i].mode, false, out);
    if (cases[i].reason.empty()) {
      EXPECT_TRUE(p.has_value()) << "case " << i;
      continue;
    }
    EXPECT_FALSE(p.has_value()) << "case " << i;
    ASSERT_EQ(opt.getFailureReasons().size(), 1u) << "case " << i;
    EXPECT_EQ(opt.getFailureReasons().begin()->first.rfind(cases[i].reason, 0),
              0u)
      << "case " << i << ": " << opt.getFailureReasons().begin()->first;
  }

  ProbePlain plain;
  HeProfileOptimizer opt(plain, requirements());
  std::ostringstream out;
  EXPECT_THROW(
    {
      try {
        opt.searchProfilesForMode(modeOf(2, 0, {0, 1}), false, out);
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Internal error: ProbePlain defines mode m with "
                               "degenerate tile dimensions only.");
        throw;
      }
    },
    std::runtime_error);
}

// ---------------------------------------------------------------------------
// Evaluation of a layout

TEST(HeProfileOptimizerEvaluation, TwoVariantsTieKeepsTheNonBootstrappable)
{
  // Non-bootstrappable: simulated from chain index 99, the model's two
  // squares consume a depth of 2, which becomes the requirement's depth and
  // base chain index. Bootstrappable: the inputs start at the minimal chain
  // index for bootstrapping (3), each square going below it bootstraps.
  ProbePlain plain;
  HeProfileOptimizer opt(plain, requirements());
  const ModelMode& mode = plain.settings.modes[0];
  std::optional<HeProfile> nonBs =
    opt.evaluateLayoutHelper(TTShape({4, 16}), mode, false);
  ASSERT_TRUE(nonBs.has_value());
  EXPECT_FALSE(nonBs->heConfReq.bootstrappable);
  EXPECT_EQ(nonBs->modelMeasures.chainIndexConsumedByModel, 2);
  EXPECT_EQ(nonBs->modelMeasures.chainIndexConsumedTotal, 2);
  EXPECT_EQ(nonBs->heConfReq.multiplicationDepth, 2);
  EXPECT_EQ(nonBs->baseChainIndex, 2);
  EXPECT_EQ(nonBs->modelMeasures.bootstraps, 0);
  EXPECT_EQ(nonBs->heConfReq.publicFunctions.rotate, CUSTOM_ROTATIONS);
  EXPECT_EQ(nonBs->heConfReq.fractionalPartPrecision, 40);
  std::optional<HeProfile> bs =
    opt.evaluateLayoutHelper(TTShape({4, 16}), mode, true);
  ASSERT_TRUE(bs.has_value());
  EXPECT_TRUE(bs->heConfReq.bootstrappable);
  EXPECT_EQ(bs->baseChainIndex, 6);
  EXPECT_EQ(bs->heConfReq.multiplicationDepth, MAX_DEPTH);
  EXPECT_EQ(bs->heConfReq.publicFunctions.rotate, DEFAULT_ROTATIONS);

  // A model that consumes nothing: both variants cost the same, and the
  // non-bootstrappable one, of depth 0, is kept.
  ProbeSettings flat;
  flat.depth = 0;
  ProbePlain flatPlain(flat);
  OptTestContext::freeOps = true;
  HeProfileOptimizer flatOpt(flatPlain, requirements());
  OptTestContext::freeOps = false;
  std::optional<HeProfile> chosen =
    flatOpt.evaluateLayout(TTShape({4, 16}), mode);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_FALSE(chosen->heConfReq.bootstrappable);
  EXPECT_EQ(chosen->heConfReq.multiplicationDepth, 0);
  EXPECT_EQ(chosen->modelMeasures.chainIndexConsumedByModel, 0);
  EXPECT_EQ(flatOpt.getNumProfilesEvaluated(), 2);

  // Too deep for the non-bootstrappable variant: a stored reason naming the
  // context's maximal depth, and the bootstrappable profile.
  ProbeSettings deep;
  deep.depth = MAX_DEPTH + 1;
  ProbePlain deepPlain(deep);
  HeProfileOptimizer deepOpt(deepPlain, requirements());
  EXPECT_FALSE(deepOpt.evaluateLayoutHelper(TTShape({4, 16}), mode, false));
  ASSERT_EQ(deepOpt.getFailureReasons().size(), 1u);
  EXPECT_NE(deepOpt.getFailureReasons().begin()->first.find(
              "Maximal depth feasible for OptTest_Mockup is 12"),
            std::string::npos);
  EXPECT_EQ(deepOpt.getFailureReasons().begin()->second.second, MAX_DEPTH + 1);
}

TEST(HeProfileOptimizerEvaluation, MeasuresThroughputLatencyAndUpload)
{
  ProbePlain plain;
  HeRunRequirements req = requirements();
  req.setOptimizationTarget(END_TO_END_LATENCY_PER_SAMPLE);
  req.setSystemSpec(2.0, 4.0, 1000, 500);
  req.optimizeForBatchSize(4);
  HeProfileOptimizer opt(plain, req);
  std::optional<HeProfile> p = opt.evaluateLayoutHelper(
    TTShape({4, 16}), plain.settings.modes[0], false);
  ASSERT_TRUE(p.has_value());
  const ModelMeasures& m = p->modelMeasures;

  // One input tile encrypted, one output tile decrypted.
  EXPECT_EQ(m.encryptInputCpuTime, 1000);
  EXPECT_EQ(m.decryptOutputCpuTime, 600);
  EXPECT_EQ(m.clientLatency, 800);
  ASSERT_GT(m.predictCpuTime, 0);
  EXPECT_EQ(m.serverLatency, m.predictCpuTime / 4);
  EXPECT_EQ(p->optimalBatchSize, 4);
  EXPECT_DOUBLE_EQ(m.throughput, 4 * 1e6 / m.predictCpuTime);
  // Input at the top chain index (2 above the bottom): 64 slots * 3 bytes;
  // output at the bottom: 64 bytes. Bytes over bytes per second, in
  // microseconds.
  EXPECT_EQ(m.inputMemory, 64 * 3);
  EXPECT_EQ(m.outputMemory, 64);
  EXPECT_EQ(m.clientUploadTime, 64 * 3 * 1000000 / 1000);
  EXPECT_EQ(m.serverUploadTime, 64 * 1000000 / 500);
  EXPECT_EQ(m.latency, m.clientLatency + m.serverLatency + m.clientUploadTime +
                         m.serverUploadTime);
  // Context of depth 2: the context and one key per power-of-two rotation
  // used (none here).
  EXPECT_EQ(m.contextMemory, 64 * 3);
}

TEST(HeProfileOptimizerEvaluation, FinalizeRefusesWeakerSecurity)
{
  ProbePlain plain;
  HeProfileOptimizer opt(plain, requirements());
  OptTestContext::actualSecurity = 100;
  try {
    opt.evaluateLayoutHelper(TTShape({4, 16}), plain.settings.modes[0], false);
    ADD_FAILURE() << "expected a refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Requested config requirement has security level "
                           "128 whereas the actual config requirement has a "
                           "lower security level 100");
  }
  OptTestContext::actualSecurity = -1;
}

TEST(HeProfileOptimizerEvaluation, FailureInParallelSearchIsRethrown)
{
  ProbeSettings s;
  s.failAtSlots = 64;
  ProbePlain plain(s);
  HeRunRequirements req = requirements();
  req.setExhaustiveSearch(true);
  HeProfileOptimizer opt(plain, req);
  const int before = omp_get_max_threads();
  omp_set_num_threads(3);
  std::ostringstream out;
  try {
    opt.getOptimizedProfile(false, out);
    ADD_FAILURE() << "expected the simulation's failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "probe failure");
  }
  EXPECT_EQ(omp_get_max_threads(), 3);
  omp_set_num_threads(before);
}

TEST(HeProfileOptimizerEvaluation, LimitsOnUnestimatedMeasuresAreRefused)
{
  ProbePlain plain;
  const std::vector<std::function<void(HeRunRequirements&)>> cases = {
    [](HeRunRequirements& r) { r.setMaxFitCpuTime(1000); },
    [](HeRunRequirements& r) {
      r.setUseAesInputs(true);
      r.setMaxInputMemory(1000);
    },
    [](HeRunRequirements& r) {
      r.setUseAesInputs(true);
      r.setMaxInferenceMemory(1000);
    },
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    HeRunRequirements req = requirements();
    cases[i](req);
    EXPECT_THROW(HeProfileOptimizer(plain, req), std::invalid_argument)
      << "case " << i;
  }
}

TEST(HeProfileOptimizerEvaluation, CandidatesTheCostModelCannotPriceArePassedOver)
{
  // No sizes for 16 slots: such a layout is refused with a reason naming the
  // missing measure, and the search settles on another ring.
  ProbePlain plain;
  OptTestContext::unpricedSlots = 16;
  HeProfileOptimizer opt(plain, requirements());
  OptTestContext::unpricedSlots = -1;
  EXPECT_FALSE(opt.evaluateLayoutHelper(TTShape({4, 4}),
                                        plain.settings.modes[0], false));
  ASSERT_EQ(opt.getFailureReasons().size(), 1u);
  const std::string reason = opt.getFailureReasons().begin()->first;
  EXPECT_EQ(reason.rfind("The cost model of OptTest_Mockup cannot price a "
                         "candidate (with 16 slots, security level 128, ",
                         0),
            0u)
    << reason;
  EXPECT_NE(reason.find("The cost model has no measure \"size."),
            std::string::npos)
    << reason;

  std::ostringstream out;
  std::optional<HeProfile> best = opt.getOptimizedProfile(false, out);
  ASSERT_TRUE(best.has_value());
  EXPECT_GT(best->heConfReq.numSlots, 16);
  EXPECT_THROW(opt.getObjectSize(RunStats::CTILE, 1, 16), MissingMeasureError);
}

// ---------------------------------------------------------------------------
// Search and compile

TEST(HeProfileOptimizerSearch, LocalSearchMatchesExhaustiveAndRespectsLimits)
{
  // The cheapest layout puts the fewest slots in a tile: 16, with the batch
  // of 4 pinned.
  ProbePlain plain;
  HeRunRequirements req = requirements();
  req.optimizeForBatchSize(4);
  std::ostringstream out;
  std::optional<HeProfile> local = HeModel::compile(plain, req);
  req.setExhaustiveSearch(true);
  std::optional<HeProfile> exhaustive = HeModel::compile(plain, req);
  ASSERT_TRUE(local.has_value());
  ASSERT_TRUE(exhaustive.has_value());
  EXPECT_EQ(local->tileLayout.getTileSizes(), (std::vector<int>{4, 4}));
  EXPECT_EQ(exhaustive->tileLayout.getTileSizes(), (std::vector<int>{4, 4}));
  EXPECT_EQ(local->modeName, "probe");

  // A context-memory limit nothing meets: no profile, and the message
  // shows the best one found.
  req.setMaxContextMemory(10);
  HeProfileOptimizer opt(plain, req);
  EXPECT_FALSE(opt.getOptimizedProfile(false, out).has_value());
  EXPECT_NE(out.str().find("Found the following feasible profile that does "
                           "not meet the HE run requirements:"),
            std::string::npos);
}

TEST(HeProfileOptimizerCompile, ReferenceModelFromStreamAndFile)
{
  using namespace reftest;
  auto plain = plainModel();
  std::ostringstream text;
  text << F << " " << H << " " << O << "\n";
  for (const DoubleTensor* t :
       {&plain->getW1(), &plain->getB1(), &plain->getW2(), &plain->getB2()})
    for (int i = 0; i < t->size(); ++i)
      text << t->data()[i] << " ";
  // A context option without bootstrapping: the reference model is
  // compiled for a leveled context.
  OptTestContext::bootstrapping = false;
  HeRunRequirements req = requirements();
  OptTestContext::bootstrapping = true;
  req.optimizeForBatchSize(16);

  // The wrong form fails at once.
  OptTestContext unused;
  ReferenceHeModel wrong(unused);
  try {
    wrong.encode({std::make_shared<std::istringstream>(text.str())}, {"txt"},
                 req, PlainModelHyperParams());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "HeModel - encode was called, but given "
                           "HeRunRequirements has modelEncrypted=true");
  }
  EXPECT_FALSE(wrong.isInitialized());
  EXPECT_EQ(&wrong.getHeContext(), &unused);

  const std::string path = testing::TempDir() + "/opt_reference_model.csv";
  {
    std::ofstream f(path);
    f << text.str();
  }
  auto samplesIn = samples(16);
  ReferencePlainModel fromText;
  fromText.init(PlainModelHyperParams(),
                {std::make_shared<std::istringstream>(text.str())}, {"txt"});
  const DoubleTensor expected = *fromText.predict({samplesIn}).at(0);
  for (bool fromFile : {false, true}) {
    ReferenceHeModel model(unused);
    if (fromFile)
      model.encodeEncrypt({path}, req, PlainModelHyperParams());
    else
      model.encodeEncrypt({std::make_shared<std::istringstream>(text.str())},
                          {"txt"}, req, PlainModelHyperParams());
    ASSERT_TRUE(model.isInitialized());
    ASSERT_TRUE(model.getCreatedHeContext());
    EXPECT_EQ(&model.getHeContext(), model.getCreatedHeContext().get());
    EXPECT_EQ(model.getProfile().getContextName(), "OptTest_Mockup");
    EXPECT_EQ(model.getProfile().getTileLayout().getTileSizes().at(
                batchDimOf(model.getProfile().getModeName())),
              16);

    ModelIoEncoder encoder(model);
    EncryptedData in(model.getHeContext()), out(model.getHeContext());
    encoder.encodeEncrypt(in, {samplesIn});
    model.predict(out, in);
    const auto res = encoder.decryptDecodeOutputs(out);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_LT(maxDiff(*res[0], expected), 1e-4)
      << "from file " << fromFile << " "
      << model.getProfile().getTileLayout().tileLayoutToString() << " "
      << model.getProfile().getModeName();
  }
  std::remove(path.c_str());
}

TEST(HeProfileOptimizerCompile, ReferenceModelUnderAutomaticBootstrapping)
{
  // The bootstrappable variant starts the inputs at the minimal chain index
  // for bootstrapping; each weight must sit where the computation meets it
  // after the bootstrapping before the first product. With SEAL's cost
  // model (bootstrapping from chain index 1) a model that counted down from
  // the inputs' chain index asked for chain index -2.
  using namespace reftest;
  auto plain = plainModel();
  HeRunRequirements sealReq;
  sealReq.setHeContextOptions(
    {HeContext::getRegisteredHeContext("SEAL_CKKS")});
  sealReq.setSecurityLevel(128);
  sealReq.setFractionalPartPrecision(30, true);
  sealReq.optimizeForBatchSize(16);
  HeProfileOptimizer seal(*plain, sealReq);
  const ModelMode sealMode =
    plain->getEmptyHeModel(*sealReq.getHeContextOptions().front())
      ->getModelModes(*plain)
      .at(0);
  std::optional<HeProfile> sealBs =
    seal.evaluateLayoutHelper(TTShape({16, 4, 16, 16}), sealMode, true);
  ASSERT_TRUE(sealBs.has_value()) << [&] {
    std::ostringstream out;
    seal.printReasons(out);
    return out.str();
  }();
  EXPECT_TRUE(sealBs->heConfReq.automaticBootstrapping);
  EXPECT_GT(sealBs->modelMeasures.bootstraps, 0);

  // On the mockup (bootstrapping from 3 to 6): the weights at 6, 5, 4 and 3,
  // and predictions as the plain model's.
  HeProfileOptimizer opt(*plain, requirements());
  const ModelMode mode =
    plain->getEmptyHeModel(*option())->getModelModes(*plain).at(0);
  std::optional<HeProfile> bs =
    opt.evaluateLayoutHelper(TTShape({16, 4, 2, 2}), mode, true);
  ASSERT_TRUE(bs.has_value());
  ASSERT_EQ(bs->baseChainIndex, 6);
  std::shared_ptr<HeContext> he = HeModel::createContext(*bs);
  ASSERT_TRUE(he->getAutomaticBootstrapping());
  ReferenceHeModel model(*he);
  model.encodeEncrypt(*plain, *bs);
  std::map<int, int> used = model.getUsedTiles();
  std::vector<int> levels;
  for (const auto& [ci, tiles] : used)
    levels.push_back(ci);
  EXPECT_EQ(levels, (std::vector<int>{3, 4, 5, 6}));
  const auto x = samples(16);
  ModelIoEncoder encoder(model);
  EncryptedData in(*he), out(*he);
  encoder.encodeEncrypt(in, {x});
  model.predict(out, in);
  EXPECT_LT(maxDiff(*encoder.decryptDecodeOutputs(out).at(0),
                    *plain->predict({x}).at(0)),
            1e-4);
}

TEST(HeProfileOptimizerSearch, TransformerSearchAndAesInputs)
{
  ModelMode transformer = modeOf(3, std::nullopt);
  transformer.name = ModelMode::TRANSFORMER_MODE;
  ProbeSettings s;
  s.modes = {transformer};
  ProbePlain plain(s);
  HeProfileOptimizer opt(plain, requirements());
  std::ostringstream out;

  // Split dimensions need the attention heads of a neural network.
  InternalFlags& flags = tilecryptInternalFlags();
  const bool saved = flags.transformerUseSplitDims;
  flags.transformerUseSplitDims = true;
  EXPECT_THROW(opt.runTransformerSearch(transformer, false, out), std::bad_cast);
  // Without them, the one layout 64 x 64 x 8, bootstrappable only, which
  // this small context cannot hold.
  flags.transformerUseSplitDims = false;
  EXPECT_FALSE(opt.searchProfilesForMode(transformer, false, out).has_value());
  flags.transformerUseSplitDims = saved;
  ASSERT_EQ(opt.getFailureReasons().size(), 1u);
  EXPECT_EQ(opt.getFailureReasons().begin()->first,
            "A bootstrappable HE config requirement (with 32768 slots, "
            "security level 128, fractional precision 36 and integer "
            "precision 10) is not feasible for OptTest_Mockup");

  // AES inputs need a bootstrappable context.
  ProbePlain probe;
  HeRunRequirements req = requirements();
  req.setUseAesInputs(true);
  HeProfileOptimizer aes(probe, req);
  EXPECT_FALSE(aes.evaluateLayoutHelper(TTShape({4, 16}),
                                        probe.settings.modes[0], false));
  ASSERT_EQ(aes.getFailureReasons().size(), 1u);
  EXPECT_EQ(aes.getFailureReasons().begin()->first,
            "Using AES inputs requires bootstrappable context");
}

TEST(HeProfileOptimizerSearch, AesInputsAreSimulated)
{
  // The inputs come as AES-CTR blocks: the simulation decrypts one block
  // under FHE per batch of slot-count blocks and packs the numbers into the
  // model's layout. The AES time and the packing time are priced, the
  // inputs' size is not estimated, and the bootstrapping the AES rounds
  // need is counted. Only the bootstrappable variant runs; both run on one
  // thread, as in the search (the rounds' parallel loops over empty tiles
  // would only spin).
  ProbePlain plain;
  HeRunRequirements req = requirements();
  req.setUseAesInputs(true);
  req.setAesKeySize(128);
  req.setAesNumberConfig(NumberConfig::integer(SIZE_8_BIT, SIGNED));
  req.optimizeForBatchSize(4);
  HeProfileOptimizer opt(plain, req);
  std::optional<HeProfile> p =
    opt.evaluateLayout(TTShape({4, 16}), plain.settings.modes[0]);
  ASSERT_TRUE(p.has_value()) << [&] {
    std::ostringstream out;
    opt.printReasons(out);
    return out.str();
  }();
  const ModelMeasures& m = p->modelMeasures;
  EXPECT_TRUE(p->useAesInputs);
  EXPECT_TRUE(p->heConfReq.bootstrappable);
  EXPECT_GT(m.decryptAesInputCpuTime, 0);
  EXPECT_GE(m.packAesInputCpuTime, 0);
  EXPECT_EQ(m.inputMemory, -1);
  EXPECT_EQ(m.encryptInputCpuTime, -1);
  EXPECT_GT(m.predictCpuTime, 0);
  EXPECT_GT(m.bootstraps, 0);
}

TEST(HeProfileOptimizerSearch, GenericallyPackedInputs)
{
  // Light generic packing: an explicit leveled requirement of 16 slots and
  // depth 10, so only the non-bootstrappable variant runs; the inputs are
  // packed generically, then adjusted to the model's layout.
  auto plain = reftest::plainModel();
  HeRunRequirements req = requirements();
  GenericPackingConfig config;
  config.batchDim = 0;
  req.setSimpleGenericPacking(true, config);
  HeProfileOptimizer opt(*plain, req);
  const ModelMode mode =
    plain->getEmptyHeModel(*option())->getModelModes(*plain).at(0);
  EXPECT_FALSE(opt.evaluateLayoutHelper(TTShape({4, 2, 2, 1}), mode, true));
  ASSERT_EQ(opt.getFailureReasons().size(), 1u);
  EXPECT_EQ(opt.getFailureReasons().begin()->first.rfind(
              "Bootstrappable simulation with an explicit HE config "
              "requirement not possible",
              0),
            0u);

  std::optional<HeProfile> p =
    opt.evaluateLayoutHelper(TTShape({4, 2, 2, 1}), mode, false);
  ASSERT_TRUE(p.has_value());
  const ModelMeasures& m = p->modelMeasures;
  EXPECT_TRUE(p->useGenericPackingInputs);
  EXPECT_EQ(p->heConfReq.multiplicationDepth, 10);
  EXPECT_EQ(p->baseChainIndex, m.chainIndexConsumedByModel);
  EXPECT_GE(m.chainIndexConsumedTotal, m.chainIndexConsumedByModel);
  EXPECT_GE(m.adjustGenericInputCpuTime, 0);
  EXPECT_GT(m.encryptInputCpuTime, 0);
  EXPECT_GT(m.inputMemory, 0);
}
