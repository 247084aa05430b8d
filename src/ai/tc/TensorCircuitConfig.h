#ifndef SRC_AI_TC_TENSORCIRCUITCONFIG_H
#define SRC_AI_TC_TENSORCIRCUITCONFIG_H

#include <optional>
#include <string>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

/// The settings of a tensor circuit that its nodes read. The reserved
/// members are only carried, copied, saved and loaded.
class TensorCircuitConfig : public SaveableBasic
{
public:
  static constexpr int64_t MAX_MODE_LENGTH = 10240;

  int verbosity = 0;
  bool channelsLast = false;
  bool reservedFlagA = false;
  bool reservedFlagB = false;
  bool reservedFlagC = true;
  std::optional<bool> reservedOptionalFlag;
  std::optional<int> reservedOptionalInt;
  bool plainPolyActivationCoeffsInEncryptedNn = false;
  bool plainBatchNormInEncryptedNn = false;
  bool reservedFlagD = false;
  /// Name of the model mode the encrypted network runs in.
  std::string mode;
  bool isEncryptedMode = true;
  bool reservedFlagE = false;
  int reservedInt = -1;

  TensorCircuitConfig();
  TensorCircuitConfig(const TensorCircuitConfig& src) = default;
  TensorCircuitConfig& operator=(const TensorCircuitConfig& src) = default;
  ~TensorCircuitConfig() override;

  bool operator==(const TensorCircuitConfig& other) const;

  std::streamoff save(std::ostream& out) const override;
  /// Sets every field (an absent optional is cleared); unchanged on failure.
  std::streamoff load(std::istream& in) override;
};

} // namespace tilecrypt

#endif
