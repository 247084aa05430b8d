// The Lattigo CKKS context: requirement negotiation, the parameter paths,
// per-thread evaluators, printing and the cost model.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "LattigoTestUtils.h"
#include "hebase/HeUtils.h"
#include "support/ScopedEnv.h"

namespace tilecrypt {
namespace {

using namespace lattigotest;

// This starts from the insecure requirement and overrides security and bootstrappability. The
// default of 128 bits routes the requirement through the preset rows, while a security of 0 keeps
// the insecure parameter path.
HeConfigRequirement presetRequirement(int slots, int depth, int fractional, int integer, bool bootstrappable = false,
                                      int security = 128)
{
  HeConfigRequirement r = HeConfigRequirement::insecure(slots, depth, fractional, integer);
  r.securityLevel = security;
  r.bootstrappable = bootstrappable;
  return r;
}

// This takes the requirement by value and returns a copy with hierarchical rotation keys switched
// on.
HeConfigRequirement hierarchical(HeConfigRequirement r)
{
  r.publicFunctions.useHierarchicalRotationKeys = true;
  return r;
}

TEST(LattigoNegotiation, FeasibilityActualRequirementAndBestDepth)
{
  // The feasibility queries are const and run on the registered, uninitialised prototype.
  const std::shared_ptr<HeContext> proto = HeContext::getRegisteredHeContext("Lattigo_CKKS");
  const LattigoContext& he = dynamic_cast<const LattigoContext&>(*proto);
  struct Case
  {
    const char* what;
    HeConfigRequirement req;
    bool feasible;
    int actualDepth, actualFractional;  // -1: not checked
  };
  // Presets may raise the request: 32768 slots with depth 20 and 40 bits becomes depth 33 with 45
  // bits. On the insecure path 512 and 32768 slots are accepted while 256, 1000 and 65536 are
  // refused. Fractional bits must be at least 16, fractional plus integer at most 60, and depth at
  // most 33. The hierarchical path accepts 4096 slots with depth up to 3, fractional up to 30 and
  // integer up to 33, or bootstrapping at 32768 slots up to 128 bits.
  const std::vector<Case> cases = {
    {"2048 slots, depth 2: row 0 allows depth 1", presetRequirement(2048, 2, 30, 20), false, -1, -1},
    {"preset raises depth and precision", presetRequirement(32768, 20, 40, 20), true, 33, 45},
    {"security 129 matches no row", presetRequirement(4096, 1, 30, 20, false, 129), false, -1, -1},
    {"security 1 uses the presets", presetRequirement(4096, 1, 30, 20, false, 1), true, 5, 30},
    {"bootstrappable picks the smaller depth", presetRequirement(32768, 20, 40, 50, true), true, 27, 45},
    {"insecure 512 slots", presetRequirement(512, 2, 30, 10, false, 0), true, 2, 30},
    {"insecure 32768 slots", presetRequirement(32768, 2, 30, 10, false, 0), true, 2, 30},
    {"insecure 256 slots", presetRequirement(256, 2, 30, 10, false, 0), false, -1, -1},
    {"insecure 65536 slots", presetRequirement(65536, 2, 30, 10, false, 0), false, -1, -1},
    {"insecure 1000 slots", presetRequirement(1000, 2, 30, 10, false, 0), false, -1, -1},
    {"insecure 16 + 44 bits", presetRequirement(4096, 2, 16, 44, false, 0), true, 2, 16},
    {"insecure 16 + 45 bits", presetRequirement(4096, 2, 16, 45, false, 0), false, -1, -1},
    {"insecure fractional 15", presetRequirement(4096, 2, 15, 10, false, 0), false, -1, -1},
    {"insecure depth 33", presetRequirement(4096, 33, 20, 10, false, 0), true, 33, 20},
    {"insecure depth 34", presetRequirement(4096, 34, 20, 10, false, 0), false, -1, -1},
    {"hierarchical 4096 slots", hierarchical(presetRequirement(4096, 3, 30, 20)), true, 3, 30},
    {"hierarchical depth above the pair", hierarchical(presetRequirement(4096, 4, 30, 20)), false, -1, -1},
    {"hierarchical fractional above the scale", hierarchical(presetRequirement(4096, 1, 31, 20)), false, -1, -1},
    {"hierarchical integer above q0", hierarchical(presetRequirement(4096, 1, 30, 34)), false, -1, -1},
    {"hierarchical 2048 slots", hierarchical(presetRequirement(2048, 1, 30, 20)), false, -1, -1},
    {"hierarchical bootstrappable at the pair's 32768 slots",
     hierarchical(presetRequirement(32768, 5, 40, 20, true)), true, 5, 40},
    {"hierarchical bootstrappable at 65536 slots", hierarchical(presetRequirement(65536, 5, 40, 20, true)), false,
     -1, -1},
    {"hierarchical bootstrappable above 128 bits", hierarchical(presetRequirement(32768, 5, 40, 20, true, 192)),
     false, -1, -1},
  };
  // A feasible case is checked against its actual depth and precision. An infeasible one must make
  // getActualConfigRequirement throw and getBestFeasibleFractionalPartPrecision return -1.
  for (const Case& c : cases) {
    EXPECT_EQ(he.isConfigRequirementFeasible(c.req), c.feasible) << c.what;
    if (!c.feasible) {
      expectError([&] { he.getActualConfigRequirement(c.req); }, "Given configuration requirement is not feasible");
      EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(c.req), -1) << c.what;
      continue;
    }
    const HeConfigRequirement actual = he.getActualConfigRequirement(c.req);
    EXPECT_EQ(actual.multiplicationDepth, c.actualDepth) << c.what;
    EXPECT_EQ(actual.fractionalPartPrecision, c.actualFractional) << c.what;
  }
  // Bootstrap chain indexes come from the preset; without one, an error.
  const HeConfigRequirement boot = presetRequirement(32768, 20, 40, 50, true);
  // The bootstrappable preset sets target chain index 9 and minimum index 0; a non-bootstrappable
  // request carries no bootstrap config.
  EXPECT_EQ(he.getActualConfigRequirement(boot).bootstrapConfig->targetChainIndex, 9);
  EXPECT_EQ(he.getActualConfigRequirement(boot).bootstrapConfig->minChainIndexForBootstrapping, 0);
  EXPECT_FALSE(he.getActualConfigRequirement(presetRequirement(32768, 20, 40, 20)).bootstrapConfig.has_value());
  // No preset offers bootstrapping at 2048 slots, so the lookup throws.
  expectError([&] { he.getBootstrapChainIndexes(presetRequirement(2048, 9, 30, 20, true)); },
              "There is no suitable Lattigo preset.");
  // Best depths: the presets, the insecure bound, the hierarchical pair.
  HeConfigRequirement any = presetRequirement(32768, -1, 40, 50);
  EXPECT_EQ(he.getBestFeasibleMulDepth(any), 33);
  any.bootstrappable = true;
  EXPECT_EQ(he.getBestFeasibleMulDepth(any), 28);
  EXPECT_EQ(he.getBestFeasibleMulDepth(presetRequirement(4096, 1, 30, 10, false, 0)), 33);
  EXPECT_EQ(he.getBestFeasibleMulDepth(hierarchical(presetRequirement(4096, 1, 30, 20))), 3);
  EXPECT_EQ(he.getBestFeasibleMulDepth(hierarchical(presetRequirement(2048, 1, 30, 20))), -1);
  // On the insecure path with 14 integer bits the best fractional precision is 46, the rest of the
  // 60-bit budget.
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(presetRequirement(4096, 2, 30, 14, false, 0)), 46);
  HeConfigRequirement noSlots = any;
  noSlots.numSlots = -1;
  // The message text is the failed condition itself, so the catch uses the std::exception base.
  expectError<std::exception>([&] { he.getBestFeasibleMulDepth(noSlots); }, "req.numSlots != -1");
}

TEST(LattigoContextPaths, InsecureContextBuildsItsOwnParameters)
{
  const LattigoContext& he = insecureContext();
  EXPECT_EQ(he.slotCount(), 4096);
  // Top chain index 2 follows from depth 2, and the secret key is made at init.
  EXPECT_EQ(he.getTopChainIndex(), 2);
  EXPECT_EQ(he.getSecurityLevel(), 0);
  EXPECT_EQ(he.getScaleBits(), 30.0);
  EXPECT_EQ(he.getFractionalPartPrecision(), 30);
  EXPECT_EQ(he.getIntegerPartPrecision(), 10);
  EXPECT_TRUE(he.hasSecretKey());
  EXPECT_EQ(he.getRotationSteps(), HeUtils::getPowerOf2Rotations(4096));
  // There is one maximum per chain index from 0 to 2; index 0 allows 2^40 and index 2 allows 2^90.
  const std::vector<double> maxima = he.getMaxAllowedValues();
  ASSERT_EQ(maxima.size(), 3u);
  EXPECT_EQ(maxima[0], std::pow(2.0, 40));
  EXPECT_EQ(maxima[2], std::pow(2.0, 90));
  std::ostringstream sig;
  he.printSignature(sig);
  // The signature block must appear verbatim; a non-bootstrappable context prints bootstrapable 0
  // and omits the ciAfterBootstrapping line.
  EXPECT_NE(sig.str().find("security level: 0\nTop chain index: 2\nNumber of slots: 4096\nscale: 30\n"
                           "fractionalPartPrecision: 30\nintegerPartPrecision: 10\nbootstrapable: 0\n"),
            std::string::npos)
    << sig.str();
  EXPECT_EQ(sig.str().find("ciAfterBootstrapping"), std::string::npos);
  // Clones are new, uninitialised contexts.
  auto c = he.clone();
  // clone gives an uninitialised context, whose signature has no parameter block.
  EXPECT_FALSE(c->isInitialized());
  std::ostringstream empty;
  c->printSignature(empty);
  EXPECT_EQ(empty.str().find("security level"), std::string::npos);
  // 512 slots give logN 10.
  EXPECT_EQ(makeContext(HeConfigRequirement::insecure(512, 1, 30, 10))->slotCount(), 512);
}

TEST(LattigoContextPaths, PresetContextAndFailedInits)
{
  // The 2048-slot preset at 128 bits gives 32 scale bits and 37 integer bits, more than the 30 and
  // 20 requested, with top chain index 1.
  auto he = makeContext(presetRequirement(2048, 1, 30, 20));
  EXPECT_EQ(he->getSecurityLevel(), 128);
  EXPECT_EQ(he->getScaleBits(), 32.0);
  EXPECT_EQ(he->getIntegerPartPrecision(), 37);
  EXPECT_EQ(he->getTopChainIndex(), 1);
  EXPECT_EQ(he->getMaxAllowedValues()[0], std::pow(2.0, 69));
  const auto v = randomValues(2048, 3);
  LattigoCiphertext c = encrypt(*he, v);
  c.multiplyScalar(0.5);
  std::vector<double> half(v);
  for (auto& x : half)
    x *= 0.5;
  // multiplyScalar consumes the only spare level here, and the tolerance is tightened to 1e-4.
  EXPECT_LT(maxError(decrypt(*he, c), half), 1e-4);
  // A second init on a live context throws.
  EXPECT_THROW(he->init(presetRequirement(2048, 1, 30, 20)), std::exception);

  // Failures leave the context uninitialised, ready for a second init.
  LattigoContext fresh;
  // The 2048-slot preset row allows only depth 1, so depth 2 is refused.
  expectError([&] { fresh.init(presetRequirement(2048, 2, 30, 20)); },
              "Lattigo does not support the requested requirements.");
  HeConfigRequirement bad = insecureRequirement();
  // An out-of-range rotation set value makes init throw, and the context remains uninitialised
  // with no key.
  bad.publicFunctions.rotate = static_cast<RotationSetType>(7);
  EXPECT_THROW(fresh.init(bad), std::exception);
  EXPECT_FALSE(fresh.isInitialized());
  EXPECT_FALSE(fresh.hasSecretKey());
  HeConfigRequirement noEncrypt = insecureRequirement();
  noEncrypt.publicFunctions.encrypt = false;
  // Disabling encrypt is refused with std::invalid_argument.
  expectError<std::invalid_argument>([&] { fresh.init(noEncrypt); }, "is not supported by this HeContext");
  // After three failed inits the same object still initialises normally.
  fresh.init(insecureRequirement());
  EXPECT_TRUE(fresh.isInitialized());
}

TEST(LattigoContextPaths, HierarchicalKeysAreDerivedOnDemand)
{
  HeConfigRequirement req = hierarchical(presetRequirement(4096, 3, 30, 20));
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1, 2, 3, 5};
  auto he = makeContext(req);
  EXPECT_EQ(he->slotCount(), 4096);
  EXPECT_EQ(he->getScaleBits(), 30.0);
  EXPECT_EQ(he->getIntegerPartPrecision(), 33);  // bits of q0
  // At init only step 1 exists; steps 2, 3 and 5 wait for derivation from the hierarchical keys.
  EXPECT_TRUE(he->isRotationExist(1));
  EXPECT_FALSE(he->isRotationExist(2));
  const auto v = randomValues(4096, 5);
  LattigoCiphertext c = encrypt(*he, v);
  // Before derivation rotate(2) throws std::runtime_error.
  EXPECT_THROW(c.rotate(2), std::runtime_error);  // the key is not there yet
  he->genRotKeysFromHierarchicalKeys();
  for (int r : {2, 3, 5})
    EXPECT_TRUE(he->isRotationExist(r)) << r;
  // Evaluators made before the derivation see the new keys.
  for (int r : {2, 5}) {
    LattigoCiphertext d = encrypt(*he, v);
    d.rotate(r);
    std::vector<double> expect(v.size());
    for (size_t i = 0; i < v.size(); ++i)
      expect[i] = v[(i + v.size() + static_cast<size_t>(r)) % v.size()];
    EXPECT_LT(maxError(decrypt(*he, d), expect), 5e-2) << r;
  }
  // A context without hierarchical keys refuses the derivation.
  expectError([] { insecureContext().genRotKeysFromHierarchicalKeys(); }, "has no hierarchical rotation keys");
}

TEST(LattigoContextEvaluators, OnePerThreadKeptForTheContextsLife)
{
  // A fresh context keeps the evaluator count local to this test; the shared context may already
  // hold evaluators from others.
  auto he = makeContext(insecureRequirement());
  const auto* first = &he->getEvaluator();
  // Repeated calls on one thread return the same evaluator and create no second one.
  EXPECT_EQ(&he->getEvaluator(), first);
  EXPECT_EQ(he->evaluatorCount(), 1u);
  const void* other = nullptr;
  // A second thread gets its own evaluator, and the count rises to 2.
  std::thread t([&] { other = &he->getEvaluator(); });
  t.join();
  EXPECT_NE(other, first);
  EXPECT_EQ(he->evaluatorCount(), 2u);
  // Many threads at once, each computing on its own ciphertext.
  const auto v = randomValues(4096, 9);
  std::vector<std::thread> threads;
  // Errors start at 1, so a thread that never stored its result fails the check.
  std::vector<double> errors(6, 1);
  for (size_t i = 0; i < errors.size(); ++i)
    threads.emplace_back([&, i] {
      LattigoCiphertext c = encrypt(*he, v);
      c.multiply(c);
      std::vector<double> sq(v);
      for (auto& x : sq)
        x *= x;
      errors[i] = maxError(decrypt(*he, c), sq);
    });
  for (auto& t2 : threads)
    t2.join();
  for (double e : errors)
    EXPECT_LT(e, 1e-3);
  // Thread ids of ended threads may come back: at most one more each.
  EXPECT_LE(he->evaluatorCount(), 2u + errors.size());
  // With 6 threads the count ends between 3 and 8.
  EXPECT_GE(he->evaluatorCount(), 3u);
}

TEST(LattigoContextCostModel, MeasuresComeFromTheResourcesFile)
{
  {
    // ScopedEnv sets the resources directory for this block only; the measure comes from the JSON
    // file under data/lattigo.
    testsupport::ScopedEnv env("TILECRYPT_RESOURCES_DIR", std::string(TILECRYPT_TESTS_SOURCE_DIR) + "/data/lattigo");
    const auto m = insecureContext().getEstimatedMeasures();
    EXPECT_EQ(m.at("time.multiply.4096.2"), 2100);
  }
  testsupport::ScopedEnv env("TILECRYPT_RESOURCES_DIR", "/nonexistent-dir");
  // The error names the full path tried: the directory followed by optimizer/lattigo.json.
  expectError([] { insecureContext().getEstimatedMeasures(); },
              "Lattigo's measures file not found at: /nonexistent-dir/optimizer/lattigo.json");
}

} // namespace
} // namespace tilecrypt
