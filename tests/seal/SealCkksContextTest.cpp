/*
 * Checks how SealCkksContext decides whether a configuration requirement is feasible. The deciding
 * bound is the total modulus bits allowed for each polynomial degree and security level. The file
 * also checks how init rejects requirements and what an initialised context reports: its modulus
 * chain, signature, traits and which keys it holds. Most tests share ready-made contexts from the
 * sealtest helpers, such as accurateContext, bareContext and customRotationContext, while others
 * build a fresh SealCkksContext. The local req helper lets a test ask for any security level at
 * any slot count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "SealTestUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/Directories.h"

namespace tilecrypt {
namespace {

using namespace sealtest;

// Starts from an insecure requirement and then overwrites securityLevel. Arguments run slots,
// depth, fractional bits, integer bits, security; a negative or zero security is passed through
// unchanged for the context to interpret.
HeConfigRequirement req(int slots, int depth, int frac, int integer, int security)
{
  HeConfigRequirement r = HeConfigRequirement::insecure(slots, depth, frac, integer);
  r.securityLevel = security;
  return r;
}

TEST(SealCkksContextTest, feasibilityFollowsTheSecurityTable)
{
  SealCkksContext he;
  // (7 + 2) * 40 + 2 * 20 = 400 <= 438; depth 8 needs 440.
  EXPECT_TRUE(he.isConfigRequirementFeasible(req(8192, 7, 40, 20, 128)));
  // Depth 8 breaks the 438-bit bound, so the best-depth query falls back to the largest depth that
  // still fits.
  EXPECT_FALSE(he.isConfigRequirementFeasible(req(8192, 8, 40, 20, 128)));
  // Depth 7 is the deepest chain whose total, 400 bits, stays within the 438-bit row for degree
  // 8192 at 128 bits.
  EXPECT_EQ(he.getBestFeasibleMulDepth(req(8192, 8, 40, 20, 128)), 7);
  // Integer plus fractional precision above 60 never fits one prime.
  EXPECT_TRUE(he.isConfigRequirementFeasible(req(8192, 1, 40, 20, 0)));
  // Here 41 + 20 = 61 bits are needed for the outer primes, one more than fits.
  EXPECT_FALSE(he.isConfigRequirementFeasible(req(8192, 1, 41, 20, 0)));
  // A degree outside the table has no secure modulus.
  EXPECT_FALSE(he.isConfigRequirementFeasible(req(3000, 1, 20, 10, 128)));
  // 6000 matches no table degree, so the allowed length is 0 and nothing is feasible.
  EXPECT_EQ(he.getMaxPolyModulusLength(128, 6000), 0);
  // Security 0 removes the bound.
  EXPECT_EQ(he.getMaxPolyModulusLength(0, 1024), 2147483647);
  // Without a security bound this request of depth 3 reports 30 as its best depth.
  EXPECT_EQ(he.getBestFeasibleMulDepth(req(8192, 3, 40, 20, 0)), 30);
  // Fractional precision is reported as the requested 40 when it already fits.
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(req(8192, 3, 40, 20, 0)), 40);
  // Security levels round up to the next table row.
  EXPECT_EQ(he.getMaxPolyModulusLength(100, 16384), 438);
  EXPECT_EQ(he.getMaxPolyModulusLength(150, 16384), 305);
  EXPECT_EQ(he.getMaxPolyModulusLength(256, 32768), 476);
  // The published extension of the table to N = 65536.
  EXPECT_EQ(he.getMaxPolyModulusLength(128, 65536), 1772);
  EXPECT_EQ(he.getMaxPolyModulusLength(192, 65536), 1228);
  EXPECT_EQ(he.getMaxPolyModulusLength(256, 65536), 956);
  // No row lies above 256 bits, so a higher level is an error, not a rounding.
  EXPECT_THROW(he.getMaxPolyModulusLength(257, 16384), std::runtime_error);
  // At depth 7 the requested precision already fits the 438-bit bound, so 40 is returned
  // unchanged.
  EXPECT_EQ(he.getBestFeasibleFractionalPartPrecision(req(8192, 7, 40, 20, 128)), 40);
  // No prime can be 0 bits wide: such requests are refused, not divided by.
  EXPECT_THROW(he.getBestFeasibleMulDepth(req(8192, 3, 0, 20, 128)), std::invalid_argument);
}

TEST(SealCkksContextTest, bootstrappableRequirementsNeedADeepEnoughChain)
{
  SealCkksContext he;
  // Depth 4 leaves no chain index after the 16 of one bootstrapping.
  HeConfigRequirement r = smallRequirement();
  r.bootstrappable = true;
  // Feasibility is checked before anything is built, and init reports the same refusal as a
  // runtime_error.
  EXPECT_FALSE(he.isConfigRequirementFeasible(r));
  try {
    he.init(r);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Given configuration requirement is not feasible");
  }
  // A refused init leaves no partial state behind.
  EXPECT_FALSE(he.isInitialized());
  // Asking for bootstrap chain indexes of an infeasible requirement trips an assertion rather than
  // returning empty.
  EXPECT_THROW(he.getBootstrapChainIndexes(r), assert_error);
  // The shared accurate context is not bootstrappable, so both chain-index queries assert, yet
  // creating an evaluator object is still allowed.
  EXPECT_THROW(accurateContext().getMinChainIndexForBootstrapping(), assert_error);
  EXPECT_THROW(accurateContext().getChainIndexAfterBootstrapping(), assert_error);
  EXPECT_NO_THROW(accurateContext().createAbstractBootstrapEvaluator(BootstrapConfig()));
  HeConfigRequirement above = smallRequirement();
  above.securityLevel = 257;
  // A security level with no table row also makes init throw.
  EXPECT_THROW(he.init(above), std::runtime_error);
}

TEST(SealCkksContextTest, initBuildsTheChainAndSignature)
{
  SealCkksContext& he = accurateContext();
  // 512 slots means polynomial degree 1024, as the signature shows; degree is twice the slot
  // count.
  EXPECT_EQ(he.slotCount(), 512);
  EXPECT_EQ(he.getTopChainIndex(), 4);
  EXPECT_EQ(he.getSecurityLevel(), 0);
  EXPECT_TRUE(he.hasSecretKey());
  EXPECT_EQ(he.getLibraryName(), "SEAL");
  EXPECT_EQ(he.getSchemeName(), "CKKS");
  EXPECT_EQ(he.getContextFileHeaderCode(), "SEAL_CKKS");
  // The signature joins degree, fractional bits, integer bits, depth and whether the context is
  // secure; compare the SEC forms at 192 and 230.
  EXPECT_EQ(he.getSignature(), "context_SEAL_KEY_DEG1024_MID30_EXT10_D4_INSEC");
  auto chain = he.getModulusChain();
  // Six primes are depth 4 plus two.
  ASSERT_EQ(chain->size(), 6u);
  std::vector<int> bits;
  for (uint64_t q : *chain) {
    bits.push_back(seal::Modulus(q).bit_count());
    // Each prime is 1 modulo 2N = 2048, the condition for the number-theoretic transform at degree
    // 1024.
    EXPECT_EQ(q % 2048, 1u);
  }
  // The outer primes carry 40 = 30 + 10 bits (fractional plus integer), and the middle ones carry
  // 30 bits each.
  EXPECT_EQ(bits, (std::vector<int>{40, 30, 30, 30, 30, 40}));
  EXPECT_TRUE(HeContext::isRegisteredHeContext("SEAL_CKKS"));
  // clone yields an uninitialised context of the same dynamic type, not a copy of keys or
  // parameters.
  std::shared_ptr<HeContext> fresh = he.clone();
  EXPECT_FALSE(fresh->isInitialized());
  EXPECT_EQ(fresh->getSignature(), "");
  EXPECT_NE(dynamic_cast<SealCkksContext*>(fresh.get()), nullptr);
}

TEST(SealCkksContextTest, traitsAreThoseOfTheBackend)
{
  const HeTraits& t = accurateContext().getTraits();
  EXPECT_TRUE(t.getSupportsExplicitRescale());
  EXPECT_TRUE(t.getArithmeticRequiresDefaultScale());
  EXPECT_TRUE(t.getSupportsExplicitChainIndices());
  EXPECT_TRUE(t.getSupportsComplexNumbers());
  EXPECT_TRUE(t.getSupportsScaledEncoding());
  EXPECT_TRUE(t.getSupportsSecKeySeed());
  EXPECT_TRUE(t.getSupportsHandleTransparentCiphertexts());
  EXPECT_TRUE(t.getSupportsChainIndices());
  EXPECT_TRUE(t.getSupportsValuesLimitation());
  EXPECT_TRUE(t.getSupportsCKKSBootstrapping());
  EXPECT_TRUE(t.getBootstrappingRequiresDefaultRotations());
  // CKKS bootstrapping is advertised separately from the generic bootstrapping trait, which stays
  // false.
  EXPECT_FALSE(t.getSupportsBootstrapping());
  EXPECT_FALSE(t.getSupportsGpu());
  EXPECT_FALSE(t.getIsMockup());
}

TEST(SealCkksContextTest, galoisKeysFollowThePublicFunctions)
{
  SealCkksContext& custom = customRotationContext();
  const seal::GaloisKeys& keys = custom.getGalKeys();
  const seal::SEALContext& sc = custom.getSealContext();
  // One key per requested step; in SEAL step 0 maps to the conjugation element.
  EXPECT_EQ(keys.size(), 3u);
  for (int step : {3, -5, 0})
    EXPECT_TRUE(keys.has_key(seal::KeyGenerator::galois_elt_from_step(sc, step))) << step;

  // A context without public keys throws a runtime_error naming the missing object from each
  // getter.
  SealCkksContext& bare = bareContext();
  try {
    bare.getGalKeys();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "This SealCkksContext doesn't have galois keys");
  }
  try {
    bare.getEncryptor();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "This SealCkksContext doesn't have an encryptor");
  }
  try {
    bare.getRelinKeys();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "This SealCkksContext doesn't have reliniarization keys");
  }

  // Default rotations with conjugation: +-2^k below the slot count and the
  // conjugation element.
  const seal::GaloisKeys& def = accurateContext().getGalKeys();
  const seal::SEALContext& ac = accurateContext().getSealContext();
  // log2(512) = 9 gives steps of plus and minus 1 through 256, 18 in all. +256 and -256 are the
  // same rotation in 512 slots, so one is dropped, and the conjugation key adds one back: 18 keys.
  EXPECT_EQ(def.size(), 2u * 9 - 1 + 1);
  EXPECT_TRUE(def.has_key(seal::KeyGenerator::galois_elt_from_step(ac, 0)));
  EXPECT_TRUE(def.has_key(seal::KeyGenerator::galois_elt_from_step(ac, -256)));
}

TEST(SealCkksContextTest, secretKeysComeFromTheirSeeds)
{
  // Parameters are built directly so a secret key can be derived from a seed without a full
  // context.
  seal::EncryptionParameters parms = SealCkksContext::genParams(1024, 30, 2, 10);
  SealCkksContext::Seed seed = SealCkksContext::getRandomSeed();
  auto keyBytes = [&](const SealCkksContext::Seed& s) {
    std::ostringstream out;
    SealCkksContext::createSecretKey(parms, seal::sec_level_type::none, s)
      ->save(out, seal::compr_mode_type::none);
    return out.str();
  };
  // Key generation is deterministic in the seed, and flipping a single bit of byte 7 changes the
  // serialized key.
  EXPECT_EQ(keyBytes(seed), keyBytes(seed));
  SealCkksContext::Seed other = seed;
  other[7] ^= 1;
  EXPECT_NE(keyBytes(seed), keyBytes(other));

  auto a = makeContext(smallRequirement(1), false);
  auto b = makeContext(smallRequirement(1), false);
  std::ostringstream sa, sb;
  a->saveSecretKey(sa, false);
  b->saveSecretKey(sb, false);
  // Two contexts made from the same requirement still end up with different secret keys.
  EXPECT_NE(sa.str(), sb.str());
}

TEST(SealCkksContextTest, expectedSignatureIsVerified)
{
  // Depth 0 with integer bits 5 and fractional bits 20: 50 bits fit the
  // 128-bit bound of degree 2048, and every negative level counts as 128.
  HeConfigRequirement r = req(1024, 0, 20, 5, -5);
  SealCkksContext he;
  he.initAndSaveOrLoad(r);
  // The negative requested level is stored as 128.
  EXPECT_EQ(he.getSecurityLevel(), 128);
  // Slots 1024 give degree 2048, because 50 bits fit that degree's 128-bit bound.
  EXPECT_EQ(he.getSignature(), "context_SEAL_KEY_DEG2048_MID20_EXT5_D0_SEC");
  // With accurate scaling and depth 0 the scale is 1.
  EXPECT_EQ(he.getDefaultScale(), 1.0);
  // The accurate scale at chain index 0 is also 1.
  EXPECT_EQ(he.getAccurateScale(0), 1.0);
}

// A requirement that passes the feasibility rules but whose primes cannot be
// found (no 12-bit prime is 1 modulo 2048) leaves the context uninitialised
// and ready for another initialisation.
TEST(SealCkksContextTest, failedInitLeavesTheContextUninitialised)
{
  SealCkksContext he;
  HeConfigRequirement noPrimes = req(512, 1, 12, 10, 0);
  // Feasibility only counts bits; it does not search for primes, so it passes here.
  ASSERT_TRUE(he.isConfigRequirementFeasible(noPrimes));
  EXPECT_THROW(he.initAndSaveOrLoad(noPrimes), std::exception);
  EXPECT_FALSE(he.isInitialized());
  EXPECT_FALSE(he.hasSecretKey());
  EXPECT_EQ(he.getSignature(), "");
  // An uninitialised context reports 1 as its default scale.
  EXPECT_EQ(he.getDefaultScale(), 1.0);

  // The same object can be initialised after the failed attempt.
  he.init(smallRequirement(1));
  EXPECT_TRUE(he.isInitialized());
  EXPECT_EQ(he.getSignature(), "context_SEAL_KEY_DEG1024_MID30_EXT10_D1_INSEC");
  // Asking an initialised context again fails and keeps its signature.
  EXPECT_THROW(he.initAndSaveOrLoad(smallRequirement(2)), std::runtime_error);
  EXPECT_TRUE(he.isInitialized());
  EXPECT_EQ(he.getSignature(), "context_SEAL_KEY_DEG1024_MID30_EXT10_D1_INSEC");
}

TEST(SealCkksContextTest, secureParametersAtDegree8192)
{
  // 4096 slots give degree 8192, whose 128-bit bound of 438 fits (2 + 2) * 40 + 2 * 20 = 200 bits.
  HeConfigRequirement r(4096, 2, 40, 20, 128);
  r.publicFunctions.rotate = NO_ROTATIONS;
  r.publicFunctions.conjugate = CONJUGATION_SUPPORT_FALSE;
  SealCkksContext he;
  // Turning accurate scaling off before init makes the default scale 2 to the fractional bits,
  // here 2^40.
  he.setUseAccurateScaling(false);
  he.init(r);
  EXPECT_EQ(he.getSecurityLevel(), 128);
  EXPECT_EQ(he.getSignature(), "context_SEAL_KEY_DEG8192_MID40_EXT20_D2_SEC");
  EXPECT_EQ(he.getDefaultScale(), std::pow(2.0, 40));
  // No rotations and no conjugation means no Galois keys are generated at all.
  EXPECT_THROW(he.getGalKeys(), std::runtime_error);
}

} // namespace
} // namespace tilecrypt
