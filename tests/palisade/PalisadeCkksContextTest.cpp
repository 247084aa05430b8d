/*
 * Tests how PalisadeCkksContext turns requirements into PALISADE settings and builds contexts. It
 * covers security-level and modulus-size mapping, the config object and its byte layout,
 * feasibility limits, the mapping between chain index and level, key presence, multi-party setup,
 * and reading estimated measures from a resources directory named by an environment variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "PalisadeTestUtils.h"
#include "hebase/palisade/PalisadeCkksConfig.h"
#include "hebase/palisade/PalisadeUtils.h"

namespace tilecrypt {
namespace {

using namespace palisadetest;

TEST(PalisadeCkksConfigTest, SecurityMappingAndModulusLength)
{
  // Security bits map by range: 0 to 3, negatives and values up to 128 to 0, 129 to 192 to 1, and
  // 193 to 256 to 2; anything above 256 throws.
  const std::pair<int, int> table[] = {{0, 3},   {1, 0},   {128, 0}, {129, 1},
                                       {192, 1}, {193, 2}, {256, 2}, {-5, 0}};
  for (auto [bits, level] : table)
    EXPECT_EQ(PalisadeCkksContext::intSecurityToPalisadeSecurity(bits), level) << bits;
  EXPECT_THROW(PalisadeCkksContext::intSecurityToPalisadeSecurity(257), std::runtime_error);
  // The length is depth times the third argument plus the other two: 2*40 + 10 + 40 = 130, or 50
  // at depth 0.
  EXPECT_EQ(PalisadeCkksContext::getPolyModulusLength(2, 10, 40), 130);
  EXPECT_EQ(PalisadeCkksContext::getPolyModulusLength(0, 10, 40), 50);
}

TEST(PalisadeCkksConfigTest, RequirementMappingAndByteLayout)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(8192, 3, 40, 10);
  PalisadeCkksConfig c = PalisadeCkksContext::heConfReqToPalisadeConf(req);
  // The ring dimension is twice the 8192 slots, the first modulus is 40 + 10 = 50 bits, and
  // securityLevel 3 is the value the table above gives for 0 bits.
  EXPECT_EQ(c.ringDimension, 16384u);
  EXPECT_EQ(c.batchSize, 8192u);
  EXPECT_EQ(c.keySwitchTechnique, 0);
  EXPECT_EQ(c.firstModulusBits, 50u);
  EXPECT_EQ(c.securityLevel, 3);
  // Default rotations are 25 steps, starting with 1 and -1 and ending at 4096, half the slot
  // count.
  ASSERT_EQ(c.rotations.size(), 25u);
  EXPECT_EQ(c.rotations[0], 1);
  EXPECT_EQ(c.rotations[1], -1);
  EXPECT_EQ(c.rotations.back(), 4096);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {3, -5};
  // Custom steps are passed through in the order given.
  EXPECT_EQ(PalisadeCkksContext::heConfReqToPalisadeConf(req).rotations,
            (std::vector<int32_t>{3, -5}));
  req.publicFunctions.rotate = NO_ROTATIONS;
  req.publicFunctions.rotationSteps.clear();
  PalisadeCkksConfig none = PalisadeCkksContext::heConfReqToPalisadeConf(req);
  EXPECT_TRUE(none.rotations.empty());

  std::stringstream s;
  none.save(s);
  // With no rotations the saved config takes 65 bytes, and each rotation adds one 4-byte int32.
  EXPECT_EQ(s.str().size(), 65u);
  std::stringstream t;
  c.save(t);
  EXPECT_EQ(t.str().size(), 65u + 4 * c.rotations.size());
  PalisadeCkksConfig back;
  back.load(t);
  EXPECT_EQ(back, c);
  // A bad rotation count leaves every field as it was.
  std::string bytes = s.str();
  const int32_t huge = 100001;
  // Bytes 61 to 64 hold the rotation count; writing 100001 there makes the load throw before any
  // field changes.
  std::memcpy(&bytes[61], &huge, 4);
  std::istringstream bad(bytes);
  PalisadeCkksConfig kept = c;
  EXPECT_THROW(kept.load(bad), std::runtime_error);
  EXPECT_EQ(kept, c);

  std::istringstream two(std::string(1, '\2'));
  // A byte of value 2 is not read as true.
  EXPECT_FALSE(PalisadeUtils::readUsbool(two));
}

TEST(PalisadeCkksContextTest, Feasibility)
{
  PalisadeCkksContext he;
  HeConfigRequirement req(4096, 2, 40, 10, 128);
  EXPECT_TRUE(he.isConfigRequirementFeasible(req));
  req.numSlots = 1024;  // ring 2048 holds at most 54 bits
  // Depth 2 at 40 fractional and 10 integer bits needs 2*40 + 50 = 130 bits of modulus, far beyond
  // those 54.
  EXPECT_FALSE(he.isConfigRequirementFeasible(req));
  HeConfigRequirement wide = HeConfigRequirement::insecure(512, 2, 40, 21);
  // An integer part of 21 bits is refused at 512 slots.
  EXPECT_FALSE(he.isConfigRequirementFeasible(wide));
  HeConfigRequirement insecure = HeConfigRequirement::insecure(512, 20, 40, 20);
  EXPECT_TRUE(he.isConfigRequirementFeasible(insecure));
  // With no security bound, 512 slots reach depth 30 and 40 fractional bits.
  EXPECT_EQ(he.getBestFeasibleMulDepth(insecure), 30);
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(insecure), 40);
  HeConfigRequirement boot = insecure;
  boot.bootstrappable = true;
  // Requiring bootstrapping makes the same requirement infeasible.
  EXPECT_FALSE(he.isConfigRequirementFeasible(boot));
  // At 128 bits the best depth and precision are feasible, one more is not.
  HeConfigRequirement secure(8192, 1, 40, 10, 128);
  const int depth = he.getBestFeasibleMulDepth(secure);
  secure.multiplicationDepth = depth;
  EXPECT_TRUE(he.isConfigRequirementFeasible(secure));
  secure.multiplicationDepth = depth + 1;
  EXPECT_FALSE(he.isConfigRequirementFeasible(secure));
  secure.multiplicationDepth = 4;
  const int frac = he.getBestFeasibleFractionalPartPrecision(secure);
  secure.fractionalPartPrecision = frac;
  EXPECT_TRUE(he.isConfigRequirementFeasible(secure));
  secure.fractionalPartPrecision = frac + 1;
  EXPECT_FALSE(he.isConfigRequirementFeasible(secure));
  secure.fractionalPartPrecision = 0;
  // A fractional precision of zero is invalid input, not merely infeasible.
  EXPECT_THROW(he.getBestFeasibleMulDepth(secure), std::invalid_argument);
  // A slot count outside the table: no modulus at all.
  HeConfigRequirement odd(3000, 1, 40, 10, 128);
  EXPECT_LT(he.getBestFeasibleMulDepth(odd), 0);
  // A secure context is built as the feasibility check promised.
  HeConfigRequirement built(8192, 1, 40, 10, 128);
  built.multiplicationDepth = depth;
  built.publicFunctions.rotate = NO_ROTATIONS;
  PalisadeCkksContext real;
  // The best depth found above must also build a real context.
  EXPECT_NO_THROW(real.init(built));
  EXPECT_EQ(real.getSecurityLevel(), 128);
}

TEST(PalisadeCkksContextTest, ChainIndexesKeysAndSignature)
{
  PalisadeCkksContext& he = defaultContext();
  EXPECT_EQ(he.getTopChainIndex(), 4);
  EXPECT_EQ(he.slotCount(), 2048);
  // With top chain index 4, a chain index c and a PALISADE level l always add up to 4.
  EXPECT_EQ(he.sealChainIndexToPalisadeLevel(4), 0);
  EXPECT_EQ(he.palisadeLevelToSealChainIndex(2), 2);
  EXPECT_EQ(he.getLibraryName(), "PALISADE");
  EXPECT_TRUE(he.hasSecretKey());
  EXPECT_EQ(he.getKeyTag().size(), 32u);
  std::ostringstream sig;
  he.printSignature(sig);
  // The default test context reports security level 0, while an uninitialized context prints no
  // slot count.
  EXPECT_NE(sig.str().find("Slots=2048\nSecurityLevel=0\n"), std::string::npos);
  PalisadeCkksContext fresh;
  std::ostringstream none;
  fresh.printSignature(none);
  EXPECT_EQ(none.str().find("Slots="), std::string::npos);
  // Initializing a context that is already initialized throws.
  EXPECT_THROW(he.init(smallRequirement()), std::runtime_error);

  // Explicit parameters, depth 5.
  PalisadeCkksConfig conf;
  conf.multiplicativeDepth = 5;
  conf.scalingFactorBits = 40;
  conf.batchSize = 1024;
  conf.ringDimension = 2048;
  conf.securityLevel = 3;
  conf.firstModulusBits = 50;
  PalisadeCkksContext direct;
  direct.init(conf);
  EXPECT_EQ(direct.getTopChainIndex(), 5);
  // At depth 5 the top chain index is 5, so level 2 is chain index 5 - 2 = 3.
  EXPECT_EQ(direct.palisadeLevelToSealChainIndex(2), 3);
  EXPECT_EQ(direct.slotCount(), 1024);
  EXPECT_TRUE(direct.hasSecretKey());
  PublicFunctions conjugating;
  conjugating.conjugate = CONJUGATION_SUPPORT_TRUE;
  PalisadeCkksContext refused;
  // Conjugation is refused for a config given directly, and the failed init leaves the context
  // uninitialized.
  EXPECT_ANY_THROW(refused.init(conf, conjugating));
  EXPECT_FALSE(refused.isInitialized());
}

TEST(PalisadeCkksContextTest, MultiPartyInitGeneratesNoKeys)
{
  HeConfigRequirement req = smallRequirement(2);
  req.publicFunctions.rotate = NO_ROTATIONS;
  req.multiPartyConfig = MultiPartyConfig();
  req.multiPartyConfig->keyOwnersIds = {1, 2};
  PalisadeCkksContext he;
  he.init(req);
  EXPECT_FALSE(he.hasSecretKey());
  // Key owners make init enable multi-party mode without generating keys, and saving such a
  // context throws.
  EXPECT_TRUE(he.getCryptoContext()->IsEnabled(palisade::MULTIPARTY));
  std::ostringstream out;
  EXPECT_ANY_THROW(he.save(out));
}

TEST(PalisadeCkksContextTest, EstimatedMeasuresComeFromTheResourcesFile)
{
  // Keeps the variable's earlier value so it can be restored at the end.
  const char* old = std::getenv("TILECRYPT_RESOURCES_DIR");
  std::string saved = old ? old : "";
  std::string dir = std::string(TILECRYPT_TESTS_SOURCE_DIR) + "/data/palisade";
  // The measures file is looked up at optimizer/palisade.json under the directory this variable
  // names.
  setenv("TILECRYPT_RESOURCES_DIR", dir.c_str(), 1);
  std::map<std::string, int64_t> m = defaultContext().getEstimatedMeasures();
  EXPECT_EQ(m.at("time.multiply.2048.4"), 95);
  setenv("TILECRYPT_RESOURCES_DIR", "/nonexistent-dir", 1);
  try {
    defaultContext().getEstimatedMeasures();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The error message gives the full path that was tried.
    EXPECT_STREQ(e.what(),
                 "PALISADE measures file not found at: /nonexistent-dir/optimizer/palisade.json");
  }
  // Restores or removes the variable so later tests see the environment as it was.
  if (old)
    setenv("TILECRYPT_RESOURCES_DIR", saved.c_str(), 1);
  else
    unsetenv("TILECRYPT_RESOURCES_DIR");
}

} // namespace
} // namespace tilecrypt
