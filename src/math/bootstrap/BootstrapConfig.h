#ifndef SRC_MATH_BOOTSTRAP_BOOTSTRAPCONFIG_H
#define SRC_MATH_BOOTSTRAP_BOOTSTRAPCONFIG_H

#include <string>

#include "hebase/utils/Printable.h"
#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class JsonWrapper;

/// Range of the values that enter bootstrapping.
enum BootstrapRange
{
  DEFAULT_RANGE = 0,
  EXTENDED_RANGE = 2
};

/// Settings of bootstrapping, copied into every bootstrap evaluator.
class BootstrapConfig : public SaveableBasic
{
public:
  /// Number of terms of the Chebyshev approximation of the cosine.
  int nT = 14;
  /// The slots' complex values survive bootstrapping.
  bool supportComplexData = false;
  /// The input is real and duplicated across the slots.
  bool duplicateRealInput = false;
  /// Chain index after bootstrapping; -1 until the context fills it.
  int targetChainIndex = -1;
  /// Lowest chain index from which bootstrapping works; -1 until the context
  /// fills it.
  int minChainIndexForBootstrapping = -1;
  Verbosity verbose = VERBOSITY_NONE;
  bool storeEncMatrices = true;
  bool loadEncMatrices = true;
  BootstrapRange range = DEFAULT_RANGE;
  bool slot2coefViaFFT = true;
  bool coef2slotViaFFT = true;
  /// The modular reduction applies the bootstrap factors itself.
  bool reservedFlag = false;
  /// The encoding transforms carry the bootstrap factors. Not part of the
  /// binary form: a load sets it to the opposite of reservedFlag.
  bool useEncodingFactors = true;
  bool useMockSin = false;
  bool useMockMod = false;

  BootstrapConfig();
  ~BootstrapConfig() override;

  /// Writes the 14 saved fields (useEncodingFactors is not saved).
  std::streamoff save(std::ostream& out) const override;
  /// Reads the saved fields and sets useEncodingFactors to !reservedFlag;
  /// an unknown range is refused. On failure the configuration is
  /// unchanged.
  std::streamoff load(std::istream& in) override;

  /// Writes prefix + "target_chain_index" and
  /// prefix + "min_chain_index_for_bootstrapping".
  void toJson(JsonWrapper& jw, const std::string& prefix) const;

  /// Reads the two chain indexes; every other field keeps its value.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);
};

/// True unless every field is equal.
bool operator!=(const BootstrapConfig& a, const BootstrapConfig& b);
bool operator==(const BootstrapConfig& a, const BootstrapConfig& b);

} // namespace tilecrypt

#endif
