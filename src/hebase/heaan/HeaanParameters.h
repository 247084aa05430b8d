#ifndef TILECRYPT_HEBASE_HEAAN_HEAANPARAMETERS_H
#define TILECRYPT_HEBASE_HEAAN_HEAANPARAMETERS_H

// Choice of HEaaN parameters from a configuration requirement: the fifteen
// library presets, the rule by which a preset satisfies a requirement, the
// choice among satisfying presets, the feasibility test and the computed
// ("custom") parameters with their modulus budget.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "hebase/HeConfigRequirement.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "platform/heaan/Context.h"

namespace tilecrypt {

struct HeaanParameterPreset
{
  heaan::ParameterPreset preset = heaan::ParameterPreset::CUSTOM;
  std::string name;
  int32_t numSlots = 0;
  int32_t multiplicationDepth = 0;
  int32_t fractionalPartPrecision = 0;
  int32_t integerPartPrecision = 0;
  bool bootstrappable = false;
  bool supportsExtendedRange = false;
  int32_t chainIndexAfterBootstrapping = -1;
  int32_t securityLevel = 0;

  bool satisfiesRequirement(const HeConfigRequirement& req) const;
};

/// The custom parameters computed from a requirement.
struct HeaanCustomParameters
{
  int logN = 0;
  int chainLength = 0;
  int basePrimeSize = 0;
  int quantizePrimeSize = 0;
  int tempPrimeSize = 0;
  int numSwitchingKeyPolynomials = 0;
};

class HeaanParameters
{
public:
  static constexpr int heaanMaxCustomChainLength = 50;
  static constexpr int heaanMaxCustomPrimeSize = 61;
  static constexpr int heaanMinCustomPrimeSize = 36;

  /// The fifteen presets by enumeration value (13 has no row).
  static const std::map<heaan::ParameterPreset, HeaanParameterPreset>& presets();

  /// 4 for the extended range, 3 for any other.
  static int getHeaanMinChainIndexForBootstrapping(BootstrapRange range);

  /// Among the satisfying presets the one of least depth; a tie goes to the
  /// lower enumeration value. Needs preset mode.
  static std::optional<heaan::ParameterPreset>
  getMostSuitablePreset(const HeConfigRequirement& req, bool alwaysUsePresets);

  /// Preset mode: (alwaysUsePresets and security > 0) or bootstrappable.
  static bool presetMode(const HeConfigRequirement& req, bool alwaysUsePresets);

  static bool isConfigRequirementFeasible(const HeConfigRequirement& req, bool alwaysUsePresets);

  /// req with the preset's security, slots, depth and precisions, and the
  /// bootstrap chain indexes of the preset.
  static HeConfigRequirement populateHeConfReqFromPreset(const HeConfigRequirement& req,
                                                         const HeaanParameterPreset& p);

  /// The largest total modulus size in bits for a ring degree; 2147483647
  /// at security 0, -1 where the standard gives no bound.
  static int getMaxPolyModulusLength(int securityLevel, int polyDegree);

  /// Refuse (std::invalid_argument) a negative depth.
  static int getBestFeasibleFractionalPartPrecision(const HeConfigRequirement& req, bool alwaysUsePresets);
  /// Refuse (std::invalid_argument) a fractional precision <= 0.
  static int getBestFeasibleMulDepth(const HeConfigRequirement& req, bool alwaysUsePresets);

  /// The custom parameters of a requirement (no security check).
  static HeaanCustomParameters customParameters(const HeConfigRequirement& req);
};

} // namespace tilecrypt

#endif
