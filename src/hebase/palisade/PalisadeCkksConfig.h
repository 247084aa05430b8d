#ifndef SRC_HEBASE_PALISADE_PALISADECKKSCONFIG_H
#define SRC_HEBASE_PALISADE_PALISADECKKSCONFIG_H

#include <cstdint>
#include <iostream>
#include <vector>

namespace tilecrypt {

/// The parameters from which the PALISADE CKKS context builds its crypto
/// context, plus the rotation offsets that get rotation keys. A plain value;
/// the context starts it with the initial values below.
struct PalisadeCkksConfig
{
  /// Largest rotation count accepted when a configuration is read.
  static constexpr int32_t MAX_ROTATIONS = 100000;

  uint32_t multiplicativeDepth = 0;
  bool multiParty = false;
  int32_t reserved0 = 0;
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  uint32_t scalingFactorBits = 0;
  uint32_t batchSize = 0;
  /// 0, 1, 2: 128, 192, 256 bits; 3: not set (insecure).
  int32_t securityLevel = 0;
  uint32_t ringDimension = 0;
  int32_t rescalingTechnique = 1;
  int32_t keySwitchTechnique = 2;
  uint32_t numLargeDigits = 0;
  int32_t maxDepth = 1;
  uint32_t firstModulusBits = 60;
  uint32_t relinWindow = 10;
  int32_t mode = 1;
  std::vector<int32_t> rotations;

  /// 65 + 4n bytes, n the rotation count.
  void save(std::ostream& out) const;
  /// Reads the layout of save; a failed read leaves every field as it was.
  void load(std::istream& in);
  /// The default rotation set: positive and negative powers of two below
  /// numSlots.
  void supportPowerOf2Rotations(int numSlots);

  bool operator==(const PalisadeCkksConfig& o) const;
  bool operator!=(const PalisadeCkksConfig& o) const { return !(*this == o); }
};

} // namespace tilecrypt

#endif
