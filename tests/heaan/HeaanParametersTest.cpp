/*
 * Tests the static rules in HeaanParameters. These cover the preset table, the choice of preset
 * for a requirement, feasibility and the bounds on the polynomial modulus length, the best
 * feasible depth and fractional precision, filling a requirement from a preset, and the derivation
 * of custom parameters. The last check builds a real HEaaN context from a worked example and
 * confirms its security level reaches 128.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/heaan/HeaanParameters.h"

namespace tilecrypt {
namespace {

using heaan::ParameterPreset;

// Builds a requirement from the five numbers and the bootstrappable flag. Every other field keeps
// its HeConfigRequirement default.
HeConfigRequirement req(int slots, int depth, int frac, int integer, int security, bool boot = false)
{
  HeConfigRequirement r;
  r.numSlots = slots;
  r.multiplicationDepth = depth;
  r.fractionalPartPrecision = frac;
  r.integerPartPrecision = integer;
  r.securityLevel = security;
  r.bootstrappable = boot;
  return r;
}

HeConfigRequirement extended(HeConfigRequirement r)
{
  // Replaces any earlier bootstrap config with a new one whose only change is the extended range.
  r.bootstrapConfig = BootstrapConfig();
  r.bootstrapConfig->range = EXTENDED_RANGE;
  return r;
}

TEST(HeaanParametersTest, presetTable)
{
  const auto& table = HeaanParameters::presets();
  // There are 15 presets. CUSTOM is not in the table, since custom parameters are derived instead
  // of looked up.
  ASSERT_EQ(table.size(), 15u);
  EXPECT_EQ(table.count(ParameterPreset::CUSTOM), 0u);
  EXPECT_EQ(table.at(ParameterPreset::FVa).chainIndexAfterBootstrapping, 16);
  EXPECT_EQ(table.at(ParameterPreset::FX).securityLevel, 0);
  EXPECT_EQ(table.at(ParameterPreset::FX).numSlots, 32);
  EXPECT_EQ(table.at(ParameterPreset::SD3).name, "SD3");
  // The extended range needs one level more before bootstrapping than the default range: 4 against
  // 3.
  EXPECT_EQ(HeaanParameters::getHeaanMinChainIndexForBootstrapping(EXTENDED_RANGE), 4);
  EXPECT_EQ(HeaanParameters::getHeaanMinChainIndexForBootstrapping(DEFAULT_RANGE), 3);
}

// The preset chosen for bootstrappable requirements (none: nullopt).
TEST(HeaanParametersTest, presetChoice)
{
  struct Case
  {
    const char* what;
    HeConfigRequirement r;
    std::optional<ParameterPreset> want;
  };
  // With false as the second argument, only bootstrappable requirements pick a preset. A depth of
  // 0 or -1 skips the depth test, so FTb is accepted even with 30 fractional bits. The extended
  // range rules out FT and needs a depth above 4. Security 0 admits the insecure FX preset.
  const std::vector<Case> cases = {
    {"FGa over FGb by depth", req(32768, 8, 40, 10, 128, true), ParameterPreset::FGa},
    {"tie to the lower value", req(-1, 10, 40, 10, 0, true), ParameterPreset::FGb},
    {"depth 3 too shallow", req(32768, 3, 40, 10, 128, true), std::nullopt},
    {"depth 0 skips the test", req(16384, 0, 30, 10, 128, true), ParameterPreset::FTb},
    {"depth -1 skips the test", req(16384, -1, 30, 10, 128, true), ParameterPreset::FTb},
    {"extended range excludes FT", extended(req(16384, 5, 20, 5, 128, true)), std::nullopt},
    {"extended range needs depth above 4", extended(req(32768, 4, 40, 10, 128, true)), std::nullopt},
    {"extended range", extended(req(32768, 5, 40, 10, 128, true)), ParameterPreset::FGa},
    {"security 0 reaches FX", req(32, 5, 40, 10, 0, true), ParameterPreset::FX},
    {"FX is insecure", req(32, 5, 40, 10, 128, true), std::nullopt},
    {"precision beyond every preset", req(65536, 5, 55, 9, 128, true), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HeaanParameters::getMostSuitablePreset(c.r, false), c.want) << c.what;

  HeConfigRequirement fixedTarget = req(32768, 8, 40, 10, 128, true);
  fixedTarget.bootstrapConfig = BootstrapConfig();
  fixedTarget.bootstrapConfig->targetChainIndex = 12;
  // Asking for target chain index 12 turns the choice at depth 8 from FGa to FGb.
  EXPECT_EQ(HeaanParameters::getMostSuitablePreset(fixedTarget, false), ParameterPreset::FGb);
  fixedTarget.bootstrapConfig->minChainIndexForBootstrapping = 4;
  // A minimum of 4 with the default range matches no preset, so the result is nullopt.
  EXPECT_EQ(HeaanParameters::getMostSuitablePreset(fixedTarget, false), std::nullopt);

  // Non-bootstrappable requirements choose presets only when asked to.
  EXPECT_EQ(HeaanParameters::getMostSuitablePreset(req(4096, 3, 40, 5, 128), true), ParameterPreset::SD3);
  EXPECT_ANY_THROW(HeaanParameters::getMostSuitablePreset(req(4096, 3, 40, 5, 128), false));
}

TEST(HeaanParametersTest, feasibilityAndBestValues)
{
  struct Case
  {
    const char* what;
    HeConfigRequirement r;
    bool feasible;
  };
  // In the 65536-slot rows, the label gives the modulus length each depth needs, 40 * (depth + 2)
  // + 2 * 10. Depth 44 needs 1860 and passes; depth 45 needs 1900 and fails.
  const std::vector<Case> cases = {
    {"insecure custom", req(1024, 49, 36, 25, 0), true},
    {"insecure custom too deep", req(1024, 50, 36, 25, 0), false},
    {"fractional below 36", req(1024, 5, 35, 5, 0), false},
    {"fractional above 61", req(1024, 5, 62, 0, 0), false},
    {"fractional + integer above 61", req(1024, 5, 50, 12, 0), false},
    {"slot count 0", req(0, 5, 40, 10, 0), false},
    {"slot count not a power of two", req(1000, 5, 40, 10, 0), false},
    {"65536 slots at 256: 40 * 44 + 2 * 10 = 1780", req(65536, 42, 40, 10, 256), true},
    {"65536 slots at 256: 40 * 45 + 2 * 10 = 1820", req(65536, 43, 40, 10, 256), true},
    {"65536 slots at 256: 40 * 46 + 2 * 10 = 1860", req(65536, 44, 40, 10, 256), true},
    {"65536 slots at 256: 40 * 47 + 2 * 10 = 1900", req(65536, 45, 40, 10, 256), false},
    {"ring degree without a bound", req(256, 3, 40, 10, 128), false},
    {"security above 256", req(8192, 3, 40, 10, 300), false},
    {"bootstrappable FGb", req(32768, 10, 40, 10, 128, true), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HeaanParameters::isConfigRequirementFeasible(c.r, false), c.feasible) << c.what;
  HeConfigRequirement noRotations = req(32768, 10, 40, 10, 128, true);
  noRotations.publicFunctions.rotate = NO_ROTATIONS;
  // Bootstrapping needs rotations, so a requirement that is otherwise FGb becomes infeasible
  // without them.
  EXPECT_FALSE(HeaanParameters::isConfigRequirementFeasible(noRotations, false));
  // A slot count of -1 throws on this requirement instead of returning false. The requirement is
  // not bootstrappable and has security 0.
  EXPECT_ANY_THROW(HeaanParameters::isConfigRequirementFeasible(req(-1, 5, 40, 10, 0), false));

  // Security 0 has no bound, so the result is INT_MAX for any ring degree.
  EXPECT_EQ(HeaanParameters::getMaxPolyModulusLength(0, 12345), 2147483647);
  EXPECT_EQ(HeaanParameters::getMaxPolyModulusLength(100, 16384), 437);
  EXPECT_EQ(HeaanParameters::getMaxPolyModulusLength(192, 131072), 2410);
  EXPECT_EQ(HeaanParameters::getMaxPolyModulusLength(256, 1024), 13);

  // Custom: (437 - 20) / 40 - 2 = 8; (437 - 20) / (7 + 2) = 46, capped at 51.
  EXPECT_EQ(HeaanParameters::getBestFeasibleMulDepth(req(8192, -1, 40, 10, 128), false), 8);
  EXPECT_EQ(HeaanParameters::getBestFeasibleFractionalPartPrecision(req(8192, 7, -1, 10, 128), false), 46);
  // Depth 0 makes the divisor 2, and 417 / 2 = 208 is capped at 51.
  EXPECT_EQ(HeaanParameters::getBestFeasibleFractionalPartPrecision(req(8192, 0, -1, 10, 128), false), 51);
  // Depth 8 fits at 8192 slots, but 1024 slots at 128 bits leaves no depth that fits, which is
  // reported as -1.
  EXPECT_EQ(HeaanParameters::getBestFeasibleMulDepth(req(1024, -1, 40, 10, 128), false), -1);
  // Preset mode: the best among satisfying presets.
  EXPECT_EQ(HeaanParameters::getBestFeasibleMulDepth(req(32768, -1, 40, 10, 128, true), false), 12);
  // Among the presets that satisfy the requirement, depth 5 allows at most 48 fractional bits.
  EXPECT_EQ(HeaanParameters::getBestFeasibleFractionalPartPrecision(req(32768, 5, -1, 10, 128, true), false), 48);
  // Refused instead of dividing by zero.
  EXPECT_THROW(HeaanParameters::getBestFeasibleMulDepth(req(8192, -1, 0, 10, 128), false), std::invalid_argument);
  EXPECT_THROW(HeaanParameters::getBestFeasibleFractionalPartPrecision(req(8192, -2, -1, 10, 128), false),
               std::invalid_argument);
}

TEST(HeaanParametersTest, populateFromPreset)
{
  HeConfigRequirement r = extended(req(32768, 5, 40, 10, 128, true));
  // The preset's numbers replace the requirement's: depth 12, 42 fractional bits and 18 integer
  // bits. The extended range is kept, and it raises the minimum chain index to 4.
  const HeConfigRequirement p =
    HeaanParameters::populateHeConfReqFromPreset(r, HeaanParameters::presets().at(ParameterPreset::FGb));
  EXPECT_EQ(p.multiplicationDepth, 12);
  EXPECT_EQ(p.fractionalPartPrecision, 42);
  EXPECT_EQ(p.integerPartPrecision, 18);
  EXPECT_TRUE(p.bootstrappable);
  ASSERT_TRUE(p.bootstrapConfig.has_value());
  EXPECT_EQ(p.bootstrapConfig->targetChainIndex, 12);
  EXPECT_EQ(p.bootstrapConfig->minChainIndexForBootstrapping, 4);
  EXPECT_EQ(p.bootstrapConfig->range, EXTENDED_RANGE);
}

TEST(HeaanParametersTest, customParameters)
{
  struct Case
  {
    const char* what;
    HeConfigRequirement r;
    HeaanCustomParameters want;
  };
  // In each case logN satisfies 2^logN = 2 * slots, chainLength is depth + 1, basePrimeSize is
  // fractional + integer (50), and quantizePrimeSize is the fractional precision (40). For
  // example, 8192 slots at depth 7 give 14 and 8. Only the temporary prime size and the digit
  // count change with the rows.
  const std::vector<Case> cases = {
    {"8192 slots, depth 7: k 2", req(8192, 7, 40, 10, 128), {14, 8, 50, 40, 53, 4}},
    {"16384 slots, depth 10: k 1, T capped", req(16384, 10, 40, 10, 128), {15, 11, 50, 40, 61, 11}},
    {"rem below B: k 1", req(8192, 8, 40, 10, 128), {14, 9, 50, 40, 61, 9}},
    {"no room left: T = B", req(8192, 9, 40, 10, 128), {14, 10, 50, 40, 50, 10}},
    {"insecure: one digit", req(1024, 3, 40, 10, 0), {11, 4, 50, 40, 61, 1}},
  };
  for (const Case& c : cases) {
    const HeaanCustomParameters got = HeaanParameters::customParameters(c.r);
    EXPECT_EQ(got.logN, c.want.logN) << c.what;
    EXPECT_EQ(got.chainLength, c.want.chainLength) << c.what;
    EXPECT_EQ(got.basePrimeSize, c.want.basePrimeSize) << c.what;
    EXPECT_EQ(got.quantizePrimeSize, c.want.quantizePrimeSize) << c.what;
    EXPECT_EQ(got.tempPrimeSize, c.want.tempPrimeSize) << c.what;
    EXPECT_EQ(got.numSwitchingKeyPolynomials, c.want.numSwitchingKeyPolynomials) << c.what;
  }
  // The worked example builds a 128-bit secure chain.
  const HeaanCustomParameters c = HeaanParameters::customParameters(req(8192, 7, 40, 10, 128));
  // The six derived numbers go straight to heaan::makeContext, and the resulting context is
  // required to report at least 128-bit security.
  const heaan::Context ctx = heaan::makeContext(c.logN, c.chainLength, c.basePrimeSize, c.quantizePrimeSize,
                                                c.tempPrimeSize, c.numSwitchingKeyPolynomials);
  EXPECT_GE(heaan::getSecurityLevel(ctx), 128);
}

} // namespace
} // namespace tilecrypt
