/*
 * Checks how the SEAL CKKS context derives its scales, chain bit counts and parms ids, reads its
 * cost model from the resources directory and prints itself. Two shared contexts with the same
 * requirement are used: one with accurate scaling, one with plain power-of-two scaling. A
 * default-constructed context is used to check what each query reports before initialization.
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

TEST(SealCkksScalesTest, accurateScalesTableFollowsThePrimes)
{
  SealCkksContext& he = accurateContext();
  auto chain = he.getModulusChain();
  const int L = he.getTopChainIndex();
  // The top scale is a weighted geometric mean of the chain primes above index 0, with exponents
  // 2^(n-1)/(2^L-1); for L = 4 these are 1/15, 2/15, 4/15 and 8/15, which sum to 1.
  double expected = 1.0;
  for (int n = L; n >= 1; --n)
    expected *= std::pow(static_cast<double>((*chain)[n]), std::pow(2.0, n - 1) / (std::pow(2.0, L) - 1));
  EXPECT_EQ(he.getDefaultScale(), expected);
  EXPECT_EQ(he.getAccurateScale(L), he.getDefaultScale());
  // Each lower scale is the scale above it squared and divided by the prime dropped on rescaling,
  // so a product rescaled one level lands exactly on the next scale.
  for (int i = L - 1; i >= 0; --i) {
    double next = he.getAccurateScale(i + 1);
    EXPECT_EQ(he.getAccurateScale(i), next * next / static_cast<double>((*chain)[i + 1]));
  }
  // Primes of about 30 bits give a default scale of about 2^30.
  EXPECT_NEAR(std::log2(he.getDefaultScale()), 30.0, 0.01);
  EXPECT_THROW(he.getAccurateScale(L + 1), assert_error);
  EXPECT_THROW(he.getAccurateScale(-1), assert_error);
  // Once the context is initialized, the scaling mode can no longer be switched.
  EXPECT_THROW(he.setUseAccurateScaling(false), std::runtime_error);
}

TEST(SealCkksScalesTest, plainScalingUsesThePowerOfTwo)
{
  SealCkksContext& he = plainScaleContext();
  EXPECT_EQ(he.getDefaultScale(), std::pow(2.0, 30));
  try {
    he.getAccurateScale(0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Accurate scaling is not enabled");
  }
  // An uninitialized context refuses scale and chain queries, each with its own message.
  SealCkksContext fresh;
  try {
    fresh.getAccurateScale(0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "This context has not been initialized");
  }
  try {
    fresh.getModulusChain();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Context not set");
  }
  // 10 integer bits and 30 fractional bits: 2^8 - 1 at chain index 0.
  std::vector<double> maxValues = he.getMaxAllowedValues();
  // One entry per data chain index 0 to 4.
  ASSERT_EQ(maxValues.size(), 5u);
  EXPECT_EQ(maxValues[0], std::pow(2.0, 8) - 1);
  // One 30-bit prime higher adds 30 fractional bits: 2^38 - 1.
  EXPECT_EQ(maxValues[1], std::pow(2.0, 38) - 1);
  // Total bits sum the chain bits {40 30 30 30 30 40} up to the index: 40 at index 0, 40+30+30 =
  // 100 at index 2, and 0 below the chain.
  EXPECT_EQ(he.getTotalBitCountAtChainIndex(-1), 0);
  EXPECT_EQ(he.getTotalBitCountAtChainIndex(0), 40);
  EXPECT_EQ(he.getTotalBitCountAtChainIndex(2), 100);
  // Index 5 is the key level, whose own prime has 40 bits.
  EXPECT_EQ(he.getBitCountAtChainIndex(5), 40);
}

TEST(SealCkksScalesTest, parmsIdsByChainIndex)
{
  SealCkksContext& he = plainScaleContext();
  const seal::SEALContext& sc = he.getSealContext();
  // Negative indices clamp to the lowest level; 4 is the top data level and 5 the key level, the
  // SEAL first and key parms ids.
  EXPECT_EQ(he.getParmsId(-3), he.getParmsId(0));
  EXPECT_EQ(he.getParmsId(0), sc.last_parms_id());
  EXPECT_EQ(he.getParmsId(4), sc.first_parms_id());
  EXPECT_EQ(he.getParmsId(5), sc.key_parms_id());
  // Chain index and parms id convert back and forth for every data level.
  for (int c = 0; c <= 4; ++c)
    EXPECT_EQ(he.getChainIndexOfParmsId(he.getParmsId(c)), c);
  try {
    he.getParmsId(6);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "illegal chain index count");
  }
}

TEST(SealCkksScalesTest, estimatedMeasuresComeFromTheResourcesFile)
{
  // The variable's previous value, or its absence, is kept so it can be restored at the end.
  const char* old = std::getenv("TILECRYPT_RESOURCES_DIR");
  std::string saved = old ? old : "";
  // The hand-written cost model beside the tests.
  std::string dir = std::string(TILECRYPT_TESTS_SOURCE_DIR) + "/data/seal";
  setenv("TILECRYPT_RESOURCES_DIR", dir.c_str(), 1);
  std::map<std::string, int64_t> m = plainScaleContext().getEstimatedMeasures();
  EXPECT_EQ(m.at("time.multiply.512.4"), 120);
  EXPECT_EQ(m.at("size.ctile.512.4"), 81920);
  // The missing file's path is the directory followed by optimizer/seal.json.
  setenv("TILECRYPT_RESOURCES_DIR", "/nonexistent-dir", 1);
  try {
    plainScaleContext().getEstimatedMeasures();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SEAL measures file not found at: /nonexistent-dir/optimizer/seal.json");
  }
  // An early return from a failed assertion skips this restore.
  if (old)
    setenv("TILECRYPT_RESOURCES_DIR", saved.c_str(), 1);
  else
    unsetenv("TILECRYPT_RESOURCES_DIR");
}

TEST(SealCkksScalesTest, printing)
{
  SealCkksContext& he = plainScaleContext();
  std::ostringstream regular;
  // Regular and low verbosity give the same one-line summary; a non-empty title goes after the
  // class name, and no verbosity prints nothing.
  he.debugPrint("", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str(), "context SealCkksContext: slots=512, security=0\n");
  std::ostringstream titled;
  he.debugPrint("T", VERBOSITY_LOW, titled);
  EXPECT_EQ(titled.str(), "context SealCkksContext T: slots=512, security=0\n");
  std::ostringstream none;
  he.debugPrint("T", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  std::ostringstream detailed;
  he.debugPrint("", VERBOSITY_DETAILED, detailed);
  std::string d = detailed.str();
  EXPECT_NE(d.find("SEAL-CKKS-SDK Context\n"), std::string::npos);
  EXPECT_NE(d.find("polyDegree                   : 1024\n"), std::string::npos);
  EXPECT_NE(d.find("Default scale                : 2^30\n"), std::string::npos);
  EXPECT_NE(d.find("chain index                  : 5\n"), std::string::npos);
  EXPECT_NE(d.find("coeff_modulus_size           : 6\n"), std::string::npos);
  EXPECT_NE(d.find("modulusChainBits={ 40 30 30 30 30 40 }\n"), std::string::npos);
  // The total coefficient modulus is printed only at extra detailed verbosity.
  EXPECT_EQ(d.find("total_coeff_modulus={"), std::string::npos);
  std::ostringstream extra;
  he.debugPrint("", VERBOSITY_EXTRA_DETAILED, extra);
  EXPECT_NE(extra.str().find("total_coeff_modulus={ "), std::string::npos);

  std::ostringstream p;
  he.print(p);
  EXPECT_NE(p.str().find("CKKS\n\tpoly_modulus_degree: 1024\n\tcoeff_modulus size: "), std::string::npos);
  EXPECT_NE(p.str().find(" (40 + 30 + 30 + 30 + 30 + 40) bits\n\tslot count: 512\n"), std::string::npos);

  std::ostringstream sig;
  he.printSignature(sig);
  EXPECT_NE(sig.str().find("SEAL CKKS context. Context id="), std::string::npos);
  EXPECT_NE(sig.str().find("PolyDegree=1024\nSecurityLevel=0\nDefault scale=2^30\n"), std::string::npos);

  // An uninitialized context has its own debug line, and print writes only a message with no
  // newline.
  SealCkksContext fresh;
  std::ostringstream u, up;
  fresh.debugPrint("", VERBOSITY_REGULAR, u);
  EXPECT_EQ(u.str(), "uninitialized SEAL CKKS context\n");
  fresh.print(up);
  EXPECT_EQ(up.str(), "Context not set");
}

} // namespace
} // namespace tilecrypt
