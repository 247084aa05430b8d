// HE run requirements: the setters and their refusals, the effective values,
// the explicit requirement derived from the context options, the printout
// and every check of validate.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "ai/AiTestUtils.h"
#include "ai/HeRunRequirements.h"
#include "hebase/mockup/MockupContext.h"

using namespace tilecrypt;

namespace {

/// A mockup context with a range of slot counts, optional GPU measures, and
/// a marker on the requirements it derives (their depth raised by
/// depthBonus).
class RangeContext : public MockupContext
{
public:
  // gpu sets the traits flag that validate reads before allowing DEVICE_GPU.
  explicit RangeContext(int depthBonus = 0, bool gpu = false)
    : depthBonus(depthBonus)
  {
    traits.setHasGpuMeasures(gpu);
  }
  // The slot range 16 to 4096 is what the slot, batch and tile-layout checks in validate compare
  // against.
  int getMinSupportedNumSlots() const override { return 16; }
  int getMaxSupportedNumSlots() const override { return 4096; }
  // setExplicitHeConfigRequirement passes the requirement through here, so depthBonus shows up in
  // the stored depth.
  HeConfigRequirement getActualConfigRequirement(
    const HeConfigRequirement& req) const override
  {
    HeConfigRequirement res = req;
    res.multiplicationDepth += depthBonus;
    return res;
  }

private:
  int depthBonus;
};

std::shared_ptr<const HeContext> context(int depthBonus = 0, bool gpu = false)
{
  return std::make_shared<RangeContext>(depthBonus, gpu);
}

// A single option keeps the "exactly one option" check from firing, so each case trips only its
// own check.
HeRunRequirements withOneContext()
{
  HeRunRequirements r;
  r.setHeContextOptions({context()});
  return r;
}

// The third argument becomes the fractional part precision of 30, and the second becomes the
// multiplication depth of 5.
HeConfigRequirement explicitReq(int slots = 256)
{
  return HeConfigRequirement::insecure(slots, 5, 30, 10);
}

} // namespace

TEST(HeRunRequirementsTest, ValidateRefusals)
{
  // id labels a failure. set applies the settings, and fit and modelBatch are passed to validate
  // as they stand.
  struct Case
  {
    std::string id;
    std::function<void(HeRunRequirements&)> set;
    bool fit;
    std::optional<int> modelBatch;
    std::string message;
  };
  const std::string withExplicit =
    " when setting an explicit HE config requirement.";
  const std::string fixedByModel =
    " when the plain model defines a fixed batch size (fit batch size or "
    "model-specified fixed batch size) in its parameters.";
  const std::string v7 = "Specifying system specifications is only supported "
                         "when optimization target is "
                         "END_TO_END_LATENCY_PER_SAMPLE";
  // The first argument is the parallelization speedup and the third the upload speed.
  auto system = [](HeRunRequirements& r) { r.setSystemSpec(2, 4, 100, 100); };
  // Each case starts from withOneContext and sets what validate refuses. V1 empties both lists
  // directly because setHeContextOptions refuses an empty list. "V7 fit" shows that fit mode
  // refuses a system spec even with the default target. V18 and V19 pass model batch 4 to stand
  // for a model that fixes its batch size. V21 gives 2 * 4 = 8 slots and V22 gives 64 * 128 = 8192
  // slots, and a layout prints as -1/tile for each dimension.
  const std::vector<Case> cases = {
    {"V1", [](auto& r) { r.heContextOptions.clear(); r.defaultHeContextOptions.clear(); },
     false, {}, "HE run requirements must indicate at least one HE context option."},
    {"V2", [](auto& r) { r.setHeContextOptions({context(), context()}); }, false, {},
     "HE run requirements currently support indicating exactly one HE context "
     "option, while 2 options given. Please provide exactly one HE context option."},
    {"V3", [](auto& r) { r.setOptimizationTarget(CLIENT_SIDE_CPU_PER_SAMPLE); }, true, {},
     "In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only optimization target supported"},
    {"V4", [](auto& r) { r.setMaxBatchMemory(5); }, true, {},
     "In fit mode, cannot set limitations related to inference, or to batch memory"},
    {"V5", [](auto& r) { r.setUseAesInputs(true); r.setOptimizationTarget(CLIENT_SIDE_CPU_PER_SAMPLE); },
     false, {}, "When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only "
     "optimization target supported"},
    {"V6", [](auto& r) { r.setUseAesInputs(true); r.setMaxEncryptInputCpuTime(5); }, false, {},
     "When using AES inputs, cannot set limitations related to inputs encryption time at client-side"},
    {"V7", [&](auto& r) { r.setOptimizationTarget(CLIENT_SIDE_CPU_PER_SAMPLE); system(r); }, false, {}, v7},
    {"V7 fit", system, true, {}, v7},
    {"V8", [](auto& r) { r.setOptimizationTarget(END_TO_END_LATENCY_PER_SAMPLE); }, false, {},
     "Must specify system specifications when optimization target is END_TO_END_LATENCY_PER_SAMPLE"},
    {"V9", [](auto& r) { r.setFixedNumSlots(8); }, false, {},
     "Cannot fix 8 slots, minimal number of slots supported is 16"},
    {"V10", [](auto& r) { r.setFixedNumSlots(8192); }, false, {},
     "Cannot fix 8192 slots, maximal number of slots supported is 4096"},
    {"V11", [](auto& r) { r.optimizeForBatchSize(9000); }, false, {},
     "Cannot set batch size to be more than the maximal number of supported slots, which is 4096"},
    {"V12", [](auto& r) { r.setCircuitOptimization(true, "", -1, -1, 0, -1);
                          // Hybrid device use together with circuit optimization is refused.
                          r.setOptimizedDevice(DEVICE_CPU, true); }, false, {},
     "Hybrid devices utilization policy is currently not supported for a model with circuit optimization"},
    {"V13", [](auto& r) { r.setExplicitHeConfigRequirement(HeConfigRequirement(256, 5, 30, 10, 128)); },
     false, {}, "HE run requirements include an explicit HE config requirement which is not "
     "feasible with the HE context option: Mockup_Mockup"},
    {"V14", [](auto& r) { r.setExplicitHeConfigRequirement(explicitReq()); r.setSecurityLevel(128); },
     false, {}, "HE run requirements cannot include requirement for security level" + withExplicit},
    {"V15", [](auto& r) { r.setExplicitHeConfigRequirement(explicitReq()); r.setIntegerPartPrecision(9); },
     false, {}, "HE run requirements cannot include requirement for integer part precision" + withExplicit},
    {"V16", [](auto& r) { r.setExplicitHeConfigRequirement(explicitReq()); r.setFractionalPartPrecision(20, true); },
     false, {}, "HE run requirements cannot include requirement for fractional part precision" + withExplicit},
    {"V17", [](auto& r) { r.setExplicitHeConfigRequirement(explicitReq()); r.setFixedNumSlots(64); },
     false, {}, "HE run requirements cannot include requirement for fixed number of slots" + withExplicit},
    {"V18", [](auto& r) { r.optimizeForBatchSize(4); }, false, 4,
     "HE run requirements cannot include requirement to optimize for a specific batch size" + fixedByModel},
    {"V19", [](auto& r) { r.setNoFixedBatchSize(); }, false, 4,
     "HE run requirements cannot include requirement to optimize for non-fixed batch size" + fixedByModel},
    {"V20", [](auto& r) { r.setOptimizedDevice(DEVICE_GPU, false); }, false, {},
     "HE run requirements cannot include requirement to optimize for GPU as GPU measures are "
     "not present for the HE context option: Mockup_Mockup"},
    {"V21", [](auto& r) { r.setFixedTileLayout(TTShape({2, 4})); }, false, {},
     "Cannot fix tile layout to [-1/2, -1/4], minimal number of slots supported is 16"},
    {"V22", [](auto& r) { r.setFixedTileLayout(TTShape({64, 128})); }, false, {},
     "Cannot fix tile layout to [-1/64, -1/128], maximal number of slots supported is 4096"},
    {"V23", [](auto& r) { r.setFixedTileLayout(TTShape({16, 16})); r.optimizeForBatchSize(4); }, false, {},
     "When using a fixed tile layout, cannot set a requirement to optimize for a given batch size"},
    {"V24", [](auto& r) { r.setFixedTileLayout(TTShape({16, 16})); r.setNoFixedBatchSize(); }, false, {},
     "When using a fixed tile layout, cannot set a requirement for non-fixed batch size"},
    {"V25", [](auto& r) { r.setFixedTileLayout(TTShape({16, 16})); r.setFixedNumSlots(128); }, false, {},
     "Cannot fix tile layout to [-1/16, -1/16] while setting a fixed number of slots of 128"},
    {"V26", [](auto& r) { r.setFixedTileLayout(TTShape({16, 16}));
                          // 512 slots differ from the 16 * 16 = 256 slots of the fixed layout.
                          r.setExplicitHeConfigRequirement(explicitReq(512)); }, false, {},
     "Cannot fix tile layout to [-1/16, -1/16] while setting a requirement for explicit HE "
     "config requirement with 512 slots"},
  };
  for (const Case& c : cases) {
    HeRunRequirements r = withOneContext();
    c.set(r);
    // Each message is matched whole.
    EXPECT_EQ(errorOf([&] { r.validate(c.fit, c.modelBatch); }), c.message) << c.id;
  }

  // Settings that pass.
  const std::vector<std::function<void(HeRunRequirements&)>> passing = {
    [](auto&) {},
    [](auto& r) { r.setMaxModelMemory(1000); },
    [&](auto& r) { r.setOptimizationTarget(END_TO_END_LATENCY_PER_SAMPLE); system(r); },
    [](auto& r) { r.setExplicitHeConfigRequirement(explicitReq()); },
    [](auto& r) { r.setFixedTileLayout(TTShape({16, 16})); r.setFixedNumSlots(256); },
    [](auto& r) { r.setHeContextOptions({context(0, true)}); r.setOptimizedDevice(DEVICE_GPU, false); },
  };
  for (size_t i = 0; i < passing.size(); ++i) {
    HeRunRequirements r = withOneContext();
    passing[i](r);
    // i == 1 runs the model-memory limit in fit mode, so fit mode accepts that limit while V4
    // refuses a batch-memory limit.
    EXPECT_NO_THROW(r.validate(i == 1, std::nullopt)) << "passing case " << i;
  }
}

TEST(HeRunRequirementsTest, SettersAndEffectiveValues)
{
  HeRunRequirements r = withOneContext();
  // With no batch request, the effective batch size is 1.
  EXPECT_EQ(r.getEffectiveBatchSize(), 1);
  r.optimizeForBatchSize(100);
  // A request for 100 is reported as 64, the power of two below it.
  EXPECT_EQ(r.getEffectiveBatchSize(), 64);
  r.setFixedNumSlots(32);
  // Fixed slots override the requested batch: 32.
  EXPECT_EQ(r.getEffectiveBatchSize(), 32);
  // Asking for no fixed batch after asking for an explicit batch is refused.
  EXPECT_EQ(errorOf([&] { r.setNoFixedBatchSize(); }),
            "Cannot set \"no fixed batch size\" mode, optimization for an "
            "explicit batch size was already set");
  HeRunRequirements open = withOneContext();
  open.setNoFixedBatchSize();
  // -1 marks a batch that is not fixed. optimizeForBatchSize is then refused and leaves batchSize
  // at -1.
  EXPECT_EQ(open.getEffectiveBatchSize(), -1);
  EXPECT_THROW(open.optimizeForBatchSize(4), std::invalid_argument);
  EXPECT_EQ(open.batchSize, -1);

  // 127 is refused, and the level stays at the default 128.
  EXPECT_THROW(r.setSecurityLevel(127), std::invalid_argument);
  EXPECT_EQ(r.getSecurityLevel(), 128);
  testing::internal::CaptureStderr();
  // Turning security off warns on stderr and sets the level to 0.
  r.setNotSecure();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: security will be off in this run.\n");
  EXPECT_EQ(r.getSecurityLevel(), 0);
  // 3, 0 and -1 are not powers of two. Each is refused, and the 32 set earlier stays.
  for (int bad : {3, 0, -1})
    EXPECT_EQ(errorOf([&] { r.setFixedNumSlots(bad); }),
              "Number of fixed slots must be a power of 2, " +
                std::to_string(bad) + " given");
  EXPECT_EQ(r.fixedNumSlots, 32);
  EXPECT_EQ(errorOf([&] { r.setMaxInferenceCpuTime(0); }),
            "Limit value must be positive");
  // A refused limit leaves NO_LIMIT in place.
  EXPECT_THROW(r.setMaxModelMemory(-5), std::invalid_argument);
  EXPECT_EQ(r.maxModelMemory, HeRunRequirements::NO_LIMIT);
  EXPECT_EQ(errorOf([&] { r.setSystemSpec(0, 2, 1, 1); }),
            "Parallelization speedup must be positive");
  EXPECT_EQ(errorOf([&] { r.setSystemSpec(2, 4, 0, 1); }),
            "Upload speed must be positive");
  // Refused system specs leave no system spec recorded.
  EXPECT_FALSE(r.hasSystemSpec);

  EXPECT_THROW(r.setLazyMode(LAZY_LOADING, ""), std::runtime_error);
  EXPECT_EQ(r.lazyMode, LAZY_LOADING);
  EXPECT_EQ(r.lazyLoadDir, "");
  r.setLazyMode(LAZY_LOADING, "weights");
  // Switching to LAZY_ENCODING ignores the directory argument and keeps "weights".
  r.setLazyMode(LAZY_ENCODING, "other");
  EXPECT_EQ(r.lazyLoadDir, "weights");

  // Memory limits of the circuit above 2 GiB are kept.
  r.setCircuitOptimization(true, "s", 4, 3LL << 30, 1, 5LL << 30);
  // 3 << 30 and 5 << 30 are above the 32-bit range and are stored whole.
  EXPECT_EQ(r.circuitMemoryLimit, 3LL << 30);
  EXPECT_EQ(r.circuitGpuMemoryLimit, 5LL << 30);

  EXPECT_EQ(errorOf([&] { r.getAesKeySize(); }),
            "Using AES inputs is not enabled");
  r.setUseAesInputs(true);
  // Once AES inputs are on, the key size is 256.
  EXPECT_EQ(r.getAesKeySize(), 256u);
  // The AES number config is not filled in by enabling AES and must be set on its own.
  EXPECT_EQ(errorOf([&] { r.getAesNumberConfig(); }),
            "AES number configuration is not set. Please set AES number "
            "config.");
  EXPECT_EQ(errorOf([&] { r.getGenericPackingConfig(); }),
            "Using generically-packed inputs is not enabled");
  // An empty option list is refused, and the previous single option stays.
  EXPECT_THROW(r.setHeContextOptions({}), std::invalid_argument);
  EXPECT_EQ(r.getHeContextOptions().size(), 1u);
}

TEST(HeRunRequirementsTest, ExplicitRequirementFollowsTheContextOptions)
{
  HeRunRequirements r;
  r.setSecurityLevel(192);
  r.setHeContextOptions({context(1)});
  // The explicit requirement takes over the effective values: the insecure requirement's security
  // level 0 replaces the 192 set above, along with fractional precision 30 and 256 slots. The
  // depth is 5 + 1 = 6 through context(1).
  r.setExplicitHeConfigRequirement(explicitReq());
  ASSERT_TRUE(r.getExplicitHeConfigRequirement().has_value());
  EXPECT_EQ(r.getExplicitHeConfigRequirement()->multiplicationDepth, 6);
  EXPECT_EQ(r.getSecurityLevel(), 0);
  EXPECT_EQ(r.getFractionalPartPrecision(), 30);
  EXPECT_EQ(r.getFixedNumSlots(), 256);
  r.setHeContextOptions({context(3)});
  // New options derive the depth again from the stored requirement: 5 + 3 = 8, not 6 + 3.
  EXPECT_EQ(r.getExplicitHeConfigRequirement()->multiplicationDepth, 8);

  HeConfigRequirement incomplete;
  // A default-built requirement is refused, and the derived depth of 8 stays.
  EXPECT_ANY_THROW(r.setExplicitHeConfigRequirement(incomplete));
  EXPECT_EQ(r.getExplicitHeConfigRequirement()->multiplicationDepth, 8);
}

TEST(HeRunRequirementsTest, DebugPrint)
{
  HeRunRequirements r = withOneContext();
  r.setNoFixedBatchSize();
  r.setMaxModelMemory(1000);
  r.setLazyMode(LAZY_LOADING, "dir");
  std::ostringstream out;
  r.debugPrint(out);
  // Lists the effective values. Each context option name is followed by a space, which gives the
  // trailing space. The defaults shown include integer precision 10, fractional precision 36 and
  // parallel search on. Of the limits, only the model memory set to 1000 appears.
  EXPECT_EQ(out.str(),
            "*** Effective HE run requirements: ***\n"
            "Optimization target: server-side CPU consumption per sample\n"
            "Batch size: not fixed\n"
            "Model encrypted: true\n"
            "Lazy mode: lazy loading\n"
            "Lazy load dir: dir\n"
            "Handle overflow: false\n"
            "Use AES inputs: false\n"
            "Use generically-packed inputs: false\n"
            "Device to optimize: CPU\n"
            "Hybrid device utilization: false\n"
            "HE context options: Mockup_Mockup \n"
            "Security level: 128\n"
            "Integer part precision: 10\n"
            "Fractional part precision: 36\n"
            "Maximal model memory (bytes): 1000\n"
            "Run exhaustive search: false\n"
            "Run parallel search: true\n");
}
