/*
 * Implements the setters, resolved getters, combined validation and debug printing of the run
 * requirements. Each setter stores one setting after checking only its own argument. The getters
 * turn the -1 "not given" marker into the defaults, and an explicit config requirement, once
 * derived, overrides security level, precisions and slot count. The explicit requirement and
 * simple generic packing are derived from the first context option, so changing the options or
 * either of these settings re-derives them on a copy that is assigned back only if derivation
 * succeeds. validate is meant to run after all setters, checking the settings together against the
 * single context option.
 */
#include "ai/HeRunRequirements.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"
#include "math/MathUtils.h"

namespace tilecrypt {

namespace {

// Shared by every limit setter: rejects zero and negative values. NO_LIMIT itself is positive and
// passes, so setting INT64_MAX turns a limit back into no limit.
void checkLimit(int64_t value)
{
  if (value <= 0)
    throw std::invalid_argument("Limit value must be positive");
}

// Short form used to splice numbers into error messages.
std::string str(int64_t v) { return std::to_string(v); }

} // namespace

HeRunRequirements::HeRunRequirements()
{
  // Only codes registered in this build are kept, in list order. If none is registered the
  // defaults stay empty and validate fails until setHeContextOptions is called.
  for (const char* code : {"HEaaN_CKKS", "SEAL_CKKS", "Lattigo_CKKS"})
    if (HeContext::isRegisteredHeContext(code))
      defaultHeContextOptions.push_back(HeContext::getRegisteredHeContext(code));
}

void HeRunRequirements::setOptimizationTarget(OPTIMIZATION_TARGET target)
{
  // END_TO_END_LATENCY_PER_SAMPLE also needs setSystemSpec before validate, while the other
  // targets, or AES inputs or fit mode, make validate reject a system spec.
  optimizationTarget = target;
}

void HeRunRequirements::optimizeForBatchSize(int size)
{
  // An explicit batch size and "no fixed batch size" exclude each other; whichever is set first
  // makes the other throw. The size is not range-checked here, and passing -1 stores the not-given
  // marker again.
  if (noFixedBatchSize)
    throw std::invalid_argument(
      "Cannot optimize for a specific batch size, \"no fixed batch size\" "
      "mode was set");
  batchSize = size;
}

void HeRunRequirements::setNoFixedBatchSize()
{
  // Mirror of the check in optimizeForBatchSize, based on batchSize differing from -1.
  if (userProvidedBatchSize())
    throw std::invalid_argument(
      "Cannot set \"no fixed batch size\" mode, optimization for an explicit "
      "batch size was already set");
  noFixedBatchSize = true;
}

void HeRunRequirements::setSecurityLevel(int level)
{
  // Only 128 and above pass here; the level 0 is reachable only through setNotSecure, which skips
  // this check.
  if (level < 128)
    throw std::invalid_argument(
      "Setting security level to below 128 is not allowed. If you intend to "
      "run a non-secure example for fast experiments use the method "
      "setNotSecure() or set_not_secure() in python.");
  securityLevel = level;
}

void HeRunRequirements::setNotSecure()
{
  std::cerr << "Warning: security will be off in this run." << std::endl;
  // 0 differs from the -1 marker, so getSecurityLevel returns 0 instead of the default 128.
  securityLevel = 0;
}

void HeRunRequirements::setIntegerPartPrecision(int precision)
{
  // No range check; -1 restores the default, and validate rejects any other value once an explicit
  // requirement is set.
  integerPartPrecision = precision;
}

void HeRunRequirements::setFractionalPartPrecision(int precision,
                                                   bool useMaxFeasible)
{
  fractionalPartPrecision = precision;
  // Stored independently of the precision value; nothing in this file reads it back.
  useMaxFeasibleFractionalPartPrecision = useMaxFeasible;
}

void HeRunRequirements::setFixedNumSlots(int n)
{
  // The sign test comes first so a negative n is never cast to a huge unsigned value. Example:
  // 4096 passes, 3000 throws. The range against the context is checked later in validate.
  if (n <= 0 || !MathUtils::isPowerOf2(static_cast<unsigned long>(n)))
    throw std::invalid_argument("Number of fixed slots must be a power of 2, " +
                                str(n) + " given");
  fixedNumSlots = n;
}

void HeRunRequirements::setCircuitOptimization(
  bool enable,
  const std::string& schedulingStrategy,
  int numThreads,
  int64_t memoryLimit,
  int gpuWorkers,
  int64_t gpuMemoryLimit)
{
  // All six values are stored as given without checks; validate only forbids combining circuit
  // optimization with hybrid device utilization.
  circuitOptimization = enable;
  circuitSchedulingStrategy = schedulingStrategy;
  circuitNumThreads = numThreads;
  circuitMemoryLimit = memoryLimit;
  circuitGpuWorkers = gpuWorkers;
  circuitGpuMemoryLimit = gpuMemoryLimit;
}

void HeRunRequirements::setLazyMode(LazyMode mode, const std::string& dir)
{
  lazyMode = mode;
  // For other modes the directory is ignored and lazyLoadDir keeps any earlier value, which
  // debugPrint still shows.
  if (mode != LAZY_LOADING)
    return;
  if (dir.empty())
    throw std::runtime_error("Lazy loading of the model weights requires "
                             "specifying a directory in disk to write the "
                             "objects in.");
  lazyLoadDir = dir;
}

void HeRunRequirements::setOptimizedDevice(DeviceType device,
                                           bool hybridUtilization)
{
  // validate rejects hybrid utilization together with circuit optimization, and GPU when the
  // context lacks GPU measures.
  optimizedDevice = device;
  hybridDeviceUtilization = hybridUtilization;
}

void HeRunRequirements::setFixedTileLayout(const TTShape& layout)
{
  // validate later checks the layout's slot count against the context range, the fixed slot count
  // and the explicit requirement, and forbids batch-size settings alongside it.
  fixedTileLayout = layout;
}

void HeRunRequirements::setSystemSpec(double clientSpeedup,
                                      double serverSpeedup,
                                      int64_t clientUpload,
                                      int64_t serverUpload)
{
  // The negated form also rejects NaN, which a plain "<= 0" test would let through.
  if (!(clientSpeedup > 0) || !(serverSpeedup > 0))
    throw std::invalid_argument("Parallelization speedup must be positive");
  if (clientUpload <= 0 || serverUpload <= 0)
    throw std::invalid_argument("Upload speed must be positive");
  // The flag and values are written only after all four checks pass, so a throw leaves any earlier
  // spec untouched.
  hasSystemSpec = true;
  clientParallelizationSpeedup = clientSpeedup;
  serverParallelizationSpeedup = serverSpeedup;
  clientUploadSpeed = clientUpload;
  serverUploadSpeed = serverUpload;
}

void HeRunRequirements::setAesNumberConfig(const NumberConfig& config)
{
  // getAesNumberConfig throws until this is called, and also whenever useAesInputs is false.
  aesNumberConfig = config;
}

// Generates one setter per limit field: check positivity, then store.
#define TC_LIMIT_SETTER(name, member)                                          \
  void HeRunRequirements::name(int64_t v)                                      \
  {                                                                            \
    checkLimit(v);                                                             \
    member = v;                                                                \
  }

TC_LIMIT_SETTER(setMaxModelMemory, maxModelMemory)
TC_LIMIT_SETTER(setMaxInputMemory, maxInputMemory)
TC_LIMIT_SETTER(setMaxOutputMemory, maxOutputMemory)
TC_LIMIT_SETTER(setMaxContextMemory, maxContextMemory)
TC_LIMIT_SETTER(setMaxBatchMemory, maxBatchMemory)
TC_LIMIT_SETTER(setMaxClientInferenceMemory, maxClientInferenceMemory)
TC_LIMIT_SETTER(setMaxInferenceMemory, maxInferenceMemory)
TC_LIMIT_SETTER(setMaxPredictCpuTime, maxPredictCpuTime)
TC_LIMIT_SETTER(setMaxFitCpuTime, maxFitCpuTime)
TC_LIMIT_SETTER(setMaxInitModelCpuTime, maxInitModelCpuTime)
TC_LIMIT_SETTER(setMaxEncryptInputCpuTime, maxEncryptInputCpuTime)
TC_LIMIT_SETTER(setMaxDecryptOutputCpuTime, maxDecryptOutputCpuTime)
TC_LIMIT_SETTER(setMaxClientInferenceCpuTime, maxClientInferenceCpuTime)
TC_LIMIT_SETTER(setMaxInferenceCpuTime, maxInferenceCpuTime)

#undef TC_LIMIT_SETTER

int HeRunRequirements::getEffectiveBatchSize() const
{
  // -1 here means the batch size is left open; -1 never exceeds a context's slot maximum in
  // validate.
  if (noFixedBatchSize)
    return -1;
  if (!userProvidedBatchSize())
    return defaultBatchSize;
  // Positive sizes round down to a power of two, non-positive ones pass unchanged. Example: 100
  // becomes 64, and with 32 fixed slots the result is min(64, 32) = 32.
  int res = batchSize > 0 ? static_cast<int>(MathUtils::roundDownToPowerOf2(
                              static_cast<unsigned long>(batchSize)))
                          : batchSize;
  // hasFixedNumSlots also sees the explicit requirement's slot count, so that caps the batch size
  // too.
  if (hasFixedNumSlots())
    res = std::min(res, getFixedNumSlots());
  return res;
}

int HeRunRequirements::getSecurityLevel() const
{
  // The explicit requirement wins over both the user's value and the default, here and in the next
  // three getters.
  if (explicitHeConfReq.has_value())
    return explicitHeConfReq->securityLevel;
  return securityLevel == -1 ? defaultSecurityLevel : securityLevel;
}

int HeRunRequirements::getIntegerPartPrecision() const
{
  if (explicitHeConfReq.has_value())
    return explicitHeConfReq->integerPartPrecision;
  return integerPartPrecision == -1 ? defaultIntegerPartPrecision
                                    : integerPartPrecision;
}

int HeRunRequirements::getFractionalPartPrecision() const
{
  if (explicitHeConfReq.has_value())
    return explicitHeConfReq->fractionalPartPrecision;
  return fractionalPartPrecision == -1 ? defaultFractionalPartPrecision
                                       : fractionalPartPrecision;
}

int HeRunRequirements::getFixedNumSlots() const
{
  if (explicitHeConfReq.has_value())
    return explicitHeConfReq->numSlots;
  // Without an explicit requirement, -1 means no slot count is fixed, which hasFixedNumSlots
  // reports.
  return fixedNumSlots;
}

const HeRunRequirements::ContextOptions&
HeRunRequirements::getHeContextOptions() const
{
  // setHeContextOptions refuses an empty list, so once it has succeeded the user's list is always
  // the one returned.
  return heContextOptions.empty() ? defaultHeContextOptions : heContextOptions;
}

const GenericPackingConfig& HeRunRequirements::getGenericPackingConfig() const
{
  // Only setExplicitHeConfigRequirementForGenericPacking turns this on, directly or through simple
  // generic packing.
  if (!useGenericPackingInputs)
    throw std::runtime_error("Using generically-packed inputs is not enabled");
  return genericPackingConfig;
}

void HeRunRequirements::requireAesInputs() const
{
  // Guard shared by the AES getters, so they fail the same way when AES inputs are off.
  if (!useAesInputs)
    throw std::runtime_error("Using AES inputs is not enabled");
}

const NumberConfig& HeRunRequirements::getAesNumberConfig() const
{
  requireAesInputs();
  // A set AES flag is not enough; the number config has no default.
  if (!aesNumberConfig.has_value())
    throw std::runtime_error(
      "AES number configuration is not set. Please set AES number config.");
  return *aesNumberConfig;
}

uint64_t HeRunRequirements::getAesKeySize() const
{
  requireAesInputs();
  return aesKeySize;
}

bool HeRunRequirements::getCompressAesKey() const
{
  requireAesInputs();
  return compressAesKey;
}

void HeRunRequirements::setHeContextOptions(const ContextOptions& options)
{
  if (options.empty())
    throw std::invalid_argument(
      "No HE context options were given when setting HE context options. "
      "Please include at least one HeContext object in the list of context "
      "options when calling \"setHeContextOptions\".");
  // Null entries are refused here because the derivations and validate dereference the first
  // option.
  for (const auto& option : options)
    if (option == nullptr)
      throw std::invalid_argument("A null HE context option was given");
  // Derive on a copy, so that a failure leaves this object as it was.
  HeRunRequirements res = *this;
  res.heContextOptions = options;
  // Re-derives the packing requirement from the new first option; this also replaces
  // origExplicitHeConfReq, so it runs before the explicit requirement is re-derived below.
  if (res.simpleGenericPacking)
    res.initSimpleGenericPacking();
  // Keeps an explicit requirement consistent with the new first option, since its derived form
  // depends on that context.
  if (res.origExplicitHeConfReq.has_value())
    res.initExplicitHeConfReq();
  *this = std::move(res);
}

void HeRunRequirements::setExplicitHeConfigRequirement(
  const HeConfigRequirement& req)
{
  // Checked before any copy or change is made.
  req.assertComplete();
  HeRunRequirements res = *this;
  res.origExplicitHeConfReq = req;
  // The options fall back to the defaults, so derivation usually happens at once; with no
  // registered default it waits for setHeContextOptions.
  if (!res.getHeContextOptions().empty())
    res.initExplicitHeConfReq();
  *this = std::move(res);
}

void HeRunRequirements::initExplicitHeConfReq()
{
  // Callers test both conditions before calling; only the first option is used for the derivation.
  always_assert(!getHeContextOptions().empty());
  always_assert(origExplicitHeConfReq.has_value());
  explicitHeConfReq =
    getHeContextOptions().front()->getActualConfigRequirement(
      *origExplicitHeConfReq);
}

void HeRunRequirements::setExplicitHeConfigRequirementForGenericPacking(
  const HeConfigRequirement& req,
  const GenericPackingConfig& config)
{
  // The requirement is committed first, so if it throws the packing flag and config stay
  // unchanged.
  setExplicitHeConfigRequirement(req);
  useGenericPackingInputs = true;
  genericPackingConfig = config;
}

void HeRunRequirements::setSimpleGenericPacking(
  bool light,
  const GenericPackingConfig& config)
{
  HeRunRequirements res = *this;
  // light and config are kept so that setHeContextOptions can re-run initSimpleGenericPacking for
  // a new first option.
  res.simpleGenericPacking = true;
  res.genericPackingConfig = config;
  res.genericPackingLight = light;
  if (!res.getHeContextOptions().empty())
    res.initSimpleGenericPacking();
  *this = std::move(res);
}

void HeRunRequirements::initSimpleGenericPacking()
{
  always_assert(!getHeContextOptions().empty());
  // The first option supplies the requirement for generic packing; registering it as the explicit
  // requirement also enables generically-packed inputs.
  const HeConfigRequirement req =
    getHeContextOptions().front()->getConfigRequirementForGenericPacking(
      genericPackingLight);
  setExplicitHeConfigRequirementForGenericPacking(req, genericPackingConfig);
}

void HeRunRequirements::validate(bool isFitMode,
                                 std::optional<int> modelFixedBatchSize) const
{
  // Every check throws std::invalid_argument on the first violation, so later checks never run.
  auto fail = [](const std::string& msg) {
    throw std::invalid_argument(msg);
  };
  const ContextOptions& options = getHeContextOptions();
  if (options.empty())
    fail("HE run requirements must indicate at least one HE context option.");
  // With exactly one option accepted, front is the only context checked below.
  if (options.size() != 1)
    fail("HE run requirements currently support indicating exactly one HE "
         "context option, while " +
         str(options.size()) +
         " options given. Please provide exactly one HE context option.");
  const HeContext& ctx = *options.front();

  // Both messages are shared by several branches below.
  const std::string v7 = "Specifying system specifications is only supported "
                         "when optimization target is "
                         "END_TO_END_LATENCY_PER_SAMPLE";
  const std::string v6 = "When using AES inputs, cannot set limitations "
                         "related to inputs encryption time at client-side";
  // The branches are tried in order: fit mode, then AES inputs, then the end-to-end target.
  // Example: fit mode with AES inputs takes the fit branch, which repeats the AES encrypt-time
  // check.
  if (isFitMode) {
    if (optimizationTarget != SERVER_SIDE_CPU_PER_SAMPLE)
      fail("In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only optimization "
           "target supported");
    if (maxInferenceMemory != NO_LIMIT || maxClientInferenceMemory != NO_LIMIT ||
        maxInferenceCpuTime != NO_LIMIT ||
        maxClientInferenceCpuTime != NO_LIMIT || maxBatchMemory != NO_LIMIT)
      fail("In fit mode, cannot set limitations related to inference, or to "
           "batch memory");
    if (useAesInputs && maxEncryptInputCpuTime != NO_LIMIT)
      fail(v6);
    if (hasSystemSpec)
      fail(v7);
  } else if (useAesInputs) {
    if (optimizationTarget != SERVER_SIDE_CPU_PER_SAMPLE)
      fail("When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only "
           "optimization target supported");
    if (maxEncryptInputCpuTime != NO_LIMIT)
      fail(v6);
    if (hasSystemSpec)
      fail(v7);
  } else if (optimizationTarget == END_TO_END_LATENCY_PER_SAMPLE) {
    if (!hasSystemSpec)
      fail("Must specify system specifications when optimization target is "
           "END_TO_END_LATENCY_PER_SAMPLE");
  } else if (hasSystemSpec) {
    fail(v7);
  }

  // Fixed slots may come from the explicit requirement, since getFixedNumSlots reads it first.
  const int minSlots = ctx.getMinSupportedNumSlots();
  const int maxSlots = ctx.getMaxSupportedNumSlots();
  if (hasFixedNumSlots()) {
    if (getFixedNumSlots() < minSlots)
      fail("Cannot fix " + str(getFixedNumSlots()) +
           " slots, minimal number of slots supported is " + str(minSlots));
    if (getFixedNumSlots() > maxSlots)
      fail("Cannot fix " + str(getFixedNumSlots()) +
           " slots, maximal number of slots supported is " + str(maxSlots));
  }
  // Uses the rounded and capped batch size, not the raw value.
  if (getEffectiveBatchSize() > maxSlots)
    fail("Cannot set batch size to be more than the maximal number of "
         "supported slots, which is " +
         str(maxSlots));
  if (circuitOptimization && hybridDeviceUtilization)
    fail("Hybrid devices utilization policy is currently not supported for a "
         "model with circuit optimization");

  const std::string withExplicit =
    " when setting an explicit HE config requirement.";
  // The explicit requirement replaces security, precisions and slots, so the raw user fields, not
  // the getters, must still be -1.
  if (explicitHeConfReq.has_value()) {
    if (!ctx.isConfigRequirementFeasible(*explicitHeConfReq))
      fail("HE run requirements include an explicit HE config requirement "
           "which is not feasible with the HE context option: " +
           ctx.getContextFileHeaderCode());
    if (securityLevel != -1)
      fail("HE run requirements cannot include requirement for security "
           "level" +
           withExplicit);
    if (integerPartPrecision != -1)
      fail("HE run requirements cannot include requirement for integer part "
           "precision" +
           withExplicit);
    if (fractionalPartPrecision != -1)
      fail("HE run requirements cannot include requirement for fractional "
           "part precision" +
           withExplicit);
    if (fixedNumSlots != -1)
      fail("HE run requirements cannot include requirement for fixed number "
           "of slots" +
           withExplicit);
  }

  const std::string fixedByModel =
    " when the plain model defines a fixed batch size (fit batch size or "
    "model-specified fixed batch size) in its parameters.";
  // A batch size fixed by the plain model excludes both user batch-size modes.
  if (modelFixedBatchSize.has_value()) {
    if (userProvidedBatchSize())
      fail("HE run requirements cannot include requirement to optimize for a "
           "specific batch size" +
           fixedByModel);
    if (noFixedBatchSize)
      fail("HE run requirements cannot include requirement to optimize for "
           "non-fixed batch size" +
           fixedByModel);
  }

  // GPU optimization needs GPU measures in the single context's traits.
  if (optimizedDevice == DEVICE_GPU && !ctx.getTraits().getHasGpuMeasures())
    fail("HE run requirements cannot include requirement to optimize for GPU "
         "as GPU measures are not present for the HE context option: " +
         ctx.getContextFileHeaderCode());

  // The layout's slot count must lie in the context range and agree with any fixed slot count or
  // explicit requirement.
  if (fixedTileLayout.has_value()) {
    const int s = fixedTileLayout->getNumSlotsInTile();
    const std::string layout = fixedTileLayout->toString(VERBOSITY_REGULAR);
    if (s < minSlots)
      fail("Cannot fix tile layout to " + layout +
           ", minimal number of slots supported is " + str(minSlots));
    if (s > maxSlots)
      fail("Cannot fix tile layout to " + layout +
           ", maximal number of slots supported is " + str(maxSlots));
    if (userProvidedBatchSize())
      fail("When using a fixed tile layout, cannot set a requirement to "
           "optimize for a given batch size");
    if (noFixedBatchSize)
      fail("When using a fixed tile layout, cannot set a requirement for "
           "non-fixed batch size");
    // Compares the raw field; slots fixed through the explicit requirement are checked next.
    if (fixedNumSlots != -1 && fixedNumSlots != s)
      fail("Cannot fix tile layout to " + layout +
           " while setting a fixed number of slots of " + str(fixedNumSlots));
    if (explicitHeConfReq.has_value() && explicitHeConfReq->numSlots != s)
      fail("Cannot fix tile layout to " + layout +
           " while setting a requirement for explicit HE config requirement "
           "with " +
           str(explicitHeConfReq->numSlots) + " slots");
  }

  // A limit on a measure that the run does not estimate could never be
  // checked: refuse it rather than let it pass silently.
  auto refuseUnestimated = [&](const std::vector<std::pair<int64_t, const char*>>&
                                 limits,
                               const std::string& why) {
    // NO_LIMIT marks a limit that was never set, the only value allowed here.
    for (const auto& [value, name] : limits)
      if (value != NO_LIMIT)
        fail("Cannot set a limitation on " + std::string(name) + " " + why +
             ", since it is not estimated");
  };
  // In fit mode predict, output and decrypt measures are not estimated; in predict mode fit time
  // is not.
  if (isFitMode)
    refuseUnestimated({{maxPredictCpuTime, "predict CPU time"},
                       {maxOutputMemory, "output memory"},
                       {maxDecryptOutputCpuTime, "decrypt output CPU time"}},
                      "in fit mode");
  else
    refuseUnestimated({{maxFitCpuTime, "fit CPU time"}}, "in predict mode");
  // AES inputs add six more unestimated measures in either mode.
  if (useAesInputs)
    refuseUnestimated(
      {{maxInputMemory, "input memory"},
       {maxBatchMemory, "batch memory"},
       {maxClientInferenceMemory, "client inference memory"},
       {maxInferenceMemory, "inference memory"},
       {maxClientInferenceCpuTime, "client inference CPU time"},
       {maxInferenceCpuTime, "inference CPU time"}},
      "when using AES inputs");
}

void HeRunRequirements::debugPrint(std::ostream& out) const
{
  auto b = [](bool v) { return PrintUtils::boolToString(v); };
  out << "*** Effective HE run requirements: ***" << std::endl;
  // Any target besides server and client prints as end-to-end.
  const char* side = optimizationTarget == SERVER_SIDE_CPU_PER_SAMPLE   ? "server"
                     : optimizationTarget == CLIENT_SIDE_CPU_PER_SAMPLE ? "client"
                                                                        : "end-to-end";
  out << "Optimization target: " << side << "-side CPU consumption per sample"
      << std::endl;
  out << "Batch size: ";
  // An open batch size prints as text rather than the -1 the getter would return.
  if (noFixedBatchSize)
    out << "not fixed";
  else
    out << getEffectiveBatchSize();
  out << std::endl;
  out << "Model encrypted: " << b(modelEncrypted) << std::endl;
  out << "Lazy mode: "
      << (lazyMode == LAZY_ENCODING  ? "lazy encoding"
          : lazyMode == LAZY_LOADING ? "lazy loading"
                                     : "none")
      << std::endl;
  if (!lazyLoadDir.empty())
    out << "Lazy load dir: " << lazyLoadDir << std::endl;
  out << "Handle overflow: " << b(handleOverflow) << std::endl;
  out << "Use AES inputs: " << b(useAesInputs) << std::endl;
  out << "Use generically-packed inputs: " << b(useGenericPackingInputs)
      << std::endl;
  out << "Device to optimize: "
      << (optimizedDevice == DEVICE_GPU ? "GPU" : "CPU") << std::endl;
  out << "Hybrid device utilization: " << b(hybridDeviceUtilization)
      << std::endl;
  out << "HE context options: ";
  // The getter falls back to the defaults, so "None" appears only when no default context is
  // registered either.
  if (getHeContextOptions().empty())
    out << "None";
  for (const auto& option : getHeContextOptions())
    out << option->getContextFileHeaderCode() << " ";
  out << std::endl;
  // The derived explicit requirement is printed instead of the three values it overrides.
  if (explicitHeConfReq.has_value()) {
    out << "Explicit HE config requirement:" << std::endl;
    out << *explicitHeConfReq << std::endl;
  } else {
    out << "Security level: " << getSecurityLevel() << std::endl;
    out << "Integer part precision: " << getIntegerPartPrecision()
        << std::endl;
    out << "Fractional part precision: " << getFractionalPartPrecision()
        << std::endl;
  }
  const std::pair<const char*, int64_t> limits[] = {
    {"Maximal model memory (bytes): ", maxModelMemory},
    {"Maximal input memory (bytes): ", maxInputMemory},
    {"Maximal output memory (bytes): ", maxOutputMemory},
    {"Maximal context memory (bytes): ", maxContextMemory},
    {"Maximal batch memory (input + output, bytes): ", maxBatchMemory},
    {"Maximal client-side inference memory (input + output + context, "
     "bytes): ",
     maxClientInferenceMemory},
    {"Maximal inference memory (input + output + model + context, bytes): ",
     maxInferenceMemory},
    {"Maximal predict CPU time (micro-seconds): ", maxPredictCpuTime},
    {"Maximal fit CPU time (micro-seconds): ", maxFitCpuTime},
    {"Maximal init model CPU time (micro-seconds): ", maxInitModelCpuTime},
    {"Maximal encrypt input CPU time (micro-seconds): ",
     maxEncryptInputCpuTime},
    {"Maximal decrypt output CPU time (micro-seconds): ",
     maxDecryptOutputCpuTime},
    {"Maximal client-side inference CPU time (encrypt input + decrypt output, "
     "micro-seconds): ",
     maxClientInferenceCpuTime},
    {"Maximal inference CPU time (encrypt input + predict + decrypt output, "
     "micro-seconds): ",
     maxInferenceCpuTime},
  };
  // Only limits that were actually set are printed.
  for (const auto& limit : limits)
    if (limit.second != NO_LIMIT)
      out << limit.first << limit.second << std::endl;
  out << "Run exhaustive search: " << b(exhaustiveSearch) << std::endl;
  out << "Run parallel search: " << b(parallelSearch) << std::endl;
}

} // namespace tilecrypt
