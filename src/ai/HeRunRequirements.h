#ifndef SRC_AI_HERUNREQUIREMENTS_H
#define SRC_AI_HERUNREQUIREMENTS_H

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ai/OptimizationTarget.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/DeviceType.h"
#include "math/GenericPackingConfig.h"
#include "math/NumberConfig.h"
#include "math/TTShape.h"
#include "math/TileTensor.h"

namespace tilecrypt {

class HeContext;

/// What a user asks of an encrypted model run before the model is compiled:
/// security and precision, slots, batch size, the optimization target,
/// memory and time limits, circuit, lazy-weight and device settings, AES or
/// generically packed inputs, the candidate contexts and an optional explicit
/// configuration requirement.
///
/// Filled through the setters, which check their own argument and leave the
/// object unchanged when they throw (setLazyMode keeps the new mode);
/// validate checks the settings together. In the numbers, -1 means not given
/// and an int64 limit of INT64_MAX means no limit. Read concurrently by the
/// optimizer; not thread-safe for modification.
class HeRunRequirements
{
public:
  using ContextOptions = std::vector<std::shared_ptr<const HeContext>>;

  static constexpr int64_t NO_LIMIT = std::numeric_limits<int64_t>::max();

  OPTIMIZATION_TARGET optimizationTarget = SERVER_SIDE_CPU_PER_SAMPLE;
  int defaultBatchSize = 1;
  int batchSize = -1;
  bool noFixedBatchSize = false;
  int defaultSecurityLevel = 128;
  int securityLevel = -1;
  int defaultIntegerPartPrecision = 10;
  int integerPartPrecision = -1;
  int defaultFractionalPartPrecision = 36;
  int fractionalPartPrecision = -1;
  bool useMaxFeasibleFractionalPartPrecision = true;
  int fixedNumSlots = -1;
  ContextOptions defaultHeContextOptions;
  ContextOptions heContextOptions;
  /// The explicit requirement in effect, derived from origExplicitHeConfReq
  /// by the first context option.
  std::optional<HeConfigRequirement> explicitHeConfReq;
  std::optional<HeConfigRequirement> origExplicitHeConfReq;
  bool useAesInputs = false;
  std::optional<NumberConfig> aesNumberConfig;
  uint64_t aesKeySize = 256;
  bool compressAesKey = true;
  bool useGenericPackingInputs = false;
  bool simpleGenericPacking = false;
  bool genericPackingLight = false;
  GenericPackingConfig genericPackingConfig;
  std::optional<TTShape> fixedTileLayout;
  bool exhaustiveSearch = false;
  bool parallelSearch = true;
  bool modelEncrypted = true;
  bool circuitOptimization = false;
  std::string circuitSchedulingStrategy;
  int circuitNumThreads = -1;
  /// RAM limit of the circuit's CPU worker in bytes; -1: none.
  int64_t circuitMemoryLimit = -1;
  int circuitGpuWorkers = 0;
  /// Memory limit of each GPU worker in bytes; -1: none.
  int64_t circuitGpuMemoryLimit = -1;
  LazyMode lazyMode = NONE;
  std::string lazyLoadDir;
  bool handleOverflow = false;
  DeviceType optimizedDevice = DEVICE_CPU;
  bool hybridDeviceUtilization = false;
  bool hasSystemSpec = false;
  double clientParallelizationSpeedup = 1;
  double serverParallelizationSpeedup = 1;
  int64_t clientUploadSpeed = 1;
  int64_t serverUploadSpeed = 1;

  // Limits: memory in bytes, CPU time in microseconds.
  int64_t maxModelMemory = NO_LIMIT;
  int64_t maxInputMemory = NO_LIMIT;
  int64_t maxOutputMemory = NO_LIMIT;
  int64_t maxContextMemory = NO_LIMIT;
  int64_t maxBatchMemory = NO_LIMIT;
  int64_t maxClientInferenceMemory = NO_LIMIT;
  int64_t maxInferenceMemory = NO_LIMIT;
  int64_t maxPredictCpuTime = NO_LIMIT;
  int64_t maxFitCpuTime = NO_LIMIT;
  int64_t maxInitModelCpuTime = NO_LIMIT;
  int64_t maxEncryptInputCpuTime = NO_LIMIT;
  int64_t maxDecryptOutputCpuTime = NO_LIMIT;
  int64_t maxClientInferenceCpuTime = NO_LIMIT;
  int64_t maxInferenceCpuTime = NO_LIMIT;

  /// The defaults; the default context options are the registered ones of
  /// "HEaaN_CKKS", "SEAL_CKKS" and "Lattigo_CKKS", in this order.
  HeRunRequirements();

  void setOptimizationTarget(OPTIMIZATION_TARGET target);
  void optimizeForBatchSize(int size);
  void setNoFixedBatchSize();
  void setSecurityLevel(int level);
  /// Warns on standard error and sets the security level to 0.
  void setNotSecure();
  void setIntegerPartPrecision(int precision);
  void setFractionalPartPrecision(int precision, bool useMaxFeasible);
  void setFixedNumSlots(int n);
  void setExhaustiveSearch(bool v) { exhaustiveSearch = v; }
  void setParallelSearch(bool v) { parallelSearch = v; }
  void setModelEncrypted(bool v) { modelEncrypted = v; }
  void setHandleOverflow(bool v) { handleOverflow = v; }
  void setUseAesInputs(bool v) { useAesInputs = v; }
  void setAesKeySize(uint64_t v) { aesKeySize = v; }
  void setCompressAesKey(bool v) { compressAesKey = v; }
  bool getModelEncrypted() const { return modelEncrypted; }
  DeviceType getOptimizedDevice() const { return optimizedDevice; }
  bool getUseAesInputs() const { return useAesInputs; }
  bool getUseGenericPackingInputs() const { return useGenericPackingInputs; }
  /// Memory limits in bytes; -1: none.
  void setCircuitOptimization(bool enable,
                              const std::string& schedulingStrategy,
                              int numThreads,
                              int64_t memoryLimit,
                              int gpuWorkers,
                              int64_t gpuMemoryLimit);
  void setLazyMode(LazyMode mode, const std::string& dir);
  void setOptimizedDevice(DeviceType device, bool hybridUtilization);
  void setFixedTileLayout(const TTShape& layout);
  void setSystemSpec(double clientParallelizationSpeedup,
                     double serverParallelizationSpeedup,
                     int64_t clientUploadSpeed,
                     int64_t serverUploadSpeed);
  void setAesNumberConfig(const NumberConfig& config);

  void setMaxModelMemory(int64_t v);
  void setMaxInputMemory(int64_t v);
  void setMaxOutputMemory(int64_t v);
  void setMaxContextMemory(int64_t v);
  void setMaxBatchMemory(int64_t v);
  void setMaxClientInferenceMemory(int64_t v);
  void setMaxInferenceMemory(int64_t v);
  void setMaxPredictCpuTime(int64_t v);
  void setMaxFitCpuTime(int64_t v);
  void setMaxInitModelCpuTime(int64_t v);
  void setMaxEncryptInputCpuTime(int64_t v);
  void setMaxDecryptOutputCpuTime(int64_t v);
  void setMaxClientInferenceCpuTime(int64_t v);
  void setMaxInferenceCpuTime(int64_t v);

  bool userProvidedBatchSize() const { return batchSize != -1; }
  int getEffectiveBatchSize() const;
  int getSecurityLevel() const;
  int getIntegerPartPrecision() const;
  int getFractionalPartPrecision() const;
  int getFixedNumSlots() const;
  bool hasFixedNumSlots() const { return getFixedNumSlots() != -1; }
  const ContextOptions& getHeContextOptions() const;
  std::optional<HeConfigRequirement> getExplicitHeConfigRequirement() const
  {
    return explicitHeConfReq;
  }
  const GenericPackingConfig& getGenericPackingConfig() const;
  const NumberConfig& getAesNumberConfig() const;
  uint64_t getAesKeySize() const;
  bool getCompressAesKey() const;

  void setHeContextOptions(const ContextOptions& options);
  void setExplicitHeConfigRequirement(const HeConfigRequirement& req);
  void initExplicitHeConfReq();
  void setExplicitHeConfigRequirementForGenericPacking(
    const HeConfigRequirement& req,
    const GenericPackingConfig& config);
  void setSimpleGenericPacking(bool light, const GenericPackingConfig& config);
  void initSimpleGenericPacking();

  /// Checks the settings together; modelFixedBatchSize is the batch size the
  /// plain model fixes, if any. Throws std::invalid_argument.
  void validate(bool isFitMode, std::optional<int> modelFixedBatchSize) const;

  void debugPrint(std::ostream& out) const;

private:
  void requireAesInputs() const;
};

} // namespace tilecrypt

#endif
