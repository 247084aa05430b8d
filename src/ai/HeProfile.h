#ifndef SRC_AI_HEPROFILE_H
#define SRC_AI_HEPROFILE_H

#include <cstdint>
#include <string>

#include "ai/ModelMeasures.h"
#include "ai/OptimizationTarget.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Saveable.h"
#include "math/TTShape.h"
#include "math/TileTensor.h"

namespace tilecrypt {

class MultiPartyConfig;

/// The HE configuration chosen for one model: the requirement a context is
/// initialised with, the context kind, the tile layout of the inputs, the
/// model mode, the optimal batch size, circuit, lazy-weight and device
/// settings, and the estimated measures. Saved alone or inside a model, and
/// kept as JSON text or a JSON file.
///
/// A profile read from a stream, text or file names a security level: a
/// level from 1 to 127, or a negative one, is refused; a level of 0 (not
/// secure) is accepted with a warning on standard error. lazyLoadDir names
/// a place only: nothing that reads a profile creates or removes it.
/// Every failed read leaves the profile unchanged.
class HeProfile : public Saveable
{
public:
  static constexpr int64_t MAX_STRING_LENGTH = 10240;

  HeConfigRequirement heConfReq;
  ModelMeasures modelMeasures;
  /// Registry code of the context kind, for example "SEAL_CKKS".
  std::string contextName;
  bool fitMode = false;
  TTShape tileLayout;
  std::string modeName;
  /// -1: not applicable.
  int optimalBatchSize = -1;
  bool isModelEncrypted = true;
  bool circuitOptimization = false;
  std::string circuitSchedulingStrategy;
  int circuitNumThreads = -1;
  /// Bytes; negative: none.
  int64_t circuitMemoryLimit = -1;
  int circuitGpuWorkers = 0;
  /// Bytes; negative: none.
  int64_t circuitGpuMemoryLimit = -1;
  LazyMode lazyMode = NONE;
  std::string lazyLoadDir;
  int baseChainIndex = -1;
  bool useAesInputs = false;
  bool useGenericPackingInputs = false;
  DeviceType optimizedDevice = DEVICE_CPU;
  bool hybridDeviceUtilization = false;

  HeProfile();
  HeProfile(const HeProfile& src) = default;
  HeProfile& operator=(const HeProfile& src) = default;
  ~HeProfile() override;

  const HeConfigRequirement& getHeConfigRequirement() const
  {
    return heConfReq;
  }
  const ModelMeasures& getModelMeasures() const { return modelMeasures; }
  const std::string& getContextName() const { return contextName; }
  const TTShape& getTileLayout() const { return tileLayout; }
  const std::string& getModeName() const { return modeName; }
  int getOptimalBatchSize() const { return optimalBatchSize; }
  bool getIsModelEncrypted() const { return isModelEncrypted; }
  bool getCircuitOptimization() const { return circuitOptimization; }
  std::string getCircuitSchedulingStrategy() const
  {
    return circuitSchedulingStrategy;
  }
  int getCircuitNumThreads() const { return circuitNumThreads; }
  int64_t getCircuitMemoryLimit() const { return circuitMemoryLimit; }
  int getCircuitGpuWorkers() const { return circuitGpuWorkers; }
  int64_t getCircuitGpuMemoryLimit() const { return circuitGpuMemoryLimit; }
  LazyMode getLazyMode() const { return lazyMode; }
  const std::string& getLazyLoadDir() const { return lazyLoadDir; }
  int getBaseChainIndex() const { return baseChainIndex; }
  DeviceType getOptimizedDevice() const { return optimizedDevice; }
  bool getHybridDeviceUtilization() const { return hybridDeviceUtilization; }

  void setNotSecure();
  /// Not secure, on the mockup context.
  void setNotSecureMockup();
  void setNoCircuitOptimization() { circuitOptimization = false; }
  void setMultiPartyConfig(const MultiPartyConfig& config);

  /// The profile's value under target, per sample.
  double getOptimizationTargetValue(OPTIMIZATION_TARGET target) const;

  /// The unused bool after lazyMode is accepted for compatibility of calls.
  static HeProfile createForTest(const HeConfigRequirement& req,
                                 const TTShape& layout,
                                 const std::string& modeName,
                                 int batchDim,
                                 bool isModelEncrypted,
                                 bool circuitOptimization,
                                 LazyMode lazyMode,
                                 bool unused,
                                 const std::string& contextName);

  /// JSON text.
  std::string toString() const;
  void fromString(const std::string& text);
  void toJsonFile(const std::string& fileName) const;
  void fromJsonFile(const std::string& fileName);

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  int getContextId() const override { return -1; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "HeProfile"; }

private:
  /// Refuses a read security level from 1 to 127 or below 0; warns for 0.
  static void checkLoadedSecurityLevel(int level);
  void assignValues(const HeProfile& src);
};

} // namespace tilecrypt

#endif
