#ifndef SRC_HEBASE_HECONFIGREQUIREMENT_H
#define SRC_HEBASE_HECONFIGREQUIREMENT_H

#include <optional>
#include <string>

#include "hebase/MultiPartyConfig.h"
#include "hebase/PublicFunctions.h"
#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Saveable.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace tilecrypt {

class JsonWrapper;

/// What a context must provide. Numbers that are not set hold -1.
class HeConfigRequirement : public SaveableBasic
{
public:
  /// Largest slot count accepted when a requirement is loaded; a context
  /// builds tables of that many entries from it.
  static constexpr int MAX_NUM_SLOTS = 1 << 20;

  int numSlots = -1;
  int multiplicationDepth = -1;
  int fractionalPartPrecision = -1;
  int integerPartPrecision = -1;
  /// Security level in bits; 0 means insecure.
  int securityLevel = 128;
  bool bootstrappable = false;
  bool automaticBootstrapping = false;
  DeviceType defaultDevice = DEVICE_CPU;
  int defaultDeviceId = 0;
  bool hybridDeviceUtilization = false;
  std::optional<BootstrapConfig> bootstrapConfig;
  std::optional<MultiPartyConfig> multiPartyConfig;
  PublicFunctions publicFunctions;

  HeConfigRequirement();

  /// The given numbers; securityLevel must be at least 128 (use insecure()
  /// for lower levels).
  HeConfigRequirement(int numSlots,
                      int multiplicationDepth,
                      int fractionalPartPrecision,
                      int integerPartPrecision,
                      int securityLevel);

  ~HeConfigRequirement() override;

  /// A requirement with security level 0.
  static HeConfigRequirement insecure(int numSlots,
                                      int multiplicationDepth,
                                      int fractionalPartPrecision,
                                      int integerPartPrecision);

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  std::streamoff save(std::ostream& out) const override;

  /// Reads the binary form; a slot count above MAX_NUM_SLOTS is refused as a
  /// corrupt stream. On failure the requirement is unchanged.
  std::streamoff load(std::istream& in) override;

  /// Internal checks that every number is set.
  void assertComplete() const;

  /// The number of rotation keys the public functions ask for.
  int getNumRotationKeys() const;

  /// Scalar keys under prefix; the nested configurations under the fixed
  /// prefixes "bootstrap_config.", "multi_party_config." and
  /// "public_functions.". The device fields are not written.
  void toJson(JsonWrapper& jw, const std::string& prefix) const;
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  const std::optional<MultiPartyConfig>& getMultiPartyConfig() const
  {
    return multiPartyConfig;
  }
  void setMultiPartyConfig(const std::optional<MultiPartyConfig>& config)
  {
    multiPartyConfig = config;
  }

  /// The device fields are not compared.
  bool operator==(const HeConfigRequirement& other) const;
  bool operator!=(const HeConfigRequirement& other) const;
};

} // namespace tilecrypt

#endif
