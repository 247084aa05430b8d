/*
 * Checks how HeaanContext is set up and what it reports. The cases are the shared custom
 * smallContext, a secure context chosen from a preset, creation by the registry name, refusal of
 * infeasible requirements, requirement queries made before init, and reading of cost measures from
 * a resources directory named by an environment variable. A refused init must leave the context
 * uninitialised and still usable for a later init. An init on a context that is already
 * initialised must throw.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "HeaanTestUtils.h"
#include "support/ScopedEnv.h"
#include "hebase/Encoder.h"
#include "hebase/CTile.h"
#include "hebase/heaan/HeaanCiphertext.h"
#include "hebase/heaan/HeaanEncoder.h"

namespace tilecrypt {
namespace {

using namespace heaantest;

TEST(HeaanContextTest, customContextQueriesAndTraits)
{
  // smallContext is a custom, insecure context with security 0: 512 slots, depth 4, 40 fractional
  // bits and 10 integer bits.
  HeaanContext& he = smallContext();
  EXPECT_EQ(he.getContextFileHeaderCode(), "HEaaN_CKKS");
  EXPECT_EQ(he.slotCount(), 512);
  EXPECT_EQ(he.getTopChainIndex(), 4);
  EXPECT_EQ(he.getSecurityLevel(), 0);
  EXPECT_TRUE(he.hasSecretKey());
  EXPECT_EQ(he.getParameterPresetStr(), "CUSTOM");
  HeaanParameterPreset p = he.getHeaanParameterPreset();
  EXPECT_EQ(p.fractionalPartPrecision, 40);
  EXPECT_EQ(p.integerPartPrecision, 10);
  EXPECT_EQ(p.multiplicationDepth, 4);

  // The signature is checked for a few text lines only. Among them is the temporary-primes line,
  // which only the custom context prints; the SD3 preset context below does not print it.
  const std::string sig = he.getSignature();
  EXPECT_NE(sig.find("HEaaN ParameterPreset= CUSTOM\n"), std::string::npos);
  EXPECT_NE(sig.find("Temporary primes size= "), std::string::npos);
  EXPECT_NE(sig.find("Number of switching keys polynomials= "), std::string::npos);
  EXPECT_NE(sig.find("Top chain index= 4\n"), std::string::npos);

  // Custom: integer precision minus one.
  std::vector<double> maxValues = he.getMaxAllowedValues();
  // There is one maximum per chain index from 0 to the top of 4, so there are five entries.
  ASSERT_EQ(maxValues.size(), 5u);
  for (double v : maxValues)
    EXPECT_EQ(v, 511.0);
  // Five data primes and, at security 0, one temporary prime per level.
  ASSERT_EQ(he.getModulusChain()->size(), 5u + 5u);
  for (int c = 0; c <= 4; ++c)
    EXPECT_NEAR(std::log2(he.getDefaultScale(c)), 40.0, 0.01);
  // Asking for the default scale of an index above the top chain index throws out_of_range.
  EXPECT_THROW(he.getDefaultScale(5), std::out_of_range);
  EXPECT_NEAR(std::log2(he.getDefaultScale()), 40.0, 0.01);

  const HeTraits& t = he.getTraits();
  EXPECT_TRUE(t.getSupportsExplicitRescale());
  EXPECT_TRUE(t.getAutomaticallyManagesChainIndices());
  EXPECT_TRUE(t.getSupportsComplexNumbers());
  EXPECT_TRUE(t.getSupportsSecKeySeed());
  EXPECT_TRUE(t.getSupportsHandleTransparentCiphertexts());
  EXPECT_FALSE(t.getSupportsGpu());
  EXPECT_EQ(he.getNumDevicesOfType(DEVICE_CPU), 1);
  EXPECT_EQ(he.getNumDevicesOfType(DEVICE_GPU), 0);

  EXPECT_NO_THROW(he.getSecretKey(DEVICE_CPU, 0));
  expectError([&] { he.getSecretKey(DEVICE_GPU, 0); },
              "HeaanContext::getSecretKey - This context does not supports GPU.");
  EXPECT_THROW(he.getAccurateScale(0), std::runtime_error);
  // A clone does not carry the initialised state.
  EXPECT_FALSE(he.clone()->isInitialized());
  PublicFunctions noEncrypt;
  noEncrypt.encrypt = false;
  EXPECT_FALSE(he.publicFunctionsSupported(noEncrypt));
  // smallContext is already initialised, so a second init throws.
  EXPECT_THROW(he.init(smallRequirement()), std::runtime_error);
}

TEST(HeaanContextTest, presetContextAtSD3)
{
  PresetHeaanContext he;
  // Asking for 4096 slots, depth 3 and 128-bit security picks the SD3 preset, whose top chain
  // index equals the requested depth.
  HeConfigRequirement req(4096, 3, 40, 5, 128);
  he.init(req);
  EXPECT_EQ(he.getParameterPresetStr(), "SD3");
  EXPECT_EQ(he.getSecurityLevel(), 128);
  EXPECT_EQ(he.slotCount(), 4096);
  EXPECT_EQ(he.getTopChainIndex(), 3);
  EXPECT_EQ(he.getSignature().find("Temporary primes size"), std::string::npos);
  for (double v : he.getMaxAllowedValues())
    EXPECT_EQ(v, 31.0);
  Encoder enc(he);
  CVec v = testValues(he.slotCount());
  CTile a(he), b(he);
  enc.encodeEncrypt(a, v);
  enc.encodeEncrypt(b, v);
  a.multiply(b);
  CVec want(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    want[i] = v[i] * v[i];
  EXPECT_LT(maxDiff(enc.decryptDecodeComplex(a), want), 1e-6);
  // The single multiply moves the chain index from the top of 3 down to 2.
  EXPECT_EQ(a.getChainIndex(), 2);
}

TEST(HeaanContextTest, registryAndRefusedRequirements)
{
  // The registry name is the same string as the context file header code checked above.
  std::shared_ptr<HeContext> he = HeContext::create("HEaaN_CKKS", smallRequirement(2));
  EXPECT_EQ(he->getLibraryName(), "HEaaN");
  EXPECT_EQ(he->getTopChainIndex(), 2);

  struct Case {
    const char* name;
    HeConfigRequirement req;
  };
  HeConfigRequirement noEncrypt = smallRequirement();
  noEncrypt.publicFunctions.encrypt = false;
  HeConfigRequirement boot = smallRequirement(10);
  boot.bootstrappable = true;
  // Each case must fail the feasibility check, throw the same message from init, and leave the
  // context uninitialised.
  const Case cases[] = {
    {"fractional below 36", HeConfigRequirement::insecure(512, 4, 30, 10)},
    {"slots not a power of two", HeConfigRequirement::insecure(500, 4, 40, 10)},
    {"depth above 49", HeConfigRequirement::insecure(512, 50, 40, 10)},
    {"no bootstrappable preset of 512 slots", boot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaanContext ctx;
    EXPECT_FALSE(ctx.isConfigRequirementFeasible(c.req));
    expectError([&] { ctx.init(c.req); }, "Given configuration requirement is not feasible");
    EXPECT_FALSE(ctx.isInitialized());
  }
  HeaanContext ctx;
  // A requirement without encryption fails with invalid_argument instead of the feasibility
  // message.
  EXPECT_THROW(ctx.init(noEncrypt), std::invalid_argument);
  EXPECT_FALSE(ctx.isInitialized());
  // The context stays usable after a refusal.
  ctx.init(smallRequirement(1));
  EXPECT_EQ(ctx.getTopChainIndex(), 1);
}

TEST(HeaanContextTest, requirementQueriesBeforeInit)
{
  HeaanContext he;
  HeConfigRequirement req(8192, 7, 40, 10, 128);
  // Custom rule for 8192 slots at 128 bits: (437 - 20) / 40 is 10, minus 2 gives depth 8. For
  // precision, 417 / (depth 7 + 2) gives 46 bits.
  EXPECT_EQ(he.getBestFeasibleMulDepth(req), (437 - 20) / 40 - 2);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(req), (437 - 20) / 9);
  req.fractionalPartPrecision = 0;
  // A fractional precision of zero, or a negative depth, would make the divisor zero, so both are
  // refused with invalid_argument.
  EXPECT_THROW(he.getBestFeasibleMulDepth(req), std::invalid_argument);
  req.fractionalPartPrecision = 40;
  req.multiplicationDepth = -2;
  EXPECT_THROW(he.getBestFeasibleFractionalPartPrecision(req), std::invalid_argument);

  HeConfigRequirement boot(32768, 10, 40, 10, 128);
  boot.bootstrappable = true;
  // A bootstrappable requirement of 32768 slots gives target chain index 12 and minimum chain
  // index 3 for the default range.
  BootstrapConfig bc = he.getBootstrapChainIndexes(boot);
  EXPECT_EQ(bc.targetChainIndex, 12);
  EXPECT_EQ(bc.minChainIndexForBootstrapping, 3);
  // Generic packing takes FGb's numbers.
  HeConfigRequirement generic = he.getConfigRequirementForGenericPacking(false);
  EXPECT_TRUE(generic.bootstrappable);
  EXPECT_EQ(generic.numSlots, 32768);
  EXPECT_EQ(generic.multiplicationDepth, 12);
  EXPECT_EQ(generic.bootstrapConfig->targetChainIndex, 12);
}

TEST(HeaanContextTest, estimatedMeasuresComeFromTheResourcesFile)
{
  {
    // The hand-written cost model beside the tests.
    testsupport::ScopedEnv env("TILECRYPT_RESOURCES_DIR", std::string(TILECRYPT_TESTS_SOURCE_DIR) + "/data/heaan");
    std::map<std::string, int64_t> m = smallContext().getEstimatedMeasures();
    EXPECT_EQ(m.at("time.multiply.512.4"), 150);
    EXPECT_EQ(m.at("size.ctile.512.4"), 81960);
  }
  testsupport::ScopedEnv env("TILECRYPT_RESOURCES_DIR", "/nonexistent-dir");
  // The expected path is the directory followed by /optimizer/heaan.json.
  expectError([] { smallContext().getEstimatedMeasures(); },
              "HEaaN measures file not found at: /nonexistent-dir/optimizer/heaan.json");
}

} // namespace
} // namespace tilecrypt
