/*
 * Chooses HEaaN parameters for a configuration requirement in one of two ways. In preset mode
 * (bootstrappable, or presets forced with a security level above 0), the fixed preset table is
 * filtered by satisfiesRequirement and the least-deep entry, or the largest precision or depth, is
 * taken. Otherwise custom parameters are derived from the requirement and checked against a
 * per-security maximum modulus size for ring degree 2 × numSlots, which getMaxPolyModulusLength
 * supplies to the feasibility test, the getBestFeasible helpers and customParameters.
 */
#include "hebase/heaan/HeaanParameters.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "math/MathUtils.h"

namespace tilecrypt {

using heaan::ParameterPreset;

const std::map<ParameterPreset, HeaanParameterPreset>& HeaanParameters::presets()
{
  // Built once on first use; the std::map keeps entries ordered by enumeration value, and the tie
  // rule of getMostSuitablePreset depends on that order.
  static const std::map<ParameterPreset, HeaanParameterPreset> table = [] {
    std::map<ParameterPreset, HeaanParameterPreset> m;
    // Columns: slots, multiplication depth, fractional and integer precision, bootstrappable,
    // extended range, chain index after bootstrapping (-1 when not bootstrappable), security
    // level.
    auto row = [&m](ParameterPreset p, const char* name, int slots, int depth, int frac, int integer, bool boot,
                    bool extended, int after, int security) {
      m[p] = HeaanParameterPreset{p, name, slots, depth, frac, integer, boot, extended, after, security};
    };
    row(ParameterPreset::FVa, "FVa", 65536, 29, 51, 9, true, true, 16, 128);
    row(ParameterPreset::FVb, "FVb", 65536, 14, 51, 9, true, true, 14, 128);
    row(ParameterPreset::FGa, "FGa", 32768, 9, 48, 12, true, true, 9, 128);
    row(ParameterPreset::FGb, "FGb", 32768, 12, 42, 18, true, true, 12, 128);
    row(ParameterPreset::FTa, "FTa", 16384, 8, 28, 9, true, false, 8, 128);
    row(ParameterPreset::FTb, "FTb", 16384, 4, 36, 12, true, false, 4, 128);
    row(ParameterPreset::ST19, "ST19", 16384, 19, 40, 9, false, false, -1, 128);
    row(ParameterPreset::ST14, "ST14", 16384, 14, 42, 5, false, false, -1, 128);
    row(ParameterPreset::ST11, "ST11", 16384, 11, 51, 9, false, false, -1, 128);
    row(ParameterPreset::ST8, "ST8", 16384, 8, 51, 9, false, false, -1, 128);
    row(ParameterPreset::ST7, "ST7", 16384, 7, 51, 9, false, false, -1, 128);
    row(ParameterPreset::SS7, "SS7", 8192, 7, 42, 7, false, false, -1, 128);
    row(ParameterPreset::SD3, "SD3", 4096, 3, 41, 5, false, false, -1, 128);
    row(ParameterPreset::FVc, "FVc", 65536, 13, 54, 6, true, true, 13, 128);
    row(ParameterPreset::FX, "FX", 32, 12, 42, 16, true, true, 12, 0);
    return m;
  }();
  return table;
}

int HeaanParameters::getHeaanMinChainIndexForBootstrapping(BootstrapRange range)
{
  return range == EXTENDED_RANGE ? 4 : 3;
}

bool HeaanParameterPreset::satisfiesRequirement(const HeConfigRequirement& req) const
{
  // Any explicit bootstrap settings must match this preset; -1 in the config leaves a setting
  // unconstrained.
  if (req.bootstrappable) {
    BootstrapRange range = DEFAULT_RANGE;
    if (req.bootstrapConfig.has_value()) {
      const BootstrapConfig& bc = *req.bootstrapConfig;
      range = bc.range;
      if (range == EXTENDED_RANGE && !supportsExtendedRange)
        return false;
      if (bc.minChainIndexForBootstrapping != -1 &&
          bc.minChainIndexForBootstrapping != HeaanParameters::getHeaanMinChainIndexForBootstrapping(range))
        return false;
      if (bc.targetChainIndex != -1 && bc.targetChainIndex != chainIndexAfterBootstrapping)
        return false;
    }
    // Depth must clear the bootstrap level: with the default range (3), depths 1 to 3 fail here,
    // while 0 and 4 go on.
    if (req.multiplicationDepth > 0 &&
        req.multiplicationDepth <= HeaanParameters::getHeaanMinChainIndexForBootstrapping(range))
      return false;
  }
  if (req.numSlots != -1 && req.numSlots != numSlots)
    return false;
  // Each requested quantity is a bound the preset must reach; a field of -1 passes these tests.
  if (req.multiplicationDepth > multiplicationDepth || req.fractionalPartPrecision > fractionalPartPrecision ||
      req.integerPartPrecision > integerPartPrecision || req.securityLevel > securityLevel)
    return false;
  return req.bootstrappable ? bootstrappable : true;
}

bool HeaanParameters::presetMode(const HeConfigRequirement& req, bool alwaysUsePresets)
{
  return (alwaysUsePresets && req.securityLevel > 0) || req.bootstrappable;
}

std::optional<ParameterPreset> HeaanParameters::getMostSuitablePreset(const HeConfigRequirement& req,
                                                                       bool alwaysUsePresets)
{
  always_assert((alwaysUsePresets && req.securityLevel > 0) || req.bootstrappable);
  std::optional<ParameterPreset> best;
  int bestDepth = 0;
  // Strict < keeps the first of equally deep presets, the lower enumeration value. Example:
  // bootstrappable, depth 10, fractional 40, integer 9, security 128: FGa (depth 9) and FVc
  // (integer 6) fail, and FGb (12) beats FVb (14) and FVa (29).
  for (const auto& [value, p] : presets()) {
    if (!p.satisfiesRequirement(req))
      continue;
    if (!best || p.multiplicationDepth < bestDepth) {
      best = value;
      bestDepth = p.multiplicationDepth;
    }
  }
  return best;
}

int HeaanParameters::getMaxPolyModulusLength(int securityLevel, int polyDegree)
{
  if (securityLevel == 0)
    return std::numeric_limits<int>::max();
  static const int degrees[] = {1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072};
  static const int bits[3][8] = {{26, 53, 108, 217, 437, 880, 1749, 3522},
                                 {18, 36, 74, 151, 304, 610, 1198, 2410},
                                 {13, 28, 57, 117, 236, 475, 928, 1866}};
  // A level up to 128 reads row 0, up to 192 row 1 and up to 256 row 2; a degree outside the eight
  // listed gives -1. Example: level 128 with degree 32768 returns 880.
  int band;
  if (securityLevel <= 128)
    band = 0;
  else if (securityLevel <= 192)
    band = 1;
  else if (securityLevel <= 256)
    band = 2;
  else
    return -1;
  for (int i = 0; i < 8; ++i)
    if (degrees[i] == polyDegree)
      return bits[band][i];
  return -1;
}

bool HeaanParameters::isConfigRequirementFeasible(const HeConfigRequirement& req, bool alwaysUsePresets)
{
  req.assertComplete();
  if (req.numSlots <= 0 || !MathUtils::isPowerOf2(static_cast<unsigned long>(req.numSlots)))
    return false;
  // Bootstrapping needs the default rotation set and a satisfying preset; custom parameters are
  // never tried.
  if (req.bootstrappable)
    return req.publicFunctions.rotate == DEFAULT_ROTATIONS &&
           getMostSuitablePreset(req, alwaysUsePresets).has_value();
  if (alwaysUsePresets && req.securityLevel >= 1)
    return getMostSuitablePreset(req, alwaysUsePresets).has_value();
  // Custom limits: depth at most 49, fractional precision 36 to 61 bits, and fractional plus
  // integer at most 61.
  if (req.multiplicationDepth > heaanMaxCustomChainLength - 1 ||
      req.fractionalPartPrecision < heaanMinCustomPrimeSize ||
      req.fractionalPartPrecision > heaanMaxCustomPrimeSize ||
      req.integerPartPrecision > heaanMaxCustomPrimeSize - req.fractionalPartPrecision)
    return false;
  if (req.securityLevel == 0)
    return true;
  // In 64 bits: a huge depth or precision must not wrap around.
  const long long need = static_cast<long long>(req.fractionalPartPrecision) * (req.multiplicationDepth + 2) +
                         2LL * req.integerPartPrecision;
  // Example: 16384 slots, security 128, depth 10, fractional 40, integer 10 need 40 × 12 + 20 =
  // 500 bits against 880 for degree 32768, so it is feasible. A -1 bound always fails, since need
  // is positive.
  return getMaxPolyModulusLength(req.securityLevel, 2 * req.numSlots) >= need;
}

HeConfigRequirement HeaanParameters::populateHeConfReqFromPreset(const HeConfigRequirement& req,
                                                                 const HeaanParameterPreset& p)
{
  HeConfigRequirement res = req;
  res.securityLevel = p.securityLevel;
  res.numSlots = p.numSlots;
  res.multiplicationDepth = p.multiplicationDepth;
  res.fractionalPartPrecision = p.fractionalPartPrecision;
  res.integerPartPrecision = p.integerPartPrecision;
  // A default BootstrapConfig is created when absent so the chain indexes can be written; a
  // non-bootstrappable preset sets targetChainIndex to -1.
  if (!res.bootstrapConfig.has_value())
    res.bootstrapConfig = BootstrapConfig();
  res.bootstrapConfig->targetChainIndex = p.chainIndexAfterBootstrapping;
  res.bootstrapConfig->minChainIndexForBootstrapping =
    getHeaanMinChainIndexForBootstrapping(res.bootstrapConfig->range);
  return res;
}

int HeaanParameters::getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req, bool alwaysUsePresets)
{
  always_assert(req.numSlots != -1);
  always_assert(req.multiplicationDepth != -1);
  always_assert(req.integerPartPrecision != -1);
  if (req.multiplicationDepth < 0)
    throw std::invalid_argument("HeaanContext::getBestFeasibleFractionalPartPrecision - multiplication depth "
                                "must not be negative");
  // The greatest fractional precision among satisfying presets, or -1 when none satisfies.
  if (presetMode(req, alwaysUsePresets)) {
    int best = -1;
    for (const auto& [value, p] : presets())
      if (p.satisfiesRequirement(req))
        best = std::max(best, p.fractionalPartPrecision);
    return best;
  }
  const int m = getMaxPolyModulusLength(req.securityLevel, 2 * req.numSlots);
  // Spread what remains after two integer parts over depth + 2 primes, then cap so fractional plus
  // integer fits 61 bits. Example: budget 880, integer 10, depth 10 gives 860 / 12 = 71, capped to
  // 51.
  const long long v = (static_cast<long long>(m) - 2LL * req.integerPartPrecision) / (req.multiplicationDepth + 2);
  return static_cast<int>(std::min<long long>(v, heaanMaxCustomPrimeSize - req.integerPartPrecision));
}

int HeaanParameters::getBestFeasibleMulDepth(const HeConfigRequirement& req, bool alwaysUsePresets)
{
  always_assert(req.numSlots != -1);
  always_assert(req.fractionalPartPrecision != -1);
  always_assert(req.integerPartPrecision != -1);
  if (req.fractionalPartPrecision <= 0)
    throw std::invalid_argument("HeaanContext::getBestFeasibleMulDepth - fractional part precision must be "
                                "positive");
  if (presetMode(req, alwaysUsePresets)) {
    int best = -1;
    for (const auto& [value, p] : presets())
      if (p.satisfiesRequirement(req))
        best = std::max(best, p.multiplicationDepth);
    return best;
  }
  const int m = getMaxPolyModulusLength(req.securityLevel, 2 * req.numSlots);
  // Inverse of the precision formula. Example: budget 880, integer 10, fractional 40 gives 860 /
  // 40 − 2 = 19; a negative result becomes -1.
  const long long v = (static_cast<long long>(m) - 2LL * req.integerPartPrecision) / req.fractionalPartPrecision - 2;
  return v < 0 ? -1 : static_cast<int>(std::min<long long>(v, std::numeric_limits<int>::max()));
}

HeaanCustomParameters HeaanParameters::customParameters(const HeConfigRequirement& req)
{
  HeaanCustomParameters c;
  // One more than log2 of the slot count, e.g. 16384 slots give 15.
  c.logN = static_cast<int>(std::log2(static_cast<double>(req.numSlots))) + 1;
  c.chainLength = req.multiplicationDepth + 1;
  c.basePrimeSize = req.fractionalPartPrecision + req.integerPartPrecision;
  c.quantizePrimeSize = req.fractionalPartPrecision;
  const int b = c.basePrimeSize;
  const long long m = getMaxPolyModulusLength(req.securityLevel, 2 * req.numSlots);
  // rem is the budget left after two base primes and one quantize prime per multiplication level.
  long long rem = m - 2LL * b - static_cast<long long>(req.multiplicationDepth) * c.quantizePrimeSize;
  int k = 1;
  // k is the largest divisor of chainLength not above rem / b + 1, and its k − 1 extra base primes
  // are charged to rem. Example: budget 880, depth 5, fractional 40, integer 10: b = 50, rem =
  // 580, limit 12, chainLength 6 gives k = 6, rem 330, one switching-key polynomial.
  if (rem >= b) {
    const long long limit = rem / b + 1;
    for (int cand = 1; cand <= c.chainLength && cand <= limit; ++cand)
      if (c.chainLength % cand == 0)
        k = cand;
    rem -= static_cast<long long>(k - 1) * b;
  }
  c.numSwitchingKeyPolynomials = c.chainLength / k;
  // When rem < k (including a negative rem) the temp prime is the base size; otherwise the
  // leftover is shared over k, capped at 61, e.g. min(50 + 55, 61) = 61.
  c.tempPrimeSize = rem < k ? b : static_cast<int>(std::min<long long>(b + rem / k, heaanMaxCustomPrimeSize));
  return c;
}

} // namespace tilecrypt
