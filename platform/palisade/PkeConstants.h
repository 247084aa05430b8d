#ifndef TILECRYPT_PLATFORM_PALISADE_PKECONSTANTS_H
#define TILECRYPT_PLATFORM_PALISADE_PKECONSTANTS_H

// The enumerations of the PALISADE public-key (CKKS) interface, with the
// integer values PALISADE gives them.

#include <cstdint>

namespace tilecrypt::palisade {

using usint = uint32_t;

enum SecurityLevel : int32_t {
  HEStd_128_classic = 0,
  HEStd_192_classic = 1,
  HEStd_256_classic = 2,
  HEStd_NotSet = 3,
};

enum RescalingTechnique : int32_t { APPROXRESCALE = 0, EXACTRESCALE = 1, APPROXAUTO = 2 };

enum KeySwitchTechnique : int32_t { BV = 0, GHS = 1, HYBRID = 2 };

// Secret distribution: every mode gets the engine's dense uniform ternary
// secret (the mode is kept and saved).
enum MODE : int32_t { RLWE = 0, OPTIMIZED = 1, SPARSE = 2 };

enum PKESchemeFeature : uint32_t {
  ENCRYPTION = 0x01,
  PRE = 0x02,
  SHE = 0x04,
  FHE = 0x08,
  LEVELEDSHE = 0x10,
  MULTIPARTY = 0x20,
};

enum class SerType { BINARY };

// Distributions of the standard lattice tables.
enum DistributionType : int32_t { HEStd_uniform = 0, HEStd_error = 1, HEStd_ternary = 2 };

}  // namespace tilecrypt::palisade

#endif
